// The rotating log file: appends to one file and, when the next write would make it
// larger than MaxSize, renames it to a backup stamped with the UTC minute
// ("app.log.20151111.2118", then ".1", ".2" within the same minute), starts a fresh
// file and prunes the oldest backups beyond MaxBackups. The size is that of the open
// file; when the log was moved away and something else took its name, a write over
// the limit moves on to the name without renaming what is there.
//
// The file is closed before it is renamed and reopened by the next write, which
// also recreates it when someone removed it. Files are created with mode 0640 and
// never opened through a symbolic link; a directory every user may write is
// refused (one a group may write is fine: sibling agents share it).
// Names next to the log whose suffix is not a backup stamp are never touched.
//
// Not thread-safe: its one user, the logger's line writer, serialises writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::log {

struct RotatingFileOptions {
  std::int64_t MaxSize = 0;  // bytes; 0 or less: never rotate
  int MaxBackups = 0;        // backups kept; 0 or less: keep all
};

// The wall clock the rotation stamps come from; injectable for tests.
using RotationClock = std::function<std::chrono::system_clock::time_point()>;

struct BackupInfo {
  std::string ts;  // "YYYYMMDD.hhmm", UTC
  int index = 0;   // 0 for the first backup of the minute
};

class RotatingFile {
 public:
  // Makes a writer for `name` and opens (or creates) the file at once. Fails with
  // "unsafe log directory (<dir>): writable by every user", or the open error
  // ("open <name>: <reason>", "is a symbolic link" for a link at the name).
  static Result<std::unique_ptr<RotatingFile>> New(std::string name, RotatingFileOptions opts,
                                                   RotationClock clock = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Checks the file (reopening or rotating as needed), then appends `b`. Returns
  // the bytes written, or the error that kept them from the file.
  Result<std::size_t> Write(std::string_view b);
  // Closes the file; the next Write reopens it.
  Status Close();
  // Opens the file at the name again (creating it), for an operator who moved the
  // file away and left something else, or nothing, at the name; the old file is
  // closed only once the new one is open. On failure the old file stays in use.
  Status Reopen();
  // The limits for the next writes.
  void SetOptions(RotatingFileOptions opts) { opts_ = opts; }

 private:
  RotatingFile(std::string name, RotatingFileOptions opts, RotationClock clock);
  Status Check(std::size_t n);
  void Rotate(std::chrono::system_clock::time_point t);

  std::string file_name_;
  int fd_ = -1;
  RotatingFileOptions opts_;
  bool known_last_ = false;
  BackupInfo last_backup_;
  RotationClock clock_;
};

}  // namespace qm::log
