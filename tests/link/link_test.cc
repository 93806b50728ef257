// The link between sibling agents over real local sockets: handler codes, restart
// signals, a second peer replacing the first, exit requests, the passive side's
// directory rules and the active side's retries.
#include "net/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <set>
#include <string>

#include "services/checkin_table.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace qm::net {
namespace {

using namespace std::chrono_literals;

// Runs the link task on a plain thread, so that a fault would fail the test.
std::jthread PlainRunner(std::function<void(std::stop_token)> task) {
  return std::jthread(std::move(task));
}

// A handler that reports each connection it gets and returns `code` once its restart
// signal closes or its peer goes away.
struct Recorder {
  Chan<std::string> started{16};  // what the peer sent first
  CommFuncExitcode code = kConnUnusable;

  CommFunc Handler() {
    return [this](pipe::PipeConn& conn, Chan<bool>& restart) {
      char b[64];
      auto n = conn.Read(b);
      started.Send(n ? std::string(b, *n) : "error: " + n.error().message());
      if (!n) return code;
      // Wait for the end of the connection or of this handler's turn.
      Chan<bool> peer_gone(0);
      std::jthread reader([&] {
        char rest[64];
        while (conn.Read(rest)) {
        }
        peer_gone.Close();
      });
      Select(OnRecv(restart, [](std::optional<bool>) {}),
             OnRecv(peer_gone, [](std::optional<bool>) {}));
      (void)conn.Close();  // ends the reader
      return code;
    };
  }
};

std::unique_ptr<pipe::PipeConn> Peer(const std::string& path, std::string_view hello) {
  auto c = pipe::DialTimeout(path, 10s);
  EXPECT_TRUE(c) << c.error().message();
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->Write(hello));
  return std::move(*c);
}

// Reads until the link closes the connection.
void ExpectClosedByLink(pipe::PipeConn& c) {
  char b[8];
  for (;;) {
    auto n = c.Read(b);
    if (!n) {
      EXPECT_TRUE(pipe::IsEndOfFile(n.error())) << n.error().message();
      return;
    }
  }
}

TEST(LinkTest, NoHandlersNoTask) {
  AgentLink link = ConnectAgents("/nonexistent/ipc", "noHandlers", false, PlainRunner, {});
  EXPECT_FALSE(link.task.joinable());
  EXPECT_EQ(link.exitCompleted->Recv(), std::nullopt);
  EXPECT_FALSE(services::TaskStatus("noHandlers"));
}

TEST(LinkTest, PassiveMakesItsDirectoryAndServesOnePeerAtATime) {
  testing::TempDir dir;
  const std::string path = dir.file("run/deeper/ipc");
  Recorder rec;
  AgentLink link = ConnectAgents(" " + path + "\n", "passiveLink", false, PlainRunner,
                                 {rec.Handler()});
  auto first = Peer(path, "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(rec.started.Recv(), "one");
  EXPECT_EQ(services::TaskStatus("passiveLink")->Status, "OK");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("run/deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second peer replaces the first: the first connection is closed and the
  // handler starts again on the second.
  auto second = Peer(path, "two");
  ASSERT_TRUE(second);
  ExpectClosedByLink(*first);
  EXPECT_EQ(rec.started.Recv(), "two");

  // The peer going away ends the handler (code 0); the link waits for the next.
  (void)second->Close();
  auto third = Peer(path, "three");
  ASSERT_TRUE(third);
  EXPECT_EQ(rec.started.Recv(), "three");

  ASSERT_TRUE(link.exitRequest->Send(true));
  EXPECT_EQ(link.exitCompleted->Recv(), std::nullopt);
  ExpectClosedByLink(*third);
  link.task.join();
  EXPECT_EQ(services::TaskStatus("passiveLink")->Status, "ExitedOK");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // the listener took its socket file along
}

TEST(LinkTest, HandlerCodes) {
  // Two handlers on the active side: the one returning 1 leaves for good while the
  // other keeps the connection; when the other returns 0 the link dials again and
  // only it runs; when it returns 2 the whole link stops.
  testing::TempDir dir;
  const std::string path = dir.file("ipc");
  auto listener = pipe::Listen(path);
  ASSERT_TRUE(listener);
  Chan<int> calls(16);
  std::atomic<int> round{0};
  CommFunc once = [&](pipe::PipeConn&, Chan<bool>&) {
    calls.Send(1);
    return kHandlerFinished;
  };
  CommFunc stays = [&](pipe::PipeConn& conn, Chan<bool>& restart) {
    calls.Send(2);
    char b[8];
    if (round.fetch_add(1) == 0) {
      for (auto n = conn.Read(b); n; n = conn.Read(b)) calls.Send(100 + b[0]);
      return kConnUnusable;  // the peer closed
    }
    (void)restart.Recv();
    return CommFuncExitcode{2};
  };
  AgentLink link = ConnectAgents(path, "", true, PlainRunner, {once, stays});
  auto c1 = (*listener)->Accept();
  ASSERT_TRUE(c1);
  std::multiset<int> first_round = {*calls.Recv(), *calls.Recv()};
  EXPECT_EQ(first_round, (std::multiset<int>{1, 2}));
  // Handler 1 has left; the connection stays open for handler 2.
  ASSERT_TRUE((*c1)->Write(std::string_view("x")));
  EXPECT_EQ(calls.Recv(), 100 + 'x');
  (void)(*c1)->Close();  // handler 2 returns 0: a new connection, handler 2 alone
  auto c2 = (*listener)->Accept();
  ASSERT_TRUE(c2);
  EXPECT_EQ(calls.Recv(), 2);
  // Ask the link to stop by closing the exit request: handler 2's restart closes,
  // it returns 2, and everything ends.
  link.exitRequest->Close();
  EXPECT_EQ(link.exitCompleted->Recv(), std::nullopt);
  ExpectClosedByLink(**c2);
  int extra;
  EXPECT_EQ(calls.TryRecv(extra), RecvStatus::kEmpty);
}

TEST(LinkTest, HandlerZeroClosesTheOthersRestartSignal) {
  testing::TempDir dir;
  const std::string path = dir.file("ipc");
  auto listener = pipe::Listen(path);
  ASSERT_TRUE(listener);
  Chan<std::string> seen(16);
  std::latch both(2);  // both handlers run on the first connection
  std::atomic<bool> first_call{true};
  CommFunc quits = [&](pipe::PipeConn&, Chan<bool>&) {
    if (first_call.exchange(false)) both.arrive_and_wait();
    return kConnUnusable;
  };
  CommFunc waits = [&](pipe::PipeConn&, Chan<bool>& restart) {
    both.arrive_and_wait();
    (void)restart.Recv();
    seen.Send("restart closed");
    return kHandlerFinished;
  };
  AgentLink link = ConnectAgents(path, "", true, PlainRunner, {quits, waits});
  auto c = (*listener)->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(seen.Recv(), "restart closed");
  ExpectClosedByLink(**c);
  // "quits" runs again on the next connection, alone.
  auto again = (*listener)->Accept();
  ASSERT_TRUE(again);
}

TEST(LinkTest, ActiveSideWarnsOncePer240Failures) {
  testing::TempDir dir;
  const std::string path = dir.file("nobody-listens");
  int pauses = 0;  // the link task's own
  std::latch enough(1);
  LinkOptions options;
  options.dial_timeout = 0ms;
  options.sleep = [&](std::chrono::milliseconds pause, Chan<bool>& exiting) {
    ++pauses;
    std::fprintf(stderr, "pause %d %s\n", pauses, pause == 250ms ? "250ms" : "unexpected");
    if (pauses == 481) {
      enough.count_down();
      (void)exiting.Recv();  // from here on, pause until the link is told to stop
    }
  };
  testing::StderrCapture capture;
  {
    AgentLink link = ConnectAgents(path, "activeLink", true, PlainRunner,
                                   {[](pipe::PipeConn&, Chan<bool>&) { return kConnUnusable; }},
                                   options);
    enough.wait();
    EXPECT_EQ(services::TaskStatus("activeLink")->Status, "Error");
    link.exitRequest->Close();
    EXPECT_EQ(link.exitCompleted->Recv(), std::nullopt);
  }
  const std::string err = capture.Take();
  EXPECT_EQ(services::TaskStatus("activeLink")->Status, "Exited");
  const std::string warning = "[WARN] pid[";
  const std::string text = "error dialing connection: Timed out waiting for pipe '" + path +
                           "' to come available";
  auto at = [&](const std::string& s) { return err.find(s); };
  // Failure 240 warns before its pause, and so does failure 480; no other does.
  const auto w1 = at(text);
  ASSERT_NE(w1, std::string::npos) << err;
  EXPECT_LT(at("pause 239 "), w1);
  EXPECT_GT(at("pause 240 "), w1);
  const auto w2 = err.find(text, w1 + 1);
  ASSERT_NE(w2, std::string::npos);
  EXPECT_LT(at("pause 479 "), w2);
  EXPECT_GT(at("pause 480 "), w2);
  EXPECT_EQ(err.find("error dialing", w2 + 1), std::string::npos);
  EXPECT_EQ(at("unexpected"), std::string::npos);
  EXPECT_LT(err.rfind(warning, w1), w1);
}

TEST(LinkTest, UnusableSocketPathsEndTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "children that start threads after a fork hang the TSan runtime";
#endif
  testing::TempDir dir;
  std::ofstream(dir.file("a-file")) << "keep";
  ASSERT_EQ(::mkdir(dir.file("a-dir").c_str(), 0700), 0);
  struct Case {
    std::string socket;
    bool active;
    std::string fatal;
  };
  const Case cases[] = {
      {"sniffer.sock", false, "invalid socket path sniffer.sock\n"},
      {"/ipc", false, "invalid socket path /ipc\n"},
      {dir.file("a-file"), false,
       "invalid socket path " + dir.file("a-file") + " (a file is in the way)\n"},
      {dir.file("a-dir"), false,
       "invalid socket path " + dir.file("a-dir") + " (a directory is in the way)\n"},
      {dir.file("a-file/run/ipc"), false,
       "error creating run dir: mkdir " + dir.file("a-file") + ": not a directory\n"},
      {"  ", true, "error resolving address:    invalid socket name\n"},
  };
  for (const Case& c : cases) {
    auto child = testing::RunFunction([&] {
      AgentLink link = ConnectAgents(c.socket, "", c.active, PlainRunner,
                                     {[](pipe::PipeConn&, Chan<bool>&) { return kConnUnusable; }});
      (void)link.exitCompleted->Recv();
      return 0;
    });
    EXPECT_TRUE(child.Exited(1)) << c.socket << ": " << child.err;
    EXPECT_NE(child.err.find("[FATAL] pid["), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(c.fatal), std::string::npos) << child.err;
  }
  std::ifstream in(dir.file("a-file"));
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");
  struct stat st;
  EXPECT_EQ(::stat(dir.file("a-dir").c_str(), &st), 0);
}

}  // namespace
}  // namespace qm::net
