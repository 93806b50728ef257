// The network set-up for the service API, run once at start-up before the first
// API request and before any task starts.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace qm::net {

// The single limit the set-up is built around.
inline constexpr std::chrono::seconds kNetTimeout{60};

// Builds and installs the process-wide transport (net/transport.h):
//  - connect timeout and TCP keep-alive kNetTimeout, TLS handshake kNetTimeout/3,
//    response headers kNetTimeout; the timed dialer becomes proxy::Direct();
//  - `someProxy` "" : direct, proxy variables ignored;
//    "auto": a SOCKS5 proxy from SOCKS_SERVER/ALL_PROXY/all_proxy (with NO_PROXY),
//            else HTTP_PROXY/http_proxy for every request (HTTPS too) except the
//            hosts in NO_PROXY/no_proxy, else direct;
//    http://, https:// URL: every request through that proxy (CONNECT for HTTPS);
//    socks://, socks5:// URL: every connection through our SOCKS5 dialer;
//  - `overrideCerts`: trust only the embedded bundle (loadCaRootCerts);
//  - the default client's whole-request limit becomes kNetTimeout.
// Errors: the URL parser's error, or "unknown scheme <scheme>"; on an error the
// transport is left as it was (proxy::Direct() has been replaced already).
[[nodiscard]] Status NetSetup(std::string_view someProxy, bool overrideCerts);

// Makes the transport in force trust only the embedded root certificates. Runs
// at most once per process; later calls return at once. Thread-safe.
void loadCaRootCerts();

namespace internal {
// Tests only: back to the state before any NetSetup (default transport, untimed
// Direct, bundle not loaded). Not safe while requests run.
void ResetNetSetupForTest();
}  // namespace internal

}  // namespace qm::net
