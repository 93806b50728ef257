// The HTTP(S) server and CA fixtures, exercised with plain libcurl so that their own
// faults do not show up as client faults elsewhere.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/http_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qm::testing {
namespace {

// libcurl may deliver a body in several pieces, hence the append. It aborts the transfer if the
// callback returns anything but the number of bytes it was given.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// `code` tells whether the transfer worked and `status` what the server said: a 404 still has
// CURLE_OK, and a failed handshake leaves the status at 0.
struct Fetched {
  CURLcode code;
  long status = 0;
  std::string body;
};

// Sends a GET unless `post` has content. The header list stays the caller's and must outlive the
// call.
Fetched Fetch(const std::string& url, const std::string& ca_file = "",
              const std::string& post = "", curl_slist* headers = nullptr) {
  CURL* h = curl_easy_init();
  Fetched out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  if (!post.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post.data());
    // The size is given explicitly because gzip data can contain zero bytes, at which libcurl
    // would otherwise end the body. libcurl does not copy the data, so `post` must last until the
    // transfer is done.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  out.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(h);
  return out;
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // compressBound() assumes the smaller zlib wrapper, so the extra 64 bytes leave room for the
  // gzip one. The single deflate() call can then finish.
  std::string out(compressBound(in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpServerFixture, RecordsRequestsAndAnswersFromScript) {
  HttpServer server;
  server.SetResponse({.status = 404, .body = "{\"a\":1}", .headers = {{"X-Qm-Meta-Total", "7"}}});
  curl_slist* headers = curl_slist_append(nullptr, "Content-Encoding: gzip");
  headers = curl_slist_append(headers, "X-Twice: 1");
  headers = curl_slist_append(headers, "X-Twice: 2");
  Fetched got = Fetch(server.url() + "/v2/x%20y?b=2&a=1", "", Gzip("hello body"), headers);
  curl_slist_free_all(headers);
  ASSERT_EQ(got.code, CURLE_OK);
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "{\"a\":1}");

  auto req = server.WaitForRequest(1);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  // Path and query are recorded as sent: "%20" is not decoded and the parameters are not sorted.
  EXPECT_EQ(req->path, "/v2/x%20y");
  EXPECT_EQ(req->query, "b=2&a=1");
  // The body was sent compressed, so the server must have inflated it, yet the Content-Encoding
  // header is still on record.
  EXPECT_EQ(req->body, "hello body");
  EXPECT_EQ(req->Header("content-encoding"), "gzip");
  EXPECT_EQ(req->HeaderValues("X-Twice"), (std::vector<std::string>{"1", "2"}));
  EXPECT_GT(req->remote_port, 0);
}

TEST(HttpServerFixture, ServesHttpsWithTheTestCaOnly) {
  TempDir dir;
  TestCa ca(dir.path());
  HttpServer server(ca.server_cert_file, ca.server_key_file);
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);

  Fetched trusted = Fetch(server.url() + "/ping", ca.ca_file);
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.status, 200);
  // The certificate has to cover the name localhost as well as the address 127.0.0.1.
  Fetched by_name = Fetch("https://localhost:" + std::to_string(server.port()) + "/", ca.ca_file);
  EXPECT_EQ(by_name.code, CURLE_OK);

  EXPECT_EQ(Fetch(server.url() + "/ping", ca.other_ca_file).code, CURLE_PEER_FAILED_VERIFICATION);
  // The reverse pairing shows that the second CA works with its own server, so the refusals come
  // from the mismatch and not from a broken certificate.
  HttpServer other(ca.other_server_cert_file, ca.other_server_key_file);
  EXPECT_EQ(Fetch(other.url() + "/", ca.other_ca_file).code, CURLE_OK);
  EXPECT_EQ(Fetch(other.url() + "/", ca.ca_file).code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace qm::testing
