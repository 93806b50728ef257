// Checks on a directory that holds the agent's own files (lock file, log files).
//
// Whoever can create names in such a directory can plant a symbolic link where the
// agent is about to create a file, and make an agent running as root write to or
// lock a file of their choosing (or hold the name so that the agent cannot start).
// These checks refuse such a directory before any file in it is opened.
//
// A directory that sibling agents share, holding one directory of each agent (the
// run directory), is checked for what lets another user swap or plant the agent's
// own directory in it: see CheckSharedDir.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::platform {

enum class DirOwner {
  kAnyone,      // any owner; a group may write (sibling agents share the log directory)
  kSelfOrRoot,  // the effective user of this process or root
};

// Checks the directory open as `dir_fd` (symbolic links already followed), found at
// `path`: it must not be writable by every user (the sticky bit does not help: a
// name can still be planted), and with kSelfOrRoot it must be owned by the
// effective user or root, and so must a symbolic link at `path` itself.
// The error text says what is wrong, without the path: "writable by every user",
// "owned by uid N, not by this user or root", "a symbolic link owned by uid N",
// "not a directory", or the reason a stat failed. Thread-safe.
[[nodiscard]] Status CheckOwnDir(int dir_fd, const std::string& path, DirOwner owner);

// Checks the shared directory open as `dir_fd`, found at `path`, that holds the
// agent's own directory. It must be owned by the effective user or root (and so
// must a symbolic link at `path`). Others may write it only when it is sticky
// (then only its owner, root and the owner of an entry may rename or remove that
// entry, and a directory someone else planted is told by its owner); its group may
// write it when it is sticky or when the group is one of this process's groups
// (the agents' group). Errors as for CheckOwnDir, and "writable by every user
// without the sticky bit", "writable by group N without the sticky bit".
// Thread-safe.
[[nodiscard]] Status CheckSharedDir(int dir_fd, const std::string& path);

}  // namespace qm::platform
