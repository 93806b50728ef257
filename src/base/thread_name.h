// Names the calling thread after the task it runs, so that top -H, perf and
// /proc/<pid>/task/*/comm tell the agent's threads apart.
#pragma once

#include <string_view>

namespace qm {

// The kernel keeps 15 bytes of a thread's name: a longer `name` is cut to its first
// 15. Failure (never expected) leaves the old name.
void NameThisThread(std::string_view name);

}  // namespace qm
