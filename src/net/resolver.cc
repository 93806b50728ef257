#include "net/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <utility>

namespace qm::net {
namespace {

// The first address the system resolver gives for `host`; an empty IP on failure.
IP ResolveOne(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return IP();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return IP();
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::uint8_t b[4];
      std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      return IP::V4(b);
    }
    if (ai->ai_family == AF_INET6) {
      std::uint8_t b[16];
      std::memcpy(b, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      return IP::V6(b);
    }
  }
  return IP();
}

}  // namespace

BackgroundResolver::BackgroundResolver(std::chrono::nanoseconds flush_every)
    : flush_every_(flush_every), task_([this](std::stop_token stop) { Run(std::move(stop)); }) {}

BackgroundResolver::~BackgroundResolver() {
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
    if (Clock::now() >= next_flush) {
      Flush();
      next_flush = Clock::now() + flush_every_;
    }
  }
}

}  // namespace qm::net
