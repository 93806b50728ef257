// PerHost: a dialer that sends some destinations around the proxy.
//
// Destinations matching the bypass rules are dialled with `bypass`, all others
// with `def`. Fill it completely (Add...) before sharing it; Dial is then safe
// from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/proxy/dialer.h"

namespace qm::net::proxy {

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form so that both
// spellings of the same address compare equal.
struct IpAddr {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};
std::optional<IpAddr> ParseIp(std::string_view text);

// An address block in prefix notation ("10.0.0.0/8", "fd00::/8").
struct IpNet {
  IpAddr base;  // masked to the prefix
  int prefix = 0;
  bool v4 = false;  // an IPv4 block contains only IPv4 addresses, and the reverse
  bool Contains(const IpAddr& ip) const;
};
std::optional<IpNet> ParseCidr(std::string_view text);

class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Dials `addr` with the dialer its host selects; a malformed addr fails.
  [[nodiscard]] Result<platform::Fd> Dial(std::string_view network, std::string_view addr) const override;

  // Adds a comma-separated exclusion list: "10.0.0.0/8, 192.168.1.5, *.corp, db.".
  // Pieces are trimmed; empty pieces and invalid networks are ignored.
  void AddFromString(std::string_view s);
  void AddIP(const IpAddr& ip) { bypass_ips_.push_back(ip); }
  void AddNetwork(const IpNet& net) { bypass_networks_.push_back(net); }
  // ".example.com" or "example.com": the domain itself and every name below it.
  void AddZone(std::string_view zone);
  // One exact host name (a trailing "." is dropped). Letter case matters.
  void AddHost(std::string_view host);

  // The dialer chosen for `host` (no port). IP literals are matched only against
  // the networks and addresses, names only against the zones and hosts.
  const DialerPtr& dialerForRequest(std::string_view host) const;

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<IpNet> bypass_networks_;
  std::vector<IpAddr> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace qm::net::proxy
