#include "api/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sstream>
#include <vector>

#include "api/gzip_reader.h"
#include "base/format.h"
#include "net/transport.h"

namespace qm::api {
namespace {

std::mutex base_uri_mu;
std::string base_uri{kDefaultBaseURI};

// Reason phrases for answers whose status line carries none (HTTP/2 never does).
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Everything one transfer fills in from curl's callbacks.
struct Transfer {
  ApiResponse response;
  Reader* upload = nullptr;
  std::optional<Error> upload_error;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 100 answer or the final one. Start afresh.
    t->response.Header.clear();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = Trim(rest);
    std::string_view code = rest.substr(0, rest.find(' '));
    std::string_view reason = code.size() < rest.size() ? Trim(rest.substr(code.size())) : "";
    long value = 0;
    for (char c : code) {
      if (c < '0' || c > '9' || value > 999) break;
      value = value * 10 + (c - '0');
    }
    t->response.StatusCode = static_cast<int>(value);
    t->response.Status = std::string(code);
    if (reason.empty()) reason = ReasonPhrase(value);
    if (!reason.empty()) t->response.Status += " " + std::string(reason);
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->response.Header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(
        Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->response.Body.append(data, size * n);
  return size * n;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->upload->Read(std::span<char>(buf, size * n));
  if (!got) {
    t->upload_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// "Post", "Get", ...: how a failed request names its method in errors.
std::string Op(std::string_view verb) {
  std::string op(verb);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(op[i]));
  return op;
}

Error RequestError(std::string_view verb, const std::string& url, const std::string& detail,
                   ErrorKind kind = ErrorKind::kGeneric) {
  return Error(Sprintf("%s %q: %s", Op(verb), url, detail), kind);
}

// Whether the HTTP layer would follow this answer; the client refuses every such
// redirect. Answers it would not follow (300, 304, a redirect without Location, a 307
// or 308 whose body cannot be sent again) fail by the status rule instead.
bool IsRedirect(const ApiResponse& r, bool body_replayable) {
  if (r.GetHeader("Location").empty()) return false;
  switch (r.StatusCode) {
    case 301: case 302: case 303:
      return true;
    case 307: case 308:
      return body_replayable;
    default:
      return false;
  }
}

void AppendHeader(curl_slist** list, const std::string& name, const std::string& value) {
  // "Name:" would delete a header in curl's syntax; "Name;" sends it empty.
  std::string line = value.empty() ? name + ";" : name + ": " + value;
  *list = curl_slist_append(*list, line.c_str());
}

}  // namespace

void SetBaseURI(std::string uri) {
  std::lock_guard lock(base_uri_mu);
  base_uri = std::move(uri);
}

std::string BaseURI() {
  std::lock_guard lock(base_uri_mu);
  return base_uri;
}

std::string buildQueryString(const Params& parameters) {
  if (parameters.empty()) return "";
  auto escape = [](std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string q = "?";
  for (const auto& [k, v] : parameters) {  // std::map: ascending byte order
    if (q.size() > 1) q += '&';
    q += escape(k) + "=" + escape(v);
  }
  return q;
}

// Idle easy handles. Each keeps its own live connections, so handing the most
// recently used handle out first reuses a warm connection.
class Client::HandlePool {
 public:
  explicit HandlePool(size_t max_idle) : max_idle_(max_idle) {}
  ~HandlePool() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
  size_t max_idle_;
};

Client::Client(std::string token, ClientOptions options)
    : options_(std::move(options)), handles_(std::make_unique<HandlePool>(options_.maxIdle)) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string(kUserAgentProduct) + "/" + std::string(libraryVersion)},
  };
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(std::string token, ClientOptions options) {
  return std::make_unique<Client>(std::move(token), std::move(options));
}

Reply Client::makeRequest(std::string_view httpVerb, std::string_view endpoint,
                          const Params& queryParams, const Body& body,
                          const Decoder& responseDecoder) {
  Reply out;
  if (body.error()) {
    out.error = *body.error();  // nothing is sent
    return out;
  }

  Transfer transfer;
  std::string content_type = "application/json";
  std::string content_encoding;
  // A raw body is closed exactly once, on every way out, whoever closed it before.
  std::optional<ReadOnceCloser> raw;
  std::optional<internal::GzipReader> gzip;
  struct CloseRaw {
    std::optional<ReadOnceCloser>& raw;
    ~CloseRaw() {
      if (raw) (void)raw->Close();
    }
  } close_raw{raw};
  if (body.kind() == Body::Kind::kStream) {
    const Stream& s = body.stream();
    content_type = s.contentType;
    if (s.content) {
      raw.emplace(*s.content);
      transfer.upload = &*raw;
      if (gzipEnabled && s.gzipIt) {
        content_encoding = "gzip";
        gzip.emplace(*raw);
        transfer.upload = &*gzip;
      }
    }
  }

  const std::string url = Sprintf("%s/%s%s%s", BaseURI(), ApiVersion, endpoint,
                                  buildQueryString(queryParams));

  CURL* h = handles_->Take();
  if (h == nullptr) {
    out.error = RequestError(httpVerb, url, "cannot create an HTTP handle");
    return out;
  }
  struct GiveBack {
    HandlePool& pool;
    CURL* h;
    curl_slist* headers = nullptr;
    ~GiveBack() {
      // Unhook everything that points into this call's frame before pooling.
      curl_easy_reset(h);
      curl_slist_free_all(headers);
      pool.Give(h);
    }
  } give_back{*handles_, h};

  curl_easy_reset(h);
  net::ApplyTransport(h);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (!options_.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const std::string verb(httpVerb);
  switch (body.kind()) {
    case Body::Kind::kNone:
      if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      } else if (verb == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      } else {
        if (verb == "POST" || verb == "PUT" || verb == "PATCH") {
          // These announce their empty body with "Content-Length: 0".
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
      }
      break;
    case Body::Kind::kJson:
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.text().data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text().size()));
      if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
      break;
    case Body::Kind::kStream:
      // Length unknown: sent chunked, pulled through OnUpload as curl needs it.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      if (transfer.upload) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnUpload);
        curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
      if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
      break;
  }

  for (const auto& [name, value] : Headers) AppendHeader(&give_back.headers, name, value);
  AppendHeader(&give_back.headers, "Content-Type", content_type);
  if (!content_encoding.empty()) AppendHeader(&give_back.headers, "Content-Encoding", content_encoding);
  // No "Expect: 100-continue" round trip before bodies.
  give_back.headers = curl_slist_append(give_back.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, give_back.headers);

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const bool answered = code > 0 && transfer.response.StatusCode > 0;

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    ErrorKind kind = ErrorKind::kGeneric;
    if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.upload_error) {
      detail = transfer.upload_error->message();
      kind = transfer.upload_error->kind();
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = ErrorKind::kTimeout;
    } else if (rc == CURLE_COULDNT_CONNECT) {
      // A proxy dialer (SOCKS5) keeps its own error text; curl only knows it failed.
      if (std::optional<Error> dial = net::TakeDialError(h)) {
        detail = dial->message();
        kind = dial->kind();
      }
    }
    out.error = RequestError(httpVerb, url, detail, kind);
    // Headers that arrived before the failure still make a response; its body may
    // be cut short, so it is not decoded.
    if (answered) out.response = std::move(transfer.response);
    return out;
  }
  if (!answered) {
    out.error = RequestError(httpVerb, url, "no response");
    return out;
  }

  out.response = std::move(transfer.response);
  ApiResponse& resp = *out.response;
  if (IsRedirect(resp, body.kind() != Body::Kind::kStream)) {
    out.error = RequestError(httpVerb, url, "api-client does not follow HTTP redirects");
    return out;
  }
  if (resp.StatusCode > 299) {
    out.error = Error("HTTP Status Code: " + resp.Status, ErrorKind::kHttpStatus);
  }
  if (responseDecoder) {
    // One JSON value; trailing bytes, an empty body or bad JSON are not errors here.
    std::istringstream in(resp.Body);
    Json j;
    try {
      in >> j;
      responseDecoder(j);
    } catch (const Json::exception&) {
    }
  }
  return out;
}

}  // namespace qm::api
