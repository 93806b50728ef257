// Internal to redis/: what tells a file's contents apart without reading them, so
// that what was built from a file is rebuilt only when the file changed.
//
// The stamp is the file's device, inode, size and its modification and change
// times to the nanosecond. Renaming a new file into place changes the inode; a
// rewrite in place changes the change time, which no user can set back (touch -d
// sets only the modification time). Reading and hashing the contents on every use
// would cost more than the stat and tell no more.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::redis::internal {

struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `path` (a file or a directory, links followed); nothing when it
// cannot be read, which never equals a stamp taken when it could.
std::optional<FileStamp> StampOf(const std::string& path);

// The stamps of `paths`, in order, empty paths skipped.
std::vector<std::optional<FileStamp>> StampsOf(const std::vector<std::string>& paths);

}  // namespace qm::redis::internal
