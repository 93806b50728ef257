// Socket addresses: the one "host:port" splitter, the resolver (RAII over
// getaddrinfo) and local-socket paths.
//
//   auto hp = platform::SplitHostPort("[::1]:6379");        // {"::1", "6379"}
//   auto addrs = platform::Resolve(hp->host, hp->port, {.socktype = SOCK_STREAM});
//   if (!addrs) return Fail("lookup " + hp->host + ": " + addrs.error().message());
//   for (const addrinfo& ai : *addrs) ConnectStream(ai.ai_addr, ai.ai_addrlen, ...);
//
// All functions are pure or call only thread-safe system functions.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::platform {

struct HostPort {
  std::string host;
  std::string port;
};

// Whether an IPv6 host must stand in brackets. kOptional also takes "::1:6379"
// as host "::1" and port "6379" (the port is what follows the last colon).
enum class Ipv6Brackets { kRequired, kOptional };

// Splits "host:port" and "[host]:port" as written (the port is not checked, the
// host may be empty). Errors name the address: "address a: missing port in
// address", "... too many colons in address", "... missing ']' in address",
// "... unexpected '[' in address", "... unexpected ']' in address".
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view addr,
                                             Ipv6Brackets brackets = Ipv6Brackets::kRequired);
// "host:port", with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// What Resolve asks for; zero fields ask for anything.
struct ResolveHints {
  int family = AF_UNSPEC;  // AF_INET, AF_INET6 or AF_UNSPEC
  int socktype = 0;        // SOCK_STREAM, SOCK_DGRAM or 0
  int flags = 0;           // AI_* flags
};

// The addresses a lookup gave, in the resolver's order. Owns the list.
class AddrList {
 public:
  class Iterator {
   public:
    explicit Iterator(const addrinfo* ai) : ai_(ai) {}
    const addrinfo& operator*() const { return *ai_; }
    const addrinfo* operator->() const { return ai_; }
    Iterator& operator++() {
      ai_ = ai_->ai_next;
      return *this;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const addrinfo* ai_;
  };

  Iterator begin() const { return Iterator(list_.get()); }
  Iterator end() const { return Iterator(nullptr); }
  bool empty() const { return list_ == nullptr; }

 private:
  friend Result<AddrList> Resolve(const std::string&, const std::string&, ResolveHints);
  struct Free {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
  };
  std::unique_ptr<addrinfo, Free> list_;
};

// Looks `host` up (an empty host is the local host's wildcard/loopback, as
// getaddrinfo has it) with `port` as a number or service name. The error text is
// the resolver's reason alone ("Name or service not known"); callers add the
// context their messages need.
[[nodiscard]] Result<AddrList> Resolve(const std::string& host, const std::string& port,
                                       ResolveHints hints = {});

// The numeric host text of a socket address ("127.0.0.1", "::1"); empty for
// families other than IPv4 and IPv6.
std::string NumericHost(const sockaddr* addr, socklen_t len);

// A Unix-domain socket address for `path`; fails with "path too long" when the path
// does not fit in sun_path with its terminating zero.
struct UnixAddr {
  sockaddr_un addr{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};
[[nodiscard]] Result<UnixAddr> MakeUnixAddr(std::string_view path);

}  // namespace qm::platform
