/*
 * Stats each path and packs its identity, size and times into a stamp that can be compared with an
 * earlier one.
 */
#include "redis/file_stamp.h"

#include <sys/stat.h>

namespace qm::redis::internal {

namespace {

// Joins both parts into one count: 2 s and 5 ns give 2000000005.
long long Nanoseconds(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{.device = st.st_dev,
                   .inode = st.st_ino,
                   .size = st.st_size,
                   .modified_ns = Nanoseconds(st.st_mtim),
                   .changed_ns = Nanoseconds(st.st_ctim)};
}

std::vector<std::optional<FileStamp>> StampsOf(const std::vector<std::string>& paths) {
  std::vector<std::optional<FileStamp>> stamps;
  for (const std::string& p : paths) {
    // A skipped path leaves no slot, so results after it no longer line up with the indexes of
    // `paths`.
    if (!p.empty()) stamps.push_back(StampOf(p));
  }
  return stamps;
}

}  // namespace qm::redis::internal
