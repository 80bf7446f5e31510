#include <ik/FileIO/FileHandle.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ik {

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

FileHandle open_for_writing(std::string const& name) {
  return FileHandle(std::fopen(name.c_str(), "wb"));
}

long long file_size(std::FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace ik
