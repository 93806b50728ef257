#include "net/variations.h"

#include <algorithm>
#include <set>

#include "net/addr.h"

namespace qm::net {
namespace {

constexpr std::string_view kIsWildcard[] = {"0.0.0.0", "[::]"};
constexpr std::string_view kIsConfusing[] = {"localhost", "127.0.0.1", "0.0.0.0", "%",
                                             "'%'",       "[::]",      "::1"};
constexpr std::string_view kWildcards[] = {"localhost", "127.0.0.1", "::1"};
// A binding on this port is passed over when the option lists several.
constexpr std::string_view kSkippedPort = "4567";

template <std::size_t N>
bool In(const std::string_view (&table)[N], std::string_view s) {
  return std::find(std::begin(table), std::end(table), s) != std::end(table);
}

std::string Get(const Endpoint& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

Endpoint Variation(const Endpoint& orig, const Endpoint& override) {
  Endpoint out = orig;
  for (const auto& [k, v] : override) out[k] = v;
  return out;
}

// The order: `creds`; for the first binding used, each new host variation of the
// stored host, alone and with the binding's port; then for every binding used, the
// stored host with the binding's port, and each new host variation of the binding's
// host, alone and with the binding's port. Hosts compare as text, ports as text.
std::vector<Endpoint> EndpointVariations(const Endpoint& creds, std::string_view binding) {
  std::vector<Endpoint> out{creds};
  // A socket path is one file on this machine: no other host or port means it.
  if (!Get(creds, "socket").empty()) return out;
  const std::string host = Get(creds, "host");
  const std::string port = Get(creds, "port");
  std::set<std::string> seen{host};
  const bool several = binding.find(',') != std::string_view::npos;

  auto add_hosts = [&](const std::vector<std::string>& hosts, const std::string& bind_port) {
    for (const std::string& h : hosts) {
      if (!seen.insert(h).second) continue;
      out.push_back(Variation(creds, {{"host", h}}));
      if (port != bind_port) out.push_back(Variation(creds, {{"host", h}, {"port", bind_port}}));
    }
  };

  for (const internal::hostport& hp : internal::parseBindings(binding)) {
    if (hp.port == kSkippedPort && several) continue;
    add_hosts(internal::hostVariations(host), hp.port);
    if (port != hp.port) out.push_back(Variation(creds, {{"port", hp.port}}));
    if (host != hp.host) add_hosts(internal::hostVariations(hp.host), hp.port);
  }
  return out;
}

namespace internal {

// Matches as the expression "(.*):(\d+)" searched (not anchored) in each piece
// would: "." stops at a line feed, so the match lies in the first line that has a
// colon followed by a digit, starts at that line's beginning, and ends its host at
// the line's last such colon. Written out to keep the stack flat on long input.
std::vector<hostport> parseBindings(std::string_view bindings) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::vector<hostport> out;
  for (std::string_view piece : SplitAll(bindings, ",")) {
    for (std::string_view line : SplitAll(piece, "\n")) {
      std::size_t colon = std::string_view::npos;
      for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] == ':' && is_digit(line[i + 1])) colon = i;
      }
      if (colon == std::string_view::npos) continue;
      std::size_t end = colon + 1;
      while (end < line.size() && is_digit(line[end])) ++end;
      out.push_back({std::string(line.substr(0, colon)),
                     std::string(line.substr(colon + 1, end - colon - 1))});
      break;
    }
  }
  return out;
}

std::vector<std::string> hostVariations(std::string_view host) {
  std::vector<std::string> out;
  if (!In(kIsWildcard, host)) out.emplace_back(host);
  if (In(kIsConfusing, host)) {
    for (std::string_view w : kWildcards) {
      if (w != host) out.emplace_back(w);
    }
  }
  return out;
}

}  // namespace internal
}  // namespace qm::net
