/*
 * Drives a client connection end to end, against a real Redis server for behaviour and against
 * scripted peers for exact bytes and broken streams. A command goes out through Do, or through
 * Send and Flush with Receive reading the replies in order. Two kinds of failure are kept apart
 * throughout: an error reply from the server belongs to one response and leaves the connection
 * usable, while a malformed reply, a timeout or a lost stream is latched in Err and ends it. The
 * first latched error stays.
 */
#include "redis/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fd_read.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"

namespace qm::redis {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using qm::testing::RedisServer;
using qm::testing::ScriptedServer;

// Reports a failed dial without stopping the test, because a gtest ASSERT cannot be used in a
// function that returns a value. Callers must check for null before using the result.
ConnPtr MustDial(const std::string& address) {
  auto c = Dial("tcp", address);
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// Connects without Dial, so that a test can hand a bare descriptor to NewConn together with its
// own limits.
int RawConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  return fd;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives a printable text even when there is no error, so comparisons can use it without testing
// the optional first.
std::string ErrText(const Response& r) { return r.err ? r.err->message() : "<no error>"; }

// Records the first `n` bytes the client sends and answers +OK.
struct Recorder {
  // The handler stores the bytes before it answers, so once Do has returned its reply, Got sees
  // them. Waiting for the client to close keeps the stream open while the reply is being read.
  explicit Recorder(std::size_t n)
      : server([this, n](ScriptedServer::Peer& peer) {
          std::string got = peer.Read(n);
          {
            std::lock_guard lock(mu);
            bytes = got;
          }
          peer.Write("+OK\r\n");
          peer.WaitClosed();
        }) {}
  std::string Got() {
    std::lock_guard lock(mu);
    return bytes;
  }
  // The mutex and the bytes are declared before the server, whose handler uses them: they are
  // constructed before it and destroyed after it.
  std::mutex mu;
  std::string bytes;
  ScriptedServer server;
};

// Every argument travels as a length-prefixed bulk string whatever its type. In the first case
// true becomes "1" and nullptr an empty string, "$0", which still counts among the 5 items.
// Floating-point values take their short form, so 1e6 is sent as "1e+06" and 0.1f as "0.1".
TEST(ConnWrite, ArgumentKindsAsBulkStrings) {
  struct Case {
    std::function<Response(Conn&)> call;
    std::string want;
  };
  // The zero byte in the middle shows that lengths are counted, not found by a terminator. The
  // expected text for it needs the s suffix, or it would be cut at that byte.
  const std::vector<uint8_t> raw = {'a', 0, 'b'};
  const std::vector<Case> cases = {
      {[](Conn& c) { return c.Do("SET", "k", 5, true, nullptr); },
       "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\n5\r\n$1\r\n1\r\n$0\r\n\r\n"},
      {[](Conn& c) { return c.Do("X", 1e6, 0.0001, 123456.0, 1.5e-7); },
       "*5\r\n$1\r\nX\r\n$5\r\n1e+06\r\n$6\r\n0.0001\r\n$6\r\n123456\r\n$7\r\n1.5e-07\r\n"},
      {[](Conn& c) { return c.Do("X", std::int64_t{-9}, 7u, false, 0.1f); },
       "*5\r\n$1\r\nX\r\n$2\r\n-9\r\n$1\r\n7\r\n$1\r\n0\r\n$3\r\n0.1\r\n"},
      {[&raw](Conn& c) { return c.Do("X", raw, std::string("s"), 30s); },
       "*4\r\n$1\r\nX\r\n$3\r\na\0b\r\n$1\r\ns\r\n$3\r\n30s\r\n"s},
      {[](Conn& c) { return c.Do("PING"); }, "*1\r\n$4\r\nPING\r\n"},
  };
  for (const Case& tc : cases) {
    Recorder rec(tc.want.size());
    ConnPtr c = MustDial(rec.server.address());
    ASSERT_TRUE(c);
    Response r = tc.call(*c);
    EXPECT_TRUE(r.ok()) << ErrText(r);
    EXPECT_EQ(r.reply, Reply::Ok());
    EXPECT_EQ(rec.Got(), tc.want);
  }
}

// An entry says which connection states a command sets and clears. EXEC ends both the transaction
// and the watch, and GET changes nothing.
TEST(ConnWrite, CommandTableIgnoresCase) {
  EXPECT_EQ(LookupCommandInfo("multi").set, kMultiState);
  EXPECT_EQ(LookupCommandInfo("Exec").clear, kWatchState | kMultiState);
  EXPECT_EQ(LookupCommandInfo("UNSUBSCRIBE").clear, 0);
  EXPECT_EQ(LookupCommandInfo("GET").set, 0);
}

// gtest builds a new fixture for each test, so each starts with a server of its own and sees no
// keys from another.
class ConnRedis : public ::testing::Test {
 protected:
  RedisServer server_;
};

TEST_F(ConnRedis, CommandsAndLargeValues) {
  ConnPtr c = MustDial(server_.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Do("PING").reply, Reply::Pong());
  EXPECT_EQ(c->Do("SET", "k", 41).reply, Reply::Ok());
  // The 41 was sent as text and the server does the counting: INCR answers with an integer, but
  // GET returns the stored value as the bulk string "42".
  EXPECT_EQ(c->Do("INCR", "k").reply, Reply::Integer(42));
  EXPECT_EQ(c->Do("GET", "k").reply, Reply::Bulk("42"));
  // A missing key yields nil, which is what a default Reply is.
  EXPECT_EQ(c->Do("GET", "missing").reply, Reply());
  // Bigger than both buffers, with every byte value.
  std::string big(1 << 20, '\0');
  // 7 shares no factor with 256, so the pattern runs through all 256 byte values before it
  // repeats, CR, LF and zero among them.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(c->Do("SET", "big", big).reply, Reply::Ok());
  EXPECT_EQ(c->Do("GET", "big").reply, Reply::Bulk(big));
  EXPECT_EQ(c->Do("RPUSH", "l", "a", "b").reply, Reply::Integer(2));
  EXPECT_EQ(c->Do("LRANGE", "l", 0, -1).reply, Reply::Array({Reply::Bulk("a"), Reply::Bulk("b")}));
  EXPECT_FALSE(c->Err());
}

TEST_F(ConnRedis, PipeliningAndServerErrors) {
  ConnPtr c = MustDial(server_.address());
  ASSERT_TRUE(c);
  // An error reply to Receive is the error, with a nil reply; the stream stays fine.
  ASSERT_TRUE(c->Send("NOSUCHCMD"));
  ASSERT_TRUE(c->Send("ECHO", "a"));
  ASSERT_TRUE(c->Flush());
  // Replies arrive in the order of the sends, so this one belongs to NOSUCHCMD and the next to
  // ECHO.
  Response r = c->Receive();
  EXPECT_EQ(r.reply, Reply());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(ErrorKind::kRedisReply));
  EXPECT_EQ(r.err->message().rfind("ERR unknown command", 0), 0u) << r.err->message();
  EXPECT_EQ(c->Receive().reply, Reply::Bulk("a"));

  // Do reads what was sent before it and returns its own reply with the first error.
  ASSERT_TRUE(c->Send("NOSUCHCMD"));
  ASSERT_TRUE(c->Send("ECHO", "b"));
  // Three replies are read here: the error, "b" and "c". The reply returned is the last, and the
  // error is the one from the first command, so a caller must not take r.err as a verdict on its
  // own command.
  r = c->Do("ECHO", "c");
  EXPECT_EQ(r.reply, Reply::Bulk("c"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message().rfind("ERR unknown command", 0), 0u);

  // Do's own error reply comes back both as the reply and as the error.
  r = c->Do("INCR", "notanumber-key-is-fine");
  // The key does not exist yet, so INCR creates it as a string holding 1. That makes the LPUSH
  // below fail on the type of the key.
  EXPECT_TRUE(r.ok());
  r = c->Do("LPUSH", "notanumber-key-is-fine", "x");
  EXPECT_TRUE(r.reply.is_error());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), r.reply.str());

  // An empty command flushes and returns every pending reply, errors inside.
  ASSERT_TRUE(c->Send("ECHO", "x"));
  ASSERT_TRUE(c->Send("NOSUCHCMD"));
  r = c->Do("");
  // With an empty command the errors stay inside the array, so the response itself is fine and
  // each element has to be checked.
  EXPECT_TRUE(r.ok());
  ASSERT_TRUE(r.reply.is_array());
  ASSERT_EQ(r.reply.elements().size(), 2u);
  EXPECT_EQ(r.reply.elements()[0], Reply::Bulk("x"));
  EXPECT_TRUE(r.reply.elements()[1].is_error());
  // None of the server's error replies above may be latched.
  EXPECT_FALSE(c->Err());
  EXPECT_EQ(c->Do("PING").reply, Reply::Pong());
}

TEST_F(ConnRedis, CloseLatchesAndEmptyDoNeedsNoNetwork) {
  ConnPtr c = MustDial(server_.address());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Close());
  // Closing twice is harmless but reports the latched error, so a caller can tell that it was not
  // the first.
  Status second = c->Close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "kvlink: closed");
  ASSERT_TRUE(c->Err());
  EXPECT_EQ(c->Err()->message(), "kvlink: closed");
  // Nothing pending: no network activity, so no failure on the closed stream.
  Response r = c->Do("");
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.reply.is_nil());
  r = c->Do("PING");
  // The response carries the error of the stream, while Err keeps the earlier one from Close.
  EXPECT_EQ(ErrText(r), "use of closed network connection");
  EXPECT_EQ(c->Err()->message(), "kvlink: closed");
}

TEST(ConnAuth, PasswordProtectedServer) {
  RedisServer::Options options;
  options.password = "s3cret pass";
  RedisServer server(options);
  ConnPtr c = MustDial(server.address());
  ASSERT_TRUE(c);
  Response r = c->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message().rfind("NOAUTH", 0), 0u) << r.err->message();
  // A wrong password is an ordinary error reply, so the same connection can try again and succeed.
  r = c->Do("AUTH", "wrong");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->is(ErrorKind::kRedisReply));
  r = c->Do("AUTH", server.password());
  EXPECT_TRUE(r.ok()) << ErrText(r);
  EXPECT_EQ(c->Do("PING").reply, Reply::Pong());
}

TEST(ConnFailure, MalformedRepliesAreFatal) {
  // Each entry is the raw reply and the error it must cause. The first line is 1 + 4094 + 2 = 4097
  // bytes long. 600000000 is refused on the length alone, as no body follows, whereas the
  // 400000000 of the memory test below passes as a length. The array count 9223372036854775807
  // fits in 64 bits, so it has to be stopped by a limit on elements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+" + std::string(4094, 'a') + "\r\n", "kvlink: long response line"},
      {"+OK\n", "kvlink: bad response line terminator"},
      {"\r\n", "kvlink: short response line"},
      {"$\r\n", "kvlink: malformed length"},
      {"$1x\r\n", "kvlink: illegal bytes in length"},
      {":\r\n", "kvlink: malformed integer"},
      {"$3\r\nabcd\r\n", "kvlink: bad bulk string format"},
      {"!oops\r\n", "kvlink: unexpected response line"},
      {"$600000000\r\n", "kvlink: bulk string too long"},
      {":99999999999999999999\r\n", "kvlink: integer out of range"},
      {Repeat("*1\r\n", 40), "kvlink: reply nested too deeply"},
      {"*9223372036854775807\r\n" + Repeat("+\r\n", 10000), "kvlink: too many reply elements"},
      // The server dies in the middle of a reply.
      {"$10\r\nabc", "unexpected EOF"},
      {"*2\r\n:1\r\n", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& [wire, want] : cases) {
    SCOPED_TRACE(want);
    // The handler gets its own copy of the bytes. It waits for the command before answering, then
    // closes, which is what turns the cut-off replies into end-of-stream errors.
    ScriptedServer server([wire = wire](ScriptedServer::Peer& peer) {
      peer.ReadSome();
      peer.Write(wire);
      peer.Close();
    });
    ConnPtr c = MustDial(server.address());
    ASSERT_TRUE(c);
    Response r = c->Do("GET", "k");
    EXPECT_EQ(ErrText(r), want);
    EXPECT_TRUE(r.reply.is_nil());
    ASSERT_TRUE(c->Err());
    // The same error is both returned and latched.
    EXPECT_EQ(c->Err()->message(), want);
    // The stream is closed: the next command fails without reaching anyone.
    EXPECT_EQ(ErrText(c->Do("PING")), "use of closed network connection");
    // Still one connection: the client does not dial again by itself.
    EXPECT_EQ(server.accepted(), 1);
  }
}

// A reply the process cannot hold must end the connection with an error, not throw
// std::bad_alloc out of Do. Runs in a child under an address-space limit a little
// above what it already uses.
TEST(ConnFailure, OutOfMemoryForAReplyIsAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit cannot be combined with sanitizer shadow memory";
#else
  ScriptedServer server([](ScriptedServer::Peer& peer) {
    peer.ReadSome();
    // Announces 400000000 bytes and offers 400 chunks of 1 MiB, 419430400 in all, so the reply is
    // never short and running out of memory is the only way to fail.
    peer.Write("$400000000\r\n");
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 400; ++i) peer.Write(chunk);  // fails quietly once the client is gone
  });
  // The child's gtest results would not reach this process, so it sends the error text back
  // through a pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Only the forking thread exists in the child; the scripted server goes on running in the parent
  // and is reached over loopback. The child leaves through _exit, which skips destructors and exit
  // handlers that belong to the parent, and its codes 2, 3 and 4 tell which step failed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Dialled before the limit is set, so that the limit meets the reply and not the setup.
    auto c = Dial("tcp", server.address());
    if (!c) ::_exit(2);
    std::ifstream statm("/proc/self/statm");  // first field: address space in pages
    rlim_t pages = 0;
    statm >> pages;
    rlimit lim{};
    ::getrlimit(RLIMIT_AS, &lim);
    // Pages in use times the page size, plus 64 MiB: enough for small allocations, far too little
    // for 400000000 bytes.
    lim.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    const Response r = (*c)->Do("GET", "k");
    const std::string text = ErrText(r);
    if (::write(out[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(out[1]);
  // Reading ends only when every write end is closed, which is why the parent has closed its own
  // first. The pipe is emptied before waiting for the child.
  const std::string got = qm::testing::ReadAll(out[0]);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exception that escaped Do would abort the child, which shows here as a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, "kvlink: out of memory for reply");
#endif
}

TEST(ConnFailure, ReadDeadlineIsFatal) {
  ScriptedServer server([](ScriptedServer::Peer& peer) { peer.WaitClosed(); });
  // Both limits are 50ms. The peer never answers, so the read runs out, and since a late reply
  // could no longer be matched to its command, the timeout is latched.
  ConnPtr c = NewConn(RawConnect(server.port()), 50ms, 50ms);
  Response r = c->Do("PING");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->timeout()) << r.err->message();
  ASSERT_TRUE(c->Err());
  EXPECT_TRUE(c->Err()->timeout());
}

TEST(ConnFailure, CloseFromAnotherThreadEndsABlockedReceive) {
  ScriptedServer server([](ScriptedServer::Peer& peer) { peer.WaitClosed(); });
  ConnPtr c = MustDial(server.address());
  ASSERT_TRUE(c);
  // The zero asks for a wait without limit, so only the close can end the Receive.
  ASSERT_TRUE(c->Send("BLPOP", "q", 0));
  ASSERT_TRUE(c->Flush());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);  // let Receive block first; either order passes
    (void)c->Close();
  });
  Response r = c->Receive();
  closer.join();
  ASSERT_TRUE(r.err);
  // Only the latched text is checked; the error of the response itself depends on which thread got
  // there first.
  EXPECT_EQ(c->Err()->message(), "kvlink: closed");
}

TEST(ConnFailure, ServerKilledBetweenCommands) {
  RedisServer server;
  ConnPtr c = MustDial(server.address());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Do("PING").reply, Reply::Pong());
  server.Kill();
  Response r = c->Do("PING");
  ASSERT_TRUE(r.err);
  // The loss may show while writing or while reading, so the kind is checked and not the text.
  EXPECT_TRUE(r.err->is(ErrorKind::kClosed)) << r.err->message();
  EXPECT_TRUE(c->Err());
  // A restarted server on the same address takes new connections; the broken one
  // stays broken.
  server.Start();
  ConnPtr fresh = MustDial(server.address());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Do("PING").reply, Reply::Pong());
  EXPECT_TRUE(c->Do("PING").err);
}

// A listener whose accept queue is full: further connects are never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // Even with a backlog of 0 Linux queues a connection, so the loop below makes more attempts
    // than the queue can hold.
    EXPECT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    for (int i = 0; i < 4; ++i) {  // fill the queue without waiting for answers
      // Non-blocking, because the connects that no longer fit would otherwise hang the
      // constructor.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
      // Kept open until the destructor so the queue stays full for the whole test.
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(ConnFailure, DialLimits) {
  {
    SilentListener silent;
    auto c = Dial("tcp", silent.address(), {.ConnectTimeout = 100ms});
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().timeout());
    // The timeout is reported with the network and address that were dialled.
    EXPECT_EQ(c.error().message(), "dial tcp " + silent.address() + ": i/o timeout");
  }
  {
    // The read and write limits hold for every later command.
    ScriptedServer mute([](ScriptedServer::Peer& peer) { peer.WaitClosed(); });
    auto c = Dial("tcp", mute.address(), {.ReadTimeout = 50ms, .WriteTimeout = 50ms});
    ASSERT_TRUE(c) << c.error().message();
    // The kernel takes the few bytes of PING although nobody reads them, so it is the read limit
    // that expires.
    Response r = (*c)->Do("PING");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->timeout()) << r.err->message();
    EXPECT_EQ(r.err->message(), "read: i/o timeout");
  }
  {
    // A limit that is not reached changes nothing.
    RedisServer server;
    auto c = Dial("tcp", server.address(),
                  {.ConnectTimeout = 5s, .ReadTimeout = 5s, .WriteTimeout = 5s});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->Do("PING").reply, Reply::Pong());
  }
}

TEST(ConnFailure, DialFailureIsReturned) {
  // A port with no listener, so the connect is refused at once.
  const int port = qm::testing::FreeLoopbackPort();
  auto c = Dial("tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("connection refused"), std::string::npos)
      << c.error().message();
  // An unsupported network and an address without a port come back as errors too, as does a
  // refusal while a connect limit is set.
  EXPECT_FALSE(Dial("udp", "127.0.0.1:1"));
  EXPECT_FALSE(Dial("tcp", "no-port"));
  EXPECT_FALSE(Dial("tcp", "127.0.0.1:1", {.ConnectTimeout = 1s}));
}

}  // namespace
}  // namespace qm::redis
