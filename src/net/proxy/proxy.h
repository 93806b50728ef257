// Proxy dialers from URLs and from the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "net/proxy/dialer.h"
#include "net/proxy/url.h"

namespace qm::net::proxy {

// A constructor of dialers for one more URL scheme.
using DialerFactory = std::function<Result<DialerPtr>(const Url&, DialerPtr forward)>;

// Registers `factory` for `scheme` (lower case). FromURL consults these after the
// built-in schemes; the agent itself registers none. Call before any FromURL.
void RegisterDialerType(std::string scheme, DialerFactory factory);

// The dialer for proxy URL `u` reaching the proxy through `forward`: a SOCKS5
// dialer for "socks" and "socks5" (no connection is made yet), else a registered
// scheme's, else "proxy: unknown scheme: <scheme>".
[[nodiscard]] Result<DialerPtr> FromURL(const Url& u, DialerPtr forward);

// The SOCKS5 proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (first usable
// one), wrapped in a PerHost when NO_PROXY / no_proxy lists exclusions; Direct()
// itself when none names a socks or socks5 URL. Never fails.
DialerPtr FromEnvironment();

// The dialer one proxy variable's value gives, or null when it is empty, does not
// parse or is not a socks/socks5 URL.
DialerPtr fromEnvironment(std::string_view value);

}  // namespace qm::net::proxy
