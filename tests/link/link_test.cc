// The link between sibling agents over real local sockets: handler codes, restart
// tokens, a second peer replacing the first, stop requests, the passive side's
// directory and peer rules and the active side's retries.
#include "link/link.h"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/stop_wait.h"
#include "services/checkin_table.h"
#include "support/child_process.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

namespace qm::link {
namespace {

using namespace std::chrono_literals;
namespace pipe = net::pipe;

// Waits until `restart` is requested.
void AwaitRestart(std::stop_token restart) {
  while (SleepFor(1h, restart)) {
  }
}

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
    return [this](pipe::PipeConn& conn, std::stop_token restart) {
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
      Chan<bool> restarted(0);
      std::stop_callback on_restart(restart, [&] { restarted.Close(); });
      Select(OnRecv(restarted, [](std::optional<bool>) {}),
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

// The user and groups of a peer that is not this process's user.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kLinkGroup = 4242;
constexpr gid_t kOtherGroup = 4343;

bool CanChangeUsers() { return ::geteuid() == 0; }

enum PeerResult { kServedOrRefused = 0, kPermissionDenied = 2, kDialFailed = 3, kNotClosed = 5 };

// Connects to `path` from a child process running as `uid`, `gid` and `groups`,
// sends `hello` and, with `until_closed`, reads until the link closes the
// connection.
PeerResult PeerAs(const std::string& path, uid_t uid, gid_t gid, std::vector<gid_t> groups,
                  const std::string& hello, bool until_closed) {
  auto child = testing::RunFunction([&]() -> int {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      return 4;
    }
    auto c = pipe::DialTimeout(path, 10s);
    if (!c) {
      return c.error().message().find("Permission denied") != std::string::npos ? kPermissionDenied
                                                                                : kDialFailed;
    }
    // A refused peer may find its connection closed before it writes.
    if (auto wrote = (*c)->Write(hello); !wrote) {
      return until_closed && wrote.error().is(ErrorKind::kClosed) ? kServedOrRefused : kDialFailed;
    }
    if (!until_closed) return kServedOrRefused;
    char b[8];
    for (;;) {
      auto n = (*c)->Read(b);
      // The end of the stream, or a reset when the link closed with "evil" unread.
      if (!n) return n.error().is(ErrorKind::kClosed) ? kServedOrRefused : kNotClosed;
    }
  });
  EXPECT_EQ(child.signal, 0) << child.err;
  return static_cast<PeerResult>(child.exit_code);
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(LinkTest, NoHandlersNoTask) {
  AgentLink link = ConnectAgents("/nonexistent/ipc", "noHandlers", false, PlainRunner, {});
  EXPECT_FALSE(link.task.joinable());
  EXPECT_FALSE(services::TaskStatus("noHandlers"));
}

TEST(LinkTest, PassiveMakesItsDirectoryAndServesOnePeerAtATime) {
  testing::TempDir dir;
  const std::string path = dir.file("run/deeper/ipc");
  Recorder rec;
  AgentLink link =
      ConnectAgents(" " + path + "\n", "passiveLink", false, PlainRunner, {rec.Handler()});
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

  link.task.request_stop();
  link.task.join();
  ExpectClosedByLink(*third);
  EXPECT_EQ(services::TaskStatus("passiveLink")->Status, "ExitedOK");
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // the listener took its socket file along
}

// The socket is never more open than its mode, whatever the umask: the mode is
// set before the socket file exists instead of on the path afterwards.
TEST(LinkTest, SocketIsPrivateWhateverTheUmask) {
  testing::TempDir dir;
  const std::string path = dir.file("agent/ipc");
  Recorder rec;
  const mode_t saved = ::umask(0);
  AgentLink link = ConnectAgents(path, "", false, PlainRunner, {rec.Handler()});
  auto peer = Peer(path, "one");
  ::umask(saved);
  ASSERT_TRUE(peer);
  EXPECT_EQ(rec.started.Recv(), "one");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A peer of another user that got through to the socket (a permissive umask, or a
// socket made open by hand) is closed at once and logged once; it never replaces
// the peer being served. Members of the link group are served.
TEST(LinkTest, OnlyThisUserRootAndTheLinkGroupAreServed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "children that start threads after a fork hang the TSan runtime";
#endif
  if (!CanChangeUsers()) GTEST_SKIP() << "needs root to connect as other users";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // other users may reach the socket
  const std::string path = dir.file("agent/ipc");
  {
    Recorder rec;
    testing::StderrCapture capture;
    AgentLink link = ConnectAgents(path, "", false, PlainRunner, {rec.Handler()});
    auto first = Peer(path, "one");
    ASSERT_TRUE(first);
    EXPECT_EQ(rec.started.Recv(), "one");
    // Without the mode, another user cannot even connect.
    EXPECT_EQ(PeerAs(path, kOtherUser, kOtherUser, {}, "evil", false), kPermissionDenied);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(PeerAs(path, kOtherUser, kOtherUser, {}, "evil", true), kServedOrRefused);
    }
    auto second = Peer(path, "two");
    ASSERT_TRUE(second);
    EXPECT_EQ(rec.started.Recv(), "two");  // no handler ever saw "evil"
    ExpectClosedByLink(*first);
    link.task.request_stop();
    link.task.join();
    const std::string log = capture.Take();
    EXPECT_EQ(Count(log, "[WARN]"), 1) << log;
    EXPECT_EQ(Count(log, "link " + path +
                             ": refused a peer of uid 65534 "
                             "(not this user, root or the link group)\n"),
              1)
        << log;
  }
  // With a link group the socket belongs to that group; its members are served,
  // by their group or a supplementary one.
  Recorder rec;
  LinkOptions options;
  options.PeerGroup = std::to_string(kLinkGroup);
  AgentLink link = ConnectAgents(path, "", false, PlainRunner, {rec.Handler()}, options);
  ASSERT_TRUE(Peer(path, "root"));
  EXPECT_EQ(rec.started.Recv(), "root");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_gid, kLinkGroup);
  struct Case {
    const char* hello;
    gid_t gid;
    std::vector<gid_t> groups;
    PeerResult result;
  };
  const Case cases[] = {
      {"by group", kLinkGroup, {}, kServedOrRefused},
      {"by a supplementary group", kOtherGroup, {kLinkGroup}, kServedOrRefused},
      {"not a member", kOtherGroup, {}, kPermissionDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAs(path, kOtherUser, c.gid, c.groups, c.hello, false), c.result) << c.hello;
    if (c.result == kServedOrRefused) {
      EXPECT_EQ(rec.started.Recv(), c.hello);
    }
  }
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
  CommFunc once = [&](pipe::PipeConn&, std::stop_token) {
    calls.Send(1);
    return kHandlerFinished;
  };
  CommFunc stays = [&](pipe::PipeConn& conn, std::stop_token restart) {
    calls.Send(2);
    char b[8];
    if (round.fetch_add(1) == 0) {
      for (auto n = conn.Read(b); n; n = conn.Read(b)) calls.Send(100 + b[0]);
      return kConnUnusable;  // the peer closed
    }
    AwaitRestart(restart);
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
  // Ask the link to stop: handler 2's restart is requested, it returns 2, and
  // everything ends.
  link.task.request_stop();
  link.task.join();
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
  CommFunc quits = [&](pipe::PipeConn&, std::stop_token) {
    if (first_call.exchange(false)) both.arrive_and_wait();
    return kConnUnusable;
  };
  CommFunc waits = [&](pipe::PipeConn&, std::stop_token restart) {
    both.arrive_and_wait();
    AwaitRestart(restart);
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
  options.DialTimeout = 0ms;
  options.Sleep = [&](std::chrono::milliseconds pause, std::stop_token exiting) {
    ++pauses;
    std::fprintf(stderr, "pause %d %s\n", pauses, pause == 250ms ? "250ms" : "unexpected");
    if (pauses == 481) {
      enough.count_down();
      AwaitRestart(exiting);  // from here on, pause until the link is told to stop
    }
  };
  testing::StderrCapture capture;
  {
    AgentLink link =
        ConnectAgents(path, "activeLink", true, PlainRunner,
                      {[](pipe::PipeConn&, std::stop_token) { return kConnUnusable; }}, options);
    enough.wait();
    EXPECT_EQ(services::TaskStatus("activeLink")->Status, "Error");
    link.task.request_stop();
    link.task.join();
  }
  const std::string err = capture.Take();
  EXPECT_EQ(services::TaskStatus("activeLink")->Status, "Exited");
  const std::string warning = "[WARN] pid[";
  const std::string text =
      "error dialing connection: Timed out waiting for pipe '" + path + "' to come available";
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

// The probe of -check passes what the passive side would make and makes nothing.
TEST(LinkTest, CheckListenPathMakesNothing) {
  testing::TempDir dir;
  const std::string run = dir.file("run");
  EXPECT_TRUE(CheckListenPath(run + "/agent/ipc", ""));
  struct stat st;
  EXPECT_NE(::stat(run.c_str(), &st), 0) << "the run directory was made";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  EXPECT_TRUE(CheckListenPath(run + "/agent/ipc", ""));
  EXPECT_NE(::stat((run + "/agent").c_str(), &st), 0) << "the socket directory was made";
  ASSERT_EQ(::mkdir((run + "/agent").c_str(), 0700), 0);
  EXPECT_TRUE(CheckListenPath(run + "/agent/ipc", ""));
  EXPECT_NE(::lstat((run + "/agent/ipc").c_str(), &st), 0) << "a socket was made";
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
    std::string group = "";
    std::string group_fatal = "";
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
      {dir.file("a-dir/ipc"), false, "", "no-such-group-here",
       "unknown link group \"no-such-group-here\"\n"},
  };
  for (const Case& c : cases) {
    const std::string& fatal = c.group.empty() ? c.fatal : c.group_fatal;
    // The probe of -check finds the same fault, in the same words, and lives on.
    if (!c.active) {
      const Status probed = CheckListenPath(c.socket, c.group);
      ASSERT_FALSE(probed) << c.socket;
      EXPECT_EQ(probed.error().message() + "\n", fatal);
    }
    auto child = testing::RunFunction([&] {
      LinkOptions options;
      options.PeerGroup = c.group;
      AgentLink link =
          ConnectAgents(c.socket, "", c.active, PlainRunner,
                        {[](pipe::PipeConn&, std::stop_token) { return kConnUnusable; }}, options);
      link.task.join();
      return 0;
    });
    EXPECT_TRUE(child.Exited(1)) << c.socket << ": " << child.err;
    EXPECT_NE(child.err.find("[FATAL] pid["), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(fatal), std::string::npos) << child.err;
  }
  std::ifstream in(dir.file("a-file"));
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep");
  struct stat st;
  EXPECT_EQ(::stat(dir.file("a-dir").c_str(), &st), 0);
}

// The run directory is shared with sibling agents: owned by root or this user, it
// may be writable by the agents' group, or by anyone when sticky. Nobody else can
// then rename the agent's directory away, and one planted before the agent made
// it is refused by its owner (below). The link listens in each of them.
TEST(LinkTest, SharedRunDirectoriesAreAccepted) {
  struct Case {
    mode_t mode;
    gid_t group;  // kOwnGroup: this process's group
    bool needs_root;
  };
  constexpr gid_t kOwnGroup = static_cast<gid_t>(-1);
  const Case cases[] = {
      {0755, kOwnGroup, false},  {0700, kOwnGroup, false},   {0775, kOwnGroup, false},
      {01777, kOwnGroup, false}, {01775, kOtherGroup, true}, {01770, kOtherGroup, true},
      {0755, kOtherGroup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:o}, group {}", c.mode, static_cast<int>(c.group)));
    if (c.needs_root && !CanChangeUsers()) continue;
    testing::TempDir dir;
    const std::string run = dir.file("run");
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::chown(run.c_str(), ::geteuid(), c.group == kOwnGroup ? ::getegid() : c.group), 0);
    ASSERT_EQ(::chmod(run.c_str(), c.mode), 0);
    const std::string path = run + "/agent/ipc";
    const Status probed = CheckListenPath(path, "");
    EXPECT_TRUE(probed) << probed.error().message();

    Recorder rec;
    AgentLink link = ConnectAgents(path, "sharedRunDir", false, PlainRunner, {rec.Handler()});
    auto peer = Peer(path, "hello");
    ASSERT_TRUE(peer);
    EXPECT_EQ(rec.started.Recv(), "hello");
    link.task.request_stop();
    link.task.join();
  }
}

// Whoever can write the run directory or the agent's directory in it could swap
// the socket for their own and take the sniffer's samples, or plant a link where
// the socket goes. Such directories end the process, as an unsafe lock directory
// does, before any socket is made.
TEST(LinkTest, UnsafeRunDirectoriesEndTheProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "children that start threads after a fork hang the TSan runtime";
#endif
  struct Case {
    const char* name;
    std::function<void(const std::string& run, const std::string& agent)> make;
    std::string fatal;  // after "unsafe run directory (": "run)" or "agent)", then the reason
    bool needs_root = false;
  };
  const Case cases[] = {
      {"run dir everyone may write, not sticky",
       [](auto& run, auto&) { ::chmod(run.c_str(), 0777); },
       "run): writable by every user without the sticky bit"},
      {"run dir a group of strangers may write, not sticky",
       [](auto& run, auto&) {
         ::chown(run.c_str(), 0, kOtherGroup);
         ::chmod(run.c_str(), 0775);
       },
       "run): writable by group 4343 without the sticky bit", true},
      {"run dir of another user, sticky",
       [](auto& run, auto&) {
         ::chown(run.c_str(), kOtherUser, kOtherUser);
         ::chmod(run.c_str(), 01777);
       },
       "run): owned by uid 65534, not by this user or root", true},
      {"agent dir its group may write",
       [](auto&, auto& agent) {
         ::mkdir(agent.c_str(), 0700);
         ::chmod(agent.c_str(), 0770);
       },
       "agent): writable by its group"},
      {"agent dir planted by another user",
       [](auto&, auto& agent) {
         ::mkdir(agent.c_str(), 0777);
         ::chmod(agent.c_str(), 0777);
         ::chown(agent.c_str(), kOtherUser, kOtherUser);
       },
       "agent): owned by uid 65534, not by this user or root", true},
      {"agent dir everyone may write",
       [](auto&, auto& agent) {
         ::mkdir(agent.c_str(), 0700);
         ::chmod(agent.c_str(), 0777);
       },
       "agent): writable by every user"},
      {"agent dir a link to a directory of ours",
       [](auto& run, auto& agent) {
         ::mkdir((run + "/elsewhere").c_str(), 0700);
         ::symlink("elsewhere", agent.c_str());
       },
       "agent): a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !CanChangeUsers()) continue;
    testing::TempDir dir;
    const std::string run = dir.file("run");
    const std::string agent = run + "/agent";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    c.make(run, agent);
    const std::string where = c.fatal.substr(0, c.fatal.find(')'));
    const std::string want = "unsafe run directory (" + (where == "run" ? run : agent) +
                             c.fatal.substr(where.size());
    const Status probed = CheckListenPath(agent + "/ipc", "");
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message(), want);
    auto child = testing::RunFunction([&] {
      AgentLink link =
          ConnectAgents(agent + "/ipc", "", false, PlainRunner,
                        {[](pipe::PipeConn&, std::stop_token) { return kConnUnusable; }});
      link.task.join();
      return 0;
    });
    EXPECT_TRUE(child.Exited(1)) << child.err;
    EXPECT_NE(child.err.find("[FATAL] pid["), std::string::npos) << child.err;
    EXPECT_NE(child.err.find(want + "\n"), std::string::npos) << child.err;
    struct stat st;
    EXPECT_NE(::lstat((agent + "/ipc").c_str(), &st), 0) << "a socket was made";
    EXPECT_NE(::lstat((run + "/elsewhere/ipc").c_str(), &st), 0) << "a socket was made";
  }
}

}  // namespace
}  // namespace qm::link
