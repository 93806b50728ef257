// Internal to afd/: whether the shared fault directory needs listing at a tick.
//
// Listing the directory every second (open, read, close) was a tenth of the
// agent's CPU at rest. An inotify watch on it says when an entry was created,
// written, renamed in or out, or deleted; the directory is listed only then, and
// in full at least once every `full_every` as a safety net for what a watch
// cannot see (a file system that does not report changes, such as some network
// ones, or another directory mounted over the path).
//
// The watch follows the path, not the first directory: a directory removed,
// renamed away or replaced loses its watch, which is set again on whatever the
// path names at the next tick, and that tick lists it. While the path names no
// directory, every tick lists (and fails, as the caller reports). The watch is
// set before the listing that follows it, so no change falls between the two.
// Without inotify (no descriptor to be had) every tick lists, as before.
//
// Thread safety: one thread at a time (the detectFaults task, or the ticker's
// rule for it while the task waits).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qm::afd {

class DirWatch {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit DirWatch(std::string dir, std::chrono::seconds full_every = std::chrono::minutes(1));
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Whether the directory should be listed at tick time `now`: at the first call,
  // when something changed in it since the last call, when the watch is lost or
  // cannot be set, when the kernel's event queue overflowed, and when `full_every`
  // has passed since the last listing it asked for (or the clock went back).
  bool Due(TimePoint now);

  // Whether Due(now) would surely say no, without reading the watch's events:
  // the watch is set, no event waits on it and no full listing is due. Reads no
  // state that Due writes other than through the descriptor, so it may run on
  // another thread while the owner waits (the ticker's, in an idle-tick rule).
  bool Quiet(TimePoint now) const;

 private:
  // Reads the events waiting; true when any says the directory changed.
  bool Drain();
  // Sets the watch on what the path names now; true when it is set.
  bool Arm();
  void Disarm();

  const std::string dir_;
  const std::chrono::seconds full_every_;
  int fd_ = -1;  // the inotify instance; -1: none to be had
  int wd_ = -1;  // the watch on dir_; -1: not set
  std::optional<TimePoint> last_full_;
};

}  // namespace qm::afd
