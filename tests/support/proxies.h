// Real proxy servers for tests: microsocks (SOCKS5, optionally with a user name
// and password) and tinyproxy (HTTP, CONNECT allowed to any port), each started
// on a free loopback port in a temporary directory and stopped with its object.
//
// Both log every connection they relay; Log/WaitForLog let a test prove that a
// request went through the proxy, and to which destination name
// (microsocks: "connected to localhost:8443", tinyproxy: "CONNECT localhost:8443").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace qm::testing {

class ProxyProcess {
 public:
  ~ProxyProcess();  // SIGTERM, then waits for the process
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  // Everything the proxy wrote to its output so far.
  std::string Log() const;
  // Waits until the output contains `text`; false when `timeout` passes first.
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 protected:
  ProxyProcess() = default;
  // Starts the program `command(port)` names (argv[0] found on PATH) on a free
  // port and waits until the port accepts connections. Aborts the test binary
  // when it cannot.
  void Start(const std::function<std::vector<std::string>(int port)>& command);

  TempDir dir_;

 private:
  void Launch(const std::vector<std::string>& argv, int port);

  pid_t pid_ = -1;
  int port_ = 0;
};

class Microsocks : public ProxyProcess {
 public:
  // No authentication when `user` is empty; otherwise -u user -P password.
  explicit Microsocks(std::string user = "", std::string password = "");
  // "socks5://127.0.0.1:<port>", or with "user:password@" (not encoded).
  std::string url() const;

 private:
  std::string user_;
  std::string password_;
};

class Tinyproxy : public ProxyProcess {
 public:
  Tinyproxy();
  std::string url() const;  // "http://127.0.0.1:<port>"
};

// A loopback TCP port that was free a moment ago.
int PickFreePort();

}  // namespace qm::testing
