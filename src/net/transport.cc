#include "net/transport.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "net/proxy/dialer.h"
#include "net/transport_state.h"
#include "platform/address.h"
#include "platform/trust_roots.h"

namespace qm::net {

namespace internal {
namespace {

// Global: the HTTP transport is the process's one route to the API, set up once
// at start-up and used by every client.
std::mutex mu;
std::shared_ptr<const Transport> current;
std::vector<std::shared_ptr<const Transport>> installed;  // kept for good, see header

}  // namespace

void FindSystemRoots(Transport& t) {
  const platform::TrustRoots roots = platform::PickTrustRoots({
      .file_env = std::getenv(X509_get_default_cert_file_env()),
      .dir_env = std::getenv(X509_get_default_cert_dir_env()),
      .default_file = X509_get_default_cert_file(),
      .default_dir = X509_get_default_cert_dir(),
  });
  t.ca_file = roots.file;
  t.ca_dir = roots.dir;
}

std::shared_ptr<X509_STORE> NewSharedStore(std::string_view pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!store || !bio) return nullptr;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (n == 0) return nullptr;
  // What libcurl sets on a store it loads itself, set here once so that no
  // connection writes to the shared one.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

void TrustOnly(std::string_view pem) {
  auto store = NewSharedStore(pem);
  if (!store) throw std::logic_error("invalid PEM");
  auto t = std::make_shared<Transport>(*CurrentTransport());
  t->embedded_roots = std::move(store);
  InstallTransport(std::move(t));
}

std::shared_ptr<const Transport> DefaultTransport() {
  auto t = std::make_shared<Transport>();
  t->connect_timeout = std::chrono::seconds(60);
  t->keep_alive = std::chrono::seconds(60);
  FindSystemRoots(*t);
  return t;
}

std::shared_ptr<const Transport> CurrentTransport() {
  std::lock_guard lock(mu);
  if (!current) {
    current = DefaultTransport();
    installed.push_back(current);
  }
  return current;
}

void InstallTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(mu);
  current = std::move(t);
  installed.push_back(current);
}

}  // namespace internal

namespace {

using internal::Transport;

struct DialFailure {
  CURL* handle = nullptr;
  std::optional<Error> error;
};
// Per thread: libcurl calls the dialer back on the thread that runs the request.
thread_local DialFailure last_dial_failure;

// A documentation address (TEST-NET-1): libcurl "connects" to it on the dialer
// route, so it never resolves the destination itself; our opensocket callback
// replaces the connection with one the dialer opened to the real host.
constexpr char kConnectToSentinel[] = "::192.0.2.1:";

curl_slist* ConnectToSentinel() {
  struct List {
    curl_slist* list = curl_slist_append(nullptr, kConnectToSentinel);
    ~List() { curl_slist_free_all(list); }
  };
  static List sentinel;  // made once, never changed: a constant libcurl wants as a list
  return sentinel.list;
}

// The destination host of the request `handle` is about to connect for, without
// brackets; libcurl has only resolved the sentinel address.
std::string RequestHost(CURL* handle) {
  char* url = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return {};
  CURLU* u = curl_url();
  std::string host;
  if (u && curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

int PortOf(const curl_sockaddr* address) {
  if (address->family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_port);
  }
  if (address->family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_port);
  }
  return 0;
}

curl_socket_t OpenThroughDialer(void* clientp, curlsocktype, curl_sockaddr* address) {
  CURL* handle = static_cast<CURL*>(clientp);
  auto fail = [&](Error e) {
    last_dial_failure = {handle, std::move(e)};
    return CURL_SOCKET_BAD;
  };
  auto t = internal::CurrentTransport();
  if (!t->dialer) return fail(Error("no proxy dialer in the transport"));
  std::string host = RequestHost(handle);
  if (host.empty()) return fail(Error("no destination host for the proxy dialer"));
  auto conn = t->dialer->Dial("tcp", platform::JoinHostPort(host, std::to_string(PortOf(address))));
  if (!conn) return fail(conn.error());
  return conn->Release();
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// libcurl's hook on each new TLS context (the server's and an HTTPS proxy's):
// trust the shared store instead of the empty one libcurl made.
CURLcode UseSharedStore(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

void ApplyRoots(CURL* handle, const Transport& t) {
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  const bool own = t.embedded_roots != nullptr;
  curl_easy_setopt(handle, CURLOPT_CAINFO, own ? nullptr : path(t.ca_file));
  curl_easy_setopt(handle, CURLOPT_CAPATH, own ? nullptr : path(t.ca_dir));
  curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, own ? nullptr : path(t.ca_file));
  curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, own ? nullptr : path(t.ca_dir));
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, own ? &UseSharedStore : nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, t.embedded_roots.get());
}

}  // namespace

void ApplyTransport(CURL* handle) {
  auto t = internal::CurrentTransport();
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(t->connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, t->keep_alive.count() > 0 ? 1L : 0L);
  if (t->keep_alive.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, static_cast<long>(t->keep_alive.count()));
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, static_cast<long>(t->keep_alive.count()));
  }
  if (t->header_timeout.count() > 0) {
    // No bytes moving for this long aborts the transfer: the wait for response
    // headers after the request is written is the case that matters.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(t->header_timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");

  // A handle may be reused across transports; the dialer route's hooks go first.
  if (t->route != Transport::Route::kDialer) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, nullptr);
  }
  switch (t->route) {
    case Transport::Route::kDirect:
      curl_easy_setopt(handle, CURLOPT_PROXY, "");
      break;
    case Transport::Route::kProxy:
      curl_easy_setopt(handle, CURLOPT_PROXY, t->proxy_url.c_str());
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
      break;
    case Transport::Route::kEnvironment:
      curl_easy_setopt(handle, CURLOPT_PROXY, t->proxy_url.c_str());
      curl_easy_setopt(handle, CURLOPT_NOPROXY, t->no_proxy.c_str());
      break;
    case Transport::Route::kDialer:
      curl_easy_setopt(handle, CURLOPT_PROXY, "");
      curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenThroughDialer);
      curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, handle);
      curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &AlreadyConnected);
      curl_easy_setopt(handle, CURLOPT_CONNECT_TO, ConnectToSentinel());
      break;
  }
  ApplyRoots(handle, *t);
}

void ApplyDefaultClient(CURL* handle) {
  ApplyTransport(handle);
  auto t = internal::CurrentTransport();
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(t->client_timeout.count()));
}

std::optional<Error> TakeDialError(CURL* handle) {
  if (last_dial_failure.handle != handle) return std::nullopt;
  last_dial_failure.handle = nullptr;
  return std::exchange(last_dial_failure.error, std::nullopt);
}

}  // namespace qm::net
