#include "collect/bootstrap.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <random>
#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "log/log.h"
#include "net/bindings.h"
#include "services/checkin_table.h"
#include "services/eventreporter.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::collect {
namespace {

constexpr std::string_view kTaskName = "connectToDB";
constexpr std::string_view kEventType = "Redis Connection Error";
constexpr std::string_view kNoCredentials =
    "Did not find any credentials for connecting to the database.";
constexpr std::string_view kServiceKind = "redis";
// How long after it was given back a quiet connection is lent without a PING. Well
// under the idle cut-off of any firewall that could drop it without a word.
constexpr auto kQuietTrust = std::chrono::seconds(30);
// How long a task waits for the connection another task holds before it dials a
// second one. The collectors hold theirs for one read (a few milliseconds); a
// read that takes longer than this costs a second connection, never a late tick.
constexpr auto kShareWait = std::chrono::milliseconds(500);

std::string Get(const net::Endpoint& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The parameters as the debug log shows them, secrets masked.
struct LoggedCredentials {
  net::Endpoint masked;
};
std::string DebugString(const LoggedCredentials& c) { return DebugMap("Endpoint", c.masked); }

std::string ErrText(const std::optional<Error>& err) { return err ? err->message() : "<nil>"; }

api::Event ConnectionErrorEvent(std::uint64_t host, std::string message) {
  api::Event e;
  e.Start = telemetry::Now();
  e.UUID = telemetry::Rand();
  e.Host = host;
  e.Type = std::string(kEventType);
  e.Level = "warn";
  e.Message = std::move(message);
  return e;
}

bool IsSecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key == "user" || key.find("pass") != std::string::npos ||
         key.find("auth") != std::string::npos;
}

}  // namespace

bool SleepUnlessStopped(std::chrono::nanoseconds pause, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, pause, [] { return false; });
  return !stop.stop_requested();
}

net::Endpoint MaskedCredentials(const net::Endpoint& creds) {
  net::Endpoint out = creds;
  for (auto& [key, value] : out) {
    if (IsSecretKey(key)) value = MaskSecret(value);
  }
  return out;
}

std::shared_ptr<redis::Pool> newRedisPool(redis::ServerSpec server, redis::DialOptions limits) {
  redis::PoolOptions o;
  o.MaxIdle = 3;
  o.MaxActive = 0;
  o.IdleTimeout = std::chrono::seconds(240);
  o.LentWait = kShareWait;
  o.Dial = [server = std::move(server), limits]() -> Result<redis::ConnPtr> {
    const std::function<void()> restore = net::SetDefaultNetNamespace();
    struct Restore {
      const std::function<void()>& run;
      ~Restore() { run(); }
    } restore_on_return{restore};
    Result<redis::ConnPtr> c = redis::Connect(server, limits);
    // A server that does not know AUTH echoes the password in its error.
    if (!c) return Fail(Error(WithoutEchoedArgs(c.error().message()), c.error().kind()));
    return c;
  };
  o.TestOnBorrow = [](redis::Conn& c, redis::PoolTimePoint givenBack) -> Status {
    // The INFO collector gives its connection back and borrows it again every
    // second: a PING each time would be a second round trip per tick. A connection
    // given back lately with nothing waiting on it (a server that closed it would
    // have left the end of the stream there) is lent as it is; an older one, or one
    // with anything waiting, must answer a PING.
    if (std::chrono::system_clock::now() - givenBack < kQuietTrust && c.Quiet()) return Ok();
    const redis::Response r = c.Do("PING");
    if (r.err) return Fail(*r.err);
    return Ok();
  };
  return std::make_shared<redis::Pool>(std::move(o));
}

Result<redis::ServerSpec> ServerSpecFor(const net::Endpoint& endpoint,
                                        const RedisTransport& transport) {
  redis::ServerSpec spec;
  spec.User = Get(endpoint, "user");
  spec.Password = Get(endpoint, "pass");
  AddKnownSecret(spec.Password);
  spec.ClientName = std::string(kRedisClientName);
  const std::string socket = transport.Socket.empty() ? Get(endpoint, "socket") : transport.Socket;
  if (!socket.empty()) {
    spec.Network = "unix";
    spec.Address = socket;
  } else {
    spec.Address = fmt::format("{}:{}", Get(endpoint, "host"), Get(endpoint, "port"));
  }

  bool tls = transport.Tls == "true";
  if (transport.Tls == "auto") {
    const std::string stored = Get(endpoint, "tls");
    if (stored != "" && stored != "true" && stored != "false") {
      return Fail(fmt::format("credential tls is {}: want \"true\" or \"false\"", Quote(stored)));
    }
    tls = stored == "true";
  }
  if (tls) {
    std::string name = transport.TlsServerName;
    if (name.empty()) name = Get(endpoint, "tls-server-name");
    // A socket has no host of its own: the stored host names the server.
    if (name.empty()) name = socket.empty() ? "" : Get(endpoint, "host");
    spec.Tls = redis::TlsOptions{.CaFile = transport.TlsCaFile,
                                 .CertFile = transport.TlsCertFile,
                                 .KeyFile = transport.TlsKeyFile,
                                 .ServerName = name,
                                 .SkipVerify = transport.TlsSkipVerify};
  }
  return spec;
}

namespace {

// One endpoint's pool when its first connection answers PING; else the error and
// the address it was dialled at.
struct EndpointTry {
  std::shared_ptr<redis::Pool> pool;
  Error err{""};
  std::string target;
};

EndpointTry TryEndpoint(const net::Endpoint& endpoint, const redis::DialOptions& limits,
                        const RedisTransport& transport) {
  EndpointTry out;
  out.target = fmt::format("{}:{}", Get(endpoint, "host"), Get(endpoint, "port"));
  auto spec = ServerSpecFor(endpoint, transport);
  if (!spec) {
    out.err = spec.error();
    return out;
  }
  out.target = spec->Address;
  std::shared_ptr<redis::Pool> pool = newRedisPool(std::move(*spec), limits);
  {
    const redis::ConnPtr conn = pool->Get();  // given back when this block ends
    const redis::Response r = conn->Do("PING");
    if (!r.err) {
      out.pool = std::move(pool);
      return out;
    }
    out.err = *r.err;
  }
  (void)pool->Close();
  return out;
}

// `probe` less up to a fifth of it, at random.
std::chrono::nanoseconds Jittered(std::chrono::nanoseconds probe) {
  thread_local std::mt19937_64 bits{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> less(0, probe.count() / 5);
  return probe - std::chrono::nanoseconds(less(bits));
}

}  // namespace

ConnectAttempt tryConnecting(const net::Endpoint& credsFromAPI, std::string_view binding,
                             const redis::DialOptions& limits, const RedisTransport& transport) {
  net::Endpoint creds = credsFromAPI;
  if (!transport.Socket.empty()) creds["socket"] = transport.Socket;
  const std::vector<net::Endpoint> endpointsToTry = net::EndpointVariations(creds, binding);
  std::optional<Error> first_err;
  for (std::size_t i = 0; i < endpointsToTry.size(); ++i) {
    EndpointTry tried = TryEndpoint(endpointsToTry[i], limits, transport);
    if (tried.pool) return {std::move(tried.pool), first_err};
    const std::string& target = tried.target;
    const std::optional<Error> err = std::move(tried.err);
    // TypeName names the kind of failure: "RedisError", "TimeoutError", "Error", ...
    log::Info("connection to {} failed with {}: {}", ForLog(target), TypeName(*err),
              ForLog(err->message()));
    if (i == 0) {
      log::Print("will try variations to find usable connection parameters");
      first_err = *err;
    }
  }
  return {nullptr, first_err};
}

std::shared_ptr<redis::Pool> ProbeFirstEndpoint(const net::Endpoint& credsFromAPI,
                                                std::string_view binding,
                                                const redis::DialOptions& limits,
                                                const RedisTransport& transport) {
  net::Endpoint creds = credsFromAPI;
  if (!transport.Socket.empty()) creds["socket"] = transport.Socket;
  const std::vector<net::Endpoint> endpoints = net::EndpointVariations(creds, binding);
  if (endpoints.empty()) return nullptr;
  EndpointTry tried = TryEndpoint(endpoints.front(), limits, transport);
  if (!tried.pool) {
    log::Debug(fmt::format("connection to {} failed again: {}", tried.target,
                           ForLog(tried.err.message())));
  }
  return std::move(tried.pool);
}

api::OutcomeOf<api::StringMap> FetchRedisCredentials(api::Client& client, std::uint64_t host) {
  return client.Hosts.GetCredentials(host, kServiceKind);
}

std::shared_ptr<redis::Pool> connectToDB(const BootstrapOptions& options, std::stop_token stop) {
  const Sleeper sleep = options.Sleep ? options.Sleep : Sleeper(SleepUnlessStopped);
  auto fetch = [&] { return FetchRedisCredentials(*options.Api, options.HostID); };
  auto raise = [&](std::string message) {
    api::Event event = ConnectionErrorEvent(options.HostID, std::move(message));
    services::SendEvent(options.Events, event);
    return event;
  };

  // A failed fetch leaves no map: its body, if any, is not credentials.
  std::optional<net::Endpoint> credsFromAPI;
  std::optional<Error> lastErr;
  std::optional<api::Event> cxnFailEvent;
  std::size_t attempt = 0;
  while (!stop.stop_requested()) {
    services::Update(kTaskName, services::kUnfinished, cxnFailEvent ? cxnFailEvent->UUID : "");

    if (!credsFromAPI) {
      api::OutcomeOf<api::StringMap> got = fetch();
      if (!got.error) credsFromAPI = std::move(got.value);
      if (got.error || credsFromAPI->empty()) {
        raise(std::string(kNoCredentials));
        if (ErrText(got.error) != ErrText(lastErr)) {
          log::Warn("can't get Redis credentials: {}", ForLog(ErrText(got.error)));
          if (got.response) log::Info("http status code: {}", got.response->StatusCode);
          lastErr = got.error;
        } else {
          log::Debug("can't get Redis credentials: {}", ForLog(ErrText(got.error)));
        }
        if (!sleep(options.Pauses.NoCredentials, stop)) break;
      } else {
        log::Debug("credentials for Redis: {}",
                   DebugString(LoggedCredentials{MaskedCredentials(*credsFromAPI)}));
      }
    }

    const net::Endpoint& creds =
        credsFromAPI && !credsFromAPI->empty() ? *credsFromAPI : options.DefaultCredentials;
    ConnectAttempt tried =
        tryConnecting(creds, options.Binding, options.DialLimits, options.Transport);
    if (tried.pool) {
      services::Update(kTaskName, services::kOK, "");
      return tried.pool;
    }
    if (tried.err) cxnFailEvent = raise(tried.err->message());

    // Until the next full cycle is due, the first endpoint is dialled again every
    // few seconds, so a server that comes back is found soon without more events,
    // log lines or credential fetches than the full cycles make.
    const auto& table = options.Pauses.Retry;
    std::chrono::nanoseconds left = table[std::min(attempt, table.size() - 1)];
    bool stopped = false;
    for (;;) {
      const std::chrono::nanoseconds pause =
          options.Pauses.Probe.count() > 0 ? std::min(left, Jittered(options.Pauses.Probe)) : left;
      if (!sleep(pause, stop)) {
        stopped = true;
        break;
      }
      left -= pause;
      if (left.count() <= 0) break;
      if (std::shared_ptr<redis::Pool> pool =
              ProbeFirstEndpoint(creds, options.Binding, options.DialLimits, options.Transport)) {
        services::Update(kTaskName, services::kOK, "");
        return pool;
      }
    }
    if (stopped) break;
    ++attempt;

    api::OutcomeOf<api::StringMap> again = fetch();
    if (again.error) {
      log::Warn("can't get Redis credentials: {}", ForLog(again.error->message()));
    } else if (again.response && again.response->StatusCode != 200) {
      log::Info("can't get Redis credentials: http status code {}", again.response->StatusCode);
    } else if (!again.value.empty()) {
      credsFromAPI = std::move(again.value);
    }
  }
  return nullptr;
}

}  // namespace qm::collect
