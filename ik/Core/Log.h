// The kit's leveled log: ik_out(level, namespace) returns a stream for one
// message. Where the message goes is decided by rules: the ones the
// configuration file names (see Settings.h), the sinks a program adds, and,
// when no rule matches, the default console rule.
#ifndef IK_CORE_LOG_H
#define IK_CORE_LOG_H

#include <ik/Core/Thread.h>

#include <boost/shared_ptr.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace ik {

enum MessageLevel {
  ErrorMessage = 0,
  WarningMessage = 10,
  InfoMessage = 20,
  DebugMessage = 30,
  VerboseDebugMessage = 40,
  EveryMessage = 100
};

// One rule: messages of level <= `level` whose namespace matches `pattern`.
// Patterns compare without case; '*' stands for any run of characters.
struct LogRule {
  int level;
  std::string pattern;
  bool matches(int message_level, std::string const& lower_namespace) const;
};

// Where matching messages are written. Each sink guards its own stream.
class LogSink {
public:
  enum Style {
    Plain,    // text as streamed
    Console,  // level-10 lines start with "Warning: "
    Stamped   // each line starts with the local time and the namespace
  };
  LogSink(boost::shared_ptr<std::ostream> stream, std::vector<LogRule> rules, Style style);

  bool accepts(int level, std::string const& lower_namespace) const;
  void write(int level, std::string const& log_namespace, char const* text, std::streamsize n);
  void flush();

private:
  std::string prefix(std::string const& log_namespace) const;  // of a line of a prefixed style

  boost::shared_ptr<std::ostream> m_stream;
  std::vector<LogRule> m_rules;
  Style m_style;
  Mutex m_mutex;
  bool m_line_start = true;
};

class Log {
public:
  // The stream for one message; a stream that discards everything when no
  // sink takes it, so unshown messages cost no formatting.
  std::ostream& stream(int level, std::string const& log_namespace);

  // Sinks added by the program stay until removed; the configuration's
  // sinks are replaced whenever the configuration file is read again.
  void add_sink(boost::shared_ptr<LogSink> const& sink);
  void remove_sink(boost::shared_ptr<LogSink> const& sink);
  void set_configured_sinks(std::vector<boost::shared_ptr<LogSink>> sinks);

  // The rule that applies when no sink matches: standard output, level 20
  // or lower, namespace exactly "console" or, lower-cased, ending in ".progress".
  static bool default_console_accepts(int level, std::string const& log_namespace);

private:
  Mutex m_mutex;
  std::vector<boost::shared_ptr<LogSink>> m_program_sinks;
  std::vector<boost::shared_ptr<LogSink>> m_configured_sinks;
  boost::shared_ptr<LogSink> m_default_console;
};

// A sink on standard output with the console's style.
boost::shared_ptr<LogSink> make_console_sink(std::vector<LogRule> rules);

// A time-stamped sink appending to the file at `path`, created if missing;
// an empty pointer when it cannot be opened at once (a FIFO without a reader
// is not waited for), or when the path leads to a link or a file that
// another user planted in a shared directory (see ProtectedOpen.h): then
// *refusal, when given, says what it is. Each line is in the file as soon as
// it is logged, and a write that would block (a FIFO whose reader stalls)
// drops the line rather than stall the program.
boost::shared_ptr<LogSink> make_file_sink(std::string const& path, std::vector<LogRule> rules,
                                          std::string* refusal = nullptr);

Log& ik_log();

// Each call may first make the settings look at the configuration file again.
std::ostream& ik_out(int level = InfoMessage, std::string const& log_namespace = "console");

}  // namespace ik

#endif
