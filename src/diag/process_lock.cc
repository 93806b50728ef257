#include "diag/process_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.h"
#include "platform/lock_file.h"

namespace qm::diag {
namespace {

// Kept open for the life of the process: closing it would drop the lock.
std::mutex lock_file_mu;
int lock_file = -1;

std::string ErrnoText(int err) { return std::strerror(err); }

// mkdir -p with an explicit mode for every directory it creates.
Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail("mkdir " + part + ": " + ErrnoText(err));
  }
  return Ok();
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace

Status LockProcess(std::string_view dir, std::string_view baseName) {
  std::string d(dir);
  if (auto st = MakeDirs(d, 0755); !st) {
    log::Fatalf("error creating locking directory (%s): %s", d, st.error().message());
  }
  std::string path = Join(dir, baseName);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  {
    std::lock_guard lock(lock_file_mu);
    // A second call keeps the earlier descriptor open (and any lock it holds).
    if (lock_file < 0) lock_file = fd;
  }
  return platform::LockFile_NoBlock(fd);
}

}  // namespace qm::diag
