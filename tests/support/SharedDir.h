// A sticky directory that others may write, as /tmp is, and what another
// user could leave there at the name of a file the blending user is about
// to write: a link to a file of the blending user's, or a file of its own.
// Only root can give a link or a file to another user, so the cases skip
// for anyone else.
#ifndef QUENMIX_TESTS_SHARED_DIR_H
#define QUENMIX_TESTS_SHARED_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Files.h"
#include "TempDir.h"

namespace testing_support {

// The other user: Debian's "nobody".
constexpr uid_t other_uid = 65534;

enum class Owner { self, other };

enum class AtName {
  nothing,
  file,
  link,           // to the blending user's file
  dangling_link,  // to where that file is not (yet)
  link_to_link,   // the blending user's link to a link of the other user's, beside it
};

struct SharedCase {
  char const* name;
  mode_t dir_mode;
  Owner dir_owner;
  AtName at_name;
  Owner owner;  // of what is at the name
  // What the refusal says ("{hop}" for the link that the blending user's own
  // link leads to); empty when the file is opened.
  std::string refusal;
};

inline void PrintTo(SharedCase const& c, std::ostream* os) { *os << c.name; }

inline std::string shared_case_name(::testing::TestParamInfo<SharedCase> const& info) { return info.param.name; }

inline std::string another_users_link() {
  return "it is a symbolic link owned by user " + std::to_string(other_uid) +
         " in a sticky directory that others may write";
}

inline std::string another_users(char const* kind) {
  return std::string("it is ") + kind + " owned by user " + std::to_string(other_uid) + ", not by this process's user " +
         std::to_string(geteuid()) + ", in a sticky directory that others may write";
}

inline std::vector<SharedCase> shared_cases() {
  return {
      {"AnotherUsersLink", 01777, Owner::self, AtName::link, Owner::other, another_users_link()},
      {"AnotherUsersLinkToNothing", 01777, Owner::self, AtName::dangling_link, Owner::other, another_users_link()},
      {"AnotherUsersFile", 01777, Owner::self, AtName::file, Owner::other, another_users("a file")},
      // The directory's owner may take any name there anyway; its links are
      // followed, as the kernel's rule does, but not its files written.
      {"TheDirectoryOwnersFile", 01777, Owner::other, AtName::file, Owner::other, another_users("a file")},
      {"AnotherUsersLinkThatOwnLinkLeadsTo", 01777, Owner::self, AtName::link_to_link, Owner::self,
       "its symbolic link leads to \"{hop}\": " + another_users_link()},
      {"OwnLink", 01777, Owner::other, AtName::link, Owner::self, ""},
      {"TheDirectoryOwnersLink", 01777, Owner::other, AtName::link, Owner::other, ""},
      {"OwnFile", 01777, Owner::other, AtName::file, Owner::self, ""},
      {"NothingYet", 01777, Owner::other, AtName::nothing, Owner::self, ""},
      {"AnotherUsersLinkInADirectoryThatIsNotSticky", 0777, Owner::self, AtName::link, Owner::other, ""},
      {"AnotherUsersFileInADirectoryThatIsNotSticky", 0777, Owner::self, AtName::file, Owner::other, ""},
      {"AnotherUsersLinkInAStickyDirectoryOthersMayNotWrite", 01755, Owner::self, AtName::link, Owner::other, ""},
  };
}

// One case laid out below a directory of the test's own: the shared
// directory, and beside it, in a directory of the blending user's, the
// file of that user's (mode 600) that links lead to.
class SharedPlace {
public:
  static constexpr char const* target_bytes = "the blending user's own file\n";
  static constexpr char const* planted_bytes = "the other user's file\n";

  // Plants the case; `name` is the file's name in the shared directory.
  // Returns why this user cannot show it, or "".
  std::string plant(SharedCase const& c, std::string const& name) {
    if (geteuid() != 0) return "only root can give a link or a file to another user";
    m_case = c;
    namespace fs = std::filesystem;
    fs::create_directory(m_dir.file("home"));
    fs::create_directory(shared());
    uid_t const dir_owner = uid(c.dir_owner), owner = uid(c.owner);
    if (::chown(shared().c_str(), dir_owner, dir_owner) != 0 || ::chmod(shared().c_str(), c.dir_mode) != 0)
      return "cannot make the shared directory";
    m_path = shared() + "/" + name;
    if (c.at_name != AtName::dangling_link) write(target(), target_bytes);
    std::string link_to = target();
    switch (c.at_name) {
      case AtName::nothing: return "";
      case AtName::file:
        write(m_path, planted_bytes);
        return ::chown(m_path.c_str(), owner, owner) == 0 ? "" : "chown failed";
      case AtName::link_to_link:
        if (!give_link(hop(), target(), Owner::other)) return "lchown failed";
        link_to = hop();
        break;
      case AtName::link:
      case AtName::dangling_link: break;
    }
    return give_link(m_path, link_to, c.owner) ? "" : "lchown failed";
  }

  // Where the write goes: what the name leads to, or the name itself.
  std::string path() const { return m_path; }
  std::string landed() const {
    return m_case.at_name == AtName::nothing || m_case.at_name == AtName::file ? m_path : target();
  }
  // What landed() held before: a write that appends keeps it.
  std::string before() const {
    if (m_case.at_name == AtName::nothing) return "";
    return m_case.at_name == AtName::file ? planted_bytes : target_bytes;
  }
  std::string refusal() const {
    std::string text = m_case.refusal;
    std::size_t const at = text.find("{hop}");
    return at == std::string::npos ? text : text.replace(at, 5, hop());
  }

  // After a refusal: nothing changed, created or emptied.
  void expect_untouched() const {
    namespace fs = std::filesystem;
    if (m_case.at_name == AtName::dangling_link) {
      EXPECT_FALSE(fs::exists(target())) << "the link's target was created";
    } else {
      EXPECT_EQ(read_bytes(target()), target_bytes) << "the blending user's file was written";
      EXPECT_EQ(mode(target()), 0600u);
    }
    if (m_case.at_name == AtName::file) {
      EXPECT_EQ(read_bytes(m_path), planted_bytes) << "the other user's file was written";
    }
    EXPECT_EQ(fs::symlink_status(m_path).type(),
              m_case.at_name == AtName::file ? fs::file_type::regular : fs::file_type::symlink);
  }

private:
  static uid_t uid(Owner o) { return o == Owner::self ? geteuid() : other_uid; }
  static void write(std::string const& path, char const* bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), 0600);
  }
  static bool give_link(std::string const& at, std::string const& to, Owner o) {
    std::filesystem::create_symlink(to, at);
    return ::lchown(at.c_str(), uid(o), uid(o)) == 0;
  }
  static unsigned mode(std::string const& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
  }
  std::string shared() const { return m_dir.file("shared"); }
  std::string target() const { return m_dir.file("home/precious"); }
  std::string hop() const { return shared() + "/hop"; }

  TempDir m_dir;
  SharedCase m_case{};
  std::string m_path;
};

}  // namespace testing_support

#endif
