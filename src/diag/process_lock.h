// The single-instance lock: keeps two copies of the same agent (same name and host)
// from running at once.
//
// The lock file is created 0400 and stays open, locked, for the life of the process;
// it is never unlocked or removed explicitly. The kernel releases the lock when the
// process ends, however it ends, so a crashed agent never blocks its successor.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::diag {

// The default lock directory; the agent passes its own "lock-dir" setting.
inline constexpr std::string_view kLockDir = "/var/lock/quillmark";

// Creates `dir` and missing parents (0755; a failure is fatal with "error creating
// locking directory (<dir>): <error>"). The directory must be owned by this user or
// root and not writable by every user, else anyone could plant a symbolic link at
// the lock file's name. It is opened once and checked through that descriptor; a
// symbolic link at `dir` itself is followed only when it and the directory holding
// it belong to this user or root and nobody else can change that directory (unless
// it is sticky). Then opens or creates `dir`/`baseName` read-only (0400 when new),
// relative to that descriptor and never through a symbolic link, refuses it unless
// this user or root owns it, and locks it without waiting.
// Errors: "Cannot lock file" of kind kLocked, and only that, when another process
// holds the lock. Everything else is of another kind and says what is wrong:
// "unsafe locking directory (<dir>): <what>", "error opening locking directory
// (<dir>): <reason>", the open error ("open <path>: <reason>"; "is a symbolic link",
// "not a regular file" or "owned by uid N, not by this user or root" for what does
// not belong there), "Cannot lock file: <reason>". A failed lock leaves the file open and unlocked.
// Call it once per process; safe from any thread.
[[nodiscard]] Status LockProcess(std::string_view dir, std::string_view baseName);

// Whether LockProcess(dir, baseName) would succeed, found out without making or
// changing anything and without keeping a lock: the same checks of the directory
// and of the lock file when they exist, then a lock taken and dropped at once. A
// missing directory or lock file is fine when the nearest directory that exists
// lets this user create names in it. Errors are LockProcess's, with kLocked when
// another process holds the lock (a running agent).
[[nodiscard]] Status ProbeLock(std::string_view dir, std::string_view baseName);

}  // namespace qm::diag
