// Connect: a ready connection to one server, made in named steps — the TLS files,
// the stream (TCP or a unix socket), the TLS handshake, AUTH, CLIENT SETNAME — so a
// caller can tell which step failed and report each on its own.
//
//   redis::ServerSpec spec{.Address = "redis.lan:6380",
//                          .Tls = redis::TlsOptions{.CaFile = "/etc/redis/ca.pem"},
//                          .Password = pass,
//                          .ClientName = "qm-redis-metrics"};
//   auto c = redis::Connect(spec, limits, [](redis::DialStep step, const Status& st) {
//     std::printf("%s: %s\n", StepName(step).data(), st ? "ok" : st.error().message().c_str());
//   });
//
// Safe from any thread; each call makes its own connection and reads the TLS files
// afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "redis/conn.h"
#include "redis/tls.h"

namespace qm::redis {

// Where and how to reach a server. Empty fields mean "none".
struct ServerSpec {
  std::string Network = "tcp";      // "tcp", "tcp4", "tcp6" or "unix"
  std::string Address{};            // "host:port", or the socket path for "unix"
  std::optional<TlsOptions> Tls{};  // none: plain; set: TLS, never plain
  std::string User{};               // ACL user (AUTH user password)
  std::string Password{};           // AUTH password; no AUTH when both are empty
  std::string ClientName{};         // sent with CLIENT SETNAME after AUTH
};

enum class DialStep { kTlsFiles, kConnect, kTls, kAuth, kName };

// "tls files", "connect", "tls handshake", "auth", "client setname".
std::string_view StepName(DialStep step);

// Told the outcome of each step taken, in order; a failed step is the last.
using StepObserver = std::function<void(DialStep, const Status&)>;

// Opens a connection to `spec` with the limits of `limits` (the connect limit
// covers the stream and the handshake). Steps: kTlsFiles (read before anything is
// dialled) when spec.Tls; kConnect; kTls when spec.Tls; kAuth
// when a password or user is given; kName when ClientName is given — a server
// that refuses CLIENT SETNAME (IsNameRefusal) is no failure, any other error reply
// to it is (a full server says so there and closes). The error is the failed
// step's own ("tls: ca file ...", "dial tcp ...", "tls handshake with ...", the
// server's AUTH or CLIENT SETNAME reply).
// Whether `err` is a server declining CLIENT SETNAME itself: an ACL without it
// (NOPERM) or a server that does not know it ("ERR unknown command", "ERR unknown
// subcommand", any letter case).
bool IsNameRefusal(const Error& err);

[[nodiscard]] Result<ConnPtr> Connect(const ServerSpec& spec, const DialOptions& limits,
                                      const StepObserver& observe = {});

}  // namespace qm::redis
