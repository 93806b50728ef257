#include "afd/dir_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::afd {

namespace {

// What changes the entries a scan reads: names coming and going, and a file's
// last write (a sibling that writes in place rather than renaming).
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
// The watched directory itself going away.
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

DirWatch::DirWatch(std::string dir, std::chrono::seconds full_every)
    : dir_(std::move(dir)), full_every_(full_every) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

DirWatch::~DirWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirWatch::Arm() {
  const int wd = inotify_add_watch(fd_, dir_.c_str(), kEntryEvents | kSelfEvents | IN_ONLYDIR);
  if (wd != wd_) Disarm();  // the path names another directory now, or none
  wd_ = wd;
  return wd_ >= 0;
}

void DirWatch::Disarm() {
  if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
  wd_ = -1;
}

bool DirWatch::Drain() {
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return changed;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at < n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      at += static_cast<ssize_t>(sizeof e + e.len);
      if (e.mask & IN_Q_OVERFLOW) changed = true;
      if (e.wd != wd_ || wd_ < 0) continue;  // a watch given up earlier
      if (e.mask & (kSelfEvents | IN_IGNORED | IN_UNMOUNT)) {
        // Gone from the path (or moved elsewhere): watched again at the next call.
        if (!(e.mask & IN_IGNORED)) inotify_rm_watch(fd_, wd_);
        wd_ = -1;
        changed = true;
      } else if (e.mask & kEntryEvents) {
        changed = true;
      }
    }
  }
}

bool DirWatch::Due(TimePoint now) {
  if (fd_ < 0) return true;
  bool due = Drain();
  const bool full = !last_full_ || now < *last_full_ || now - *last_full_ >= full_every_;
  if (wd_ < 0 || full) {
    // Set (or checked) before the listing this asks for: a change made after it
    // is an event for the next call.
    if (!Arm()) return true;
    due = true;
  }
  if (due) last_full_ = now;
  return due;
}

bool DirWatch::Quiet(TimePoint now) const {
  if (fd_ < 0 || wd_ < 0 || !last_full_) return false;
  if (now < *last_full_ || now - *last_full_ >= full_every_) return false;
  int waiting = 0;  // bytes of events queued on the descriptor
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) return false;
  return waiting == 0;
}

}  // namespace qm::afd
