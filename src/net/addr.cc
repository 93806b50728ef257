/*
 * Turns address texts into canonical bind texts. A text is cut into address and port, inet_pton
 * reads the address into an IP, and the result is printed afresh from the bytes, so different
 * spellings of one address come out the same. GetOrResolveBindStr tries this literal path first
 * and asks the resolver only when it yields nothing.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/address.h"

namespace qm::net {
namespace {

bool IsV4Mapped(const std::uint8_t (&b)[16]) {
  return std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

// Finds the run to shorten first, then prints the groups. 2001:db8:0:0:1:0:0:1 has two runs of
// length 2; the one at group 2 wins, giving "2001:db8::1:0:0:1".
std::string FormatV6(const std::uint8_t* b) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups (the first of equals), if at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so a later run of equal length does not replace the first.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written "0", not "::".
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (groups[i] >> shift) & 0xf;
      // Leading zeros are dropped, so 0x0db8 gives "db8"; the last digit is always written, so a
      // zero group still gives "0".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

IP IP::V4(const std::uint8_t (&bytes)[4]) {
  IP ip;
  // The other 12 bytes stay zero, so the defaulted comparison, which covers the whole array, holds
  // for equal addresses.
  std::copy(bytes, bytes + 4, ip.bytes_.begin());
  ip.size_ = 4;
  return ip;
}

IP IP::V6(const std::uint8_t (&bytes)[16]) {
  if (IsV4Mapped(bytes)) {
    const std::uint8_t v4[4] = {bytes[12], bytes[13], bytes[14], bytes[15]};
    return V4(v4);
  }
  IP ip;
  std::copy(bytes, bytes + 16, ip.bytes_.begin());
  ip.size_ = 16;
  return ip;
}

bool IP::IsUnspecified() const {
  // The size test matters for a default-made IP: all_of over an empty range is true.
  return size_ != 0 && std::all_of(bytes_.begin(), bytes_.begin() + static_cast<long>(size_),
                                   [](std::uint8_t x) { return x == 0; });
}

std::string IP::String() const {
  if (size_ == 4) {
    return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." +
           std::to_string(bytes_[2]) + "." + std::to_string(bytes_[3]);
  }
  if (size_ == 16) return FormatV6(bytes_.data());
  return "";
}

std::optional<IP> GetIP(std::string_view ip) {
  // "::" is the shortest literal; the check also makes front() and back() valid below.
  if (ip.size() < 2) return std::nullopt;
  if (ip.front() == '[') {
    if (ip.back() != ']') return std::nullopt;
    ip = ip.substr(1, ip.size() - 2);
  }
  // inet_pton needs a terminated text; an embedded NUL must not cut it short.
  if (ip.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(ip);
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return IP::V4(v4);
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, text.c_str(), v6) == 1) return IP::V6(v6);
  return std::nullopt;
}

std::string GetIPStr(std::string_view ip) {
  const auto parsed = GetIP(ip);
  return parsed ? parsed->String() : std::string();
}

std::string GetBindStr(std::string_view ipAndPort) {
  const internal::IPAndPort r = internal::getIPandPort(ipAndPort, true);
  if (!r.ip) return "";
  return internal::JoinBind(r.ip->String(), r.port);
}

std::vector<std::string> GetOrResolveBindStr(std::string_view hostAndPort) {
  // Literals return here without a lookup, including "0:80", which becomes "[::]:80".
  if (std::string literal = GetBindStr(hostAndPort); !literal.empty()) return {literal};
  const internal::HostAndPort hp = internal::splitHostAndPort(hostAndPort);
  if (hp.host.empty()) return {};

  std::vector<std::string> out;
  for (const IP& ip : internal::LookupIPs(hp.host)) {
    out.push_back(internal::JoinBind(ip.String(), hp.port));
  }
  return out;
}

namespace internal {

std::vector<IP> LookupIPs(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return {};
  // One entry per address, not one per socket type.
  auto found = platform::Resolve(host, "", {.socktype = SOCK_STREAM});
  if (!found) return {};
  std::vector<IP> out;
  for (const addrinfo& ai : *found) {
    if (ai.ai_family == AF_INET) {
      std::uint8_t b[4];
      // The socket address holds the bytes in network order, the order IP stores them in, so no
      // swapping is needed.
      std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(ai.ai_addr)->sin_addr, 4);
      out.push_back(IP::V4(b));
    } else if (ai.ai_family == AF_INET6) {
      std::uint8_t b[16];
      std::memcpy(b, &reinterpret_cast<const sockaddr_in6*>(ai.ai_addr)->sin6_addr, 16);
      out.push_back(IP::V6(b));
    }
  }
  return out;
}

// The pieces are views into `text` and live only as long as its storage. Empty pieces are kept:
// "a,,b" gives three and an empty text gives one. `sep` must not be empty, since find would match
// at 0 forever.
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at; (at = text.find(sep)) != std::string_view::npos;) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
  parts.push_back(text);
  return parts;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never grows past 655359 and cannot overflow, however
    // long the text. Leading zeros pass: "080" is 80.
    if (port > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::string JoinBind(const std::string& ip_text, std::uint16_t port) {
  // Only IPv6 text contains a colon; the brackets keep its last group apart from the port.
  if (ip_text.find(':') != std::string::npos) return "[" + ip_text + "]:" + std::to_string(port);
  return ip_text + ":" + std::to_string(port);
}

IPAndPort getIPandPort(std::string_view ipAndPort, bool relaxed) {
  const IPAndPort none;
  // Three characters are enough only for the relaxed wildcard, such as "0:1".
  if (ipAndPort.size() < 4 && !(relaxed && ipAndPort.size() == 3)) return none;

  std::string_view ip_text, port_text;
  std::optional<IP> wildcard;
  if (ipAndPort.front() == '[') {
    // With the opening bracket gone, "[::1]:80" splits at "]:" into "::1" and "80".
    const auto parts = SplitAll(ipAndPort.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return none;
    ip_text = parts[0];
    port_text = parts[1];
  } else {
    const auto parts = SplitAll(ipAndPort, ":");
    if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
      ip_text = parts[0];
      port_text = parts[1];
    } else if (relaxed && parts.size() == 2 && parts[0] == "0" && !parts[1].empty()) {
      const std::uint8_t any[16] = {};
      wildcard = IP::V6(any);
      port_text = parts[1];
    } else if (parts.size() > 2) {
      // Without brackets the last colon decides: "::1:80" is address "::1" with port 80.
      const std::size_t last = ipAndPort.rfind(':');
      ip_text = ipAndPort.substr(0, last);
      port_text = ipAndPort.substr(last + 1);
    } else {
      return none;
    }
  }
  const auto port = ParsePort(port_text);
  if (!port) return none;
  const std::optional<IP> ip = wildcard ? wildcard : GetIP(ip_text);
  if (!ip) return none;
  return {ip, *port};
}

HostAndPort splitHostAndPort(std::string_view hostAndPort) {
  // Brackets and the list and namespace punctuation are refused here, so such text never reaches
  // the resolver as a host name.
  if (hostAndPort.find_first_of("[] ,@!") != std::string_view::npos) return {};
  const auto parts = SplitAll(hostAndPort, ":");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return {};
  const auto port = ParsePort(parts[1]);
  if (!port) return {};
  return {std::string(parts[0]), *port};
}

}  // namespace internal
}  // namespace qm::net
