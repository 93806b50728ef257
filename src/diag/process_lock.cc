#include "diag/process_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "log/log.h"
#include "platform/lock_file.h"
#include "platform/own_dir.h"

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
  // The lock file is created through a descriptor of the checked directory, so the
  // directory cannot be swapped between the check and the open.
  const int dir_fd = ::open(d.empty() ? "." : d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    const int err = errno;
    return Fail(Sprintf("error opening locking directory (%s): %s", d, ErrnoText(err)));
  }
  if (auto st = platform::CheckOwnDir(dir_fd, d, platform::DirOwner::kSelfOrRoot); !st) {
    ::close(dir_fd);
    return Fail(Sprintf("unsafe locking directory (%s): %s", d, st.error().message()));
  }
  std::string path = Join(dir, baseName);
  const std::string base(baseName);
  int fd;
  do {
    // Never through a symbolic link; O_NONBLOCK keeps a planted FIFO from hanging
    // the open (it is refused below as not a regular file).
    fd = ::openat(dir_fd, base.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0400);
  } while (fd < 0 && errno == EINTR);
  const int open_err = errno;
  ::close(dir_fd);
  if (fd < 0 && open_err == ELOOP) return Fail("open " + path + ": is a symbolic link");
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(open_err));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + path + ": not a regular file");
  }
  {
    std::lock_guard lock(lock_file_mu);
    // A second call keeps the earlier descriptor open (and any lock it holds).
    if (lock_file < 0) lock_file = fd;
  }
  return platform::LockFile_NoBlock(fd);
}

}  // namespace qm::diag
