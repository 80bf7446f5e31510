#include <ik/Core/Settings.h>
#include <ik/Core/Cache.h>
#include <ik/Core/Log.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/program_options/parsers.hpp>
#include <fstream>
#include <map>
#include <pwd.h>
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
  std::ifstream in(path);
  if (!in) {
    values.warnings.push_back("Could not open configuration file " + path);
    return values;
  }
  namespace po = boost::program_options;
  po::options_description none;
  po::parsed_options parsed = po::parse_config_file(in, none, /*allow_unregistered=*/true);
  for (auto const& option : parsed.options) {
    std::string const& key = option.string_key;
    for (auto const& raw : option.value) {
      std::string value = boost::algorithm::trim_copy(raw);
      if (key == "general.system_cache_size") {
        if (parse_unsigned(value, values.cache_size))
          values.has_cache_size = true;
        else
          values.warnings.push_back("In " + path + ": general.system_cache_size must be a byte count, not \"" + value + "\"");
      } else if (key == "log.console" || key == "log.file") {
        std::vector<std::string> words;
        boost::algorithm::split(words, value, [](char c) { return c == ' ' || c == '\t'; },
                                boost::algorithm::token_compress_on);
        LogRule rule;
        bool is_file = key == "log.file";
        if (!parse_rule(words, is_file ? 1 : 0, rule)) {
          values.warnings.push_back("In " + path + ": " + key + " must be " +
                                    (is_file ? "PATH LEVEL NAMESPACE" : "LEVEL NAMESPACE") +
                                    ", not \"" + value + "\"");
        } else if (is_file) {
          values.file_rules[words[0]].push_back(rule);
        } else {
          values.console_rules.push_back(rule);
        }
      } else {
        values.warnings.push_back("In " + path + ": unknown setting " + key);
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
    boost::shared_ptr<std::ofstream> out(new std::ofstream(file.first, std::ios::app));
    if (!*out) {
      warnings.push_back("Could not open log file " + file.first);
      continue;
    }
    sinks.push_back(boost::shared_ptr<LogSink>(new LogSink(out, file.second, LogSink::Stamped)));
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
