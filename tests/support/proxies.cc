/*
 * Runs proxy programs as child processes. Start asks for a port, has the subclass turn it into a
 * command line, spawns that through Launch and polls with connect until the port answers. If the
 * child exits or stays silent, it reaps it and tries again on another port. Output collects in
 * output.log, which Log reads and WaitForLog polls. A pid_ above 0 means a child is still to be
 * reaped.
 */
#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qm::testing {

namespace {

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero, so the kernel chooses the port; getsockname then writes the chosen number
  // back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("PickFreePort");
    std::abort();
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

ProxyProcess::~ProxyProcess() {
  // The guard matters: kill with a pid of -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ProxyProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ProxyProcess::Log() const {
  std::ifstream in(dir_.file("output.log"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ProxyProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks before checking the clock, so a zero timeout still tests once. The whole log is
    // searched, so text from an earlier connection matches too.
    if (Log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a file has no event to wait on
  }
}

void ProxyProcess::Launch(const std::vector<std::string>& argv, int port) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = dir_.file("output.log");
  // The actions run in the child in this order: stderr is copied from stdout only once that points
  // at the log. O_APPEND keeps the output of earlier attempts, so the message after the last
  // failure shows them all.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    std::abort();
  }
  pid_ = pid;
  port_ = port;
}

void ProxyProcess::Start(const std::function<std::vector<std::string>(int port)>& command) {
  // A port picked free can be taken before the proxy binds it: retry a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = PickFreePort();
    Launch(command(port), port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (CanConnect(port)) return;
      int status;
      // A child that exited is reaped here; pid_ goes back to -1 so that neither the kill below
      // nor the destructor signals a number the system may have reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no readiness event
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  std::fprintf(stderr, "proxy did not start; its output:\n%s\n", Log().c_str());
  std::abort();
}

Microsocks::Microsocks(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // user_ and password_ are set before Start calls the lambda, possibly several times with
  // different ports.
  Start([this](int port) {
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", password_});
    return args;
  });
}

std::string Microsocks::url() const {
  std::string auth = user_.empty() ? "" : user_ + ":" + password_ + "@";
  return "socks5://" + auth + address();
}

Tinyproxy::Tinyproxy() {
  Start([this](int port) {
    // Rewritten for each attempt, as it holds the port. The temporary stream closes at the end of
    // its statement, so the file is complete before tinyproxy reads it.
    const std::string conf = dir_.file("tinyproxy.conf");
    // No ConnectPort line: CONNECT is allowed to every port.
    std::ofstream(conf) << "Port " << port << "\n"
                        << "Listen 127.0.0.1\n"
                        << "Timeout 30\n"
                        << "LogLevel Connect\n"
                        << "MaxClients 50\n"
                        << "Allow 127.0.0.1\n";
    return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
  });
}

std::string Tinyproxy::url() const { return "http://" + address(); }

}  // namespace qm::testing
