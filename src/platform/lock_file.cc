#include "platform/lock_file.h"

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::platform {

// A POSIX record lock (fcntl) would need the descriptor open for writing, but the
// lock file is created 0400 and opened read-only so that nothing can be written
// into it. flock() takes an exclusive lock through a read-only descriptor; it
// locks the whole file, which covers byte 0, and unlike a record lock it is not
// silently dropped when some other part of the process closes another descriptor
// of the same file.
Status LockFile_NoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Ok();
  if (errno == EWOULDBLOCK) return Fail("Cannot lock file", ErrorKind::kLocked);
  // Not a lock someone holds (no lock records left, a file system without locks):
  // say why, so that nobody hunts for another instance.
  return Fail(std::string("Cannot lock file: ") + std::strerror(errno));
}

}  // namespace qm::platform
