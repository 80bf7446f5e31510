// Captures what the kit's log sends to the namespaces matching a pattern.
#ifndef QUENMIX_TESTS_LOG_CAPTURE_H
#define QUENMIX_TESTS_LOG_CAPTURE_H

#include <ik/Core/Log.h>

#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

class LogCapture {
public:
  explicit LogCapture(std::string const& pattern, int level = ik::EveryMessage)
      : m_text(new std::ostringstream),
        m_sink(new ik::LogSink(m_text, {ik::LogRule{level, pattern}}, ik::LogSink::Plain)) {
    ik::ik_log().add_sink(m_sink);
  }
  ~LogCapture() { ik::ik_log().remove_sink(m_sink); }
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::string text() const { return m_text->str(); }
  void clear() { m_text->str(""); }
  // The captured text split at line breaks (the last, unfinished line too).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

private:
  boost::shared_ptr<std::ostringstream> m_text;
  boost::shared_ptr<ik::LogSink> m_sink;
};

}  // namespace testing_support

#endif
