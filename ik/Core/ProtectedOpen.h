// Opens a file to write the way a kernel with fs.protected_symlinks and
// fs.protected_regular on does, whatever this machine's settings, so that
// what another user planted in a shared directory such as /tmp is not
// written through.
//
// In a directory that is sticky and writable by others, a symbolic link at
// the name is followed only when it belongs to this process's user or to
// the directory's owner, and an existing file there (a named pipe or a
// device too) is opened only when it belongs to this process's user; such a
// named pipe of another user is refused without waiting for a reader. The
// rules apply to the name's last component and, link by link, to where an
// allowed link leads. Elsewhere (the user's own directories, links the user
// made) the name is opened as open(2) would open it.
#ifndef IK_CORE_PROTECTED_OPEN_H
#define IK_CORE_PROTECTED_OPEN_H

#include <ik/Core/FileDescriptor.h>

#include <string>
#include <sys/types.h>

namespace ik {

// A file opened, or why not.
struct ProtectedOpen {
  FileDescriptor fd;
  // Set when the name leads to something another user planted, said as
  // "it is a symbolic link owned by user U in a sticky directory that
  // others may write" or "it is a file owned by user U, not by this
  // process's user V, in a sticky directory that others may write" (after
  // "its symbolic link leads to "T": " where the refused name is a link's
  // target T). Nothing has been written or emptied then.
  std::string refusal;
  // When neither is set, the open failed as open(2) would have, with this
  // errno, which is also left in errno.
  int error = 0;
};

// flags as open(2) takes them (O_WRONLY or O_RDWR, O_CREAT, O_APPEND,
// O_NONBLOCK, O_TRUNC); O_CLOEXEC and O_NOCTTY are always added. O_TRUNC
// empties a regular file only once it has passed the checks.
ProtectedOpen open_protected(std::string const& path, int flags, mode_t mode = 0666);

}  // namespace ik

#endif
