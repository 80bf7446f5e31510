// The kit's settings, read from the configuration file ".ikrc" in the home
// directory (the environment variable IKRC may name another file). The file
// is looked at again at most every 5 seconds, whenever a setting is read or
// a line is logged, so its values can change while a program runs.
//
// Syntax (Boost.Program_options configuration files):
//   [general]
//   system_cache_size = 268435456     # the generator cache's byte budget
//   [log]
//   console = 30 mosaic               # LEVEL NAMESPACE: also show these on standard output
//   file = /home/you/quenmix.log 40 * # PATH LEVEL NAMESPACE: append these to a file
#ifndef IK_CORE_SETTINGS_H
#define IK_CORE_SETTINGS_H

#include <ik/Core/Thread.h>

#include <chrono>
#include <ctime>
#include <string>

namespace ik {

class Settings {
public:
  static constexpr unsigned long default_system_cache_size = 805306368;  // 768 MiB
  static constexpr int reload_interval_seconds = 5;
  // Only a regular file of at most this many bytes is read as configuration.
  static constexpr long max_config_bytes = 1048576;
  // A warning quotes at most this many bytes of a bad line, then "...".
  static constexpr size_t max_quoted_bytes = 80;

  unsigned long system_cache_size();
  // Stores the budget and applies it to the system cache, if that exists.
  void set_system_cache_size(unsigned long bytes);

  // Reads the configuration file if it is due and has changed.
  void reload_if_due();
  // Reads the configuration file now (if it changed since the last read).
  void reload();

  // The file looked at: $IKRC if set, otherwise ~/.ikrc.
  static std::string config_file_path();

private:
  void read_config(bool force_check);

  Mutex m_mutex;
  unsigned long m_system_cache_size = default_system_cache_size;
  bool m_system_cache_size_set = false;
  bool m_checked_once = false;
  std::chrono::steady_clock::time_point m_last_check;
  std::string m_last_path;
  std::time_t m_last_mtime = 0;
  long m_last_mtime_ns = 0;
  long long m_last_size = -1;
};

Settings& ik_settings();

}  // namespace ik

#endif
