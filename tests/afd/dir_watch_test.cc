// The fault directory's watch, over real files and directories.
#include "afd/dir_watch.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace qm::afd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

class DirWatchTest : public ::testing::Test {
 protected:
  void Put(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
  }
  // Due at the next tick, one second after the last. Quiet, asked first, must
  // never say no listing is needed when one is.
  bool Next() {
    now_ += seconds(1);
    const bool quiet = watch_.Quiet(now_);
    const bool due = watch_.Due(now_);
    EXPECT_FALSE(quiet && due);
    return due;
  }

  testing::TempDir root_;
  const fs::path dir_ = root_.path() / "shared";
  const fs::path outside_ = root_.path() / "outside";
  bool made_ = fs::create_directory(dir_) && fs::create_directory(outside_);
  DirWatch watch_{dir_.string()};
  Clock::time_point now_ = Clock::from_time_t(1'800'000'000);
};

TEST_F(DirWatchTest, EachChangeOfAnEntryIsDueOnceAndAQuietDirectoryIsNot) {
  ASSERT_TRUE(made_);
  EXPECT_TRUE(Next());  // the first listing
  EXPECT_FALSE(Next());
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"created and written", [&] { Put(dir_ / "a.fault"); }},
      {"written in place", [&] { Put(dir_ / "a.fault", "more"); }},
      {"renamed within", [&] { fs::rename(dir_ / "a.fault", dir_ / "b.fault"); }},
      {"renamed in",
       [&] {
         Put(outside_ / "c.fault");
         fs::rename(outside_ / "c.fault", dir_ / "c.fault");
       }},
      {"renamed out", [&] { fs::rename(dir_ / "c.fault", outside_ / "c.fault"); }},
      {"deleted", [&] { fs::remove(dir_ / "b.fault"); }},
      {"modification time set back", [&] {
         Put(dir_ / "d.fault");
         EXPECT_TRUE(Next());
         const timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
         ASSERT_EQ(::utimes((dir_ / "d.fault").c_str(), old), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_TRUE(Next());
    EXPECT_FALSE(Next());
    EXPECT_TRUE(watch_.Quiet(now_ + seconds(1)));
  }
  Put(outside_ / "elsewhere");  // not in the directory
  EXPECT_FALSE(Next());
}

TEST_F(DirWatchTest, AFullListingAtLeastOnceAMinuteOrWhenTheClockGoesBack) {
  ASSERT_TRUE(made_);
  const Clock::time_point t0 = now_;
  EXPECT_TRUE(watch_.Due(t0));
  EXPECT_FALSE(watch_.Due(t0 + seconds(1)));
  EXPECT_TRUE(watch_.Quiet(t0 + seconds(59)));
  EXPECT_FALSE(watch_.Due(t0 + seconds(59)));
  EXPECT_FALSE(watch_.Quiet(t0 + seconds(60)));
  EXPECT_TRUE(watch_.Due(t0 + seconds(60)));
  EXPECT_FALSE(watch_.Due(t0 + seconds(61)));
  Put(dir_ / "a.fault");
  EXPECT_TRUE(watch_.Due(t0 + seconds(100)));  // a change restarts the minute
  EXPECT_FALSE(watch_.Due(t0 + seconds(159)));
  EXPECT_FALSE(watch_.Quiet(t0 + seconds(30)));
  EXPECT_TRUE(watch_.Due(t0 + seconds(30)));  // the clock went back
  EXPECT_FALSE(watch_.Due(t0 + seconds(31)));
}

TEST_F(DirWatchTest, TheWatchFollowsThePathWhenTheDirectoryIsReplacedOrGone) {
  ASSERT_TRUE(made_);
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());

  // Renamed away and a new one made in its place: the new one is watched.
  fs::rename(dir_, root_.path() / "old");
  fs::create_directory(dir_);
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());
  Put(root_.path() / "old" / "a.fault");  // the old one is no longer watched
  EXPECT_FALSE(Next());
  Put(dir_ / "b.fault");
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());

  // Another directory renamed over it.
  fs::create_directory(outside_ / "new");
  fs::remove_all(dir_);
  fs::rename(outside_ / "new", dir_);
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());
  Put(dir_ / "c.fault");
  EXPECT_TRUE(Next());

  // Gone, then a file in its place: due at every tick, as long as it is no
  // directory; then a directory again, watched.
  fs::remove_all(dir_);
  EXPECT_TRUE(Next());
  EXPECT_TRUE(Next());
  Put(dir_, "not a directory");
  EXPECT_TRUE(Next());
  EXPECT_TRUE(Next());
  fs::remove(dir_);
  fs::create_directory(dir_);
  EXPECT_TRUE(Next());
  EXPECT_FALSE(Next());
  Put(dir_ / "d.fault");
  EXPECT_TRUE(Next());
}

}  // namespace
}  // namespace qm::afd
