// Connect in its steps against real redis-servers: TLS only (a throw-away CA made
// at test time, client certificates required), a unix socket only, and an ACL
// user that may not name its connection.
#include "redis/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "redis/convert.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qm::redis {
namespace {

using namespace std::chrono_literals;
using qm::testing::RedisServer;
using qm::testing::TempDir;
using qm::testing::TestCa;

constexpr DialOptions kLimits{.ConnectTimeout = 5s, .ReadTimeout = 5s, .WriteTimeout = 5s};

struct Steps {
  std::vector<std::string> seen;  // "connect ok", "tls handshake FAILED: ..."
  StepObserver observer() {
    return [this](DialStep step, const Status& st) {
      seen.push_back(std::string(StepName(step)) +
                     (st ? " ok" : " FAILED: " + st.error().message()));
    };
  }
};

class TlsServer : public ::testing::Test {
 protected:
  RedisServer::Options::Tls ServerFiles(std::string cert) const {
    return {.cert = std::move(cert), .key = ca_.server_key_file, .ca = ca_.ca_file};
  }
  TlsOptions Good() const {
    return {
        .CaFile = ca_.ca_file, .CertFile = ca_.client_cert_file, .KeyFile = ca_.client_key_file};
  }
  ServerSpec Spec(const RedisServer& server, TlsOptions tls) const {
    return {.Address = server.address(), .Tls = std::move(tls), .ClientName = "qm-redis-metrics"};
  }

  TempDir dir_;
  TestCa ca_{dir_.path()};
  RedisServer server_{{.tls = ServerFiles(ca_.server_cert_file)}};
};

TEST_F(TlsServer, VerifiedConnectionCarriesCommandsAndItsName) {
  Steps steps;
  auto c = Connect(Spec(server_, Good()), kLimits, steps.observer());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"tls files ok", "connect ok", "tls handshake ok",
                                                  "client setname ok"}));
  EXPECT_EQ(*String((*c)->Do("CLIENT", "GETNAME")), "qm-redis-metrics");
  // A value far larger than one TLS record, both ways, and a pipeline after it.
  const std::string big(3 << 20, 'x');
  ASSERT_FALSE((*c)->Do("SET", "big", big).err);
  EXPECT_EQ(*String((*c)->Do("GET", "big")), big);
  ASSERT_TRUE((*c)->Send("INCR", "n"));
  ASSERT_TRUE((*c)->Send("INCR", "n"));
  EXPECT_EQ((*c)->Do("INCR", "n").reply, Reply::Integer(3));
  auto info = String((*c)->Do("INFO"));
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("uptime_in_seconds:"), std::string::npos);

  // The name given instead of the address is verified, as a DNS name.
  TlsOptions by_name = Good();
  by_name.ServerName = "localhost";
  auto named = Connect(Spec(server_, by_name), kLimits);
  EXPECT_TRUE(named) << named.error().message();
}

// Each refusal is one clear error at its own step, after at most one connection
// (none when our own files are at fault): nothing is tried again in plain text.
TEST_F(TlsServer, RefusalsNameWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(TlsOptions&)> change;
    std::string step;  // the step that fails
    std::string error;
    long connections = 1;
  };
  const std::string with = "tls handshake with " + server_.address() + ": ";
  const Case cases[] = {
      {"unknown CA", [&](TlsOptions& o) { o.CaFile = ca_.other_ca_file; }, "tls handshake",
       with + "unknown certificate authority"},
      {"system store does not know the test CA", [](TlsOptions& o) { o.CaFile.clear(); },
       "tls handshake", with + "unknown certificate authority"},
      {"wrong DNS name", [](TlsOptions& o) { o.ServerName = "redis.invalid"; }, "tls handshake",
       with + "certificate name mismatch (not valid for redis.invalid)"},
      {"wrong IP address", [](TlsOptions& o) { o.ServerName = "127.0.0.2"; }, "tls handshake",
       with + "certificate name mismatch (not valid for 127.0.0.2)"},
      // TLS 1.3 ends the client's handshake before the server judges it, so the
      // server's refusal arrives with the first reply.
      {"no client certificate",
       [](TlsOptions& o) {
         o.CertFile.clear();
         o.KeyFile.clear();
       },
       "client setname",
       "read: tls handshake refused by server (certificate required), no client certificate set"},
      {"client certificate of another CA",
       [&](TlsOptions& o) {
         o.CertFile = ca_.other_client_cert_file;
         o.KeyFile = ca_.other_client_key_file;
       },
       "client setname", "read: tls handshake refused by server (unknown ca)"},
      {"key of another certificate", [&](TlsOptions& o) { o.KeyFile = ca_.server_key_file; },
       "tls files",
       "tls: client key " + ca_.server_key_file + " does not match certificate " +
           ca_.client_cert_file,
       0},
      {"missing CA file", [&](TlsOptions& o) { o.CaFile = dir_.file("absent.pem"); }, "tls files",
       "tls: ca file " + dir_.file("absent.pem") + ": no such file or directory", 0},
      {"certificate file that is no certificate",
       [&](TlsOptions& o) { o.CertFile = ca_.client_key_file; }, "tls files",
       "tls: client certificate " + ca_.client_key_file + ": no start line", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions tls = Good();
    c.change(tls);
    Steps steps;
    auto conn = Connect(Spec(server_, tls), kLimits, steps.observer());
    ASSERT_FALSE(conn);
    // The refusal after the handshake meets either the write of the first
    // command or its read.
    std::string error = conn.error().message();
    if (error.rfind("write: tls handshake refused", 0) == 0) error.replace(0, 5, "read");
    EXPECT_EQ(error, c.error);
    ASSERT_FALSE(steps.seen.empty());
    EXPECT_EQ(steps.seen.back(), c.step + " FAILED: " + conn.error().message());
    EXPECT_EQ(std::count(steps.seen.begin(), steps.seen.end(), "connect ok"), c.connections);
  }
}

// Servers whose certificate is bad, and one that does not speak TLS at all.
TEST_F(TlsServer, BadServers) {
  // A server that takes the ClientHello for a command waits for its end: the
  // connect limit ends the handshake.
  constexpr DialOptions kShort{.ConnectTimeout = 300ms};
  RedisServer expired({.tls = ServerFiles(ca_.expired_cert_file)});
  auto c = Connect(Spec(expired, Good()), kLimits);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(),
            "tls handshake with " + expired.address() + ": certificate expired");

  RedisServer plain;
  auto p = Connect(Spec(plain, Good()), kShort);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().rfind("tls handshake with " + plain.address() + ": ", 0), 0u)
      << p.error().message();
  // Not verifying still never means plain text.
  TlsOptions skip = Good();
  skip.SkipVerify = true;
  EXPECT_FALSE(Connect(Spec(plain, skip), kShort));
  auto unverified = Connect(Spec(expired, skip), kLimits);
  EXPECT_TRUE(unverified) << unverified.error().message();
}

TEST_F(TlsServer, DeadlinesAndCloseHoldOverTls) {
  auto c = Connect(Spec(server_, Good()), {.ConnectTimeout = 5s, .ReadTimeout = 100ms});
  ASSERT_TRUE(c) << c.error().message();
  server_.Pause();
  Response r = (*c)->Do("PING");
  server_.Resume();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->timeout());
  EXPECT_EQ(r.err->message(), "read: i/o timeout");

  // A handshake the server never answers ends at the connect limit.
  server_.Pause();
  auto stuck = Connect(Spec(server_, Good()), {.ConnectTimeout = 200ms});
  server_.Resume();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error().timeout()) << stuck.error().message();

  // Close from another thread ends a receive blocked with no deadline.
  auto blocked = Connect(Spec(server_, Good()), {});
  ASSERT_TRUE(blocked) << blocked.error().message();
  ASSERT_TRUE((*blocked)->Send("BLPOP", "never", 0));
  ASSERT_TRUE((*blocked)->Flush());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);  // let Receive block first; either order passes
    (void)(*blocked)->Close();
  });
  Response ended = (*blocked)->Receive();
  closer.join();
  ASSERT_TRUE(ended.err);
  EXPECT_EQ((*blocked)->Err()->message(), "kvlink: closed");
}

// Quiet is what lets the pool lend a connection without a PING: it must turn false
// for anything owed or waiting, and when the server closes the connection, over
// TLS as over plain TCP.
void ExpectQuietOnlyWhenIdleAndOpen(const ServerSpec& spec) {
  auto c = Connect(spec, kLimits);
  ASSERT_TRUE(c) << c.error().message();
  Conn& conn = **c;
  EXPECT_TRUE(conn.Quiet()) << "after the handshake and CLIENT SETNAME";
  ASSERT_TRUE(conn.Send("PING"));
  EXPECT_FALSE(conn.Quiet()) << "a command buffered";
  ASSERT_TRUE(conn.Flush());
  EXPECT_FALSE(conn.Quiet()) << "a reply owed";
  EXPECT_EQ(conn.Receive().reply, Reply::Pong());
  EXPECT_TRUE(conn.Quiet()) << "every reply read";

  const Response id = conn.Do("CLIENT", "ID");
  ASSERT_TRUE(id.reply.is_integer());
  auto admin = Connect(spec, kLimits);
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_EQ((*admin)->Do("CLIENT", "KILL", "ID", id.reply.integer()).reply, Reply::Integer(1));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (conn.Quiet() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(conn.Quiet()) << "the server closed it";
  EXPECT_FALSE(conn.Err()) << "a peek reads nothing away";
  EXPECT_TRUE(conn.Do("PING").err);
  EXPECT_FALSE(conn.Quiet()) << "failed";
}

// One context serves every connection made with the same files; a file rewritten
// in place or renamed over, or gone, is read again by the next connection.
TEST_F(TlsServer, ContextKeptUntilAFileChanges) {
  namespace fs = std::filesystem;
  const std::string cert = dir_.file("mine.pem");
  const std::string key = dir_.file("mine.key");
  auto use = [&](const std::string& from_cert, const std::string& from_key) {
    fs::copy_file(from_cert, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(from_key, key, fs::copy_options::overwrite_existing);
  };
  use(ca_.client_cert_file, ca_.client_key_file);
  const TlsOptions mine{.CaFile = ca_.ca_file, .CertFile = cert, .KeyFile = key};
  auto first = LoadTls(mine);
  ASSERT_TRUE(first) << first.error().message();
  for (int i = 0; i < 2; ++i) {
    auto c = Connect(Spec(server_, mine), kLimits);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*LoadTls(mine), *first);
  }
  TlsOptions named = mine;
  named.ServerName = "localhost";
  EXPECT_NE(*LoadTls(named), *first);
  EXPECT_EQ(*LoadTls(mine), *first);  // other options leave this one kept

  // Rewritten in place, with the other CA's certificate: the server refuses it.
  use(ca_.other_client_cert_file, ca_.other_client_key_file);
  auto refused = Connect(Spec(server_, mine), kLimits);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refused by server (unknown ca)"), std::string::npos)
      << refused.error().message();
  auto second = LoadTls(mine);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);

  // The good files renamed into place: served again.
  fs::copy_file(ca_.client_cert_file, dir_.file("new.pem"));
  fs::copy_file(ca_.client_key_file, dir_.file("new.key"));
  fs::rename(dir_.file("new.pem"), cert);
  fs::rename(dir_.file("new.key"), key);
  auto again = Connect(Spec(server_, mine), kLimits);
  EXPECT_TRUE(again) << again.error().message();

  // Gone: the same error as a file that was never there.
  fs::remove(key);
  auto gone = LoadTls(mine);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "tls: client key " + key + ": no such file or directory");
}

TEST(Quiet, PlainConnection) {
  RedisServer server;
  ExpectQuietOnlyWhenIdleAndOpen({.Address = server.address()});
}

TEST_F(TlsServer, QuietOverTls) {
  ExpectQuietOnlyWhenIdleAndOpen(Spec(server_, Good()));
}

TEST(UnixSocket, OnlyTheSocket) {
  RedisServer server({.unix_only = true});
  Steps steps;
  auto c = Connect({.Network = "unix", .Address = server.socket_path(), .ClientName = "qm"},
                   kLimits, steps.observer());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"connect ok", "client setname ok"}));
  EXPECT_EQ(*String((*c)->Do("CLIENT", "GETNAME")), "qm");

  TempDir dir;
  std::ofstream(dir.file("file")) << "not a socket";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("file"), "dial unix " + dir.file("file") + ": not a socket"},
      {dir.path().string(), "dial unix " + dir.path().string() + ": not a socket"},
      {dir.file("absent"),
       "dial unix " + dir.file("absent") + ": connect: no such file or directory"},
  };
  for (const Case& k : cases) {
    auto bad = Connect({.Network = "unix", .Address = k.path}, kLimits);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), k.error);
  }
}

// A user that may not use CLIENT: the name is skipped, the connection works.
TEST(ClientName, RefusedNameIsNoFailure) {
  RedisServer server({.extra_args = {"--user", "qm", "on", ">s3cret", "-@all", "+ping", "+info"}});
  Steps steps;
  auto c = Connect({.Address = server.address(),
                    .User = "qm",
                    .Password = "s3cret",
                    .ClientName = "qm-redis-metrics"},
                   kLimits, steps.observer());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"connect ok", "auth ok", "client setname ok"}));
  EXPECT_EQ((*c)->Do("PING").reply, Reply::Pong());

  auto wrong = Connect({.Address = server.address(), .User = "qm", .Password = "nope"}, kLimits,
                       steps.observer());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrorKind::kRedisReply));
  EXPECT_EQ(steps.seen.back().rfind("auth FAILED: WRONGPASS", 0), 0u) << steps.seen.back();
}

// A full server answers a new client with an error and closes it: that answer is
// the dial's failure, where an ACL or a server without CLIENT only skips the name.
TEST(ClientName, ServerTurningTheClientAwayFailsTheDial) {
  RedisServer full({.extra_args = {"--maxclients", "1"}});
  // The one slot, once the start-up probe has left it.
  ConnPtr holder;
  for (int i = 0; i < 100 && !holder; ++i) {
    auto c = Dial("tcp", full.address());
    ASSERT_TRUE(c);
    if ((*c)->Do("PING").reply == Reply::Pong()) {
      holder = std::move(*c);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(holder);
  Steps steps;
  auto c = Connect({.Address = full.address(), .ClientName = "qm-redis-metrics"}, kLimits,
                   steps.observer());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrorKind::kRedisReply));
  EXPECT_EQ(c.error().message(), "ERR max number of clients reached");
  EXPECT_EQ(steps.seen,
            (std::vector<std::string>{"connect ok",
                                      "client setname FAILED: ERR max number of clients reached"}));

  RedisServer no_client({.extra_args = {"--rename-command", "CLIENT", ""}});
  auto named = Connect({.Address = no_client.address(), .ClientName = "qm"}, kLimits);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ((*named)->Do("PING").reply, Reply::Pong());
}

}  // namespace
}  // namespace qm::redis
