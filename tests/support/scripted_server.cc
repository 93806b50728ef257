/*
 * Accepts loopback connections on one thread and runs the script for each on a thread of its own.
 * A Peer only borrows its descriptor: the server keeps them all in fds_ and closes them in its
 * destructor, after the threads have ended. The mutex covers fds_ and threads_ while the acceptor
 * may still add to them.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace qm::testing {
namespace {

// Applies to a single wait, so a client that keeps sending can hold a reading loop for longer.
constexpr int kPeerTimeoutMs = 5000;

// Reads once, waiting at most the peer timeout; 0 on close, timeout or error.
std::size_t ReadOnce(int fd, char* buf, std::size_t n) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, kPeerTimeoutMs) <= 0) return 0;
  const ssize_t r = ::recv(fd, buf, n, 0);
  return r > 0 ? static_cast<std::size_t>(r) : 0;
}

}  // namespace

std::string ScriptedServer::Peer::Read(std::size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is missing, so later bytes stay in the socket for the next read:
    // for n = 5000 the first call asks for 4096 bytes, and if all arrive the second asks for 904.
    const std::size_t got = ReadOnce(fd_, buf, std::min(sizeof buf, n - out.size()));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::string ScriptedServer::Peer::ReadUntil(std::string_view marker) {
  std::string out;
  char buf[4096];
  // Searches everything read so far, so a marker split over two reads is found. Bytes that arrived
  // behind it are returned as well.
  while (out.find(marker) == std::string::npos) {
    const std::size_t got = ReadOnce(fd_, buf, sizeof buf);
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

std::string ScriptedServer::Peer::ReadSome() {
  char buf[4096];
  return std::string(buf, ReadOnce(fd_, buf, sizeof buf));
}

void ScriptedServer::Peer::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data, hence the loop. A client that has gone ends it quietly,
    // without SIGPIPE.
    const ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(r));
  }
}

void ScriptedServer::Peer::WaitClosed() {
  char buf[4096];
  while (ReadOnce(fd_, buf, sizeof buf) > 0) {
  }
}

// Shuts down without closing: the number is still in fds_, and once closed it could be reused for
// another socket that the destructor would then shut.
void ScriptedServer::Peer::Close() { ::shutdown(fd_, SHUT_RDWR); }

ScriptedServer::Script ScriptedServer::Answer(std::string reply) {
  return [reply = std::move(reply)](Peer& peer) {
    peer.ReadSome();
    peer.Write(reply);
    peer.WaitClosed();
  };
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    std::perror("ScriptedServer");
    std::abort();
  }
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // Set before the shutdown that wakes accept, so the loop finds it. Joining the acceptor first
  // means no more connections are added; shutting the sockets down then releases scripts blocked
  // in a read.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string ScriptedServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::AcceptLoop() {
  while (!stop_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // The destructor may have begun between accept and the lock.
    if (stop_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] {
      Peer peer(fd);
      script_(peer);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
}

}  // namespace qm::testing
