// BackgroundResolver: a host-name cache filled by one task of its own.
//
// Names queued with Submit (at most 256 waiting) are looked up one at a time; one
// address is cached under the name (the first IPv4 one if any, in its 4-byte form),
// a failed lookup as an empty IP. The whole cache is emptied every `flush_every`
// (30 minutes in the agent), so stale answers do not live for ever. An idle resolver
// costs one sleeping thread and its timer.
//
// Thread safety: every member may be called from any thread. The destructor stops
// the task and waits for it (a lookup in progress finishes first).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/chan.h"
#include "net/addr.h"

namespace qm::net {

class BackgroundResolver {
 public:
  static constexpr std::chrono::minutes kFlushEvery{30};
  static constexpr std::size_t kQueueCapacity = 256;

  // `flush_every` must be positive.
  explicit BackgroundResolver(std::chrono::nanoseconds flush_every = kFlushEvery);
  ~BackgroundResolver();
  BackgroundResolver(const BackgroundResolver&) = delete;
  BackgroundResolver& operator=(const BackgroundResolver&) = delete;

  // Queues `host` for a lookup without waiting; false when the queue is full or the
  // resolver is stopping.
  bool Submit(std::string host);

  // The cached answer for `host`: nullopt when there is none, an IP of size 0 when
  // its lookup failed.
  std::optional<IP> Lookup(const std::string& host) const;

  // Counts every store and every emptying of the cache. AwaitUpdate waits until the
  // count is above `seen` or `timeout` passes, and returns the count.
  std::uint64_t updates() const;
  std::uint64_t AwaitUpdate(std::uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  void Run(std::stop_token stop);
  void Store(const std::string& host, IP ip);
  void Flush();

  const std::chrono::nanoseconds flush_every_;
  Chan<std::string> names_{kQueueCapacity};

  mutable std::mutex mu_;  // guards cache_ and updates_
  mutable std::condition_variable updated_;
  std::map<std::string, IP> cache_;
  std::uint64_t updates_ = 0;

  std::jthread task_;  // last: starts after everything above exists
};

}  // namespace qm::net
