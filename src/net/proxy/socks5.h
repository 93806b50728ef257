// SOCKS5 client dialer (RFC 1928) with the username/password method (RFC 1929).
//
// Each Dial opens a fresh connection to the proxy through `forward`, runs one
// complete handshake on it and returns it carrying the tunnelled stream.
// Destination names are sent to the proxy as names, so the proxy resolves them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "net/proxy/dialer.h"

namespace qm::net::proxy {

// Reply texts by connect-reply code; code 0 (success) has none.
inline constexpr std::array<std::string_view, 9> kSocks5Errors = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

class Socks5 final : public Dialer {
 public:
  // `addr` is the proxy's "host:port"; credentials are offered only when the user
  // name is 1 to 255 bytes and the password at most 255.
  Socks5(std::string user, std::string password, std::string addr, DialerPtr forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        network_("tcp"),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Handshake steps are bounded by the forward dialer's IoTimeout (none if zero).
  [[nodiscard]] Result<platform::Fd> Dial(std::string_view network, std::string_view addr) const override;
  std::chrono::milliseconds IoTimeout() const override { return forward_->IoTimeout(); }

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& addr() const { return addr_; }
  const DialerPtr& forward() const { return forward_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  DialerPtr forward_;
};

}  // namespace qm::net::proxy
