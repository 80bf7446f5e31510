#include <ik/Core/Settings.h>

#include <ik/Core/Cache.h>
#include <ik/Core/FileDescriptor.h>
#include <ik/Core/Log.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ik {

namespace {

// A configuration read turns into log lines (warnings), and log lines look at
// the configuration: this flag keeps a thread from re-entering the read.
thread_local bool t_reading_config = false;

struct ConfigValues {
  bool has_cache_size = false;
  unsigned long cache_size = 0;
  std::vector<LogRule> console_rules;
  std::map<std::string, std::vector<LogRule>> file_rules;
  std::vector<std::string> warnings;
};

// At most a short prefix of text from the file, so that a huge bad line
// does not become a huge warning; cut before a UTF-8 sequence, not inside.
std::string quoted(std::string const& text) {
  if (text.size() <= Settings::max_quoted_bytes) return text;
  size_t end = Settings::max_quoted_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Reads the whole file if it is a regular file of bounded size. Opened
// without blocking and checked on the open descriptor: a FIFO would wait in
// the open for a writer, and a device such as /dev/zero or a huge file would
// be read without bound.
bool read_config_text(std::string const& path, std::string& text,
                      std::vector<std::string>& warnings) {
  std::string const cannot_read = "Could not read configuration file " + path + ": ";
  FileDescriptor const file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) {
    warnings.push_back("Could not open configuration file " + path);
    return false;
  }
  int const fd = file.get();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    warnings.push_back(cannot_read + std::strerror(errno));
    return false;
  }
  std::string const too_large = cannot_read + "it is larger than " +
                                std::to_string(Settings::max_config_bytes) + " bytes";
  if (!S_ISREG(st.st_mode)) {
    warnings.push_back(cannot_read + "it is not a regular file");
    return false;
  }
  if (st.st_size > Settings::max_config_bytes) {
    warnings.push_back(too_large);
    return false;
  }
  // One byte more than allowed shows a file that grew since fstat.
  text.assign(static_cast<size_t>(Settings::max_config_bytes) + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t const n = ::read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      warnings.push_back(cannot_read + std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(Settings::max_config_bytes)) {
    warnings.push_back(too_large);
    return false;
  }
  text.resize(got);
  return true;
}

boost::program_options::parsed_options parse_lines(
    std::istream& in, boost::program_options::options_description const& none) {
  namespace po = boost::program_options;
  try {
    return po::parse_config_file(in, none, /*allow_unregistered=*/true);
  } catch (po::invalid_config_file_syntax& e) {
    e.set_substitute("invalid_line", quoted(e.tokens()));  // it would quote the whole line
    throw;
  }
}

bool parse_unsigned(std::string const& text, unsigned long& value) {
  std::string t = boost::algorithm::trim_copy(text);
  if (t.empty() || t.size() > 20) return false;
  unsigned long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    unsigned long d = static_cast<unsigned long>(c - '0');
    if (v > (~0UL - d) / 10) return false;  // would not fit
    v = v * 10 + d;
  }
  value = v;
  return true;
}

bool parse_rule(std::vector<std::string> const& words, size_t first, LogRule& rule) {
  unsigned long level;
  if (words.size() != first + 2 || !parse_unsigned(words[first], level) || level > 100)
    return false;
  rule.level = static_cast<int>(level);
  rule.pattern = words[first + 1];
  return true;
}

ConfigValues parse_config(std::string const& path) {
  ConfigValues values;
  std::string text;
  if (!read_config_text(path, text, values.warnings)) return values;
  std::istringstream in(text);
  namespace po = boost::program_options;
  po::options_description none;
  po::parsed_options parsed = parse_lines(in, none);
  for (auto const& option : parsed.options) {
    std::string const& key = option.string_key;
    for (auto const& raw : option.value) {
      std::string value = boost::algorithm::trim_copy(raw);
      if (key == "general.system_cache_size") {
        if (parse_unsigned(value, values.cache_size))
          values.has_cache_size = true;
        else
          values.warnings.push_back("In " + path +
                                    ": general.system_cache_size must be a byte count, not \"" +
                                    quoted(value) + "\"");
      } else if (key == "log.console" || key == "log.file") {
        std::vector<std::string> words;
        boost::algorithm::split(words, value, [](char c) { return c == ' ' || c == '\t'; },
                                boost::algorithm::token_compress_on);
        LogRule rule;
        bool is_file = key == "log.file";
        if (!parse_rule(words, is_file ? 1 : 0, rule)) {
          values.warnings.push_back("In " + path + ": " + key + " must be " +
                                    (is_file ? "PATH LEVEL NAMESPACE" : "LEVEL NAMESPACE") +
                                    ", not \"" + quoted(value) + "\"");
        } else if (is_file) {
          values.file_rules[words[0]].push_back(rule);
        } else {
          values.console_rules.push_back(rule);
        }
      } else {
        values.warnings.push_back("In " + path + ": unknown setting " + quoted(key));
      }
    }
  }
  return values;
}

std::vector<boost::shared_ptr<LogSink>> make_sinks(ConfigValues const& values,
                                                   std::vector<std::string>& warnings) {
  std::vector<boost::shared_ptr<LogSink>> sinks;
  if (!values.console_rules.empty()) sinks.push_back(make_console_sink(values.console_rules));
  for (auto const& file : values.file_rules) {
    std::string refusal;
    boost::shared_ptr<LogSink> sink = make_file_sink(file.first, file.second, &refusal);
    if (!sink) {
      warnings.push_back("Could not open log file " + quoted(file.first) + (refusal.empty() ? "" : ": " + refusal));
      continue;
    }
    sinks.push_back(sink);
  }
  return sinks;
}

}  // namespace

std::string Settings::config_file_path() {
  if (char const* override_path = std::getenv("IKRC"))
    if (*override_path) return override_path;
  std::string home;
  if (passwd const* pw = getpwuid(getuid()))
    if (pw->pw_dir) home = pw->pw_dir;
  if (home.empty())
    if (char const* env = std::getenv("HOME")) home = env;
  return home + "/.ikrc";
}

unsigned long Settings::system_cache_size() {
  reload_if_due();
  Mutex::Lock lock(m_mutex);
  return m_system_cache_size;
}

void Settings::set_system_cache_size(unsigned long bytes) {
  {
    Mutex::Lock lock(m_mutex);
    m_system_cache_size = bytes;
    m_system_cache_size_set = true;
  }
  // While the system cache is being created it reads this value itself.
  if (Cache* cache = system_cache_if_created()) cache->resize(bytes);
}

void Settings::reload_if_due() { read_config(false); }
void Settings::reload() { read_config(true); }

void Settings::read_config(bool force_check) {
  if (t_reading_config) return;
  std::string path;
  {
    Mutex::Lock lock(m_mutex);
    auto now = std::chrono::steady_clock::now();
    if (!force_check && m_checked_once &&
        now - m_last_check < std::chrono::seconds(reload_interval_seconds))
      return;
    m_checked_once = true;
    m_last_check = now;
    path = config_file_path();
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    std::time_t mtime = exists ? st.st_mtim.tv_sec : 0;
    long mtime_ns = exists ? st.st_mtim.tv_nsec : 0;
    long long size = exists ? static_cast<long long>(st.st_size) : -1;
    if (path == m_last_path && mtime == m_last_mtime && mtime_ns == m_last_mtime_ns &&
        size == m_last_size)
      return;
    m_last_path = path;
    m_last_mtime = mtime;
    m_last_mtime_ns = mtime_ns;
    m_last_size = size;
    if (!exists) {
      path.clear();  // no file: keep what was set, drop configured log rules
    }
  }

  t_reading_config = true;
  struct Reset {
    ~Reset() { t_reading_config = false; }
  } reset;

  ConfigValues values;
  if (!path.empty()) {
    try {
      values = parse_config(path);
    } catch (std::exception const& e) {
      values = ConfigValues();
      values.warnings.push_back("Could not read configuration file " + path + ": " + e.what());
    }
  }
  ik_log().set_configured_sinks(make_sinks(values, values.warnings));
  for (auto const& warning : values.warnings) ik_out(WarningMessage, "console") << warning << "\n";
  // Last, because a budget change may fail (a value being generated holds
  // more than the new budget) and that failure leaves through this call.
  if (values.has_cache_size) set_system_cache_size(values.cache_size);
}

Settings& ik_settings() {
  static Settings* settings = new Settings;  // lives until the process ends
  return *settings;
}

}  // namespace ik
