// A log sink that, at chosen log lines, rewrites the configuration file with
// a new budget and makes the settings read it at once: the change then
// arrives exactly while that line is written, on the thread that writes it.
#ifndef QUENMIX_TESTS_RELOAD_AT_LOG_LINES_H
#define QUENMIX_TESTS_RELOAD_AT_LOG_LINES_H

#include <ik/Core/Log.h>
#include <ik/Core/Settings.h>

#include <boost/shared_ptr.hpp>
#include <deque>
#include <exception>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "ConfigFile.h"

namespace testing_support {

// The sink's mutex is held while a line is written, so the reload must not
// log back into the same sink: watch a namespace whose lines the reload
// itself does not write (the cache's lines written under its mutex, where
// the change is deferred; or any namespace other than "cache").
class ReloadingBuf : public std::streambuf {
public:
  struct Step {
    std::string prefix;  // fires at the next line starting with this
    unsigned long budget;
  };
  ReloadingBuf(std::string config, std::deque<Step> steps, bool cycle = false)
      : m_config(std::move(config)), m_steps(std::move(steps)), m_cycle(cycle) {}

  size_t fired() const { return m_fired; }
  size_t pending() const { return m_cycle ? 0 : m_steps.size(); }
  std::vector<std::string> const& failures() const { return m_failures; }

protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }
  std::streamsize xsputn(char const* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) {
      if (s[i] != '\n') {
        m_line += s[i];
        continue;
      }
      if (!m_steps.empty() && m_line.rfind(m_steps.front().prefix, 0) == 0) {
        Step step = m_steps.front();
        m_steps.pop_front();
        if (m_cycle) m_steps.push_back(step);
        ++m_fired;
        write_config(m_config, budget_config(step.budget));
        // A failing budget change (below the bytes of a value being
        // generated) is kept here: thrown, it would only put the sink's
        // stream in a failed state and end the test's hook silently.
        try {
          ik::ik_settings().reload();
        } catch (std::exception const& e) {
          m_failures.push_back(e.what());
        }
      }
      m_line.clear();
    }
    return n;
  }

private:
  std::string m_config;
  std::deque<Step> m_steps;
  bool m_cycle;
  std::string m_line;
  size_t m_fired = 0;
  std::vector<std::string> m_failures;
};

// Installs a ReloadingBuf on the namespaces matching `pattern` while it
// lives. The log may keep the sink a little longer, so the sink's stream owns
// the buffer.
class ReloadAtLogLines {
public:
  ReloadAtLogLines(std::string const& pattern, std::string config, std::deque<ReloadingBuf::Step> steps,
                   bool cycle = false)
      : m_stream(new Stream(std::move(config), std::move(steps), cycle)),
        m_sink(new ik::LogSink(m_stream, {ik::LogRule{ik::EveryMessage, pattern}}, ik::LogSink::Plain)) {
    ik::ik_log().add_sink(m_sink);
  }
  ~ReloadAtLogLines() { ik::ik_log().remove_sink(m_sink); }
  ReloadAtLogLines(ReloadAtLogLines const&) = delete;
  ReloadAtLogLines& operator=(ReloadAtLogLines const&) = delete;
  ReloadingBuf const& buf() const { return m_stream->buf; }

private:
  struct Stream : std::ostream {
    Stream(std::string config, std::deque<ReloadingBuf::Step> steps, bool cycle)
        : std::ostream(nullptr), buf(std::move(config), std::move(steps), cycle) {
      rdbuf(&buf);
    }
    ReloadingBuf buf;
  };
  boost::shared_ptr<Stream> m_stream;
  boost::shared_ptr<ik::LogSink> m_sink;
};

}  // namespace testing_support

#endif
