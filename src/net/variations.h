// Endpoint variations: the ordered list of alternative connection parameters the
// Redis bootstrap tries when the stored ones do not answer.
//
// A parameter map holds "host", "port", "pass" and whatever else the service
// stored; variations change only "host" and "port" and carry every other entry
// unchanged. Stored hosts that mean "this machine" ("0.0.0.0", "[::]", "%",
// "localhost", ...) are tried as the loopback names; the addresses and ports of the
// binding option are tried too. An endpoint with a "socket" path is not varied.
//
// Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

using Endpoint = std::map<std::string, std::string>;

// `creds` first, then its variations (see variations.cc for the order); `creds`
// alone when it holds a non-empty "socket". `binding`
// is the binding option, normally the canonical list GetBinds() gives.
std::vector<Endpoint> EndpointVariations(const Endpoint& creds, std::string_view binding);

// A copy of `orig` with the entries of `override` put over it.
Endpoint Variation(const Endpoint& orig, const Endpoint& override);

namespace internal {

struct hostport {
  std::string host;
  std::string port;
  friend bool operator==(const hostport&, const hostport&) = default;
};

// The loose reader of the binding list: each ","-separated piece gives the host
// before its last colon that is followed by a digit, and the digits after that
// colon (the rest is ignored); pieces without such a colon are skipped.
std::vector<hostport> parseBindings(std::string_view bindings);

// `host` unless it is a bind-all address, then the loopback names ("localhost",
// "127.0.0.1", "::1", minus `host` itself) when `host` means this machine.
std::vector<std::string> hostVariations(std::string_view host);

}  // namespace internal
}  // namespace qm::net
