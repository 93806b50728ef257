/*
 * Builds proxy dialers from URLs and picks one from the environment. FromEnvironment tries its
 * variables in order and takes the first that yields a dialer through ParseUrl and FromURL,
 * falling back to Direct. Registered factories sit in one map guarded by schemes_mu.
 */
#include "net/proxy/proxy.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "net/proxy/per_host.h"
#include "net/proxy/socks5.h"

namespace qm::net::proxy {

namespace {

// Global with the HTTP transport that dials through them: schemes are registered
// once for the process.
std::mutex schemes_mu;

// Callers must hold schemes_mu while they use the returned map.
std::map<std::string, DialerFactory, std::less<>>& proxySchemes() {
  static std::map<std::string, DialerFactory, std::less<>> registry;
  return registry;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void RegisterDialerType(std::string scheme, DialerFactory factory) {
  std::lock_guard lock(schemes_mu);
  proxySchemes()[std::move(scheme)] = std::move(factory);
}

Result<DialerPtr> FromURL(const Url& u, DialerPtr forward) {
  if (u.scheme == "socks" || u.scheme == "socks5") {
    std::string user = u.has_user ? u.user : "";
    std::string password = u.has_user && u.has_password ? u.password : "";
    return DialerPtr(
        std::make_shared<Socks5>(std::move(user), std::move(password), u.host, std::move(forward)));
  }
  DialerFactory factory;
  {
    // The factory is copied under the lock and called after it is released, so a factory may
    // itself call FromURL or RegisterDialerType without deadlock.
    std::lock_guard lock(schemes_mu);
    auto it = proxySchemes().find(u.scheme);
    if (it != proxySchemes().end()) factory = it->second;
  }
  if (factory) return factory(u, std::move(forward));
  return Fail("proxy: unknown scheme: " + u.scheme);
}

DialerPtr fromEnvironment(std::string_view value) {
  auto url = ParseUrl(value);
  if (!url) return nullptr;
  // Taken once, so the way to the proxy and the bypass route use the same dialer even if SetDirect
  // runs meanwhile.
  DialerPtr direct = Direct();
  auto proxy = FromURL(*url, direct);
  if (!proxy) return nullptr;
  std::string no_proxy = Getenv("NO_PROXY");
  if (no_proxy.empty()) no_proxy = Getenv("no_proxy");
  if (no_proxy.empty()) return *proxy;
  auto per_host = std::make_shared<PerHost>(*proxy, direct);
  per_host->AddFromString(no_proxy);
  return per_host;
}

DialerPtr FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (DialerPtr d = fromEnvironment(Getenv(name))) return d;
  }
  return Direct();
}

}  // namespace qm::net::proxy
