#include "afd/tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "afd/fault_file.h"
#include "afd/stall_event.h"
#include "log/log.h"
#include "services/checkin_table.h"
#include "support/temp_dir.h"
#include "support/ticks.h"

namespace qm::afd {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kInterlude = seconds(120);

// One agent's tracker with its own queues and ticks, driven by the test. Tick and
// inbound queues are rendezvous queues, so a send returns only once the task has
// taken the value.
struct Agent {
  Agent(const std::string& dir, const std::string& name, std::size_t outbound_capacity = 16)
      : outbound(outbound_capacity),
        tracker(TrackerOptions{.NotifyDir = dir,
                               .Interlude = kInterlude,
                               .FaultFilePrefix = name + "-",
                               .Host = 7,
                               .AgentName = name,
                               .OnScanned = [this](Clock::time_point t) { scanned.Send(t); }}) {
    tracker.Start(record_ticks, detect_ticks, inbound, outbound);
  }

  // A tick for "recordFaults"; returns once it was taken.
  void RecordTick(Clock::time_point t) { testing::OfferTick(*record_ticks, t); }
  // Hands over an event and returns once it was handled: the tick that follows it
  // (at the last tick time, so nothing changes) is taken only after that.
  void Publish(const api::Event& e, Clock::time_point last_tick) {
    inbound.Send(e);
    testing::OfferTick(*record_ticks, last_tick);
  }
  // One directory scan at `t`, complete on return.
  void Scan(Clock::time_point t) {
    testing::OfferTick(*detect_ticks, t);
    ASSERT_EQ(scanned.Recv(), t);
  }

  std::shared_ptr<TickChan> record_ticks = std::make_shared<TickChan>(0);
  std::shared_ptr<TickChan> detect_ticks = std::make_shared<TickChan>(0);
  Chan<api::Event> inbound{0};
  Chan<api::Event> outbound;
  Chan<Clock::time_point> scanned{1};
  Tracker tracker;
};

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log::CurrentLevel();
    log::SetLevel(log::kDebug);
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override {
    if (!log_taken_) (void)TakeLog();
    log::SetLevel(level_);
  }
  // Everything logged so far; call once, after the trackers have stopped.
  std::string TakeLog() {
    log_taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }
  std::string Dir() const { return dir_.path().string(); }
  std::string File(const std::string& name) const { return dir_.file(name); }

  testing::TempDir dir_;
  testing::TempDir outside_;
  // A tick time close to the real clock, so that fresh files count as fresh.
  const Clock::time_point t0_ = Clock::from_time_t(Clock::to_time_t(Clock::now()));

 private:
  int level_ = 0;
  bool log_taken_ = false;
};

api::Event StallEvent(Clock::time_point start, const std::string& uuid) {
  return StallEventAt(static_cast<std::uint32_t>(Clock::to_time_t(start)), uuid);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(TrackerTest, SiblingGetsAPublishedFaultOnceAndDeletesItAfterFiveSeconds) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  const std::string name = "agent-a-" + uuid + ".fault";
  const api::Event e = StallEvent(t0_, uuid);
  {
    Agent a(Dir(), "agent-a");
    Agent b(Dir(), "agent-b");
    a.RecordTick(t0_);
    a.Publish(e, t0_);
    ASSERT_EQ(Names(), std::set<std::string>{name});  // no ".tmp" left behind
    struct stat st {};
    ASSERT_EQ(::stat(File(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u);  // 0640 at most
    std::ifstream in(File(name), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes,
              "{\"start\":" + std::to_string(e.Start) + ",\"uuid\":\"" + uuid +
                  "\",\"host\":7,\"type\":\"Redis Server Stall\",\"category\":\"stall\","
                  "\"metric\":\"redis.status.total_commands_processed\",\"duration\":1,"
                  "\"level\":\"warn\",\"score\":15,\"digest\":\"0\",\"message\":\"Redis Server "
                  "Stall - Duration 1.000000, Severity 15.000000\",\"meta\":\"\"}\n");

    // The writer never reads or deletes its own file.
    a.Scan(t0_);
    a.Scan(t0_ + seconds(30));
    api::Event got;
    EXPECT_EQ(a.outbound.TryRecv(got), RecvStatus::kEmpty);
    EXPECT_TRUE(std::filesystem::exists(File(name)));

    b.Scan(t0_);
    ASSERT_EQ(b.outbound.TryRecv(got), RecvStatus::kOk);
    EXPECT_EQ(got, e);
    b.Scan(t0_ + seconds(3));
    b.Scan(t0_ + seconds(5));  // not more than 5 s yet
    EXPECT_TRUE(std::filesystem::exists(File(name)));
    b.Scan(t0_ + seconds(5) + milliseconds(1));
    EXPECT_FALSE(std::filesystem::exists(File(name)));
    b.Scan(t0_ + seconds(6));
    EXPECT_EQ(b.outbound.TryRecv(got), RecvStatus::kEmpty);  // delivered once only
  }
  const std::string log = TakeLog();
  EXPECT_EQ(Count(log, "acknowledged fault " + name + "\n"), 1u) << log;
  EXPECT_EQ(Count(log, "[WARN]"), 0u) << log;
  for (const char* task : {"recordFaults", "detectFaults"}) {
    auto status = services::TaskStatus(task);
    ASSERT_TRUE(status) << task;
    EXPECT_EQ(status->Status, "ExitedOK") << task;
  }
}

TEST_F(TrackerTest, OnlyFreshReadableSiblingFilesAreDeliveredAndOnlyTheyAndJunkAreDeleted) {
  const std::string good = EncodeFaultFile(StallEvent(t0_, "00000000000000000000000000000001"));
  WriteFile(File("agent-x-good.fault"), good);
  WriteFile(File("agent-x-old.fault"), good);
  const timeval old_times[2] = {{Clock::to_time_t(t0_ - seconds(200)), 0},
                                {Clock::to_time_t(t0_ - seconds(200)), 0}};
  ASSERT_EQ(::utimes(File("agent-x-old.fault").c_str(), old_times), 0);
  WriteFile(File("agent-x-bad.fault"), "{\"start\": 12");
  WriteFile(File("agent-x-typed.fault"), "{\"start\":\"x\",\"uuid\":5}");
  WriteFile(File("agent-x-1.fault.tmp"), good);
  WriteFile(File("notes.txt"), good);
  WriteFile(File("agent-b-mine.fault"), good);
  ASSERT_EQ(::mkfifo(File("agent-x-fifo.fault").c_str(), 0600), 0);
  WriteFile(outside_.file("target.fault"), good);
  std::filesystem::create_symlink(outside_.file("target.fault"), File("agent-x-link.fault"));
  WriteFile(File("agent-x-big.fault"), good + std::string(5 << 20, ' '));
  std::filesystem::create_directory(File("agent-x-dir.fault"));
  {
    Agent b(Dir(), "agent-b");
    b.Scan(t0_);
    api::Event got;
    ASSERT_EQ(b.outbound.TryRecv(got), RecvStatus::kOk);
    EXPECT_EQ(got.UUID, "00000000000000000000000000000001");
    EXPECT_EQ(b.outbound.TryRecv(got), RecvStatus::kEmpty);

    b.Scan(t0_ + seconds(5));
    EXPECT_EQ(Names().size(), 11u);
    b.Scan(t0_ + seconds(5) + milliseconds(1));
    const std::set<std::string> kept = {"agent-x-1.fault.tmp", "notes.txt", "agent-b-mine.fault",
                                        "agent-x-dir.fault"};
    EXPECT_EQ(Names(), kept);
    b.Scan(t0_ + seconds(30));  // the directory's removal keeps failing, quietly
    EXPECT_EQ(Names(), kept);
    EXPECT_EQ(b.outbound.TryRecv(got), RecvStatus::kEmpty);
  }
  std::ifstream target(outside_.file("target.fault"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), good);

  // One warning for the pass, naming the first file in listing order; each
  // reason at the debug level.
  const std::string log = TakeLog();
  const std::string bad_json =
      "Couldn't unmarshall JSON for fault file agent-x-bad.fault: parse error at line 1, column "
      "13: syntax error while parsing object - unexpected end of input; expected '}'";
  EXPECT_EQ(Count(log, "acknowledged fault"), 1u) << log;
  EXPECT_EQ(Count(log, "[WARN]"), 1u) << log;
  EXPECT_EQ(Count(log, "skipped 6 fault files, the first: " + bad_json + "\n"), 1u) << log;
  EXPECT_EQ(Count(log, "] " + bad_json + "\n"), 1u) << log;
  EXPECT_EQ(Count(log,
                  "] Couldn't unmarshall JSON for fault file agent-x-typed.fault: member "
                  "\"start\" has the wrong type (string)"),
            1u)
      << log;
  EXPECT_EQ(Count(log, File("agent-x-fifo.fault") + ": not a regular file"), 1u) << log;
  EXPECT_EQ(Count(log, File("agent-x-link.fault") + ": not a regular file"), 1u) << log;
  EXPECT_EQ(Count(log, File("agent-x-dir.fault") + ": not a regular file"), 1u) << log;
  EXPECT_EQ(Count(log, File("agent-x-big.fault") + ": file larger than 1048576 bytes"), 1u) << log;
  EXPECT_GE(Count(log, "remove " + File("agent-x-dir.fault")), 1u) << log;
}

// What someone without rights can plant in the shared directory: a name that
// would write a forged line into the log, a file whose parse error would quote a
// megabyte, and thousands of unreadable files. At the default level one pass gives
// one short warning line, escaped.
TEST_F(TrackerTest, PlantedFilesGiveOneShortEscapedWarningPerPass) {
  log::SetLevel(log::kInfo);
  const std::string forged = "agent-x-\n2026-01-01 00:00:00 [FATAL] pid[1] forged\x1b[2J.fault";
  WriteFile(File(forged), "\"" + std::string((1 << 20) - 2, 'a'));
  constexpr int kPlanted = 2000;
  for (int i = 0; i < kPlanted; ++i)
    WriteFile(File("agent-x-" + std::to_string(i) + ".fault"), "{");
  {
    Agent b(Dir(), "agent-b");
    b.Scan(t0_);
  }
  const std::string log = TakeLog();
  EXPECT_EQ(Count(log, "\n"), 1u) << log.substr(0, 2000);
  EXPECT_EQ(Count(log, "[WARN]"), 1u);
  EXPECT_LT(log.size(), 600u) << log.substr(0, 2000);
  // The forged name sorts first: the line names it escaped, with the parser's
  // reason and position but none of the file's text.
  EXPECT_EQ(Count(log, "skipped " + std::to_string(kPlanted + 1) +
                           " fault files, the first: Couldn't unmarshall JSON for fault file "
                           "agent-x-\\n2026-01-01 00:00:00 [FATAL] pid[1] forged\\x1b[2J.fault: "
                           "parse error at line 1, column 1048576"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "aaaa"), 0u);
}

TEST_F(TrackerTest, AFaultTheReceiverCannotTakeIsOfferedAgainOnTheNextTick) {
  const api::Event e = StallEvent(t0_, "00000000000000000000000000000002");
  WriteFile(File("agent-x-busy.fault"), EncodeFaultFile(e));
  {
    Agent b(Dir(), "agent-b", 1);
    ASSERT_EQ(b.outbound.TrySend(api::Event{}), SendStatus::kOk);  // the receiver is busy
    b.Scan(t0_);
    b.Scan(t0_ + seconds(1));
    api::Event got;
    ASSERT_EQ(b.outbound.TryRecv(got), RecvStatus::kOk);
    EXPECT_EQ(got, api::Event{});
    b.Scan(t0_ + seconds(2));
    ASSERT_EQ(b.outbound.TryRecv(got), RecvStatus::kOk);
    EXPECT_EQ(got, e);
    // Seen for deletion from the tick that delivered it.
    b.Scan(t0_ + seconds(7));
    EXPECT_TRUE(std::filesystem::exists(File("agent-x-busy.fault")));
    b.Scan(t0_ + seconds(8));
    EXPECT_FALSE(std::filesystem::exists(File("agent-x-busy.fault")));
  }
  const std::string log = TakeLog();
  EXPECT_EQ(Count(log, "couldn't send fault notification to channel"), 2u) << log;
  EXPECT_EQ(Count(log, "acknowledged fault agent-x-busy.fault"), 1u) << log;
}

TEST_F(TrackerTest, PublishesOnlyRecentEventsUnderTheirOwnIdentifier) {
  WriteFile(outside_.file("victim"), "keep me");
  const std::string planted = "0000000000000000000000000000000c";
  std::filesystem::create_symlink(outside_.file("victim"),
                                  File("agent-a-" + planted + ".fault.tmp"));
  {
    Agent a(Dir(), "agent-a");
    // Before the first tick nothing counts as too old.
    a.inbound.Send(StallEvent(Clock::from_time_t(1), "0000000000000000000000000000000a"));
    a.RecordTick(t0_);
    a.Publish(StallEvent(t0_ - kInterlude, "0000000000000000000000000000000b"), t0_);
    a.Publish(StallEvent(t0_ - kInterlude - seconds(1), "000000000000000000000000000000ff"), t0_);
    a.Publish(StallEvent(t0_, planted), t0_);
    for (const char* hostile : {"../escaped", "", "a/b"}) a.Publish(StallEvent(t0_, hostile), t0_);
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"agent-a-0000000000000000000000000000000a.fault",
                                            "agent-a-0000000000000000000000000000000b.fault",
                                            "agent-a-" + planted + ".fault.tmp"}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path() / "agent-a-..-escaped.fault"));
  std::ifstream victim(outside_.file("victim"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep me");

  const std::string log = TakeLog();
  EXPECT_EQ(Count(log, "fault is too old, ignoring: api::Event{Start:" +
                           std::to_string(Clock::to_time_t(t0_ - kInterlude - seconds(1))) +
                           ", UUID:\"000000000000000000000000000000ff\", Host:7, Type:\"Redis "
                           "Server Stall\", Category:\"stall\""),
            1u)
      << log;
  EXPECT_EQ(Count(log, "open " + File("agent-a-" + planted + ".fault.tmp") + ": File exists"), 1u)
      << log;
  EXPECT_EQ(Count(log, "fault event has no usable identifier, not published"), 3u) << log;
}

// The directory is listed only when it changed, yet a sibling's fault is acted on
// at the first tick after it was published, however long the directory was quiet
// and also after the directory was replaced underneath; the timed deletion still
// runs on quiet ticks.
TEST_F(TrackerTest, ASiblingsFaultIsActedOnAtTheNextTickThroughQuietTicksAndAReplacedDirectory) {
  const std::string dir = File("shared");
  std::filesystem::create_directory(dir);
  const std::string first = "00000000000000000000000000000021";
  const std::string second = "00000000000000000000000000000022";
  const auto shared = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
    }
    return names;
  };
  {
    Agent a(dir, "agent-a");
    Agent b(dir, "agent-b");
    a.RecordTick(t0_);
    for (int i = 0; i < 3; ++i) b.Scan(t0_ + seconds(i));
    a.Publish(StallEvent(t0_, first), t0_);
    b.Scan(t0_ + seconds(3));
    api::Event got;
    ASSERT_EQ(b.outbound.TryRecv(got), RecvStatus::kOk);
    EXPECT_EQ(got.UUID, first);
    b.Scan(t0_ + seconds(8));
    EXPECT_EQ(shared().size(), 1u);
    b.Scan(t0_ + seconds(9));  // nothing changed since, but the file is due
    EXPECT_TRUE(shared().empty());

    std::filesystem::rename(dir, File("shared.old"));
    std::filesystem::create_directory(dir);
    for (int i = 10; i < 13; ++i) b.Scan(t0_ + seconds(i));
    a.Publish(StallEvent(t0_, second), t0_);
    b.Scan(t0_ + seconds(13));
    ASSERT_EQ(b.outbound.TryRecv(got), RecvStatus::kOk);
    EXPECT_EQ(got.UUID, second);
    EXPECT_EQ(b.outbound.TryRecv(got), RecvStatus::kEmpty);
  }
  const std::string log = TakeLog();
  EXPECT_EQ(Count(log, "acknowledged fault"), 2u) << log;
}

// A directory that is missing for a while: one warning, not one per second; one
// line when it is back; a warning again when it goes for another reason.
TEST_F(TrackerTest, AnUnlistableDirectoryIsWarnedAboutOnceUntilItIsBack) {
  const std::string dir = File("shared");
  {
    Agent b(dir, "agent-b");
    b.Scan(t0_);
    b.Scan(t0_ + seconds(1));
    b.Scan(t0_ + seconds(2));
    std::filesystem::create_directory(dir);
    b.Scan(t0_ + seconds(3));
    b.Scan(t0_ + seconds(4));
    // Gone again, now in the way as a file: a new reason is a new warning.
    std::filesystem::remove(dir);
    WriteFile(dir, "not a directory");
    b.Scan(t0_ + seconds(5));
    b.Scan(t0_ + seconds(6));
  }
  const std::string log = TakeLog();
  EXPECT_EQ(Count(log, "[WARN]"), 2u) << log;
  EXPECT_EQ(Count(log, "open " + dir + ": No such file or directory"), 1u) << log;
  EXPECT_EQ(Count(log, "open " + dir + ": Not a directory"), 1u) << log;
  EXPECT_EQ(Count(log, "[INFO] pid[" + std::to_string(::getpid()) +
                           "] fault notification directory " + dir + " can be read again"),
            1u)
      << log;
}

}  // namespace
}  // namespace qm::afd
