#include "log/logfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "platform/own_dir.h"

namespace qm::log {
namespace {

namespace fs = std::filesystem;

struct Backup {
  BackupInfo info;
  std::string path;
};

qm::Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return qm::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a backup suffix "YYYYMMDD.hhmm" or "YYYYMMDD.hhmm.N".
bool ParseSuffix(std::string_view suffix, BackupInfo* out) {
  if (suffix.size() < 13 || !AllDigits(suffix.substr(0, 8)) || suffix[8] != '.' ||
      !AllDigits(suffix.substr(9, 4))) {
    return false;
  }
  out->ts = std::string(suffix.substr(0, 13));
  out->index = 0;
  if (suffix.size() == 13) return true;
  const std::string_view index = suffix.substr(13);
  if (index[0] != '.' || !AllDigits(index.substr(1))) return false;
  auto r = std::from_chars(index.data() + 1, index.data() + index.size(), out->index);
  return r.ec == std::errc() && r.ptr == index.data() + index.size();
}

// The backups next to `file_name`, newest first. A directory that cannot be read
// gives an empty list.
std::vector<Backup> ListBackups(const std::string& file_name) {
  const fs::path path(file_name);
  const std::string prefix = path.filename().string() + ".";
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::vector<Backup> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    Backup b;
    if (!ParseSuffix(std::string_view(name).substr(prefix.size()), &b.info)) continue;
    b.path = it->path().string();
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.info.ts != b.info.ts) return a.info.ts > b.info.ts;
    return a.info.index > b.info.index;
  });
  return out;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

// Renames without replacing an existing file: a clash (a clock that went back, a
// stray file) must not destroy an older backup. The rename then fails and logging
// continues in the live file.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // Filesystems without the flag: a hard link fails on an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  return ::unlink(from.c_str());
}

// A log directory every user can write would let anyone plant a symbolic link at
// the log's name or a backup's. A missing directory is left to the open to report.
Status CheckLogDir(const std::string& file_name) {
  std::string dir = fs::path(file_name).parent_path().string();
  if (dir.empty()) dir = ".";
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Ok();
  Status st = platform::CheckOwnDir(fd, dir, platform::DirOwner::kAnyone);
  ::close(fd);
  if (!st) return Fail(fmt::format("unsafe log directory ({}): {}", dir, st.error().message()));
  return Ok();
}

}  // namespace

RotatingFile::RotatingFile(std::string name, RotatingFileOptions opts, RotationClock clock)
    : file_name_(std::move(name)), opts_(opts), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() { (void)Close(); }

Result<std::unique_ptr<RotatingFile>> RotatingFile::New(std::string name, RotatingFileOptions opts,
                                                        RotationClock clock) {
  if (auto st = CheckLogDir(name); !st) return Fail(st.error());
  std::unique_ptr<RotatingFile> w(new RotatingFile(std::move(name), opts, std::move(clock)));
  if (auto st = w->Check(0); !st) return Fail(st.error());
  return w;
}

namespace {

// Opens (or creates) the log file for appending. Whatever someone put at the name
// instead of a file is refused, and never waited for: the open does not follow a
// link nor block on a FIFO (which would hang every thread that logs), and the
// descriptor must be a regular file before it is made blocking again.
Result<int> OpenLogFile(const std::string& name) {
  const int fd = ::open(name.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0 && errno == ELOOP) return Fail(fmt::format("open {}: is a symbolic link", name));
  if (fd < 0) return Fail(ErrnoError("open", name, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("open {}: not a regular file", name));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open", name, err));
  }
  return fd;
}

}  // namespace

Status RotatingFile::Check(std::size_t n) {
  if (fd_ >= 0) {
    struct stat at_name {};
    struct stat open_file {};
    if (::stat(file_name_.c_str(), &at_name) != 0) {
      (void)Close();  // removed or moved away: start a new file at the same path
    } else if (opts_.MaxSize > 0 && ::fstat(fd_, &open_file) == 0 &&
               open_file.st_size + static_cast<std::int64_t>(n) > opts_.MaxSize) {
      // The limit is on the file being written, whatever is at the name. When the
      // name holds something else (the log was moved away and not yet reopened),
      // that is not ours to rename: writing moves on to the name instead, as a
      // reopen would, or stays in the old file when the name cannot be opened.
      if (at_name.st_dev == open_file.st_dev && at_name.st_ino == open_file.st_ino) {
        (void)Close();
        Rotate(clock_());
      } else {
        (void)Reopen();
      }
    }
  }
  if (fd_ < 0) {
    auto fd = OpenLogFile(file_name_);
    if (!fd) return Fail(fd.error());
    fd_ = *fd;
  }
  return Ok();
}

void RotatingFile::Rotate(std::chrono::system_clock::time_point t) {
  std::vector<Backup> backups;
  bool listed = false;
  if (opts_.MaxBackups > 0) {
    backups = ListBackups(file_name_);
    listed = true;
    const auto keep = static_cast<std::size_t>(opts_.MaxBackups - 1);
    if (backups.size() > keep) {
      for (std::size_t i = keep; i < backups.size(); ++i) ::unlink(backups[i].path.c_str());
      backups.resize(keep);
    }
  }
  const std::string stamp = Stamp(t);
  std::string new_name = file_name_ + "." + stamp;
  if (!known_last_) {
    if (!listed) backups = ListBackups(file_name_);
    last_backup_ = backups.empty() ? BackupInfo{} : backups.front().info;
    known_last_ = true;
  }
  if (last_backup_.ts == stamp) {
    ++last_backup_.index;
    new_name += "." + std::to_string(last_backup_.index);
  } else {
    last_backup_ = {stamp, 0};
  }
  (void)RenameNoReplace(file_name_, new_name);
}

Result<std::size_t> RotatingFile::Write(std::string_view b) {
  if (auto st = Check(b.size()); !st) return Fail(st.error());
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", file_name_, errno));
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status RotatingFile::Reopen() {
  if (auto st = CheckLogDir(file_name_); !st) return st;
  auto fd = OpenLogFile(file_name_);
  if (!fd) return Fail(fd.error());
  (void)Close();
  fd_ = *fd;
  return Ok();
}

Status RotatingFile::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", file_name_, errno));
  return Ok();
}

}  // namespace qm::log
