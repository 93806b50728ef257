/*
 * Converts between "host:port" text and socket addresses. The two halves SplitHostPort returns can
 * go straight to Resolve, which hands them to getaddrinfo and moves the resulting list into an
 * AddrList that frees it. The splitter does not look at the port's content, so a bad port first
 * shows up as a lookup error.
 */
#include "platform/address.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/io.h"

namespace qm::platform {

Result<HostPort> SplitHostPort(std::string_view addr, Ipv6Brackets brackets) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", addr, why)); };
  auto unexpected_bracket = [&](std::string_view text) {
    return fail(text.find('[') != std::string_view::npos ? "unexpected '[' in address"
                                                         : "unexpected ']' in address");
  };
  // The last colon is the candidate separator. In "[::1]:6379" it is at index 5, just after the
  // bracket; in "[::1]" it is at index 2, inside the host, so the bracket branch has to compare
  // positions.
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t host_end;  // where ':' must stand
  if (!addr.empty() && addr[0] == '[') {
    const auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // Reading addr[end + 1] is in range because a bracket at the very end has already returned.
    // "[::1]:63:79" gives too many colons, "[::1]x:80" a missing port.
    if (end + 1 != colon) {
      return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = addr.substr(1, end - 1);
    host_end = end + 1;
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = addr.substr(0, colon);
    host_end = colon;
    if (host.find(':') != std::string_view::npos && brackets == Ipv6Brackets::kRequired) {
      return fail("too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) return unexpected_bracket(host);
  }
  const std::string_view port = addr.substr(host_end + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return unexpected_bracket(port);
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<AddrList> Resolve(const std::string& host, const std::string& port, ResolveHints hints) {
  addrinfo want{};
  want.ai_family = hints.family;
  want.ai_socktype = hints.socktype;
  want.ai_flags = hints.flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                               port.empty() ? nullptr : port.c_str(), &want, &list);
  // errno holds the reason only for EAI_SYSTEM; other codes have their own text.
  if (rc != 0) return Fail(rc == EAI_SYSTEM ? SysText(errno) : ::gai_strerror(rc));
  AddrList out;
  out.list_.reset(list);
  return out;
}

std::string NumericHost(const sockaddr* addr, socklen_t len) {
  if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return {};
  char text[NI_MAXHOST];
  // NI_NUMERICHOST keeps this a pure formatting step, with no reverse name lookup.
  if (::getnameinfo(addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text;
}

Result<UnixAddr> MakeUnixAddr(std::string_view path) {
  UnixAddr out;
  out.addr.sun_family = AF_UNIX;
  // An equal size is refused too, since the terminating zero needs a byte: with a 108-byte
  // sun_path, 107 characters fit. That zero comes from the zero-initialised addr, not from the
  // copy.
  if (path.size() >= sizeof out.addr.sun_path) return Fail("path too long");
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  out.len = static_cast<socklen_t>(sizeof out.addr);
  return out;
}

}  // namespace qm::platform
