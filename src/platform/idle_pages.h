// Giving back what start-up alone used.
//
//   platform::ReleaseStartupPages();  // once, when the tasks have settled
#pragma once

#include <cstddef>

namespace qm::platform {

// Returns the free heap at the top of each malloc arena to the system
// (malloc_trim), and asks the kernel to page out the process's read-only file
// pages that no other process maps (MADV_PAGEOUT on its code and constant data:
// the option parser, the start-up checks, the TLS set-up ...). Those are clean
// pages of files, still in the page cache: a page touched again later comes back
// with a minor fault, without disk I/O. The same mappings are marked
// MADV_RANDOM first: a fault then maps the one page touched, not the 64 KiB
// around it, so what stays resident afterwards is what the steady work touches
// (without it the whole of the agent's code was mapped again within a minute).
// Pages read into the cache through read-ahead may sit in large folios, which a
// fault maps whole whatever the advice: for those the gain lasts only until the
// steady work touches them again (docs/performance.md). Best effort: on a kernel
// without MADV_PAGEOUT (before 5.4) only the heap is trimmed. Returns the bytes of
// mappings advised.
std::size_t ReleaseStartupPages();

}  // namespace qm::platform
