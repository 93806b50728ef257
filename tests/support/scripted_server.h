// ScriptedServer: a tiny loopback TCP server that plays a script to each client,
// for testing clients against malformed or misbehaving peers.
//
// Every accepted connection runs the script on its own thread with a Peer that
// reads and writes raw bytes. Peer reads give up after a few seconds so a broken
// test cannot hang. The destructor stops accepting, ends open connections and
// joins the threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::testing {

class ScriptedServer {
 public:
  class Peer {
   public:
    explicit Peer(int fd) : fd_(fd) {}
    // Reads until `n` bytes came in (or the client closed, or 5 s passed) and
    // returns them.
    std::string Read(std::size_t n);
    // Reads until `marker` has been received; returns everything read.
    std::string ReadUntil(std::string_view marker);
    // Reads one request: whatever arrives in the first read.
    std::string ReadSome();
    void Write(std::string_view bytes);
    // Waits until the client closes its side (or 5 s pass).
    void WaitClosed();
    // Closes the connection now.
    void Close();

   private:
    int fd_;
  };
  using Script = std::function<void(Peer&)>;

  explicit ScriptedServer(Script script);
  // The common case: read one request, answer `reply`, then wait for the client to
  // close.
  static Script Answer(std::string reply);

  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "127.0.0.1:<port>".
  std::string address() const;
  int port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::testing
