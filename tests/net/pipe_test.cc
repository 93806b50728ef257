// The local-socket transport with real Unix-domain sockets: addresses, the
// first-instance rule, dialing, accepts ended by Close, deadlines and end of file.
#include "net/pipe/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace qm::net::pipe {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PipeListener> MustListen(const std::string& path) {
  auto l = Listen(path);
  EXPECT_TRUE(l) << l.error().message();
  return l ? std::move(*l) : nullptr;
}

// The error of a call expected to fail. Kept out of line: GCC 12 inlines the
// unused success path into each caller and warns about deleting a pointer there.
template <class T>
[[gnu::noinline]] Error ErrorOf(const Result<T>& r) {
  EXPECT_FALSE(r);
  return r ? Error("unexpected success") : r.error();
}

// A connected pair: the dialer's end and the accepted end.
struct Pair {
  std::unique_ptr<PipeConn> dialed, accepted;
};

Pair Connect(PipeListener& l) {
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(); });
  auto dialed = DialTimeout(l.Addr().String(), 5s);
  auto got = accepted.get();
  EXPECT_TRUE(dialed) << dialed.error().message();
  EXPECT_TRUE(got) << got.error().message();
  return {dialed ? std::move(*dialed) : nullptr, got ? std::move(*got) : nullptr};
}

// Waits until thread `tid` sleeps in the kernel (blocked in poll), so that a test
// acts on a call that is really waiting rather than one about to start.
void WaitUntilBlocked(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (;;) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return;
    std::this_thread::yield();
  }
}

TEST(PipeTest, FailuresAndTheirTexts) {
  testing::TempDir dir;
  const std::string path = dir.file("ipc");
  const std::string nobody = dir.file("nobody");
  const std::string too_long = "/tmp/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  auto listener = MustListen(path);
  ASSERT_TRUE(listener);
  struct Case {
    const char* what;
    std::function<Error()> run;
    std::string text;
    bool timeout;
  };
  const Case cases[] = {
      {"dial with nobody listening",
       [&] { return ErrorOf(DialTimeout(nobody, 100ms)); },
       "Timed out waiting for pipe '" + nobody + "' to come available", true},
      {"dial with a zero timeout",
       [&] { return ErrorOf(DialTimeout(nobody, 0ms)); },
       "Timed out waiting for pipe '" + nobody + "' to come available", true},
      {"dial an empty address", [&] { return ErrorOf(DialTimeout("", 100ms)); },
       "Invalid pipe address ''.", false},
      {"listen on a path too long", [&] { return ErrorOf(Listen(too_long)); },
       "Invalid pipe address '" + too_long + "'.", false},
      {"second listener", [&] { return ErrorOf(Listen(path)); },
       "listen unix " + path + ": Address already in use", false},
      {"read past the deadline on a silent pipe",
       [&] {
         Pair p = Connect(*listener);
         p.dialed->SetReadDeadline(Deadline::After(10ms));
         char b[8];
         return ErrorOf(p.dialed->Read(b));
       },
       "Pipe IO timed out waiting for '" + path + "'", true},
      {"read after the peer closed",
       [&] {
         Pair p = Connect(*listener);
         (void)p.accepted->Close();
         char b[8];
         return ErrorOf(p.dialed->Read(b));
       },
       "EOF", false},
      {"read after closing", [&] {
         Pair p = Connect(*listener);
         (void)p.dialed->Close();
         char b[8];
         return ErrorOf(p.dialed->Read(b));
       },
       "Pipe has been closed.", false},
  };
  for (const Case& c : cases) {
    const Error e = c.run();
    EXPECT_EQ(e.message(), c.text) << c.what;
    EXPECT_EQ(e.timeout(), c.timeout) << c.what;
  }
}

TEST(PipeTest, AddressesAndDataBothWays) {
  testing::TempDir dir;
  auto listener = MustListen(dir.file("ipc"));
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->Addr().Network(), "pipe");
  Pair p = Connect(*listener);
  ASSERT_TRUE(p.dialed && p.accepted);
  EXPECT_EQ(p.dialed->LocalAddr(), p.dialed->RemoteAddr());
  EXPECT_EQ(p.accepted->LocalAddr().String(), dir.file("ipc"));

  // A write larger than the socket buffers while the peer reads.
  const std::string big(1 << 20, 'q');
  std::jthread writer([&] { ASSERT_TRUE(p.dialed->Write(big)); });
  std::string got;
  char buf[8192];
  while (got.size() < big.size()) {
    auto n = p.accepted->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    got.append(buf, *n);
  }
  EXPECT_EQ(got, big);
  writer.join();
  ASSERT_TRUE(p.accepted->Write(std::string_view("ok")));
  auto n = p.dialed->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ok");
}

TEST(PipeTest, DialWaitsForALateListener) {
  testing::TempDir dir;
  const std::string path = dir.file("ipc");
  std::latch dialing(1);
  auto dialed = std::async(std::launch::async, [&] {
    dialing.count_down();
    return DialTimeout(path, 10s);
  });
  dialing.wait();
  auto listener = MustListen(path);
  ASSERT_TRUE(listener);
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto conn = dialed.get();
  ASSERT_TRUE(conn) << conn.error().message();
}

TEST(PipeTest, CloseEndsAWaitingAccept) {
  testing::TempDir dir;
  const std::string path = dir.file("ipc");
  auto listener = MustListen(path);
  ASSERT_TRUE(listener);
  std::promise<pid_t> tid;
  auto accepted = std::async(std::launch::async, [&] {
    tid.set_value(::gettid());
    return listener->Accept();
  });
  WaitUntilBlocked(tid.get_future().get());
  EXPECT_TRUE(listener->Close());
  auto got = accepted.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrClosed());
  EXPECT_FALSE(got.error().timeout());

  EXPECT_TRUE(listener->Close());  // the second close does nothing
  auto after = listener->Accept();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Invalid argument");
  // The socket file went with the listener: a dialer waits for a new one.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(ErrorOf(DialTimeout(path, 0ms)).timeout());
}

TEST(PipeTest, CloseEndsAWaitingRead) {
  testing::TempDir dir;
  auto listener = MustListen(dir.file("ipc"));
  ASSERT_TRUE(listener);
  Pair p = Connect(*listener);
  ASSERT_TRUE(p.dialed);
  std::promise<pid_t> tid;
  auto read = std::async(std::launch::async, [&] {
    tid.set_value(::gettid());
    char b[8];
    return p.dialed->Read(b);
  });
  WaitUntilBlocked(tid.get_future().get());
  EXPECT_TRUE(p.dialed->Close());
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrClosed());
  // The peer sees the end of the stream.
  char b[8];
  auto eof = p.accepted->Read(b);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(IsEndOfFile(eof.error()));
}

TEST(PipeTest, ZeroOrPastDeadlineMeansNoLimit) {
  testing::TempDir dir;
  auto listener = MustListen(dir.file("ipc"));
  ASSERT_TRUE(listener);
  for (Deadline d : {Deadline(), Deadline(Deadline::Clock::now() - 1s)}) {
    Pair p = Connect(*listener);
    ASSERT_TRUE(p.dialed);
    p.dialed->SetReadDeadline(d);
    std::promise<pid_t> tid;
    auto read = std::async(std::launch::async, [&] {
      tid.set_value(::gettid());
      char b[8];
      return p.dialed->Read(b);
    });
    WaitUntilBlocked(tid.get_future().get());
    ASSERT_TRUE(p.accepted->Write(std::string_view("late")));
    auto got = read.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 4u);
  }
}

TEST(PipeTest, StaleSocketIsReplacedOtherFilesAreNot) {
  testing::TempDir dir;
  // A socket file whose listener is gone without removing it.
  const std::string stale = dir.file("stale");
  {
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    stale.copy(sun.sun_path, sizeof sun.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  }
  auto l = Listen(stale);
  ASSERT_TRUE(l) << l.error().message();

  const std::string file = dir.file("file");
  std::ofstream(file) << "keep me";
  auto refused = Listen(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "listen unix " + file + ": a file that is not a socket is in the way");
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

}  // namespace
}  // namespace qm::net::pipe
