// What another user of a shared directory could leave at a predictable file
// name before a blend writes or reads it, what the refusal says of each, and
// a guard for a call that might block on a named pipe.
#ifndef QUENMIX_TESTS_PLANTED_H
#define QUENMIX_TESTS_PLANTED_H

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <fcntl.h>
#include <future>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Files.h"
#include "SharedDir.h"  // other_uid

namespace testing_support {

enum class Planted { link_to_file, link_to_missing_file, named_pipe, directory, other_users_file, second_link };

struct PlantCase {
  Planted kind;
  char const* name;
  // What the refusal says the name holds; empty where a plain open fails
  // safely too (a directory), which the careful open then reports alike.
  std::string reason;
};

inline void PrintTo(PlantCase const& c, std::ostream* os) { *os << c.name; }

inline std::vector<PlantCase> plant_cases() {
  return {
      {Planted::link_to_file, "LinkToAFile", "it is a symbolic link"},
      {Planted::link_to_missing_file, "LinkToAMissingFile", "it is a symbolic link"},
      {Planted::named_pipe, "NamedPipe", "it is a named pipe"},
      {Planted::directory, "Directory", ""},
      {Planted::other_users_file, "AnotherUsersFile",
       "it is owned by user " + std::to_string(other_uid) + ", not by this process's user " +
           std::to_string(geteuid())},
      {Planted::second_link, "SecondNameOfAFile", "it has 2 hard links"},
  };
}

// What opening the case's name as a PNG file with care throws: the class
// and the message.
struct PngOutcome {
  std::string kind;
  std::string message;
};

inline PngOutcome careful_png_outcome(PlantCase const& c, bool writing, std::string const& name) {
  if (c.reason.empty()) return {"ArgumentErr", "DiskImageResourcePNG: Unable to open file " + name + "."};
  return {"IOErr", std::string("DiskImageResourcePNG: refusing to ") + (writing ? "write" : "read") + " \"" + name +
                       "\": " + c.reason + "."};
}

inline std::string plant_case_name(::testing::TestParamInfo<PlantCase> const& info) { return info.param.name; }

// A file the blending user may write, which the planted thing leads to, in
// a directory of its own beside the predictable names.
class Victim {
public:
  // bytes: the victim's content (any file's bytes, a valid image's too).
  Victim(std::string const& dir, std::string bytes)
      : m_path(dir + "/victim/precious.png"), m_bytes(std::move(bytes)) {
    boost::filesystem::create_directories(dir + "/victim");
  }

  // Plants kind at path. Returns why this user cannot show the case, or ""
  // when it is planted.
  std::string plant(Planted kind, std::string const& path) const {
    switch (kind) {
      case Planted::link_to_file:
        write();
        boost::filesystem::create_symlink(m_path, path);
        break;
      case Planted::link_to_missing_file: boost::filesystem::create_symlink(m_path, path); break;
      case Planted::named_pipe:
        if (mkfifo(path.c_str(), 0644) != 0) return "mkfifo failed";
        break;
      case Planted::directory: boost::filesystem::create_directory(path); break;
      case Planted::other_users_file:
        if (geteuid() != 0) return "only root can give a file to another user";
        write(path);
        if (chown(path.c_str(), other_uid, other_uid) != 0) return "chown failed";
        break;
      case Planted::second_link:
        write();
        boost::filesystem::create_hard_link(m_path, path);
        break;
    }
    return "";
  }

  // What the planted thing leads to is as it was: the victim's bytes are
  // unchanged, a missing victim is still missing, a directory stays empty.
  void expect_untouched(Planted kind, std::string const& path) const {
    namespace fs = boost::filesystem;
    switch (kind) {
      case Planted::link_to_file:
      case Planted::second_link: EXPECT_EQ(read_bytes(m_path), m_bytes) << "the victim was overwritten"; break;
      case Planted::link_to_missing_file: EXPECT_FALSE(fs::exists(m_path)) << "the link's target was created"; break;
      case Planted::named_pipe: EXPECT_EQ(fs::status(path).type(), fs::fifo_file); break;
      case Planted::directory: EXPECT_TRUE(fs::is_directory(path) && fs::is_empty(path)); break;
      case Planted::other_users_file: EXPECT_EQ(read_bytes(path), m_bytes) << "another user's file was overwritten"; break;
    }
  }

private:
  void write(std::string const& path = std::string()) const {
    std::ofstream out(path.empty() ? m_path : path, std::ios::binary | std::ios::trunc);
    out << m_bytes;
  }

  std::string m_path;
  std::string m_bytes;
};

// Runs call on a thread of its own and tells whether it returned within
// `seconds`. A call still blocked then in an open of the named pipe at fifo
// is released, whichever side it opens: the guard opens it for reading,
// which lets a writer through, and then for writing and at once closes
// that again, which lets a reader through to the end of the file. It then
// reads the pipe until the call returns, so that the test goes on and
// fails rather than hangs.
template <class F>
bool returns_in_time(F call, std::string const& fifo, int seconds = 10) {
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // Without a reader a non-blocking open for writing fails, so the reading
  // side comes first.
  int const fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    int const writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  char buf[4096];
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
    if (fd >= 0) while (::read(fd, buf, sizeof buf) > 0) {}
  if (fd >= 0) ::close(fd);
  done.get();
  return false;
}

}  // namespace testing_support

#endif
