/*
 * Builds the HTTP transport from the proxy setting and installs it for the process. NetSetup fills
 * a private Transport, picks its route and publishes it only once nothing can fail any more; the
 * root certificates are then replaced if asked.
 */
#include "net/netsetup.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/secret.h"
#include "log/log.h"
#include "net/ca_bundle.h"
#include "net/proxy/proxy.h"
#include "net/proxy/url.h"
#include "net/transport_state.h"

namespace qm::net {

namespace {

using internal::Transport;

// Global with the HTTP transport it sets up: the CA roots are loaded once a process.
std::mutex rootMutex;
// Guarded by rootMutex.
bool certsLoaded = false;

// An upper-case variable that is set but empty counts as unset, so the lower-case one is tried.
std::string Getenv(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (!v || !*v) v = std::getenv(lower);
  return v ? v : "";
}

}  // namespace

Status NetSetup(std::string_view someProxy, bool overrideCerts) {
  const auto T = std::chrono::duration_cast<std::chrono::milliseconds>(kNetTimeout);
  auto dialer = std::make_shared<proxy::TcpDialer>(proxy::TcpDialerOptions{T, kNetTimeout});

  auto t = std::make_shared<Transport>();
  // libcurl bounds the connection set-up as one phase: connect and TLS handshake
  // together get the sum of their two limits.
  t->connect_timeout = T + T / 3;
  t->keep_alive = kNetTimeout;
  t->header_timeout = kNetTimeout;
  t->client_timeout = T;
  internal::FindSystemRoots(*t);

  // Must come before FromEnvironment, whose result is compared with Direct() below to tell whether
  // a SOCKS5 proxy was found.
  proxy::SetDirect(dialer);

  if (someProxy == "auto") {
    proxy::DialerPtr env = proxy::FromEnvironment();
    if (env != proxy::Direct()) {
      t->route = Transport::Route::kDialer;
      t->dialer = std::move(env);
      log::Debug("api connections through the SOCKS5 proxy from the environment");
    } else {
      t->route = Transport::Route::kEnvironment;
      t->proxy_url = Getenv("HTTP_PROXY", "http_proxy");
      t->no_proxy = Getenv("NO_PROXY", "no_proxy");
      // With no proxy variable set either, the route falls back to direct.
      if (t->proxy_url.empty()) t->route = Transport::Route::kDirect;
    }
  } else if (!someProxy.empty()) {
    auto url = proxy::ParseUrl(someProxy);
    if (!url) return Fail(url.error());
    if (url->scheme == "http" || url->scheme == "https") {
      t->route = Transport::Route::kProxy;
      t->proxy_url = std::string(someProxy);
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      // The SOCKS5 dialer is given the timed dialer to build on.
      auto socks = proxy::FromURL(*url, dialer);
      if (!socks) return Fail(socks.error());
      t->route = Transport::Route::kDialer;
      t->dialer = std::move(*socks);
    } else {
      return Fail("unknown scheme " + url->scheme);
    }
    // The URL may carry a password, so it is masked for the log.
    log::Debug("api connections through the proxy {}", MaskUrl(someProxy));
  }

  internal::InstallTransport(std::move(t));
  // Comes after the install because loadCaRootCerts changes the transport in force, not the one
  // being built.
  if (overrideCerts) loadCaRootCerts();
  return Ok();
}

void loadCaRootCerts() {
  std::lock_guard lock(rootMutex);
  if (certsLoaded) return;
  // Set under the lock, so of several concurrent callers just one goes on to load the bundle.
  certsLoaded = true;
  internal::TrustOnly(EmbeddedCaBundle());
}

namespace internal {

void ResetNetSetupForTest() {
  {
    std::lock_guard lock(rootMutex);
    certsLoaded = false;
  }
  proxy::SetDirect(std::make_shared<proxy::TcpDialer>());
  auto t = std::make_shared<Transport>(*DefaultTransport());
  InstallTransport(std::move(t));
}

}  // namespace internal

}  // namespace qm::net
