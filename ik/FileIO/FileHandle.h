// A C stdio file owned by a unique_ptr, for the drivers whose libraries
// read and write through FILE*.
#ifndef IK_FILEIO_FILE_HANDLE_H
#define IK_FILEIO_FILE_HANDLE_H

#include <ik/Core/FileDescriptor.h>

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

// A stdio stream over fd, which it then owns; an empty handle, with errno
// set and fd closed, when there is none.
FileHandle stdio_file(FileDescriptor fd, char const* mode);

// How far a file's name is trusted when it is opened.
enum class FileAccess {
  // The caller's own path, opened as given: a symbolic link is followed.
  // Only what another user planted in a sticky directory that others may
  // write is not written through (see ik/Core/ProtectedOpen.h).
  ordinary,
  // A name that anyone can predict, in a directory that other users may
  // write (scratch files in a shared TMPDIR): a symbolic link at the name
  // is not followed, opening never waits (on a named pipe), and only a
  // regular file of this process's user with no other name is read or
  // written. Writing creates the file when it is absent, with mode 0666
  // less the umask, as fopen does, and empties it only after those checks.
  predictable_name,
};

// A file opened under a predictable name, or why it was not.
struct OwnFile {
  FileHandle file;
  // Set when the name holds something that fopen would have gone through
  // or waited on, such as "it is a symbolic link". When both are empty the
  // open failed as fopen's would, safely (no such directory, no
  // permission, a directory at the name), and errno tells.
  std::string refusal;
};

OwnFile open_own_file_for_reading(std::string const& name);
OwnFile open_own_file_for_writing(std::string const& name);

// The size of an open file in bytes, or -1.
long long file_size(std::FILE* file);

// strerror of errno, for messages.
std::string errno_text();

}  // namespace ik

#endif
