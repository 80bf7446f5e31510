// A C stdio file owned by a unique_ptr, for the drivers whose libraries
// read and write through FILE*.
#ifndef IK_FILEIO_FILE_HANDLE_H
#define IK_FILEIO_FILE_HANDLE_H

#include <cstdio>
#include <memory>
#include <string>

namespace ik {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens an existing file for reading. A directory is refused too (fopen
// would take it and only the first read would fail), and so are a named
// pipe and a socket (ESPIPE: opening a pipe would wait for a writer). On
// failure returns an empty handle and sets errno.
FileHandle open_for_reading(std::string const& name);

// Opens a file for writing, replacing what it held; sets errno on failure.
FileHandle open_for_writing(std::string const& name);

// The size of an open file in bytes, or -1.
long long file_size(std::FILE* file);

// strerror of errno, for messages.
std::string errno_text();

}  // namespace ik

#endif
