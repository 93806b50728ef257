// The process-wide HTTP transport: how every request to the service API reaches it.
//
// NetSetup (net/netsetup.h) decides it once at start-up: direct or through an
// HTTP(S) or SOCKS5 proxy, connect and keep-alive limits, the TLS handshake and
// response-header limits, and which root certificates are trusted. HTTP clients
// apply it to each libcurl easy handle they send with, so a client made before
// NetSetup still picks up the final transport.
//
// What ApplyTransport sets, so that clients leave these options alone:
// CURLOPT_PROXY, CURLOPT_NOPROXY, CURLOPT_CONNECTTIMEOUT_MS, CURLOPT_TCP_KEEPALIVE,
// CURLOPT_TCP_KEEPIDLE, CURLOPT_TCP_KEEPINTVL, CURLOPT_LOW_SPEED_LIMIT,
// CURLOPT_LOW_SPEED_TIME, CURLOPT_ACCEPT_ENCODING, the CA options (CAINFO, CAPATH
// and their PROXY_ forms, SSL_CTX_FUNCTION/DATA) and, for a SOCKS5 proxy,
// CURLOPT_OPENSOCKETFUNCTION/DATA, CURLOPT_SOCKOPTFUNCTION and CURLOPT_CONNECT_TO.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>

#include "base/error.h"

namespace qm::net {

// Applies the transport in force to `handle`: proxy or dialer, time limits and
// trusted roots. Before NetSetup it is the direct transport with the operating
// system's trust store. Safe from any thread once NetSetup has returned.
void ApplyTransport(CURL* handle);

// ApplyTransport plus the whole-request limit of the process's default HTTP
// client (CURLOPT_TIMEOUT_MS): none before NetSetup, 60 s after it. For requests
// that do not set a limit of their own.
void ApplyDefaultClient(CURL* handle);

// libcurl reports a failed dial through a proxy dialer only as
// CURLE_COULDNT_CONNECT. This returns, once, the dialer's own error for the last
// such failure of `handle` on the calling thread (the thread that ran
// curl_easy_perform), or nothing.
std::optional<Error> TakeDialError(CURL* handle);

}  // namespace qm::net
