// The service API client: one HTTPS JSON client shared by every task that talks to
// the service.
//
//   qm::api::Client client({.BaseURI = settings.ApiURI, .Token = settings.ApiToken});
//   qm::api::Outcome sent = client.Events.Create(event);
//   if (!sent.ok()) qm::log::Warn("can't send event: {}", sent.error->message());
//   auto creds = client.Hosts.GetCredentials(host_id, "redis");  // creds.value: a map
//
// A request goes to BaseURI + "/" + kApiVersion + endpoint (+ query), carries the
// client's fixed headers (bearer token, JSON accept, no caching, user agent), a JSON
// body followed by a newline or a raw Stream (gzip-compressed on the fly when asked),
// and answers with an Outcome. Statuses above 299 are errors ("HTTP Status Code: "
// and the status text) with the response still returned and its JSON still decoded.
// Redirects are never followed. The whole request, connection to last body byte, is
// limited to 60 seconds. A request that decodes its answer limits the body (after
// decompression) and its JSON: each resource operation by its own limit
// (api/answer_limits.h), a bare makeRequest by the client's options (256 KiB, 64
// levels of nesting, 20,000 values by default). The body of a request that decodes
// nothing is read to its end and dropped, whatever its size.
//
// The network underneath (proxy, time limits, trusted roots) is the process-wide
// transport of net/transport.h, applied afresh to every request, so a client made
// before the network set-up still uses the final transport.
//
// Thread safety: a Client may be used by any number of threads at once without
// further locking, as long as nobody changes Headers or gzipEnabled after
// construction. Connections are kept alive and reused between requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/agents.h"
#include "api/answer.h"
#include "api/answer_limits.h"
#include "api/events.h"
#include "api/hosts.h"
#include "api/json_rules.h"
#include "api/queries.h"
#include "api/response.h"
#include "api/stream.h"
#include "base/error.h"

namespace qm::api {

inline constexpr std::string_view kApiVersion = "v2";
inline constexpr std::string_view kLibraryVersion = "v0.2.4";
inline constexpr std::string_view kUserAgentProduct = "quillmark-api-client";
inline constexpr std::string_view kDefaultBaseURI = "https://api.quillmark.io/api";
// What the service sends (credentials, configuration, short lists) fits in a few
// KiB; the limit leaves ample room and keeps a hostile answer (with the JSON limits
// of api/answer.h) from costing more than a few MiB.
inline constexpr size_t kDefaultMaxResponseBytes = 256 << 10;

using Params = std::map<std::string, std::string>;

// "" for no parameters, otherwise "?" and the pairs in ascending key order, keys and
// values escaped as URL query components (space as "+"), joined by "&".
std::string buildQueryString(const Params& parameters);

// A request body: none, JSON (the value's JSON text and a newline), or a raw Stream.
class Body {
 public:
  Body() = default;  // no body

  // Encodes `value` now. An encoding failure (for example a NaN) is kept and
  // returned by the request before anything is sent.
  template <class T>
  static Body JSON(const T& value) {
    Body b;
    b.kind_ = Kind::kJson;
    try {
      Json j = value;
      if (auto bad = internal::NonFinite(j)) {
        b.error_ = Error("json: unsupported value: " + *bad);
        return b;
      }
      b.text_ = j.dump(-1, ' ', false, Json::error_handler_t::replace);
      b.text_ += '\n';
    } catch (const std::exception& e) {
      b.error_ = Error(e.what());
    }
    return b;
  }
  static Body Raw(Stream s) {
    Body b;
    b.kind_ = Kind::kStream;
    b.stream_ = std::move(s);
    return b;
  }

  enum class Kind { kNone, kJson, kStream };
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Stream& stream() const { return stream_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string text_;
  Stream stream_;
  std::optional<Error> error_;
};

namespace internal {
class HandlePool;
}  // namespace internal

// Fills a value from the response's JSON; see DecodeInto.
using Decoder = std::function<void(const Json&)>;

// A decoder that reads the response JSON into `target` with the records' reading
// rules (unknown members ignored, absent ones left as they were). `target` must
// outlive the request.
template <class T>
Decoder DecodeInto(T& target) {
  return [&target](const Json& j) { internal::ReadValue(j, target); };
}

struct ClientOptions {
  // The service's API endpoint, whose path is /api.
  std::string BaseURI = std::string(kDefaultBaseURI);
  // The API token, sent as "Authorization: Bearer <Token>". A secret: never log it.
  std::string Token{};
  // Whole-request limit: connection, request, response headers and body together.
  // Zero means no limit.
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);
  // When not empty, the PEM file of trusted roots for this client's requests,
  // replacing those of the transport. Meant for private deployments and tests.
  std::string CaFile{};
  // Idle connections (one per pooled handle) kept for reuse.
  size_t MaxIdle = 4;
  // The limits of a makeRequest call that decodes its answer and gives no limit of
  // its own (resource operations give theirs).
  // Largest response body accepted, in bytes after gzip decoding; a longer one ends
  // the transfer with an error. Zero refuses every non-empty body.
  size_t MaxResponseBytes = kDefaultMaxResponseBytes;
  // A JSON answer nested deeper than this (arrays and objects), or holding more
  // values than this (scalars, arrays and objects, keys not counted), is not
  // decoded and fails the request.
  size_t MaxJsonDepth = kDefaultMaxJsonDepth;
  size_t MaxJsonValues = kDefaultMaxJsonValues;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Added to every request. Set by the constructor with "Accept", "Cache-Control",
  // "Pragma", "Authorization" (bearer token) and "User-Agent".
  std::map<std::string, std::string> Headers;

  AgentsService Agents{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics{*this};
  PingService Ping{*this};
  QueriesService Queries{*this};

  // Streams that ask for it are sent gzip-compressed. True after construction.
  bool gzipEnabled = true;

  // The request routine behind every resource operation. `endpoint` starts with "/".
  // `decoder`, when set, gets the response's JSON whatever the status; a body that
  // is not JSON is ignored, one over MaxJsonDepth or MaxJsonValues fails the request
  // ("<Method> "<url>": JSON answer nested deeper than 64 levels", "... holds more
  // than 20000 values") unless its status already did. Without a decoder the body
  // is counted and dropped, never limited nor kept (ApiResponse::Body stays
  // empty). Never retries.
  Outcome makeRequest(std::string_view httpVerb, std::string_view endpoint,
                      const Params& queryParams, const Body& body,
                      const Decoder& responseDecoder = nullptr);
  // The same with the limits of one operation instead of the options'; errors
  // over them end in ", the limit of <operation>".
  Outcome makeRequest(std::string_view httpVerb, std::string_view endpoint,
                      const Params& queryParams, const Body& body, const Decoder& responseDecoder,
                      const OperationLimit& limit);

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  std::unique_ptr<internal::HandlePool> handles_;
};

// Makes a client on the heap. Never fails.
std::unique_ptr<Client> NewClient(ClientOptions options);

}  // namespace qm::api
