// RedisServer: a real redis-server on a free loopback port, in a temporary
// directory, for tests.
//
// The constructor starts it and waits until it accepts connections (it aborts the
// test binary with a message if that fails); the destructor stops it and removes
// its directory. Nothing is persisted. Optionally protected by a password
// (requirepass), speaking TLS only, or listening on a unix socket only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {

class RedisServer {
 public:
  struct Options {
    std::string password{};                 // empty: no requirepass
    std::vector<std::string> extra_args{};  // e.g. {"--maxclients", "10"}
    // TLS only: no plain port, TLS on port() with these PEM files; with
    // auth_clients the server wants a client certificate signed by `ca`.
    struct Tls {
      std::string cert;
      std::string key;
      std::string ca;
      bool auth_clients = true;
    };
    std::optional<Tls> tls{};
    // No TCP port at all: only the unix socket socket_path().
    bool unix_only = false;
  };

  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  const std::string& password() const { return options_.password; }
  const std::string& dir() const { return dir_str_; }
  // The unix socket of a unix_only server.
  std::string socket_path() const { return dir_.file("redis.sock"); }
  bool running() const { return pid_ > 0; }

  // Stops the server: SIGTERM and wait (SIGKILL after a few seconds).
  void Stop();
  // Kills it at once with SIGKILL, as a crash would.
  void Kill();
  // Starts it again on the same port (after Stop or Kill); a restart as the agent
  // sees one.
  void Start();
  // Freezes the process (SIGSTOP): connections stay open but nothing is answered.
  // Resume (SIGCONT) lets it go on; Stop and the destructor resume it first.
  void Pause();
  void Resume();

 private:
  bool TryStart();
  void Wait();

  Options options_;
  TempDir dir_;
  std::string dir_str_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released, so another process may still
// take it; callers retry on a clash).
int FreeLoopbackPort();

}  // namespace qm::testing
