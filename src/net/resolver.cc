/*
 * One worker loop takes names from a bounded queue, resolves each and caches the result, and also
 * empties the cache on a timer. Submit only queues, so callers see an answer later, through Lookup
 * or after AwaitUpdate. The mutex covers the map and the count but not the lookup itself, so a
 * slow lookup does not block readers.
 */
#include "net/resolver.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm::net {
namespace {

// One address of `host`: its first IPv4 address if it has one, else its first;
// an empty IP when the lookup fails.
IP ResolveOne(const std::string& host) {
  const std::vector<IP> ips = internal::LookupIPs(host);
  const auto v4 = std::find_if(ips.begin(), ips.end(), [](const IP& ip) { return ip.is_v4(); });
  if (v4 != ips.end()) return *v4;
  return ips.empty() ? IP() : ips.front();
}

}  // namespace

BackgroundResolver::BackgroundResolver(std::chrono::nanoseconds flush_every)
    : flush_every_(flush_every), task_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

BackgroundResolver::~BackgroundResolver() {
  // The stop request comes first so that Run leaves its loop even with names still queued. Closing
  // the channel then ends a wait in RecvFor, which does not see the token.
  task_.request_stop();
  names_.Close();
}

bool BackgroundResolver::Submit(std::string host) {
  return names_.TrySend(std::move(host)) == SendStatus::kOk;
}

std::optional<IP> BackgroundResolver::Lookup(const std::string& host) const {
  std::lock_guard lock(mu_);
  const auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t BackgroundResolver::updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

std::uint64_t BackgroundResolver::AwaitUpdate(std::uint64_t seen,
                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // An update made before this call counts too: with `seen` 4 and the count at 5 it returns at
  // once. A flush also raises the count, so waking does not prove that a given name is cached.
  updated_.wait_for(lock, timeout, [&] { return updates_ > seen; });
  return updates_;
}

void BackgroundResolver::Store(const std::string& host, IP ip) {
  {
    std::lock_guard lock(mu_);
    cache_[host] = ip;
    ++updates_;
  }
  updated_.notify_all();
}

void BackgroundResolver::Flush() {
  {
    std::lock_guard lock(mu_);
    cache_.clear();
    ++updates_;
  }
  updated_.notify_all();
}

// One loop serves both the queue and the emptying timer, so the resolver never
// needs a second thread.
void BackgroundResolver::Run(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  auto next_flush = Clock::now() + flush_every_;
  while (!stop.stop_requested()) {
    std::string host;
    const auto left = std::max(next_flush - Clock::now(), Clock::duration::zero());
    const RecvStatus got = names_.RecvFor(left, host);
    if (got == RecvStatus::kClosed) return;
    if (got == RecvStatus::kOk) Store(host, ResolveOne(host));
    // Checked after a received name as well as after a timeout, so a busy queue cannot put off the
    // flush.
    if (Clock::now() >= next_flush) {
      Flush();
      next_flush = Clock::now() + flush_every_;
    }
  }
}

}  // namespace qm::net
