// Redis connection bootstrap: finds connection parameters that reach the monitored
// server and makes the pool the collectors share.
//
// connectToDB fetches the server's parameters from the service API, tries them and
// their variations (net/variations.h) until one answers PING, and keeps trying with
// growing pauses for as long as it takes; between those tries it dials the first
// endpoint again every few seconds (BootstrapPauses::Probe). Meanwhile it reports "Unfinished" for
// the task "connectToDB" to the task status table, raises "Redis Connection Error" events, and logs
// each failure. Passwords and ACL user names never reach the log.
//
// Every connection of a pool made here authenticates before use (AUTH with the
// password, or with the user and the password when the parameters name a "user"),
// names itself (CLIENT SETNAME qm-redis-metrics), and every dial, read and write
// has a time limit (kRedisDialLimits), so a server that stops answering makes
// commands fail instead of blocking their task. The link is TLS or a unix socket
// when the local options or the parameters say so (RedisTransport); TLS, once
// asked for, never falls back to plain TCP.
//
// Thread safety: connectToDB runs on one thread; the pools it returns are shared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "net/variations.h"
#include "redis/conn.h"
#include "redis/connect.h"
#include "redis/pool.h"

namespace qm::collect {

// Connect 5 s, read 5 s, write 5 s: far above what INFO or CONFIG GET take on a
// live server, far below what would stall the collectors for long.
inline constexpr redis::DialOptions kRedisDialLimits{.ConnectTimeout = std::chrono::seconds(5),
                                                     .ReadTimeout = std::chrono::seconds(5),
                                                     .WriteTimeout = std::chrono::seconds(5)};

// The name every connection gives itself (CLIENT SETNAME).
inline constexpr std::string_view kRedisClientName = "qm-redis-metrics";

// How the server is reached, from the local options; they win over the parameters
// the service stores, as certificate files live on this host. Zero values defer to
// the parameters.
struct RedisTransport {
  // "true", "false", or "auto": the parameter "tls" ("true" or "false").
  std::string Tls = "auto";
  std::string TlsCaFile{};    // empty: the system's certificate store
  std::string TlsCertFile{};  // client certificate; empty: none
  std::string TlsKeyFile{};   // its key; empty: in TlsCertFile
  // Empty: the parameter "tls-server-name", else the host dialled.
  std::string TlsServerName{};
  bool TlsSkipVerify = false;
  // A unix socket path; empty: the parameter "socket", else TCP to host:port.
  std::string Socket{};
};

// The pauses of connectToDB.
struct BootstrapPauses {
  // After a cycle that found no credentials.
  std::chrono::nanoseconds NoCredentials = std::chrono::seconds(20);
  // cnxRetryDelay: after failed connection cycle n (from 0), Retry[min(n, 5)] passes
  // before the next full cycle (credentials fetched again, every endpoint tried,
  // each failure logged, one event).
  std::array<std::chrono::nanoseconds, 6> Retry = {
      std::chrono::seconds(2),  std::chrono::seconds(4),  std::chrono::seconds(8),
      std::chrono::seconds(16), std::chrono::seconds(30), std::chrono::seconds(60)};
  // Within a Retry pause the first endpoint is dialled again after at most this
  // long (less up to a fifth at random, so agents that lost one server do not
  // come back in step), quietly: a server that comes back is found within
  // seconds, one that stays away costs one dial per Probe.
  std::chrono::nanoseconds Probe = std::chrono::seconds(5);
};

// Waits `pause`; false when `stop` was requested first (then at once).
using Sleeper = std::function<bool(std::chrono::nanoseconds pause, std::stop_token stop)>;

// The production Sleeper.
bool SleepUnlessStopped(std::chrono::nanoseconds pause, std::stop_token stop);

struct BootstrapOptions {
  // The service's host identifier, for the credentials and in the events.
  std::uint64_t HostID = 0;
  // The service API client. Required; must outlive connectToDB.
  api::Client* Api = nullptr;
  // The agent's event queue; events are offered without waiting. Null: none sent.
  Chan<api::Event>* Events = nullptr;
  // The binding option (normally its canonical GetBinds() text); "" for none.
  std::string Binding{};
  RedisTransport Transport{};
  // Limits of every connection of the pools made; zero fields mean none.
  redis::DialOptions DialLimits = kRedisDialLimits;
  BootstrapPauses Pauses{};
  // Empty: SleepUnlessStopped.
  Sleeper Sleep{};
  // Tried when the API gives no credentials.
  net::Endpoint DefaultCredentials = {{"host", "localhost"}, {"port", "6379"}};
};

// The Redis server's connection parameters the service stores for `host`.
api::OutcomeOf<api::StringMap> FetchRedisCredentials(api::Client& client, std::uint64_t host);

// Returns the first pool whose first connection answered PING; nullptr only when
// `stop` was requested. A failed probe between full cycles is logged at debug
// level only and raises no event.
std::shared_ptr<redis::Pool> connectToDB(const BootstrapOptions& options,
                                         std::stop_token stop = {});

struct ConnectAttempt {
  std::shared_ptr<redis::Pool> pool;  // null when every endpoint failed
  std::optional<Error> err;           // the first endpoint's error, if it failed
};

// Tries each endpoint of EndpointVariations(credsFromAPI, binding) in order and
// returns the first pool that answers PING (a socket endpoint, from the parameters
// or transport.Socket, is tried alone). Reads the parameters ServerSpecFor reads.
ConnectAttempt tryConnecting(const net::Endpoint& credsFromAPI, std::string_view binding,
                             const redis::DialOptions& limits = kRedisDialLimits,
                             const RedisTransport& transport = {});

// The pool of the first endpoint tryConnecting would try, when it answers PING;
// else null, with the failure logged at debug level only.
std::shared_ptr<redis::Pool> ProbeFirstEndpoint(const net::Endpoint& credsFromAPI,
                                                std::string_view binding,
                                                const redis::DialOptions& limits,
                                                const RedisTransport& transport);

// How to reach `endpoint` ("host", "port", "pass", "user", "tls",
// "tls-server-name", "socket") under `transport`, with kRedisClientName. Fails
// when "tls" is neither "true" nor "false" while transport.Tls is "auto".
[[nodiscard]] Result<redis::ServerSpec> ServerSpecFor(const net::Endpoint& endpoint,
                                                      const RedisTransport& transport);

// A pool for `server`: at most 3 idle connections, no limit on open ones, idle ones
// closed after 240 s, each tested with PING before it is lent (unless given back
// lately and quiet). A task that finds none idle while another holds one waits up
// to half a second for it before dialling: the collectors share one connection. Every new
// connection is made by redis::Connect (stream, TLS, AUTH, CLIENT SETNAME).
std::shared_ptr<redis::Pool> newRedisPool(redis::ServerSpec server,
                                          redis::DialOptions limits = kRedisDialLimits);

// `creds` for the log: the values of "user" and of every key holding "pass" or
// "auth" (any case) replaced by the mask when not empty.
net::Endpoint MaskedCredentials(const net::Endpoint& creds);

}  // namespace qm::collect
