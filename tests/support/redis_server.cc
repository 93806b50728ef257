/*
 * Runs redis-server as a child process and follows it through pid_, which is above 0 from fork
 * until the child is reaped. The constructor writes the config file once and calls TryStart on
 * fresh ports until one works; Start later reuses the port found. TryStart builds the command
 * line, forks, and polls until the server replies or exits. Stop, Kill, Pause and Resume send
 * signals and do nothing when no child is running.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace qm::testing {
namespace {

using std::chrono::steady_clock;

// A connected socket to 127.0.0.1:port, or -1.
int ConnectTcp(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return fd;
  ::close(fd);
  return -1;
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the zeroed last byte still ends the
  // path; the socket path has to fit in that length.
  path.copy(sun.sun_path, sizeof sun.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) return fd;
  ::close(fd);
  return -1;
}

// Whether the server on `fd` answers a PING (any reply: NOAUTH counts). A listening
// socket alone is not enough: a server accepts into its backlog before it has
// finished starting, and a cluster node that then fails to bind its bus port exits,
// resetting the connection a test made meanwhile. Closes `fd`.
bool AnswersPing(int fd) {
  if (fd < 0) return false;
  constexpr char kPing[] = "PING\r\n";
  bool answered = false;
  // An inline command, sent without the array's terminating zero: 6 bytes. MSG_NOSIGNAL turns a
  // connection the server has dropped into a failed send instead of a SIGPIPE that would end the
  // test binary.
  if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof kPing - 1)) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    char c = 0;
    // Waits up to a second for the first reply byte. A server that closes the connection makes
    // recv return 0, which counts as no answer.
    answered = ::poll(&p, 1, 1000) == 1 && ::recv(fd, &c, 1, 0) == 1;
  }
  ::close(fd);
  return answered;
}

// Whether 127.0.0.1:port can be bound now (as the server binds it, SO_REUSEADDR).
bool CanBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Lets a port pass whose old connections are still in TIME_WAIT.
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// The lowest port the kernel gives outgoing connections (32768 unless set otherwise;
// a range that starts too low for a port pair below it is taken as the default, and
// a clash then shows as a failed start, retried on other ports).
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low && low > 20001 ? low : 32768;
}

constexpr int kClusterBusOffset = 10000;

bool CanConnect(int port) {
  const int fd = ConnectTcp(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  // Port 0 asks the kernel to choose; getsockname reads the choice back.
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

int FreeClusterPort() {
  thread_local std::mt19937 bits{std::random_device{}()};
  // Both bounds are inclusive. With the default low of 32768 the pick runs from 10000 to 22767, so
  // the bus port is at most 32767, just below the kernel's range. The smallest low that
  // EphemeralLow accepts, 20002, still leaves 10000 and 10001.
  std::uniform_int_distribution<int> pick(10000, EphemeralLow() - kClusterBusOffset - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = pick(bits);
    if (CanBind(port) && CanBind(port + kClusterBusOffset)) return port;
  }
  std::fprintf(stderr, "FreeClusterPort: no free pair of ports\n");
  std::abort();
}

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  dir_str_ = dir_.path().string();
  if (!options_.config_lines.empty() || options_.sentinel) {
    // Closed at the end of this block, before the server opens it. It is not rewritten for a
    // retry: the port is passed on the command line, so the same file serves for whichever port is
    // tried.
    std::ofstream conf(config_path());
    for (const std::string& line : options_.config_lines) conf << line << '\n';
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A new port for each attempt, since the usual reason to fail is that another process took the
    // last one.
    port_ = options_.cluster ? FreeClusterPort() : FreeLoopbackPort();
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
    // Keeps port_, so clients that know the address can reconnect; here a clash can only be waited
    // out by trying again.
    if (TryStart()) return;
  }
  std::fprintf(stderr, "RedisServer: restart on port %d failed\n", port_);
  std::abort();
}

bool RedisServer::TryStart() {
  std::vector<std::string> args = {"redis-server"};
  // redis-server takes a config file only as its first argument, so it has to precede the options.
  if (!options_.config_lines.empty() || options_.sentinel) args.push_back(config_path());
  if (options_.sentinel) args.push_back("--sentinel");
  args.insert(args.end(), {"--port", std::to_string(port_),
                           "--bind", "127.0.0.1",
                           "--dir", dir_str_,
                           "--logfile", dir_.file("redis.log"),
                           "--save", "",
                           "--appendonly", "no",
                           "--daemonize", "no",
                           "--protected-mode", "no"});
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  if (options_.tls) {
    const Options::Tls& t = *options_.tls;
    // This second --port overrides the one above, because the last value given for an option wins;
    // 0 turns the plain listener off. The unix_only branch relies on the same rule.
    args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                             t.cert, "--tls-key-file", t.key, "--tls-ca-cert-file", t.ca,
                             "--tls-auth-clients", t.auth_clients ? "yes" : "no"});
  }
  if (options_.unix_only) {
    args.insert(args.end(),
                {"--port", "0", "--unixsocket", socket_path(), "--unixsocketperm", "700"});
  }
  if (options_.cluster) {
    args.insert(args.end(),
                {"--cluster-enabled", "yes", "--cluster-config-file", dir_.file("nodes.conf")});
  }
  // Last, so a test can override the settings above.
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  // Taken only when args is complete: a later insert could move the strings and leave these
  // pointers dangling. Building the array before fork also spares the child from allocating
  // memory, which is not allowed after a fork in a process with several threads.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    ::execvp("redis-server", argv.data());
    // Reached only if exec failed. _Exit skips the exit handlers and stdio buffers copied from the
    // test binary; the parent sees the exit in its waitpid loop and TryStart returns false.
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
    // A TLS server cannot be pinged in plain text: a connection is all it shows.
    if (options_.tls
            ? CanConnect(port_)
            : AnswersPing(options_.unix_only ? ConnectUnix(socket_path()) : ConnectTcp(port_))) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running but silent after ten seconds: it must be reaped before another attempt
  // overwrites pid_.
  Kill();
  return false;
}

void RedisServer::Wait() {
  int status = 0;
  // A signal handled by the test process can interrupt the wait, so it is repeated; otherwise pid_
  // would be cleared with the child unreaped.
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
  // pid_ is untouched, so running() stays true for a frozen server.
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
    // Polled because waitpid has no timeout; a server that ignores SIGTERM for five seconds falls
    // through to Kill.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
}

}  // namespace qm::testing
