// Telling whether two paths name one file, without opening either: by the
// device and inode of the files they lead to, or, for a file not made yet,
// by where creating it would put it.
#ifndef IK_FILEIO_FILE_IDENTITY_H
#define IK_FILEIO_FILE_IDENTITY_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace ik {

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(FileId const& o) const { return device == o.device && inode == o.inode; }
  bool operator<(FileId const& o) const { return device < o.device || (device == o.device && inode < o.inode); }
};

// The file that path leads to, links followed; none when there is no such
// file or it cannot be looked at.
std::optional<FileId> file_id(std::string const& path);

// The path's last component, after its last "/".
std::string last_component(std::string const& path);

// Where creating a file at path puts it: its directory made absolute with
// its links resolved, then its last component; the path as it is when its
// directory cannot be resolved.
std::string resolved_path(std::string const& path);

}  // namespace ik

#endif
