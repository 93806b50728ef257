/*
 * Serves scripted answers on a free loopback port, over HTTP or HTTPS, and records the requests it
 * gets. Start routes the methods to one handler that builds a RecordedRequest, asks the current
 * Handler for a response and then stores the request. Connections are served on httplib's threads,
 * so mu_ guards handler_ and requests_, and cv_ wakes WaitForRequest when a request is stored.
 */
#include "support/http_server.h"

#include <httplib.h>
#include <strings.h>

#include <cstdlib>

namespace qm::testing {

std::vector<std::string> RecordedRequest::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    // Compares names without regard to case, so "content-type" finds "Content-Type". Header
    // returns the first of these values, or an empty string if there is none.
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
  auto values = HeaderValues(name);
  return values.empty() ? std::string() : values.front();
}

HttpServer::HttpServer() : server_(std::make_unique<httplib::Server>()) { Start(); }

HttpServer::HttpServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      tls_(true) {
  if (!server_->is_valid()) std::abort();  // unreadable certificate or key
  Start();
}

void HttpServer::Start() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    // Splits at the first question mark: "/a?b=1?c" gives path "/a" and query "b=1?c". Without
    // one, the whole target is the path.
    rec.path = req.target.substr(0, req.target.find('?'));
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    // httplib keeps headers in a case-insensitive multimap; arrival order is kept for
    // equal names, which is what tests of repeated headers look at.
    for (const auto& [k, v] : req.headers) {
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;  // added by httplib itself
      }
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;

    Handler handler;
    {
      // The handler is copied under the lock and called outside it, so it may call SetHandler or
      // requests() itself without deadlock, and a slow one does not hold up other requests.
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    ScriptedResponse out = handler ? handler(rec) : ScriptedResponse{};
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    // Only an empty 204 goes without content; an empty body with another status still sets its
    // content type.
    if (!out.body.empty() || out.status != 204) res.set_content(out.body, out.content_type);

    // Stored after the handler has run but before httplib sends the response. A client that has
    // its answer will therefore find its request here, while the handler itself sees only other
    // requests.
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(rec));
    cv_.notify_all();
  };
  const char* any = ".*";
  server_->Get(any, serve);  // HEAD is routed here too
  server_->Post(any, serve);
  server_->Put(any, serve);
  server_->Patch(any, serve);
  server_->Delete(any, serve);
  server_->Options(any, serve);
  server_->set_keep_alive_max_count(1000);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already accepts connections; stop() only works once the accept loop
  // runs, so wait for it before handing the server out.
  while (!server_->is_running()) std::this_thread::yield();
}

HttpServer::~HttpServer() {
  // stop makes listen_after_bind return, which lets the join finish.
  server_->stop();
  thread_.join();
}

std::string HttpServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::SetResponse(ScriptedResponse response) {
  SetHandler([response = std::move(response)](const RecordedRequest&) { return response; });
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> HttpServer::WaitForRequest(size_t n,
                                                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // n counts from 1 over the server's whole life, so a request that has already arrived satisfies
  // the wait at once. The predicate also covers spurious wakeups.
  if (!cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) return std::nullopt;
  return requests_[n - 1];
}

}  // namespace qm::testing
