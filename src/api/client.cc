#include "api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "api/answer.h"
#include "api/curl_handles.h"
#include "api/gzip_reader.h"
#include "base/format.h"
#include "base/secret.h"
#include "net/transport.h"

namespace qm::api {
namespace {

// Everything one transfer's callbacks fill in.
struct Transfer {
  ApiResponse response{};
  bool keep_body = false;  // false: the body is read and dropped, whatever its size
  size_t max_body = 0;     // with keep_body
  bool body_too_large = false;
  Reader* upload = nullptr;  // null: no streamed content
  std::optional<Error> upload_error{};
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  internal::AddHeaderLine(static_cast<Transfer*>(user)->response, std::string_view(data, size * n));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // An answer nobody decodes is read to its end, so that the status decides and
  // the connection can be used again, but none of it is kept.
  if (!t->keep_body) return size * n;
  // curl hands over the body already gunzipped, a piece at a time: the limit holds
  // however far a small compressed answer would inflate.
  if (size * n > t->max_body - t->response.Body.size()) {
    t->body_too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response.Body.append(data, size * n);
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

// The base URI may carry a user and password: they are masked in the URL and
// wherever the detail (a curl text, say) repeats them.
Error RequestError(std::string_view verb, const std::string& url, const std::string& detail,
                   ErrorKind kind = ErrorKind::kGeneric) {
  return Error(
      fmt::format("{} {}: {}", Op(verb), Quote(MaskUrl(url)), MaskUrlCredentials(detail, url)),
      kind);
}

// Whether the HTTP layer would follow this answer; the client refuses every such
// redirect. Answers it would not follow (300, 304, a redirect without Location, a 307
// or 308 whose body cannot be sent again) fail by the status rule instead.
bool IsRedirect(const ApiResponse& r, bool body_replayable) {
  if (r.GetHeader("Location").empty()) return false;
  switch (r.StatusCode) {
    case 301:
    case 302:
    case 303:
      return true;
    case 307:
    case 308:
      return body_replayable;
    default:
      return false;
  }
}

// The streamed content of one request: read once, gzip-compressed on the way when
// asked, and closed exactly once on every way out, whoever closed it before.
class Upload {
 public:
  Upload(const Body& body, bool gzip_enabled) {
    if (body.kind() != Body::Kind::kStream) return;
    const Stream& s = body.stream();
    content_type_ = s.contentType;
    if (!s.content) return;
    raw_.emplace(*s.content);
    reader_ = &*raw_;
    if (gzip_enabled && s.gzipIt) {
      content_encoding_ = "gzip";
      gzip_.emplace(*raw_);
      reader_ = &*gzip_;
    }
  }
  ~Upload() {
    if (raw_) (void)raw_->Close();  // a close error changes nothing once the request ended
  }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  Reader* reader() const { return reader_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& content_encoding() const { return content_encoding_; }

 private:
  std::string content_type_ = "application/json";
  std::string content_encoding_;
  std::optional<ReadOnceCloser> raw_;
  std::optional<internal::GzipReader> gzip_;  // reads raw_
  Reader* reader_ = nullptr;
};

// The method and the body as curl is told them.
void SetUpMethod(CURL* h, const std::string& verb, const Body& body, Transfer& transfer) {
  switch (body.kind()) {
    case Body::Kind::kNone:
      if (verb == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        return;
      }
      if (verb == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        return;
      }
      if (verb == "POST" || verb == "PUT" || verb == "PATCH") {
        // These announce their empty body with "Content-Length: 0".
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      }
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
      return;
    case Body::Kind::kJson:
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.text().data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.text().size()));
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
      break;
  }
  if (verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
}

internal::HeaderList RequestHeaders(const std::map<std::string, std::string>& fixed,
                                    const Upload& upload) {
  internal::HeaderList headers;
  for (const auto& [name, value] : fixed) headers.Add(name, value);
  headers.Add("Content-Type", upload.content_type());
  if (!upload.content_encoding().empty()) {
    headers.Add("Content-Encoding", upload.content_encoding());
  }
  headers.AddRaw("Expect:");  // no "100-continue" round trip before bodies
  return headers;
}

// A limit's error text, naming the operation whose limit it is when it has a name.
std::string OverLimit(std::string text, const OperationLimit& limit) {
  if (limit.operation.empty()) return text;
  return fmt::format("{}, the limit of {}", text, limit.operation);
}

// The words of whatever ended a failed transfer: our own upload or body limit, a
// proxy dialer, or curl.
Error TransferError(CURLcode rc, const char* errbuf, const Transfer& transfer, CURL* h,
                    const OperationLimit& limit, std::string_view verb, const std::string& url) {
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  ErrorKind kind = ErrorKind::kGeneric;
  if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.upload_error) {
    detail = transfer.upload_error->message();
    kind = transfer.upload_error->kind();
  } else if (rc == CURLE_WRITE_ERROR && transfer.body_too_large) {
    detail = OverLimit(fmt::format("response body exceeds {} bytes", transfer.max_body), limit);
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    kind = ErrorKind::kTimeout;
  } else if (rc == CURLE_COULDNT_CONNECT) {
    // A proxy dialer (SOCKS5) keeps its own error text; curl only knows it failed.
    if (std::optional<Error> dial = net::TakeDialError(h)) {
      detail = dial->message();
      kind = dial->kind();
    }
  }
  return RequestError(verb, url, detail, kind);
}

// Hands the body's first JSON value to the decoder, parsed in place from the
// received text within the client's limits. Trailing bytes are left unread; an
// empty body or bad JSON is no error here, and the decoder is then not called. An
// answer over the limits is not decoded either, and that is an error: its text.
std::optional<std::string> DecodeBody(const std::string& text, const Decoder& decoder,
                                      const OperationLimit& limit) {
  auto parsed = ParseAnswer(text, limit.json);
  if (!parsed) return OverLimit(parsed.error().message(), limit);
  if (!*parsed) return std::nullopt;
  try {
    decoder(**parsed);
  } catch (const Json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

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

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      handles_(std::make_unique<internal::HandlePool>(options_.MaxIdle)) {
  static std::once_flag curl_init;  // libcurl initialises once a process
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + options_.Token},
      {"User-Agent", std::string(kUserAgentProduct) + "/" + std::string(kLibraryVersion)},
  };
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(ClientOptions options) {
  return std::make_unique<Client>(std::move(options));
}

Outcome Client::makeRequest(std::string_view httpVerb, std::string_view endpoint,
                            const Params& queryParams, const Body& body,
                            const Decoder& responseDecoder) {
  const OperationLimit limit{
      .operation = {},
      .max_bytes = options_.MaxResponseBytes,
      .json = {.max_depth = options_.MaxJsonDepth, .max_values = options_.MaxJsonValues}};
  return makeRequest(httpVerb, endpoint, queryParams, body, responseDecoder, limit);
}

Outcome Client::makeRequest(std::string_view httpVerb, std::string_view endpoint,
                            const Params& queryParams, const Body& body,
                            const Decoder& responseDecoder, const OperationLimit& limit) {
  Outcome out;
  if (body.error()) {
    out.error = *body.error();  // nothing is sent
    return out;
  }
  const Upload upload(body, gzipEnabled);
  const std::string url = fmt::format("{}/{}{}{}", options_.BaseURI, kApiVersion, endpoint,
                                      buildQueryString(queryParams));

  // Declared first, so the lease resets the handle after everything it points at
  // (transfer, error buffer, header list) has gone.
  const internal::HandlePool::Lease handle = handles_->Take();
  if (!handle) {
    out.error = RequestError(httpVerb, url, "cannot create an HTTP handle");
    return out;
  }
  CURL* h = handle.get();
  Transfer transfer{.keep_body = static_cast<bool>(responseDecoder),
                    .max_body = limit.max_bytes,
                    .upload = upload.reader()};
  char errbuf[CURL_ERROR_SIZE] = {};

  net::ApplyTransport(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  if (!options_.CaFile.empty()) {
    // This file alone: with a directory beside it libcurl would parse the file on
    // every connection instead of keeping it in its CA cache.
    curl_easy_setopt(h, CURLOPT_CAINFO, options_.CaFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  const std::string verb(httpVerb);
  SetUpMethod(h, verb, body, transfer);
  const internal::HeaderList headers = RequestHeaders(Headers, upload);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  const bool answered = code > 0 && transfer.response.StatusCode > 0;
  if (rc != CURLE_OK) {
    out.error = TransferError(rc, errbuf, transfer, h, limit, httpVerb, url);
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
  const ApiResponse& resp = *out.response;
  if (IsRedirect(resp, body.kind() != Body::Kind::kStream)) {
    out.error = RequestError(httpVerb, url, "api-client does not follow HTTP redirects");
    return out;
  }
  if (resp.StatusCode > 299) {
    out.error = Error("HTTP Status Code: " + resp.Status, ErrorKind::kHttpStatus);
  }
  if (!responseDecoder) return out;
  if (auto refused = DecodeBody(resp.Body, responseDecoder, limit); refused && !out.error) {
    out.error = RequestError(httpVerb, url, *refused);
  }
  return out;
}

}  // namespace qm::api
