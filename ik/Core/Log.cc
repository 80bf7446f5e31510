#include <ik/Core/Log.h>
#include <ik/Core/ProtectedOpen.h>
#include <ik/Core/Settings.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/core/null_deleter.hpp>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <streambuf>
#include <unistd.h>

namespace ik {

namespace {

// Glob match with '*' as the only wildcard, the pattern compared without
// case against a lower-case name. A mismatch after a star moves that star's
// match on by one character and never goes back to an earlier star, so a
// run of stars costs no more than one: the match runs for every message.
bool glob_match(char const* p, char const* s) {
  auto const lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  char const* star = nullptr;  // the last star passed in the pattern
  char const* resume = s;      // where the text after it starts matching
  while (*s) {
    if (*p == '*') {
      star = p++;
      resume = s;
    } else if (*p && lower(*p) == *s) {
      ++p;
      ++s;
    } else if (star) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

// A stream buffer without a buffer of its own: every character goes
// straight to xsputn.
class DirectBuf : public std::streambuf {
protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }
};

// Forwards what one message streams to the sinks that take it.
class MessageBuf : public DirectBuf {
public:
  void target(int level, std::string const& log_namespace,
              std::vector<boost::shared_ptr<LogSink>> sinks) {
    m_level = level;
    m_namespace = log_namespace;
    m_sinks = std::move(sinks);
  }

protected:
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    for (auto& sink : m_sinks) sink->write(m_level, m_namespace, s, n);
    return n;
  }
  int sync() override {
    for (auto& sink : m_sinks) sink->flush();
    return 0;
  }

private:
  int m_level = 0;
  std::string m_namespace;
  std::vector<boost::shared_ptr<LogSink>> m_sinks;
};

// Appends to a file descriptor a whole line at a time: the log lives until
// the process ends and is never flushed at exit, so a line kept in a buffer
// would be lost, and whole lines from several writers do not interleave.
class LineFileBuf : public DirectBuf {
public:
  explicit LineFileBuf(FileDescriptor fd) : m_fd(std::move(fd)) {}
  ~LineFileBuf() override { write_out(m_pending.size()); }
  LineFileBuf(LineFileBuf const&) = delete;
  LineFileBuf& operator=(LineFileBuf const&) = delete;

protected:
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    m_pending.append(s, static_cast<size_t>(n));
    if (m_pending.size() >= max_pending) {
      write_out(m_pending.size());
    } else {
      size_t const last = m_pending.rfind('\n');
      if (last != std::string::npos) write_out(last + 1);
    }
    return n;
  }
  int sync() override {
    write_out(m_pending.size());
    return 0;
  }

private:
  // A line that never ends is written in pieces of this size.
  static constexpr size_t max_pending = 65536;

  // Writes the first n pending bytes. What cannot be written now (a full
  // device, a pipe that would block) is dropped: the log never waits.
  void write_out(size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t const w = ::write(m_fd.get(), m_pending.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    m_pending.erase(0, n);
  }

  FileDescriptor m_fd;
  std::string m_pending;
};

// Streams that raise what their buffer raises (exhausted memory) rather
// than fall silent.
struct RaisingStream : std::ostream {
  explicit RaisingStream(std::streambuf* buf) : std::ostream(buf) { exceptions(std::ios::badbit); }
};

struct LineFileStream : std::ostream {
  explicit LineFileStream(FileDescriptor fd) : std::ostream(nullptr), buf(std::move(fd)) {
    rdbuf(&buf);  // also clears the failed state of a stream without a buffer
    exceptions(std::ios::badbit);
  }
  LineFileBuf buf;
};

}  // namespace

bool LogRule::matches(int message_level, std::string const& lower_namespace) const {
  return message_level <= level && glob_match(pattern.c_str(), lower_namespace.c_str());
}

LogSink::LogSink(boost::shared_ptr<std::ostream> stream, std::vector<LogRule> rules, Style style)
    : m_stream(std::move(stream)), m_rules(std::move(rules)), m_style(style) {}

bool LogSink::accepts(int level, std::string const& lower_namespace) const {
  for (auto const& rule : m_rules)
    if (rule.matches(level, lower_namespace)) return true;
  return false;
}

void LogSink::write(int level, std::string const& log_namespace, char const* text,
                    std::streamsize n) {
  Mutex::Lock lock(m_mutex);
  // What is written is built whole first, each line's prefix with its text:
  // a failure to build it (exhausted memory) raises with nothing written,
  // and a stream never holds a prefix without its line.
  bool const prefixed = m_style == Stamped || (m_style == Console && level == WarningMessage);
  std::string piece;
  bool line_start = m_line_start;
  for (std::streamsize i = 0; i < n;) {
    if (line_start && prefixed) piece += prefix(log_namespace);
    std::streamsize end = i;
    while (end < n && text[end] != '\n') ++end;
    line_start = end < n;
    if (line_start) ++end;
    if (prefixed) piece.append(text + i, static_cast<size_t>(end - i));
    i = end;
  }
  // A stream that raised on an earlier line (a file's buffer, out of
  // memory) takes the next one.
  if (m_stream->bad()) m_stream->clear();
  if (prefixed)
    m_stream->write(piece.data(), static_cast<std::streamsize>(piece.size()));
  else
    m_stream->write(text, n);
  m_line_start = line_start;
}

std::string LogSink::prefix(std::string const& log_namespace) const {
  if (m_style == Console) return "Warning: ";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(stamp) + " {" + log_namespace + "} ";
}

void LogSink::flush() {
  Mutex::Lock lock(m_mutex);
  m_stream->flush();
}

bool Log::default_console_accepts(int level, std::string const& log_namespace) {
  return level <= InfoMessage &&
         (log_namespace == "console" ||
          boost::algorithm::ends_with(boost::algorithm::to_lower_copy(log_namespace), ".progress"));
}

std::ostream& Log::stream(int level, std::string const& log_namespace) {
  std::string lower = boost::algorithm::to_lower_copy(log_namespace);
  std::vector<boost::shared_ptr<LogSink>> sinks;
  {
    Mutex::Lock lock(m_mutex);
    for (auto const* list : {&m_program_sinks, &m_configured_sinks})
      for (auto const& sink : *list)
        if (sink->accepts(level, lower)) sinks.push_back(sink);
    if (sinks.empty() && default_console_accepts(level, log_namespace)) {
      if (!m_default_console)
        m_default_console = make_console_sink({});
      sinks.push_back(m_default_console);
    }
  }
  if (sinks.empty()) {
    thread_local std::ostream discard(nullptr);
    return discard;
  }
  // A sink that fails (exhausted memory) raises out of the message, as any
  // other allocation would, instead of leaving the stream silently failed.
  thread_local MessageBuf buf;
  thread_local RaisingStream out(&buf);
  buf.target(level, log_namespace, std::move(sinks));
  out.clear();
  return out;
}

void Log::add_sink(boost::shared_ptr<LogSink> const& sink) {
  Mutex::Lock lock(m_mutex);
  m_program_sinks.push_back(sink);
}

void Log::remove_sink(boost::shared_ptr<LogSink> const& sink) {
  Mutex::Lock lock(m_mutex);
  for (auto it = m_program_sinks.begin(); it != m_program_sinks.end(); ++it)
    if (*it == sink) {
      m_program_sinks.erase(it);
      return;
    }
}

void Log::set_configured_sinks(std::vector<boost::shared_ptr<LogSink>> sinks) {
  Mutex::Lock lock(m_mutex);
  m_configured_sinks.swap(sinks);
}

boost::shared_ptr<LogSink> make_console_sink(std::vector<LogRule> rules) {
  return boost::shared_ptr<LogSink>(
      new LogSink(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()),
                  std::move(rules), LogSink::Console));
}

boost::shared_ptr<LogSink> make_file_sink(std::string const& path, std::vector<LogRule> rules,
                                          std::string* refusal) {
  // Non-blocking: opening a FIFO without a reader fails at once instead of
  // waiting for one, and later writes never wait either.
  ProtectedOpen opened = open_protected(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
  if (!opened.fd) {
    if (refusal) *refusal = opened.refusal;
    return boost::shared_ptr<LogSink>();
  }
  return boost::shared_ptr<LogSink>(new LogSink(
      boost::shared_ptr<std::ostream>(new LineFileStream(std::move(opened.fd))), std::move(rules), LogSink::Stamped));
}

Log& ik_log() {
  static Log* log = new Log;  // never destroyed: static destructors may still log
  return *log;
}

std::ostream& ik_out(int level, std::string const& log_namespace) {
  ik_settings().reload_if_due();
  return ik_log().stream(level, log_namespace);
}

}  // namespace ik
