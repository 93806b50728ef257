// A local HTTP or HTTPS server standing in for the service API in tests.
//
// It listens on a free loopback port, records every request it receives (method,
// path, raw query, headers, body) and answers each one from a script: a fixed
// response, or a handler that sees the recorded request. Request bodies sent with
// "Content-Encoding: gzip" are recorded decompressed; the header stays recorded, so a
// test can check both that the body was compressed and what it held. The bodies of
// GET and HEAD requests are not read (the underlying server ignores them): they are
// recorded empty, and such a request's connection is not fit for reuse.
//
// Thread safety: every member function may be called from any thread while the
// server runs; handlers run on the server's worker threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qm::testing {

struct RecordedRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // without the query, still percent-encoded as sent
  std::string query;   // raw query text after '?', empty if none
  // Headers in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};  // gunzipped when the request was sent gzip-encoded
  int remote_port = 0;  // tells connections apart (keep-alive checks)

  // The first value of the header `name` (case-insensitive), or "" when absent.
  std::string Header(const std::string& name) const;
  // Every value of the header `name` (case-insensitive), in order.
  std::vector<std::string> HeaderValues(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return !HeaderValues(name).empty(); }
};

struct ScriptedResponse {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // extra headers
};

class HttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Plain HTTP on 127.0.0.1.
  HttpServer();
  // HTTPS on 127.0.0.1 with the given PEM certificate chain and key (see test_ca.h).
  HttpServer(const std::string& cert_file, const std::string& key_file);
  ~HttpServer();  // stops the server and waits for its threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string url() const;

  // Every later request gets `response` (the default is 200 with an empty body).
  void SetResponse(ScriptedResponse response);
  // Every later request is answered by `handler` (replaces SetResponse).
  void SetHandler(Handler handler);

  // Requests recorded so far, in the order they completed.
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests were recorded and returns the n-th (1-based);
  // nullopt when `timeout` passes first.
  std::optional<RecordedRequest> WaitForRequest(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void Start();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
};

}  // namespace qm::testing
