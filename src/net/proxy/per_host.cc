/*
 * Chooses between two dialers by destination host. AddFromString sorts each piece of an exclusion
 * list into networks, addresses, zones or host names, and Dial strips the port and lets
 * dialerForRequest search those lists. IPv4 and IPv6 share one 16-byte form, so a single masking
 * loop serves both families. The lists are read without a lock, so they must be filled before the
 * object is shared.
 */
#include "net/proxy/per_host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "platform/address.h"

namespace qm::net::proxy {

namespace {

constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool IpAddr::is_v4() const { return std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes.begin()); }

std::optional<IpAddr> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddr ip;
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes.begin());
    std::memcpy(ip.bytes.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IpNet> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // Three digits at most keep the sum below 1000, so it cannot overflow.
  if (!ip || bits.empty() || bits.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  // An IPv4 literal takes a prefix of at most 32 bits.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (prefix > (v4 ? 32 : 128)) return std::nullopt;
  IpNet net;
  net.v4 = v4;
  net.prefix = prefix;
  net.base = *ip;
  const int total = v4 ? prefix + 96 : prefix;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(total - i * 8, 0, 8);
    // The low byte of the shifted value is the mask: keep 8 gives 0xff, keep 4 gives 0xf0, keep 0
    // gives 0. Clearing host bits here lets Contains compare against base unmasked.
    net.base.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return net;
}

bool IpNet::Contains(const IpAddr& ip) const {
  // Without this test a block such as ::/0, which masks every bit away, would also match IPv4
  // addresses.
  if (v4 != ip.is_v4()) return false;
  const int total = v4 ? prefix + 96 : prefix;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(total - i * 8, 0, 8);
    auto mask = static_cast<std::uint8_t>(0xff00 >> keep);
    if ((ip.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

Result<platform::Fd> PerHost::Dial(std::string_view network, std::string_view addr) const {
  auto hp = platform::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  return dialerForRequest(hp->host)->Dial(network, addr);
}

// Returns a reference to a member, valid only as long as this PerHost.
const DialerPtr& PerHost::dialerForRequest(std::string_view host) const {
  if (auto ip = ParseIp(host)) {
    for (const auto& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypass_ips_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypass_zones_) {
    if (host.ends_with(zone)) return bypass_;
    // Zones are stored with a leading dot, so ".corp" matches "db.corp" as a suffix and "corp"
    // here, but not "mycorp".
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

void PerHost::AddFromString(std::string_view s) {
  for (;;) {
    auto comma = s.find(',');
    std::string_view piece = Trim(s.substr(0, comma));
    if (!piece.empty()) {
      if (piece.find('/') != std::string_view::npos) {
        if (auto net = ParseCidr(piece)) AddNetwork(*net);
      } else if (auto ip = ParseIp(piece)) {
        AddIP(*ip);
      } else if (piece.starts_with("*.")) {
        // Drops only the star: "*.corp" becomes the zone ".corp".
        AddZone(piece.substr(1));
      } else {
        AddHost(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with('.')) z.insert(z.begin(), '.');
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypass_hosts_.push_back(std::string(host));
}

}  // namespace qm::net::proxy
