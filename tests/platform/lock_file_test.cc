#include "platform/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qm::platform {
namespace {

// The lock file is opened read-only; the lock must still be exclusive between
// independent opens, and free again once the holder's descriptor is gone.
TEST(LockFileNoBlock, ExclusiveThroughReadOnlyDescriptors) {
  qm::testing::TempDir dir;
  std::string path = dir.file("lock");
  int a = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  int b = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);

  ASSERT_TRUE(LockFile_NoBlock(a).has_value());
  auto second = LockFile_NoBlock(b);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Cannot lock file");

  ::close(a);
  EXPECT_TRUE(LockFile_NoBlock(b).has_value());
  ::close(b);
}

}  // namespace
}  // namespace qm::platform
