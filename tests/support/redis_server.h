// RedisServer: a real redis-server on a free loopback port, in a temporary
// directory, for tests.
//
// The constructor starts it and waits until it accepts connections (it aborts the
// test binary with a message if that fails); the destructor stops it and removes
// its directory. Nothing is persisted. Optionally protected by a password
// (requirepass), speaking TLS only, listening on a unix socket only, a cluster
// node (with its bus port free as well) or a Sentinel (which needs a config file).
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
    // Lines of a config file written once into the server's directory and given
    // first on its command line (config_path()); the server may rewrite it, and a
    // restart reads it again. Empty: no file, unless `sentinel` wants one.
    std::vector<std::string> config_lines{};
    // Runs as a Sentinel (--sentinel); config_lines hold its "sentinel monitor".
    bool sentinel = false;
    // A cluster node (--cluster-enabled yes): its port and the cluster bus port
    // (port + 10000) are both free when it starts, below the range the kernel
    // hands out to outgoing connections.
    bool cluster = false;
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
  std::string config_path() const { return dir_.file("redis.conf"); }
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

// A port on 127.0.0.1 that is free together with port + 10000 (a cluster node's
// bus), both below the kernel's range for outgoing connections, so no client
// socket takes one of them meanwhile; callers still retry on a clash.
int FreeClusterPort();

}  // namespace qm::testing
