// Address helpers: validate and normalise "address:port" texts for the binding
// option.
//
// Only IP literals are accepted, except by GetOrResolveBindStr, which also looks up
// host names. Canonical texts are "a.b.c.d:port" and "[v6]:port", the IPv6 address
// in its shortest form (lower-case hexadecimal, the longest run of two or more zero
// groups written "::") and the port in decimal without leading zeros. IPv4-mapped
// IPv6 addresses (::ffff:a.b.c.d) count as IPv4.
//
// Invalid input is reported only by empty results; nothing is logged. Every
// function is pure (GetOrResolveBindStr asks the system resolver) and safe from any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

// An IP address: 4 bytes (IPv4) or 16 bytes (IPv6).
class IP {
 public:
  static IP V4(const std::uint8_t (&bytes)[4]);
  static IP V6(const std::uint8_t (&bytes)[16]);  // an IPv4-mapped one becomes V4

  bool is_v4() const { return size_ == 4; }
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // "a.b.c.d" or the shortest IPv6 text, without brackets.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::size_t size_ = 0;
};

// `ip` as an IPv4 or IPv6 literal, optionally in square brackets; none when it is
// shorter than 2 characters or not a literal.
std::optional<IP> GetIP(std::string_view ip);

// The canonical text of GetIP(ip) (no brackets), or "".
std::string GetIPStr(std::string_view ip);

// The canonical "address:port" text of an IP literal with a port, or "" when
// `ipAndPort` is not one. "0:<port>" stands for "[::]:<port>".
std::string GetBindStr(std::string_view ipAndPort);

// GetBindStr's result for an IP literal; otherwise a host name with a port is looked
// up and gives one canonical text per address, in the resolver's order. Empty when
// the text is neither, or the lookup fails.
std::vector<std::string> GetOrResolveBindStr(std::string_view hostAndPort);

namespace internal {

struct IPAndPort {
  std::optional<IP> ip;  // none on failure
  std::uint16_t port = 0;
};

// Splits an IP literal with its port: "a.b.c.d:p", "[v6]:p" or "v6:p" (the port
// after the last colon). `relaxed` also accepts "0:p" as the IPv6 wildcard. On
// failure: none and 0.
IPAndPort getIPandPort(std::string_view ipAndPort, bool relaxed);

struct HostAndPort {
  std::string host;  // empty on failure
  std::uint16_t port = 0;
};

// "host:port" with exactly one colon, both parts non-empty, the port decimal and at
// most 65535, and none of "[", "]", " ", ",", "@", "!" anywhere. On failure: "" and 0.
HostAndPort splitHostAndPort(std::string_view hostAndPort);

// A decimal port of at most 65535, digits only; none otherwise.
std::optional<std::uint16_t> ParsePort(std::string_view text);

// Every address the system resolver gives for the host name `host`, in its order;
// empty when the lookup fails.
std::vector<IP> LookupIPs(const std::string& host);

// `text` cut at every `sep` (one piece more than there are separators).
std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep);

// "ip:port" or "[ip]:port" for a canonical IP text.
std::string JoinBind(const std::string& ip_text, std::uint16_t port);

}  // namespace internal
}  // namespace qm::net
