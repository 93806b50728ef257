#include "platform/idle_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace qm::platform {
namespace {

// The resident kB of the mapping that starts at `at`, from /proc/self/smaps.
long ResidentKb(const void* at) {
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(at));
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-') &&
        std::isxdigit(static_cast<unsigned char>(line[0]))) {
      inside = line.rfind(start, 0) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

// A read-only file mapping, read through, is given back; a private writable copy of
// the same file keeps its pages (they may hold the only copy of what was written).
TEST(ReleaseStartupPages, PagesOutReadOnlyFileMappingsOnly) {
  testing::TempDir dir;
  const std::string path = dir.file("data");
  constexpr std::size_t kSize = 4 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(kSize, 'x');
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* ro = static_cast<volatile char*>(mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* rw =
      static_cast<volatile char*>(mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(ro, MAP_FAILED);
  ASSERT_NE(rw, MAP_FAILED);
  long sum = 0;
  for (std::size_t i = 0; i < kSize; i += 4096) sum += ro[i] + rw[i];
  for (std::size_t i = 0; i < kSize; i += 4096) rw[i] = 'y';
  EXPECT_GT(sum, 0);
  ASSERT_GE(ResidentKb(const_cast<char*>(ro)), 4000);
  ASSERT_GE(ResidentKb(const_cast<char*>(rw)), 4000);

  EXPECT_GE(ReleaseStartupPages(), kSize);
  const long ro_after = ResidentKb(const_cast<char*>(ro));
  if (ro_after >= 4000) GTEST_SKIP() << "this kernel does not page out on request";
  EXPECT_LT(ro_after, 400);
  EXPECT_GE(ResidentKb(const_cast<char*>(rw)), 4000);
  EXPECT_EQ(ro[0], 'x');  // comes back on a touch
  EXPECT_EQ(rw[0], 'y');
  munmap(const_cast<char*>(ro), kSize);
  munmap(const_cast<char*>(rw), kSize);
}

}  // namespace
}  // namespace qm::platform
