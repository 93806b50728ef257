// The rotating log file, driven by an injected clock.
#include "log/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace qm::log {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2015-11-11 hh:mm:ss UTC.
Clock::time_point At(int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = 2015 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 11;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return Clock::from_time_t(timegm(&tm));
}

class LogFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<RotatingFile> Open(RotatingFileOptions opts) {
    auto w = RotatingFile::New(log_, opts, [this] { return now_; });
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  void Put(RotatingFile& w, std::size_t n, char c = 'x') {
    auto r = w.Write(std::string(n, c));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, n);
  }
  void Touch(const std::string& name, const std::string& content = "old") {
    std::ofstream(dir_.file(name)) << content;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_.file(name));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::uintmax_t Size(const std::string& name) { return fs::file_size(dir_.file(name)); }
  // Names in the directory with their sizes, "name:size".
  std::set<std::string> Listing() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      out.insert(e.path().filename().string() + ":" + std::to_string(e.file_size()));
    }
    return out;
  }

  testing::TempDir dir_;
  std::string log_ = dir_.file("app.log");
  Clock::time_point now_ = At(21, 18, 5);
};

TEST_F(LogFileTest, SizeLimit) {
  {
    // No limit: one file, however much is written.
    auto w = Open({0, 0});
    for (int i = 0; i < 5; ++i) Put(*w, 1000);
    EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:5000"}));
  }
  fs::remove(log_);
  auto w = Open({100, 0});
  Put(*w, 90);
  Put(*w, 10);  // exactly at the limit: still the same file
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:100"}));
  Put(*w, 1);
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:1", "app.log.20151111.2118:100"}));
  EXPECT_EQ(Read("app.log"), "x");
}

TEST_F(LogFileTest, OversizedWriteRotatesTheEmptyFileFirst) {
  auto w = Open({100, 0});
  Put(*w, 150);
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:150", "app.log.20151111.2118:0"}));
}

TEST_F(LogFileTest, RotationsWithinOneMinuteAndAfterRestart) {
  {
    auto w = Open({10, 0});
    Put(*w, 10, 'a');
    Put(*w, 10, 'b');  // 21:18 -> .2118
    Put(*w, 10, 'c');  // 21:18 -> .2118.1
    EXPECT_EQ(Read("app.log.20151111.2118"), std::string(10, 'a'));
    EXPECT_EQ(Read("app.log.20151111.2118.1"), std::string(10, 'b'));
  }
  {
    // A new process in the same minute learns the next index from the directory.
    auto w = Open({10, 0});
    Put(*w, 10, 'd');  // -> .2118.2
    now_ = At(21, 19);
    Put(*w, 10, 'e');  // new minute: no index
    now_ = At(21, 19, 59);
    Put(*w, 10, 'f');  // -> .2119.1
  }
  EXPECT_EQ(Read("app.log.20151111.2118.2"), std::string(10, 'c'));
  EXPECT_EQ(Read("app.log.20151111.2119"), std::string(10, 'd'));
  EXPECT_EQ(Read("app.log.20151111.2119.1"), std::string(10, 'e'));
  EXPECT_EQ(Read("app.log"), std::string(10, 'f'));
}

TEST_F(LogFileTest, PruningKeepsTheNewestAndLeavesForeignFilesAlone) {
  struct Case {
    int max_backups;
    std::set<std::string> backups_after;  // backups after one rotation at 21:18
  };
  const Case cases[] = {
      {3, {"app.log.20151111.2117:3", "app.log.20151111.2116.12:3", "app.log.20151111.2118:5"}},
      {1, {"app.log.20151111.2118:5"}},
      {0,
       {"app.log.20151110.2359:3", "app.log.20151111.2116:3", "app.log.20151111.2116.12:3",
        "app.log.20151111.2117:3", "app.log.20151111.2118:5"}},
  };
  const std::set<std::string> foreign = {"app.log.old:3", "app.log.20151111.2118.x:3",
                                         "app.log.2015111.2118:3", "app.log.20151111.21189:3",
                                         "other.log.20151111.2110:3"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    for (const char* name : {"app.log.20151110.2359", "app.log.20151111.2116",
                             "app.log.20151111.2116.12", "app.log.20151111.2117"}) {
      Touch(name);
    }
    for (const auto& f : foreign) Touch(f.substr(0, f.find(':')));
    auto w = Open({5, c.max_backups});
    Put(*w, 5);
    Put(*w, 1);
    std::set<std::string> want = c.backups_after;
    want.insert(foreign.begin(), foreign.end());
    want.insert("app.log:1");
    EXPECT_EQ(Listing(), want);
  }
}

TEST_F(LogFileTest, MaxBackupsOneDeletesEveryOlderBackup) {
  auto w = Open({1, 1});
  for (int minute = 0; minute < 3; ++minute) {
    now_ = At(21, 18 + minute);
    Put(*w, 1, static_cast<char>('a' + minute));
    Put(*w, 1, static_cast<char>('a' + minute));
  }
  // Each rotation removed the previous backup before making its own.
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:1", "app.log.20151111.2120.1:1"}));
}

TEST_F(LogFileTest, RecreatesARemovedFileWithoutRotating) {
  auto w = Open({100, 0});
  Put(*w, 60);
  fs::remove(log_);
  Put(*w, 60);  // the removed file's 60 bytes do not count
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:60"}));
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The limit applies to the file being written. While the log is moved away and
// not yet reopened, a file at its name is neither sized nor renamed to a backup;
// once the moved file is full, writing moves on to the name.
TEST_F(LogFileTest, SizesTheOpenFileNotWhatIsAtItsName) {
  auto w = Open({100, 0});
  Put(*w, 60, 'a');
  fs::rename(log_, dir_.file("app.log.moved"));
  Touch("app.log", std::string(200, 'z'));
  Put(*w, 30, 'b');
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:200", "app.log.moved:90"}));
  Put(*w, 20, 'c');
  EXPECT_EQ(Listing(), (std::set<std::string>{"app.log:220", "app.log.moved:90"}));
  EXPECT_EQ(Read("app.log"), std::string(200, 'z') + std::string(20, 'c'));

  // Now the open file is the one at the name again, and it is rotated.
  Put(*w, 1, 'd');
  EXPECT_EQ(Listing(),
            (std::set<std::string>{"app.log:1", "app.log.moved:90", "app.log.20151111.2118:220"}));
}

// An operator's own rotation: rename, then reopen. Each file holds what was
// written while it was the log; the new one gets the log's mode. A reopen that
// fails leaves the old file in use.
TEST_F(LogFileTest, ReopenAfterARenameStartsANewFile) {
  auto w = Open({});
  Put(*w, 3, 'a');
  fs::rename(log_, dir_.file("app.log.old"));
  ASSERT_TRUE(w->Reopen());
  Put(*w, 4, 'b');
  EXPECT_EQ(Read("app.log.old"), "aaa");
  EXPECT_EQ(Read("app.log"), "bbbb");
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  fs::rename(log_, dir_.file("app.log.older"));
  fs::create_directory(log_);  // what takes the name cannot be opened
  auto failed = w->Reopen();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open " + log_ + ": Is a directory");
  Put(*w, 2, 'c');
  EXPECT_EQ(Read("app.log.older"), "bbbbcc");
}

TEST_F(LogFileTest, ExistingBackupIsNeverOverwritten) {
  // The clock went back: the newest backup is from 21:20, and one from 21:18
  // already exists. The rotation at 21:18 must not replace it.
  Touch("app.log.20151111.2120");
  Touch("app.log.20151111.2118", "keep me");
  auto w = Open({5, 0});
  Put(*w, 5);
  Put(*w, 1);
  EXPECT_EQ(Read("app.log.20151111.2118"), "keep me");
  EXPECT_EQ(Size("app.log"), 6u) << "logging goes on in the live file";
}

TEST_F(LogFileTest, OpenFailure) {
  auto w = RotatingFile::New(dir_.file("missing/app.log"), {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "open " + dir_.file("missing/app.log") + ": No such file or directory");
}

// Someone else who can create names in the log directory plants a symbolic link at
// the live file's name or a backup's, aimed at a file that does not exist yet (like
// /etc/nologin), to have the agent create and append to it. It must never appear.
TEST_F(LogFileTest, NeverWritesThroughAPlantedLink) {
  testing::TempDir elsewhere;
  const std::string victim = elsewhere.file("nologin");
  auto plant = [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); };
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"at the log's name before the start",
       [&] {
         plant(log_);
         auto w = RotatingFile::New(log_, {});
         ASSERT_FALSE(w);
         EXPECT_EQ(w.error().message(), "open " + log_ + ": is a symbolic link");
       }},
      {"at the log's name once the live file was removed",
       [&] {
         auto w = Open({0, 0});
         Put(*w, 10);
         fs::remove(log_);
         plant(log_);
         auto r = w->Write("0123456789");
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().message(), "open " + log_ + ": is a symbolic link");
       }},
      {"at the next backup's name",
       [&] {
         plant(dir_.file("app.log.20151111.2118"));
         auto w = Open({5, 0});
         Put(*w, 5);
         Put(*w, 1);  // the link counts as a backup; the rotation goes past it
         EXPECT_EQ(Size("app.log.20151111.2118.1"), 5u);
         EXPECT_EQ(Size("app.log"), 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_FALSE(fs::exists(victim)) << "the planted link was followed";
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
  }
}

// A FIFO at the log's name, with or without a reader, must neither hang the start
// nor a write after the live file went away (every thread that logs would wait with
// it); a reader must get nothing.
TEST_F(LogFileTest, NeverOpensAFifoAtTheLogsName) {
  struct Case {
    const char* name;
    bool reader;
    bool at_start;
  };
  const Case cases[] = {
      {"at the start, nobody reading", false, true},
      {"at the start, someone reading", true, true},
      {"after the live file was removed, someone reading", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RotatingFile> w;
    if (!c.at_start) {
      w = Open({0, 0});
      Put(*w, 10);
      fs::remove(log_);
    }
    ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
    int reader = -1;
    if (c.reader) reader = ::open(log_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    Result<std::size_t> wrote = Fail("not written");
    if (c.at_start) {
      auto made = RotatingFile::New(log_, {});
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), c.reader ? "open " + log_ + ": not a regular file"
                                                 : "open " + log_ + ": No such device or address");
    } else {
      (void)w->Close();  // as a rotation does: the next write opens the name again
      wrote = w->Write("0123456789");
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error().message(), "open " + log_ + ": not a regular file");
    }
    if (reader >= 0) {
      char b[16];
      EXPECT_LE(::read(reader, b, sizeof b), 0);
      ::close(reader);
    }
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
  }
}

// Every user may plant names in a directory they can all write, sticky bit or not;
// a group the administrator chose (sibling agents) may.
TEST_F(LogFileTest, RefusesADirectoryEveryUserCanWrite) {
  const std::string unsafe =
      "unsafe log directory (" + dir_.path().string() + "): writable by every user";
  for (const auto& [mode, want] : std::vector<std::pair<fs::perms, std::string>>{
           {fs::perms(0777), unsafe},
           {fs::perms(01777), unsafe},
           {fs::perms(0770), ""},
           {fs::perms(02775), ""},
       }) {
    SCOPED_TRACE(std::to_string(static_cast<int>(mode)));
    fs::permissions(dir_.path(), mode);
    auto w = RotatingFile::New(log_, {});
    EXPECT_EQ(w ? "" : w.error().message(), want);
    EXPECT_EQ(fs::exists(log_), want.empty());
    fs::remove(log_);
  }
}

}  // namespace
}  // namespace qm::log
