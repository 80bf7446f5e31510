#include <ik/FileIO/FileHandle.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ik {

namespace {

// What a predictable name holds when it is no file fit to open, for
// messages; empty when it is one.
std::string unfit(struct stat const& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != geteuid())
    return "it is owned by user " + std::to_string(st.st_uid) + ", not by this process's user " +
           std::to_string(geteuid());
  // The other name may be anywhere its maker chose, and writing here would
  // change the file there.
  if (st.st_nlink > 1) return "it has " + std::to_string(st.st_nlink) + " hard links";
  return std::string();
}

OwnFile open_own_file(std::string const& name, bool writing) {
  // No O_TRUNC: the file is emptied only once it is known to be ours.
  FileDescriptor fd(::open(name.c_str(),
                           (writing ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                           0666));
  struct stat st;
  if (!fd) {
    // Refused only where fopen would have gone on: through a link (met as
    // ELOOP, or as EACCES for another user's link in a sticky directory)
    // or into waiting on a pipe without a reader (ENXIO). Anywhere else
    // (another user's file this user may not open, say) it failed safely,
    // as this open did, and says so in the same words.
    int const error = errno;
    if (::lstat(name.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || (error == ENXIO && S_ISFIFO(st.st_mode))))
      return {FileHandle(), unfit(st)};
    errno = error;
    return {};
  }
  if (::fstat(fd.get(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) {  // as open_for_reading says of one
    errno = EISDIR;
    return {};
  }
  std::string why = unfit(st);
  if (!why.empty()) return {FileHandle(), std::move(why)};
  int const flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || (writing && ::ftruncate(fd.get(), 0) != 0))
    return {};
  return {stdio_file(std::move(fd), writing ? "wb" : "rb"), std::string()};
}

}  // namespace

FileHandle open_for_reading(std::string const& name) {
  // Opening a named pipe waits for a writer, perhaps for ever; no driver
  // could read one anyway, since they all seek.
  struct stat path_st;
  if (::stat(name.c_str(), &path_st) == 0 && (S_ISFIFO(path_st.st_mode) || S_ISSOCK(path_st.st_mode))) {
    errno = ESPIPE;
    return FileHandle();
  }
  FileHandle f(std::fopen(name.c_str(), "rb"));
  if (!f) return f;
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) return FileHandle();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return FileHandle();
  }
  return f;
}

FileHandle stdio_file(FileDescriptor fd, char const* mode) {
  if (!fd) return FileHandle();
  FileHandle file(::fdopen(fd.get(), mode));
  if (file) fd.release();
  return file;
}

OwnFile open_own_file_for_reading(std::string const& name) { return open_own_file(name, false); }

OwnFile open_own_file_for_writing(std::string const& name) { return open_own_file(name, true); }

long long file_size(std::FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace ik
