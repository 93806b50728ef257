// Dialers: the ways the API's connections are opened (directly, through a SOCKS5
// proxy, or per destination host), and the process-wide direct dialer.
//
// Every dialer is immutable once built and may be used from several threads at
// once; each Dial works only on its own connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace qm::net::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a stream connection to `addr` ("host:port", "[v6]:port") over `network`
  // ("tcp", "tcp4" or "tcp6") and returns it connected and in blocking mode. The
  // caller owns the descriptor (Release hands it to libcurl).
  [[nodiscard]] virtual Result<platform::Fd> Dial(std::string_view network,
                                            std::string_view addr) const = 0;
  // The limit this dialer puts on each blocking step of a connection; proxies
  // reached through it apply the same limit to their handshake. Zero: none.
  virtual std::chrono::milliseconds IoTimeout() const { return {}; }
};

using DialerPtr = std::shared_ptr<const Dialer>;

// A plain TCP dialer. `connect_timeout` bounds connecting to the resolved
// addresses, tried in turn, together (name resolution keeps the system
// resolver's own limits); `keep_alive` is the TCP keep-alive idle time and probe
// interval. Zero means no limit / the system's keep-alive settings left alone.
struct TcpDialerOptions {
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds keep_alive{0};
};

class TcpDialer final : public Dialer {
 public:
  explicit TcpDialer(TcpDialerOptions options = {}) : options_(options) {}
  [[nodiscard]] Result<platform::Fd> Dial(std::string_view network, std::string_view addr) const override;
  std::chrono::milliseconds IoTimeout() const override { return options_.connect_timeout; }
  const TcpDialerOptions& options() const { return options_; }

 private:
  TcpDialerOptions options_;
};

// The process-wide direct dialer: untimed until the network set-up replaces it
// with its timed dialer. Proxy dialers built afterwards reach their proxy with it.
// Compare by pointer to tell "no proxy" from a proxy dialer.
DialerPtr Direct();
void SetDirect(DialerPtr dialer);

}  // namespace qm::net::proxy
