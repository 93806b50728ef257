// Choosing one location of trusted roots, over real files and directories.
#include "platform/trust_roots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qm::platform {
namespace {

using qm::testing::TempDir;

// The cases fix the order of choice: an existing named file, then a named directory, then the
// default directory if it holds hashed names, then the default file. One location at most is
// returned, and paths that do not exist are passed over.
TEST(PickTrustRoots, OneLocationPreferringANamedFileThenAHashedDirectory) {
  TempDir dir;
  const std::string bundle = dir.file("bundle.pem");
  const std::string other = dir.file("other.pem");
  const std::string absent = dir.file("absent.pem");
  const std::string hashed = dir.file("hashed");
  const std::string plain = dir.file("plain");
  for (const auto& d : {hashed, plain}) std::filesystem::create_directory(d);
  // Only "5ad8a5d6.0", eight hex digits and a numeric suffix, counts as a hashed name. The plain
  // directory holds near misses: seven digits in one name, a letter as the suffix in another.
  for (const auto& f : {bundle, other, plain + "/ca.pem", plain + "/5ad8a5d6.x",
                        plain + "/5ad8a5d.0", hashed + "/5ad8a5d6.0"}) {
    std::ofstream(f) << "x";
  }
  struct Case {
    const char* name;
    // In order: named file, named directory, default file, default directory. The pointers borrow
    // from the strings above, which outlive the table.
    TrustRootsSources sources;
    TrustRoots want;
  };
  const Case cases[] = {
      {"named file over everything",
       {other.c_str(), hashed.c_str(), bundle.c_str(), hashed.c_str()},
       {.file = other}},
      {"named file absent: the rest decides",
       {absent.c_str(), nullptr, bundle.c_str(), hashed.c_str()},
       {.dir = hashed}},
      {"named directory", {"", plain.c_str(), bundle.c_str(), hashed.c_str()}, {.dir = plain}},
      {"hashed default directory alone",
       {nullptr, nullptr, bundle.c_str(), hashed.c_str()},
       {.dir = hashed}},
      {"unhashed default directory: the file",
       {nullptr, nullptr, bundle.c_str(), plain.c_str()},
       {.file = bundle}},
      {"no default directory: the file",
       {nullptr, nullptr, bundle.c_str(), absent.c_str()},
       {.file = bundle}},
      {"nothing there", {nullptr, absent.c_str(), absent.c_str(), absent.c_str()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustRoots got = PickTrustRoots(c.sources);
    // Both fields are compared, so a result that fills the second location as well fails.
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.dir, c.want.dir);
  }
}

}  // namespace
}  // namespace qm::platform
