/*
 * Finds a working Redis connection and hands back the pool it came from. connectToDB fetches
 * credentials from the API, or falls back on the defaults, and passes them to tryConnecting, which
 * builds a pool for each endpoint variation and keeps the first whose PING succeeds. Failures
 * become events and check-in updates, and the loop pauses, fetches again and retries until it
 * connects or is stopped. Its state lives in local variables, so each call starts afresh.
 */
#include "agent/bootstrap.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/secret.h"
#include "log/log.h"
#include "net/bindings.h"
#include "services/checkin_table.h"
#include "services/eventreporter.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace qm::agent {
namespace {

constexpr std::string_view kTaskName = "connectToDB";
constexpr std::string_view kEventType = "Redis Connection Error";
constexpr std::string_view kNoCredentials =
    "Did not find any credentials for connecting to the database.";
constexpr std::string_view kServiceKind = "redis";

std::string Get(const net::Endpoint& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The parameters as the debug log shows them, secrets masked.
struct LoggedCredentials {
  // Must be filled from MaskedCredentials: DebugString prints the map as it stands and masks
  // nothing itself.
  net::Endpoint masked;
};
std::string DebugString(const LoggedCredentials& c) { return DebugMap("Endpoint", c.masked); }

// Gives "no error" a text of its own, so that connectToDB can compare two optional errors by their
// text.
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

// Ignores case; "user" must be the whole key, while "pass" and "auth" may stand anywhere in it, so
// "Redis_Password" counts as secret and "port" does not.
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
  // The predicate is never true, so a spurious wakeup goes back to waiting; only the full pause or
  // a stop request ends the wait.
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

std::shared_ptr<redis::Pool> newRedisPool(std::string server, std::string password,
                                          std::string user, redis::DialOptions limits) {
  redis::PoolOptions o;
  o.MaxIdle = 3;
  o.MaxActive = 0;
  o.IdleTimeout = std::chrono::seconds(240);
  o.Dial = [server = std::move(server), password = std::move(password), user = std::move(user),
            limits]() -> Result<redis::ConnPtr> {
    const std::function<void()> restore = net::SetDefaultNetNamespace();
    // Runs on every way out of the dial, including a failed AUTH, so the thread does not stay in
    // the namespace switched to above.
    struct Restore {
      const std::function<void()>& run;
      ~Restore() { run(); }
    } restore_on_return{restore};

    auto c = redis::Dial("tcp", server, limits);
    if (!c) return Fail(c.error());
    if (!password.empty() || !user.empty()) {
      // Without a user the one-argument AUTH is sent, which servers before Redis 6 also
      // understand; with both values empty no AUTH is sent.
      const redis::Response r =
          user.empty() ? (*c)->Do("AUTH", password) : (*c)->Do("AUTH", user, password);
      if (r.err) {
        (void)(*c)->Close();
        return Fail(*r.err);
      }
    }
    return c;
  };
  o.TestOnBorrow = [](redis::Conn& c, redis::PoolTimePoint) -> Status {
    const redis::Response r = c.Do("PING");
    if (r.err) return Fail(*r.err);
    return Ok();
  };
  return std::make_shared<redis::Pool>(std::move(o));
}

// A returned pool can come with an error: if the first endpoint fails and the second answers, the
// result holds the second's pool and the first's error. Callers must therefore test the pool, not
// the error. With no endpoints both are empty.
ConnectAttempt tryConnecting(const net::Endpoint& credsFromAPI, std::string_view binding,
                             const redis::DialOptions& limits) {
  const std::vector<net::Endpoint> endpointsToTry = net::EndpointVariations(credsFromAPI, binding);
  std::optional<Error> first_err;
  for (std::size_t i = 0; i < endpointsToTry.size(); ++i) {
    const net::Endpoint& endpoint = endpointsToTry[i];
    const std::string host = Get(endpoint, "host");
    const std::string port = Get(endpoint, "port");
    std::shared_ptr<redis::Pool> pool = newRedisPool(
        Sprintf("%s:%s", host, port), Get(endpoint, "pass"), Get(endpoint, "user"), limits);
    const redis::ConnPtr conn = pool->Get();  // given back when this iteration ends
    const redis::Response r = conn->Do("PING");
    if (!r.err) return {std::move(pool), first_err};
    (void)pool->Close();
    // %T names the kind of failure: "RedisError", "TimeoutError", "Error", ...
    log::Printf("connection to %s:%s failed with %T: %s", host, port, *r.err,
                ForLog(r.err->message()));
    if (i == 0) {
      log::Print("will try variations to find usable connection parameters");
      first_err = *r.err;
    }
  }
  return {nullptr, first_err};
}

std::shared_ptr<redis::Pool> connectToDB(const BootstrapOptions& options, std::stop_token stop) {
  const Sleeper sleep = options.Sleep ? options.Sleep : Sleeper(SleepUnlessStopped);
  auto fetch = [&] { return options.Api->Hosts.GetCredentials(options.HostID, kServiceKind); };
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
  // A stop is noticed here and in the pauses; a fetch or connection attempt already under way runs
  // to its end first.
  while (!stop.stop_requested()) {
    services::Update(kTaskName, services::kUnfinished, cxnFailEvent ? cxnFailEvent->UUID : "");

    if (!credsFromAPI) {
      api::OutcomeOf<api::StringMap> got = fetch();
      if (!got.error) credsFromAPI = std::move(got.value);
      if (got.error || credsFromAPI->empty()) {
        raise(std::string(kNoCredentials));
        // Only a change of error is logged as a warning; repeats go to the debug log, though the
        // event above is raised each time.
        if (ErrText(got.error) != ErrText(lastErr)) {
          log::Warnln("can't get Redis credentials:", ForLog(ErrText(got.error)));
          if (got.response) log::Println("http status code:", got.response->StatusCode);
          lastErr = got.error;
        } else {
          log::Debugln("can't get Redis credentials:", ForLog(ErrText(got.error)));
        }
        // After this pause the pass goes on with the default credentials instead of starting over.
        if (!sleep(options.Pauses.NoCredentials, stop)) break;
      } else {
        log::Debugf("credentials for Redis: %#v",
                    LoggedCredentials{MaskedCredentials(*credsFromAPI)});
      }
    }

    // Refers to the stored map without copying it, so it must not be used after the fetch below
    // replaces that map.
    const net::Endpoint& creds =
        credsFromAPI && !credsFromAPI->empty() ? *credsFromAPI : options.DefaultCredentials;
    ConnectAttempt tried = tryConnecting(creds, options.Binding, options.DialLimits);
    if (tried.pool) {
      services::Update(kTaskName, services::kOK, "");
      return tried.pool;
    }
    // The event is kept because its UUID goes into the next pass's check-in.
    if (tried.err) cxnFailEvent = raise(tried.err->message());

    const auto& table = options.Pauses.Retry;
    // The last entry repeats once the table is used up: with three entries, attempts 0, 1, 2, 3
    // use entries 0, 1, 2, 2. The table needs at least one entry.
    if (!sleep(table[std::min(attempt, table.size() - 1)], stop)) break;
    ++attempt;

    api::OutcomeOf<api::StringMap> again = fetch();
    if (again.error) {
      log::Warnln("can't get Redis credentials:", ForLog(again.error->message()));
    } else if (again.response && again.response->StatusCode != 200) {
      log::Println("can't get Redis credentials: http status code", again.response->StatusCode);
    } else if (!again.value.empty()) {
      // Only a non-empty answer replaces the credentials; after an error, another status or an
      // empty map the next attempt uses the previous ones.
      credsFromAPI = std::move(again.value);
    }
  }
  return nullptr;
}

}  // namespace qm::agent
