// The process-wide HTTP transport: how every request to the service API reaches it.
//
// NetSetup (net/netsetup.h) decides it once at start-up: direct or through an
// HTTP(S) or SOCKS5 proxy, connect and keep-alive limits, the TLS handshake and
// response-header limits, and which root certificates are trusted. HTTP clients
// apply it to each libcurl easy handle they send with, so a client made before
// NetSetup still picks up the final transport.
#pragma once

#include <curl/curl.h>

namespace qm::net {

// Applies the transport in force to `handle`: proxy or dialer, time limits and
// trusted roots. Before NetSetup it is the direct transport with the operating
// system's trust store. Safe from any thread once NetSetup has returned.
void ApplyTransport(CURL* handle);

}  // namespace qm::net
