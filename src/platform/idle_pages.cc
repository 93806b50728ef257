#include "platform/idle_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>

namespace qm::platform {

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4; older headers lack the name
#endif

std::size_t ReleaseStartupPages() {
  (void)malloc_trim(0);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  std::size_t advised = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t start = 0, end = 0;
    char perms[5] = {};
    int path_at = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %*s %n", &start, &end, perms,
                    &path_at) < 3) {
      continue;
    }
    // Files only (anonymous memory and [heap], [stack], [vdso] are not clean
    // copies of anything), and never a writable mapping.
    if (path_at == 0 || line[path_at] != '/' || perms[0] != 'r' || perms[1] == 'w') continue;
    // One page per fault from now on (no fault-around, no read-ahead).
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_RANDOM);
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) {
      advised += end - start;
    }
  }
  std::fclose(maps);
  return advised;
}

}  // namespace qm::platform
