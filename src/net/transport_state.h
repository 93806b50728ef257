// Internal to net/: the transport object that NetSetup builds and ApplyTransport
// applies. Installed transports are never freed, so easy handles that captured
// pointers into one stay valid for the life of the process.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/proxy/dialer.h"

namespace qm::net::internal {

struct Transport {
  enum class Route {
    kDirect,       // no proxy; proxy variables ignored
    kProxy,        // every request through `proxy_url`
    kEnvironment,  // `proxy_url` (may be empty) except the hosts in `no_proxy`
    kDialer,       // every connection opened by `dialer`
  };
  Route route = Route::kDirect;
  std::string proxy_url;
  std::string no_proxy;
  proxy::DialerPtr dialer;

  std::chrono::milliseconds connect_timeout{0};  // TCP connect plus TLS handshake
  std::chrono::seconds keep_alive{0};
  std::chrono::seconds header_timeout{0};       // longest silence while a response is due
  std::chrono::milliseconds client_timeout{0};  // the default client's request limit

  // Trust only the built-in bundle, parsed once into this store; every
  // connection's TLS context takes a reference to it.
  std::shared_ptr<X509_STORE> embedded_roots;
  // Otherwise the system's roots: a file or a hashed directory, never both, so
  // that libcurl neither parses a whole bundle beside the directory nor loses its
  // CA cache.
  std::string ca_file;
  std::string ca_dir;
};

// The transport of a process where NetSetup has not run: direct, system roots.
std::shared_ptr<const Transport> DefaultTransport();
std::shared_ptr<const Transport> CurrentTransport();
// Makes `t` the transport in force (and keeps it alive for good).
void InstallTransport(std::shared_ptr<Transport> t);

// Where OpenSSL would look for the system's roots, as one location
// (platform::PickTrustRoots): SSL_CERT_FILE, else SSL_CERT_DIR, else its
// compiled-in directory when hashed, else its compiled-in file.
void FindSystemRoots(Transport& t);

// The trust store of `pem`'s certificates, built once and shared; null when `pem`
// holds none.
std::shared_ptr<X509_STORE> NewSharedStore(std::string_view pem);

// Makes the transport in force trust only the certificates of `pem` (what
// loadCaRootCerts does with the embedded bundle). Throws std::logic_error when
// `pem` holds no certificate.
void TrustOnly(std::string_view pem);

}  // namespace qm::net::internal
