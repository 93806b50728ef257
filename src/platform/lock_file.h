// Advisory whole-process file locks, the platform half of the single-instance lock.
//
// The lock is exclusive between processes, never waits, and is dropped by the kernel
// when the last descriptor sharing it is closed, which at the latest is when the
// process ends, however it ends (exit, signal, crash).
#pragma once

#include "base/error.h"

namespace qm::platform {

// Locks the first byte of the open file `fd` without waiting. `fd` may be open
// read-only. Fails with "Cannot lock file" (kind kLocked) when any process
// (including this one through another open of the same file) already holds the
// lock; any other failure is "Cannot lock file: <reason>" of the generic kind.
//
// A forked child shares the lock through the inherited descriptor; open the file
// with O_CLOEXEC so that executed programs do not keep it.
[[nodiscard]] Status LockFile_NoBlock(int fd);

}  // namespace qm::platform
