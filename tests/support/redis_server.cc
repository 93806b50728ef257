#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace qm::testing {
namespace {

using std::chrono::steady_clock;

bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

bool CanConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  path.copy(sun.sun_path, sizeof sun.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    std::perror("FreeLoopbackPort");
    std::abort();
  }
  ::close(fd);
  return ntohs(sin.sin_port);
}

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  dir_str_ = dir_.path().string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    if (TryStart()) return;
  }
  std::fprintf(stderr, "RedisServer: redis-server did not start (log in %s)\n", dir_str_.c_str());
  std::abort();
}

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void RedisServer::Start() {
  if (running()) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (TryStart()) return;
  }
  std::fprintf(stderr, "RedisServer: restart on port %d failed\n", port_);
  std::abort();
}

bool RedisServer::TryStart() {
  std::vector<std::string> args = {"redis-server",
                                   "--port", std::to_string(port_),
                                   "--bind", "127.0.0.1",
                                   "--dir", dir_str_,
                                   "--logfile", dir_.file("redis.log"),
                                   "--save", "",
                                   "--appendonly", "no",
                                   "--daemonize", "no",
                                   "--protected-mode", "no"};
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  if (options_.tls) {
    const Options::Tls& t = *options_.tls;
    args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                             t.cert, "--tls-key-file", t.key, "--tls-ca-cert-file", t.ca,
                             "--tls-auth-clients", t.auth_clients ? "yes" : "no"});
  }
  if (options_.unix_only) {
    args.insert(args.end(),
                {"--port", "0", "--unixsocket", socket_path(), "--unixsocketperm", "700"});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    ::execvp("redis-server", argv.data());
    std::_Exit(127);
  }
  pid_ = pid;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken, or broken
      pid_ = -1;
      return false;
    }
    if (options_.unix_only ? CanConnectUnix(socket_path()) : CanConnect(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return false;
}

void RedisServer::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void RedisServer::Kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  Wait();
}

void RedisServer::Pause() {
  if (running()) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (running()) ::kill(pid_, SIGCONT);
}

void RedisServer::Stop() {
  if (!running()) return;
  Resume();  // a frozen server would not see SIGTERM
  ::kill(pid_, SIGTERM);
  const auto deadline = steady_clock::now() + std::chrono::seconds(5);
  while (steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
}

}  // namespace qm::testing
