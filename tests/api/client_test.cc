// The request routine against a real local HTTP(S) server: URL and headers, bodies,
// status handling, redirects, streamed gzip uploads, early-closing servers,
// keep-alive and concurrent use of one client.
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "api/gzip_reader.h"
#include "base/format.h"
#include "raw_server.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qm::api {
namespace {

using qm::testing::HttpServer;
using qm::testing::RecordedRequest;
using qm::testing::ScriptedResponse;

// A reader over generated content that counts how it is used.
class CountingReader : public Reader {
 public:
  // `limit` bytes of content (SIZE_MAX: endless); fails with `fail_text` after
  // `fail_after` bytes when that is set.
  explicit CountingReader(size_t limit, size_t fail_after = SIZE_MAX, std::string fail_text = "")
      : limit_(limit), fail_after_(fail_after), fail_text_(std::move(fail_text)) {}

  // Once `limit_` bytes are out, `n` becomes 0 and the call succeeds with 0, which is how the end
  // of the content is reported; only the `fail_after_` check yields an error.
  Result<size_t> Read(std::span<char> buf) override {
    // Checked only at the start of a call, so a call that begins below the mark still fills its
    // whole buffer and the error comes with the next one. With a mark of 100000 and 64 KiB
    // buffers, two reads succeed (131072 bytes) and the third fails.
    if (produced_ >= fail_after_) return Fail(fail_text_);
    size_t n = std::min(buf.size(), limit_ - produced_);
    for (size_t i = 0; i < n; ++i) {
      // A xorshift sequence: compresses poorly, so the wire carries about as much
      // as is read.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      // Finite content is the repeating alphabet, indexed by the offset in the whole stream and
      // not in this buffer, so the bytes are the same however the reads are sized. Endless content
      // takes the low byte of the generator instead.
      buf[i] = limit_ == SIZE_MAX ? static_cast<char>(state_)
                                  : static_cast<char>('a' + (produced_ + i) % 26);
    }
    produced_ += n;
    return n;
  }
  Status Close() override {
    // Counted and not just flagged, so that a second close shows up as 2 in the tests that expect
    // exactly 1.
    ++closes;
    return Ok();
  }

  std::atomic<int> closes{0};
  size_t produced() const { return produced_; }

 private:
  // SIZE_MAX has two effects: the content practically never ends, and Read() switches from letters
  // to generator bytes.
  size_t limit_;
  size_t fail_after_;
  std::string fail_text_;
  // Bytes handed out over all calls; it decides the end, the failure point and the next letter.
  size_t produced_ = 0;
  // Must start non-zero: shifts and xors of 0 give 0 for good, and the endless content would then
  // compress to almost nothing.
  uint64_t state_ = 88172645463325252ull;
};

// The same bytes a CountingReader with a limit of `n` delivers, so the two formulas must change
// together. Expected(28) is the alphabet followed by "ab".
std::string Expected(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Gives each test its own server and a client bound to it, so request counts and recorded requests
// start from nothing in every test.
class ClientTest : public ::testing::Test {
 protected:
  // Declared before `client_` because that initializer calls server_.url(). Members are destroyed
  // in reverse order, so the client also goes away before the server it talks to.
  HttpServer server_;
  std::unique_ptr<Client> client_ =
      NewClient({.BaseURI = server_.url() + "/api", .Token = "tok-123"});
};

TEST(BuildQueryString, SortsAndEscapes) {
  // A space becomes "+", while reserved characters and non-ASCII bytes are percent-escaped: "ü" is
  // two bytes in UTF-8 and gives %C3%BC. An empty value keeps its "=", and "~-_." pass through as
  // they are.
  const std::pair<Params, std::string> cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "x y"}}, "?a=x+y&b=2"},
      {{{"host", "3,4"}, {"k&=", "ü/?"}}, "?host=3%2C4&k%26%3D=%C3%BC%2F%3F"},
      {{{"e", ""}, {"~-_.", "AZaz09"}}, "?e=&~-_.=AZaz09"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(buildQueryString(params), want);
}

TEST(ApiResponse, CanonicalNamesAndMeta) {
  // Each part after a dash starts with a capital and the rest is lowered, even around an empty
  // part as in "a--b". A name with a space is not a valid header name and comes back unchanged.
  const std::pair<std::string, std::string> names[] = {{"x-qm-meta-total", "X-Qm-Meta-Total"},
                                                       {"CONTENT-TYPE", "Content-Type"},
                                                       {"etag", "Etag"},
                                                       {"bad header", "bad header"},
                                                       {"a--b", "A--B"}};
  for (const auto& [in, want] : names) EXPECT_EQ(CanonicalHeaderKey(in), want);

  ApiResponse r;
  EXPECT_TRUE(r.Meta().empty());
  r.Header["X-Qm-Meta-Total"] = {"7", "8"};
  r.Header["Foo-X-Qm-Meta-Page"] = {"2"};
  r.Header["Content-Type"] = {"application/json"};
  // The marker is cut out wherever it stands in the name, so "Foo-X-Qm-Meta-Page" gives
  // "Foo-Page". Of the values "7" and "8" only the first is kept, and headers without the marker
  // are left out.
  EXPECT_EQ(r.Meta(), (std::map<std::string, std::string>{{"Total", "7"}, {"Foo-Page", "2"}}));
  EXPECT_EQ(r.GetHeader("content-type"), "application/json");
}

TEST_F(ClientTest, BodilessRequestCarriesFixedHeadersAndJsonContentType) {
  Outcome r = client_->makeRequest("GET", "/hosts/12/agents", {}, Body());
  // The streamed message is evaluated only when the check fails, so a successful outcome's missing
  // error is not dereferenced.
  ASSERT_TRUE(r.ok()) << r.error->message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->Status, "200 OK");

  RecordedRequest req = server_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  // The client puts "/v2" between the base URI's "/api" and the path given to makeRequest().
  EXPECT_EQ(req.path, "/api/v2/hosts/12/agents");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body, "");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(req.Header("Pragma"), "no-cache");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.Header("User-Agent"), "quillmark-api-client/v0.2.4");
  // Compares the whole list of values, so a header sent twice would fail here where a lookup of a
  // single value might not show it.
  EXPECT_EQ(req.HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_FALSE(req.HasHeader("Content-Encoding"));
  // libcurl can add "Expect: 100-continue" to uploads by itself; no such header may appear here.
  EXPECT_FALSE(req.HasHeader("Expect"));
}

TEST_F(ClientTest, JsonBodyEndsWithOneNewlineAndHeadersAreAdded) {
  // Set on the client, not on the request, so it would travel with every later request of this
  // client too.
  client_->Headers["Content-Type"] = "text/x-extra";
  Outcome r = client_->makeRequest("PUT", "/x", {{"b", "2"}, {"a", "x y"}},
                                   Body::JSON(std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_TRUE(r.ok());
  RecordedRequest req = server_.requests().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.query, "a=x+y&b=2");
  // The newline is part of the encoded body, so it also counts towards the body's length.
  EXPECT_EQ(req.body, "{\"k\":\"v\"}\n");
  // Added, not set: the client's own entry and the body's content type both travel.
  EXPECT_EQ(req.HeaderValues("Content-Type"),
            (std::vector<std::string>{"text/x-extra", "application/json"}));
}

TEST_F(ClientTest, StatusHandling) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" = success
  };
  const Case cases[] = {
      {200, R"({"a":"1"})", ""},
      {201, R"({"a":"1"})", ""},
      {204, "", ""},
      {300, "", "HTTP Status Code: 300 Multiple Choice"},  // the reason phrase as sent
      {404, R"({"a":"nf"})", "HTTP Status Code: 404 Not Found"},
      {500, "oops", "HTTP Status Code: 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.SetResponse(
        {.status = c.status, .body = c.body, .headers = {{"X-Qm-Meta-Total", "7"}}});
    // The "keep" entry tells a target that was never touched from one that was decoded into.
    std::map<std::string, std::string> target{{"keep", "x"}};
    Outcome r = client_->makeRequest("POST", "/events", {}, Body(), DecodeInto(target));
    ASSERT_TRUE(r.response);  // also alongside an error
    EXPECT_EQ(r.response->StatusCode, c.status);
    EXPECT_EQ(r.response->Meta(), (std::map<std::string, std::string>{{"Total", "7"}}));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->message(), c.error);
      EXPECT_TRUE(r.error->is(ErrorKind::kHttpStatus));
    }
    // JSON answers are decoded whatever the status; anything else leaves the target.
    if (c.body.starts_with("{")) {
      // Cuts the value out of the JSON text: it starts at index 6, and 8 characters are not part
      // of it. {"a":"nf"} has 10 characters, so substr(6, 2) gives "nf". The comparison is with
      // the whole map, so "keep" must be gone after decoding.
      EXPECT_EQ(target,
                (std::map<std::string, std::string>{{"a", c.body.substr(6, c.body.size() - 8)}}));
    } else {
      EXPECT_EQ(target, (std::map<std::string, std::string>{{"keep", "x"}}));
    }
  }
}

// A gzip answer inflates in the client: a small compressed body to decode must not
// become an unbounded one. One that nobody decodes is counted and dropped.
TEST_F(ClientTest, ResponseBodiesAreCappedAfterDecompression) {
  // 1 MiB, small enough that bodies well beyond it are still quick to build and send.
  constexpr size_t kCap = 1 << 20;
  // Compresses through the same GzipReader the API code provides, reading until it reports 0
  // bytes. A read error also ends the loop and returns what was gathered so far.
  auto gzipped = [](const std::string& text) {
    StringReader in(text);
    internal::GzipReader gz(in);
    std::string out;
    char buf[16384];
    for (;;) {
      auto n = gz.Read(buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  // A JSON value padded with blanks to `size` bytes.
  auto json_of_size = [](size_t size) {
    std::string j = R"({"a":"1"})";
    // The value itself takes 9 bytes and the rest is blanks, which JSON allows after a value. The
    // text therefore decodes to the same map at any size, and only the size decides whether a case
    // passes.
    j.resize(size, ' ');
    return j;
  };
  struct Case {
    std::string name;
    size_t size;  // bytes once decoded
    bool gzip;
    bool too_large;
  };
  const Case cases[] = {
      {"plain, at the cap", kCap, false, false},
      {"gzip, at the cap", kCap, true, false},
      {"plain, one byte over", kCap + 1, false, true},
      {"gzip, 64 times the cap", 64 * kCap, true, true},
  };
  // A client of its own, as the fixture's client is built without setting MaxResponseBytes.
  auto client =
      NewClient({.BaseURI = server_.url() + "/api", .Token = "t", .MaxResponseBytes = kCap});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = json_of_size(c.size);
    ScriptedResponse answer{.body = c.gzip ? gzipped(text) : text};
    if (c.gzip) {
      // A type the server would not compress again itself.
      answer.content_type = "application/octet-stream";
      answer.headers = {{"Content-Encoding", "gzip"}};
      // Makes sure the body on the wire is below the cap, so that only its inflated size can cause
      // the refusal in the 64 MiB case.
      ASSERT_LT(answer.body.size(), kCap);
    }
    server_.SetResponse(answer);
    std::map<std::string, std::string> target;
    Outcome r = client->makeRequest("GET", "/big", {}, Body(), DecodeInto(target));
    if (c.too_large) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->message(), fmt::format("Get {}: response body exceeds {} bytes",
                                                Quote(server_.url() + "/api/v2/big"), kCap));
      ASSERT_TRUE(r.response);  // the headers came back
      EXPECT_LE(r.response->Body.size(), kCap);
      EXPECT_TRUE(target.empty());  // a cut body is not decoded
    } else {
      EXPECT_TRUE(r.ok()) << r.error->message();
      // The cap is inclusive: a body of exactly 1048576 bytes is kept whole, and one byte more is
      // refused.
      EXPECT_EQ(r.response->Body.size(), c.size);
      EXPECT_EQ(target, (std::map<std::string, std::string>{{"a", "1"}}));
    }
  }
  // A request that decodes nothing keeps nothing, so its answer is not capped.
  server_.SetResponse({.body = json_of_size(64 * kCap)});
  Outcome undecoded = client->makeRequest("GET", "/big", {}, Body());
  EXPECT_TRUE(undecoded.ok()) << undecoded.error->message();
  ASSERT_TRUE(undecoded.response);
  EXPECT_TRUE(undecoded.response->Body.empty());
}

// A JSON answer is decoded only within its nesting and value limits; beyond them
// the request fails and the target stays as it was. The defaults hold against the
// two answers that took hundreds of MiB to parse: a cap's worth of "[" and of
// "[{},{},...]".
TEST_F(ClientTest, RefusesJsonAnswersBeyondTheLimits) {
  // Adds whole pieces only, so the result may be a little shorter than `bytes`: repeat("{},", 8)
  // gives the 6 bytes "{},{},".
  auto repeat = [](std::string_view piece, size_t bytes) {
    std::string s;
    while (s.size() + piece.size() <= bytes) s += piece;
    return s;
  };
  struct Case {
    std::string name;
    ClientOptions limits;
    std::string body;
    int status;
    std::string error;  // "" when decoded
  };
  // Depth counts the outer object as level 1, so {"l":[[]]} reaches 3. Values count containers and
  // their contents but not keys: {"a":"1","b":"2","c":[1,2]} is the object, two strings, the list
  // and two numbers, which makes 6.
  const ClientOptions small{.MaxJsonDepth = 3, .MaxJsonValues = 6};
  const std::string url = server_.url() + "/api/v2/x";
  // The two large bodies must not exceed the response cap, or the size error would come before the
  // JSON one. For the list, "[" is 1 byte, the repeated part at most the cap minus 4, and "{}]" is
  // 3, so the sum is at most the cap.
  const Case cases[] = {
      {"at the depth limit", small, R"({"a":"1","l":[[]]})", 200, ""},
      {"one level deeper", small, R"({"a":"1","l":[[[]]]})", 200,
       fmt::format("Get {}: JSON answer nested deeper than 3 levels", Quote(url))},
      {"at the value limit", small, R"({"a":"1","b":"2","c":[1,2]})", 200, ""},
      {"one value more", small, R"({"a":"1","b":"2","c":[1,2,3]})", 200,
       fmt::format("Get {}: JSON answer holds more than 6 values", Quote(url))},
      {"the status error stays the error", small, "[[[[[[[[", 503,
       "HTTP Status Code: 503 Service Unavailable"},
      {"a cap of [, default limits",
       {},
       std::string(kDefaultMaxResponseBytes, '['),
       200,
       fmt::format("Get {}: JSON answer nested deeper than {} levels", Quote(url),
                   kDefaultMaxJsonDepth)},
      {"a cap of [{},{},...], default limits",
       {},
       "[" + repeat("{},", kDefaultMaxResponseBytes - 4) + "{}]",
       200,
       fmt::format("Get {}: JSON answer holds more than {} values", Quote(url),
                   kDefaultMaxJsonValues)},
      {"not JSON is still no error", small, "<html>", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the cases are const and each one still needs the address of the running
    // server.
    ClientOptions options = c.limits;
    options.BaseURI = server_.url() + "/api";
    options.Token = "t";
    auto client = NewClient(options);
    server_.SetResponse({.status = c.status, .body = c.body});
    std::map<std::string, std::string> target{{"keep", "x"}};
    Outcome r = client->makeRequest("GET", "/x", {}, Body(), DecodeInto(target));
    ASSERT_TRUE(r.response);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->message();
      // The target is not compared for the passing cases: their bodies hold a list or no JSON at
      // all, which do not fit a map of strings. Here only the absence of an error matters.
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.error);
    // The check for limits has to come before the target is written, so even the "a" entry that
    // precedes the deep or surplus part must not have arrived.
    EXPECT_EQ(target, (std::map<std::string, std::string>{{"keep", "x"}}));
  }
}

// The first JSON value of a body is decoded; what follows it is left unread.
TEST_F(ClientTest, DecodesTheFirstJsonValueOfTheBody) {
  const std::pair<std::string, std::map<std::string, std::string>> cases[] = {
      {R"( {"a":"1"} trailing)", {{"a", "1"}}},
      {R"({"a":"1"}{"b":"2"})", {{"a", "1"}}},
      {R"({"a":)", {{"keep", "x"}}},
      {"", {{"keep", "x"}}},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    server_.SetResponse({.body = body});
    std::map<std::string, std::string> target{{"keep", "x"}};
    // Where a value is decoded, the target starts empty and must end up with exactly that value.
    // For the cut-off and the empty body "keep" stays in, to show that the target is left alone.
    if (want.count("a")) target.clear();
    // Neither trailing text nor an incomplete or empty body counts as a request error.
    EXPECT_TRUE(client_->makeRequest("GET", "/x", {}, Body(), DecodeInto(target)).ok());
    EXPECT_EQ(target, want);
  }
}

TEST_F(ClientTest, RedirectsAreRefusedAndReturned) {
  struct Case {
    int status;
    bool stream_body;
    std::string error_part;
  };
  const Case cases[] = {
      {302, false, "api-client does not follow HTTP redirects"},
      {301, true, "api-client does not follow HTTP redirects"},
      {307, false, "api-client does not follow HTTP redirects"},
      // A 307 cannot resend a body that was streamed: no redirect, a status error.
      {307, true, "HTTP Status Code: 307 Temporary Redirect"},
  };
  // Requests the server should have seen so far, one for each case. The Location points back at
  // this same server, so a followed redirect would raise its count by a second one.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.SetResponse(
        {.status = c.status, .headers = {{"Location", server_.url() + "/elsewhere"}}});
    // Declared before the body because the Stream holds only a pointer to it; it has to live until
    // makeRequest() has returned.
    CountingReader content(10);
    Body body = c.stream_body ? Body::Raw(Stream{.content = &content, .contentType = "text/plain"})
                              : Body::JSON(1);
    Outcome r = client_->makeRequest("POST", "/x", {}, body);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->message().find(c.error_part), std::string::npos) << r.error->message();
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->StatusCode, c.status);
    EXPECT_EQ(server_.request_count(), ++sent);  // never followed
  }
}

TEST_F(ClientTest, StreamedBodiesGzippedOnlyWhenAskedAndEnabled) {
  // The odd 17 bytes make the last read a partial one for the usual power-of-two buffer sizes, so
  // a lost or repeated tail would show.
  const size_t size = 3 * 1024 * 1024 + 17;
  struct Case {
    bool gzip_it;
    bool enabled;
  };
  // Compression needs both the stream's wish and the client's switch, so only the first of these
  // cases may be sent as gzip.
  for (Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << c.gzip_it << c.enabled);
    client_->gzipEnabled = c.enabled;
    CountingReader content(size);
    Outcome r = client_->makeRequest(
        "POST", "/log", {},
        Body::Raw(Stream{.content = &content, .contentType = "text/plain", .gzipIt = c.gzip_it}));
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ(content.closes, 1);
    // The server keeps the requests of all cases, so the latest one is taken.
    RecordedRequest req = server_.requests().back();
    EXPECT_EQ(req.Header("Content-Type"), "text/plain");
    EXPECT_EQ(req.Header("Content-Encoding"), c.gzip_it && c.enabled ? "gzip" : "");
    // The recorded body is already inflated by the server, so one comparison serves all cases.
    // EXPECT_TRUE is used because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(req.body == Expected(size)) << "body differs, " << req.body.size() << " bytes";
  }
}

TEST_F(ClientTest, StreamReadErrorEndsTheRequestWithIt) {
  for (bool gzip_it : {true, false}) {
    // Fails at about 100000 of 1048576 bytes, so the error strikes in the middle of the upload and
    // cannot be mistaken for the end of the content.
    CountingReader content(1 << 20, 100000, "disk on fire");
    Outcome r = client_->makeRequest(
        "POST", "/log", {},
        Body::Raw(Stream{.content = &content, .contentType = "text/plain", .gzipIt = gzip_it}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->message().find("disk on fire"), std::string::npos) << r.error->message();
    // The content is closed once on the failure path as well, with or without compression.
    EXPECT_EQ(content.closes, 1);
  }
}

TEST(ClientEarlyClose, EndlessUploadReturnsWhenTheServerStopsReading) {
  // Reads just the request head, then answers and closes, so the upload is still running when the
  // connection ends.
  testing::RawServer server(
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
      /*read_body=*/false);
  // The limit is a backstop: a client that failed to notice the hang-up would otherwise never
  // return, as the content has no end.
  auto client = NewClient(
      {.BaseURI = server.url() + "/api", .Token = "t", .Timeout = std::chrono::seconds(30)});
  CountingReader endless(SIZE_MAX);
  Outcome r = client->makeRequest(
      "POST", "/log", {},
      Body::Raw(Stream{.content = &endless, .contentType = "text/plain", .gzipIt = true}));
  // Depending on timing the client sees the 413 or a broken connection; either way
  // the request is over, not timed out, and the content was closed exactly once.
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error->timeout()) << r.error->message();
  EXPECT_EQ(endless.closes, 1);
}

TEST_F(ClientTest, TransportErrorsCarryNoResponse) {
  int dead_port;
  {
    // Starting and at once destroying a server yields a port number that was just free and has no
    // listener any more, so connecting to it is refused.
    HttpServer gone;
    dead_port = gone.port();
  }
  auto client = NewClient({.BaseURI = "http://127.0.0.1:" + std::to_string(dead_port) + "/api"});
  Outcome r = client->makeRequest("POST", "/events", {}, Body::JSON(1));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response);
  // rfind() with position 0 can match only at the start, so this is a prefix test. The port and
  // the reason after it are left open.
  EXPECT_EQ(r.error->message().rfind("Post \"http://127.0.0.1:", 0), 0u) << r.error->message();
}

// A base URI may carry a user and password; no request error shows them.
TEST_F(ClientTest, RequestErrorsMaskTheBaseUrisCredentials) {
  int dead_port;
  {
    HttpServer gone;
    dead_port = gone.port();
  }
  const std::string live = "127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    std::string name;
    std::string authority;  // host and port after the credentials
    ScriptedResponse answer;
    std::string error_part;
  };
  // The cases fail at different stages: while connecting, on the answer's status, while receiving
  // the body, and on the URL itself, since 99999 is above the highest port, 65535.
  const Case cases[] = {
      {"connection refused", "127.0.0.1:" + std::to_string(dead_port), {}, "Couldn't connect"},
      {"a redirect refused",
       live,
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "does not follow HTTP redirects"},
      {"a body over the cap",
       live,
       {.body = std::string(64, ' ')},
       "response body exceeds 16 bytes"},
      {"a port curl refuses", "127.0.0.1:99999", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetResponse(c.answer);
    // The cap of 16 bytes is what makes the 64 blanks of the third case too large; the other cases
    // fail for their own reasons.
    auto client = NewClient({.BaseURI = "http://bob:S3CRET@" + c.authority + "/api",
                             .Token = "t",
                             .MaxResponseBytes = 16});
    std::map<std::string, std::string> decoded;  // only decoded answers are capped
    Outcome r = client->makeRequest("GET", "/x", {}, Body(), DecodeInto(decoded));
    ASSERT_FALSE(r.ok());
    const std::string& text = r.error->message();
    EXPECT_EQ(text.find("S3CRET"), std::string::npos) << text;
    // User and password are masked together, while host, port and path stay readable for whoever
    // has to find the fault.
    EXPECT_EQ(text.rfind("Get \"http://********@" + c.authority + "/api/v2/x\": ", 0), 0u) << text;
    EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
  }
}

TEST_F(ClientTest, WholeRequestTimeLimit) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the answer back until the promise is fulfilled. The future is captured by value because
  // the handler lives in the server, which outlasts this function's local variables.
  server_.SetHandler([released](const RecordedRequest&) {
    released.wait();
    return ScriptedResponse{};
  });
  auto quick = NewClient(
      {.BaseURI = server_.url() + "/api", .Token = "t", .Timeout = std::chrono::milliseconds(300)});
  Outcome r = quick->makeRequest("GET", "/slow", {}, Body());
  // Comes before the checks, so that the waiting handler can finish whatever they find.
  release.set_value();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->timeout()) << r.error->message();
}

TEST_F(ClientTest, EncodingFailureSendsNothing) {
  Event e;
  // JSON has no way to write NaN, so encoding fails before there is a body to send.
  e.Score = std::nan("");
  Outcome r = client_->Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "json: unsupported value: NaN");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ClientTest, ConnectionsAreReused) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->makeRequest("GET", "/x", {}, Body()).ok());
  auto reqs = server_.requests();
  // The remote port is the client's end of the connection, so equal ports mean that the requests
  // shared one TCP connection.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST_F(ClientTest, OneClientManyThreads) {
  // Installed before the threads start. Echoing the query ties each answer to its request: id
  // "2-7" must come back as "id=2-7".
  server_.SetHandler([](const RecordedRequest& req) {
    return ScriptedResponse{.body = "{\"echo\":\"" + req.query + "\"}"};
  });
  constexpr int kThreads = 6, kEach = 15;
  // The threads only count successes, and the one check is made after they have been joined.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it while the threads run; the rest is shared
    // by reference and stays valid until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::map<std::string, std::string> got;
        CountingReader content(1000);
        // Odd rounds send JSON and even ones a compressed stream, so both kinds of upload overlap
        // on the one client. Every thread makes 8 streamed and 7 JSON requests.
        Body body = i % 2 ? Body::JSON(id)
                          : Body::Raw(Stream{
                                .content = &content, .contentType = "text/plain", .gzipIt = true});
        Outcome r = client_->makeRequest("POST", "/c", {{"id", id}}, body, DecodeInto(got));
        // An answer delivered to the wrong thread would carry another id and not be counted.
        if (r.ok() && got["echo"] == "id=" + id) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  // 6 threads times 15 rounds is 90: no request was lost and none was sent twice.
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kThreads * kEach));
}

TEST(ClientHttps, TrustsOnlyTheGivenRoots) {
  qm::testing::TempDir dir;
  // The certificates are written below `dir`, which is declared first and therefore removed last.
  qm::testing::TestCa ca(dir.path());
  HttpServer server(ca.server_cert_file, ca.server_key_file);
  auto trusting = NewClient({.BaseURI = server.url() + "/api", .CaFile = ca.ca_file});
  Outcome ok = trusting->Ping.Ping();
  EXPECT_TRUE(ok.ok()) << ok.error->message();
  EXPECT_EQ(server.requests().at(0).path, "/api/v2/ping");

  auto other = NewClient({.BaseURI = server.url() + "/api", .CaFile = ca.other_ca_file});
  Outcome bad = other->Ping.Ping();
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.response);
  // Still the one request of the trusting client: the handshake with the other root fails before
  // any HTTP is sent.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace qm::api
