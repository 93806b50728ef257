// A bare TCP listener on a loopback port that serves exactly one HTTP/1.1 request,
// for cases the recording HTTP server cannot show: the bytes of a GET that carries a
// body, and a server that answers before reading the body and hangs up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace qm::api::testing {

class RawServer {
 public:
  // Answers with `answer` (a whole HTTP response). With `read_body` the request body
  // announced by Content-Length is read first and kept in request(); otherwise only
  // the head is read before answering and closing.
  RawServer(std::string answer, bool read_body) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer), read_body] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      size_t head_end;
      while ((head_end = request_.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      if (read_body && head_end != std::string::npos) {
        size_t want = 0;
        if (auto at = request_.find("Content-Length: "); at != std::string::npos) {
          want = std::strtoul(request_.c_str() + at + 16, nullptr, 10);
        }
        while (request_.size() < head_end + 4 + want) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request_.append(buf, static_cast<size_t>(n));
        }
      }
      (void)!write(c, answer.data(), answer.size());
      close(c);
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request bytes received; read it only after the client call returned.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace qm::api::testing
