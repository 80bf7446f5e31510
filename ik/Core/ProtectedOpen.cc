#include <ik/Core/ProtectedOpen.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace ik {

namespace {

// As many links as the kernel follows for one name.
constexpr int max_links = 40;

char const* const in_shared_directory = " in a sticky directory that others may write";

// Where anyone may add a name but only its owner (or the directory's) may
// take it away again.
bool is_shared(struct stat const& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

std::string kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

std::string owned_by_another(struct stat const& st) {
  return "it is " + kind_of(st.st_mode) + " owned by user " + std::to_string(st.st_uid) +
         ", not by this process's user " + std::to_string(geteuid()) + "," + in_shared_directory;
}

// The text of the link `name` in dir; false with errno set when it cannot
// be read.
bool read_link(int dir, std::string const& name, off_t size, std::string& target) {
  target.assign(std::size_t(std::max<off_t>(size, 255)) + 1, '\0');
  for (;;) {
    ssize_t const n = ::readlinkat(dir, name.c_str(), &target[0], target.size());
    if (n < 0) return false;
    if (std::size_t(n) < target.size()) {
      target.resize(std::size_t(n));
      return true;
    }
    if (target.size() > 65536) {  // far beyond any path the kernel would follow
      errno = ENAMETOOLONG;
      return false;
    }
    target.resize(target.size() * 2);  // the link grew since it was looked at
  }
}

class Opener {
public:
  Opener(int flags, mode_t mode)
      : m_flags((flags & ~O_TRUNC) | O_CLOEXEC | O_NOCTTY), m_truncate((flags & O_TRUNC) != 0), m_mode(mode) {}

  // Opens path, relative to the directory base; `links` were followed to
  // reach it.
  ProtectedOpen open(int base, std::string const& path, int links) const {
    std::size_t const slash = path.find_last_of('/');
    std::string const dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string const last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
      // A directory's name, or none: nothing there to follow or to refuse.
      FileDescriptor fd(::openat(base, path.c_str(), m_flags, m_mode));
      if (!fd) return failed(errno);
      return checked(std::move(fd), false, 0, path, links);
    }
    FileDescriptor d(::openat(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat ds;
    if (!d || ::fstat(d.get(), &ds) != 0) return failed(errno);
    bool const shared = is_shared(ds);
    // In a shared directory another user's named pipe is refused, not waited on.
    int const added = shared && !(m_flags & O_NONBLOCK) ? O_NONBLOCK : 0;
    FileDescriptor fd(::openat(d.get(), last.c_str(), m_flags | O_NOFOLLOW | added, m_mode));
    if (fd) return checked(std::move(fd), shared, added, path, links);

    // A link at the name gives ELOOP; with O_CREAT, another user's link in a
    // sticky directory may give EACCES instead.
    int const error = errno;
    struct stat ls;
    if ((error != ELOOP && error != EACCES && error != ENXIO) ||
        ::fstatat(d.get(), last.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0)
      return failed(error);
    if (error != ENXIO && S_ISLNK(ls.st_mode)) return follow(d.get(), ds, last, ls, path, links);
    if (error == ENXIO && added && S_ISFIFO(ls.st_mode)) {
      // A pipe without a reader: the caller means to wait for one, but only
      // on a pipe of this user's.
      if (ls.st_uid != geteuid()) return refused(owned_by_another(ls), path, links);
      fd.reset(::openat(d.get(), last.c_str(), m_flags | O_NOFOLLOW, m_mode));
      if (!fd) return failed(errno);
      return checked(std::move(fd), shared, 0, path, links);
    }
    return failed(error);
  }

private:
  ProtectedOpen failed(int error) const {
    ProtectedOpen r;
    r.error = error;
    return r;
  }

  ProtectedOpen refused(std::string why, std::string const& path, int links) const {
    ProtectedOpen r;
    r.refusal = links ? "its symbolic link leads to \"" + path + "\": " + why : std::move(why);
    return r;
  }

  // The link `last` in dir d, whose status is ls.
  ProtectedOpen follow(int d, struct stat const& ds, std::string const& last, struct stat const& ls,
                       std::string const& path, int links) const {
    if (is_shared(ds) && ls.st_uid != geteuid() && ls.st_uid != ds.st_uid)
      return refused("it is a symbolic link owned by user " + std::to_string(ls.st_uid) + in_shared_directory, path,
                     links);
    if (links == max_links) return failed(ELOOP);
    struct statfs fs;
    if (::fstatfs(d, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
      // The links of /proc name open files and pipes, not paths: only the
      // kernel can follow them.
      FileDescriptor fd(::openat(d, last.c_str(), m_flags, m_mode));
      if (!fd) return failed(errno);
      return checked(std::move(fd), false, 0, path, links);
    }
    std::string target;
    if (!read_link(d, last, ls.st_size, target)) return failed(errno);
    return open(d, target, links + 1);
  }

  // The opened file, fd, once it is known to be fit: in a shared directory
  // it must be this user's. Only then are the flags `added` for the open
  // taken back and a regular file emptied.
  ProtectedOpen checked(FileDescriptor fd, bool shared, int added, std::string const& path, int links) const {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (shared && st.st_uid != geteuid()) return refused(owned_by_another(st), path, links);
    if (added) {
      int const flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~added) != 0) return failed(errno);
    }
    if (m_truncate && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) return failed(errno);
    ProtectedOpen r;
    r.fd = std::move(fd);
    return r;
  }

  int m_flags;
  bool m_truncate;
  mode_t m_mode;
};

}  // namespace

ProtectedOpen open_protected(std::string const& path, int flags, mode_t mode) {
  ProtectedOpen r = Opener(flags, mode).open(AT_FDCWD, path, 0);
  if (!r.fd && r.refusal.empty()) errno = r.error;
  return r;
}

}  // namespace ik
