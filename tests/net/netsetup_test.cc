// NetSetup end to end: real HTTP(S) servers reached directly, through tinyproxy
// and through microsocks, with libcurl handles prepared the way the API client
// prepares them. Each test starts from the state before any NetSetup.
#include "net/netsetup.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "net/proxy/dialer.h"
#include "net/transport.h"
#include "net/transport_state.h"
#include "support/http_server.h"
#include "support/proxies.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qm::net {
namespace {

using qm::testing::HttpServer;
using qm::testing::Microsocks;
using qm::testing::ScriptedServer;
using qm::testing::TempDir;
using qm::testing::TestCa;
using qm::testing::Tinyproxy;

struct Response {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string error;  // curl's text, or the proxy dialer's own error
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Response Get(const std::string& url) {
  CURL* h = curl_easy_init();
  char errbuf[CURL_ERROR_SIZE] = "";
  Response r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  ApplyDefaultClient(h);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.error = errbuf;
  if (auto e = TakeDialError(h)) r.error = e->message();
  curl_easy_cleanup(h);
  return r;
}

class NetSetupTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {
      "SOCKS_SERVER", "ALL_PROXY", "all_proxy", "HTTP_PROXY",    "http_proxy",  "HTTPS_PROXY",
      "https_proxy",  "NO_PROXY",  "no_proxy",  "SSL_CERT_FILE", "SSL_CERT_DIR"};

  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    // The test CA is trusted the way the system's roots are: SSL_CERT_FILE.
    setenv("SSL_CERT_FILE", ca_.ca_file.c_str(), 1);
    internal::ResetNetSetupForTest();
  }
  void TearDown() override {
    internal::ResetNetSetupForTest();
    for (const auto& [name, v] : saved_) {
      if (v) {
        setenv(name, v->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

  std::string HttpsUrl() const {
    return "https://localhost:" + std::to_string(https_.port()) + "/v2/ping";
  }
  std::string HttpUrl() const {
    return "http://localhost:" + std::to_string(http_.port()) + "/v2/ping";
  }
  static std::string Dest(const HttpServer& s) { return "localhost:" + std::to_string(s.port()); }

  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  TempDir dir_;
  TestCa ca_{dir_.path()};
  HttpServer https_{ca_.server_cert_file, ca_.server_key_file};
  HttpServer http_;
};

TEST_F(NetSetupTest, EmptyProxyConnectsDirectlyWhateverTheEnvironmentSays) {
  Tinyproxy web_proxy;
  Microsocks socks;
  setenv("HTTP_PROXY", web_proxy.url().c_str(), 1);
  setenv("ALL_PROXY", socks.url().c_str(), 1);
  setenv("SOCKS_SERVER", socks.url().c_str(), 1);
  ASSERT_TRUE(NetSetup("", false));
  for (const auto& url : {HttpsUrl(), HttpUrl()}) {
    auto r = Get(url);
    EXPECT_EQ(r.code, CURLE_OK) << url << ": " << r.error;
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(web_proxy.Log().find("localhost:"), std::string::npos) << web_proxy.Log();
  EXPECT_EQ(socks.Log().find("connected to"), std::string::npos) << socks.Log();
  EXPECT_EQ(https_.request_count() + http_.request_count(), 2u);
}

TEST_F(NetSetupTest, AutoPrefersTheSocksProxyOfTheEnvironment) {
  Microsocks socks;
  Tinyproxy web_proxy;
  setenv("ALL_PROXY", socks.url().c_str(), 1);
  setenv("HTTP_PROXY", web_proxy.url().c_str(), 1);
  ASSERT_TRUE(NetSetup("auto", false));
  auto r = Get(HttpsUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(socks.WaitForLog("connected to " + Dest(https_))) << socks.Log();
  EXPECT_EQ(web_proxy.Log().find("localhost:"), std::string::npos);
}

TEST_F(NetSetupTest, AutoUsesHttpProxyForEveryRequestUnlessExcluded) {
  Tinyproxy web_proxy;
  setenv("http_proxy", web_proxy.url().c_str(), 1);
  ASSERT_TRUE(NetSetup("auto", false));
  auto r = Get(HttpsUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_TRUE(web_proxy.WaitForLog("CONNECT " + Dest(https_))) << web_proxy.Log();

  internal::ResetNetSetupForTest();
  setenv("NO_PROXY", "localhost", 1);
  ASSERT_TRUE(NetSetup("auto", false));
  r = Get(HttpUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(web_proxy.Log().find(Dest(http_)), std::string::npos) << web_proxy.Log();
}

TEST_F(NetSetupTest, AutoWithNothingSetIsDirect) {
  ASSERT_TRUE(NetSetup("auto", false));
  EXPECT_NE(proxy::Direct(), nullptr);
  auto r = Get(HttpsUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(https_.request_count(), 1u);
}

TEST_F(NetSetupTest, FixedHttpProxyTunnelsHttpsAndForwardsHttp) {
  Tinyproxy web_proxy;
  setenv("NO_PROXY", "localhost", 1);  // a fixed proxy ignores exclusions
  ASSERT_TRUE(NetSetup(web_proxy.url(), false));
  auto r = Get(HttpsUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_TRUE(web_proxy.WaitForLog("CONNECT " + Dest(https_))) << web_proxy.Log();
  r = Get(HttpUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_TRUE(web_proxy.WaitForLog("GET http://" + Dest(http_) + "/v2/ping")) << web_proxy.Log();
}

TEST_F(NetSetupTest, SocksProxyWithCredentials) {
  Microsocks socks("agent", "s3cret");
  ASSERT_TRUE(NetSetup(socks.url(), false));
  auto r = Get(HttpsUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_TRUE(socks.WaitForLog("connected to " + Dest(https_))) << socks.Log();

  internal::ResetNetSetupForTest();
  ASSERT_TRUE(NetSetup("socks5://agent:wrong@" + socks.address(), false));
  r = Get(HttpsUrl());
  EXPECT_EQ(r.code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(r.error, "proxy: SOCKS5 proxy at " + socks.address() + " rejected username/password");
}

TEST_F(NetSetupTest, SocksProxyResolvesTheDestinationName) {
  // A name nobody here can resolve: only a proxy given the name can serve it.
  std::string request;
  {
    ScriptedServer proxy([&](ScriptedServer::Peer& peer) {
      peer.Read(3);
      peer.Write(std::string("\x05\x00", 2));
      request = peer.Read(5 + 19 + 2);
      peer.Write(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
      peer.ReadUntil("\r\n\r\n");
      peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      peer.WaitClosed();
    });
    ASSERT_TRUE(NetSetup("socks://" + proxy.address(), false));
    auto r = Get("http://api.qm-test.invalid:8080/v2/ping");
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(request, std::string("\x05\x01\x00\x03\x13", 5) + "api.qm-test.invalid" +
                         std::string("\x1f\x90", 2));
}

TEST_F(NetSetupTest, BadProxyUris) {
  struct Case {
    std::string uri, error;
  };
  const Case cases[] = {
      {"ftp://agent:s3cret@proxy.test:21", "unknown scheme ftp"},
      {"proxy.test:3128", "unknown scheme proxy.test"},
      {"/no/scheme", "unknown scheme "},
      {"://proxy.test", "parse \"://proxy.test\": missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto st = NetSetup(c.uri, false);
    ASSERT_FALSE(st) << c.uri;
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto st = NetSetup("http://agent:s3cret@[::1", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find("s3cret"), std::string::npos) << st.error().message();
  // The transport in force is untouched by a failed set-up.
  auto r = Get(HttpsUrl());
  EXPECT_EQ(r.code, CURLE_OK) << r.error;
}

TEST_F(NetSetupTest, OverrideCertsTrustsOnlyTheEmbeddedBundle) {
  ASSERT_TRUE(NetSetup("", false));
  auto r = Get(HttpsUrl());
  ASSERT_EQ(r.code, CURLE_OK) << r.error;

  internal::ResetNetSetupForTest();
  ASSERT_TRUE(NetSetup("", true));
  r = Get(HttpsUrl());
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
  loadCaRootCerts();  // a second load changes nothing
  r = Get(HttpsUrl());
  EXPECT_EQ(r.code, CURLE_PEER_FAILED_VERIFICATION) << r.error;
  EXPECT_EQ(https_.request_count(), 1u);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The built-in bundle's path with a bundle the test controls: its roots alone are
// trusted, directly and through a proxy, from one store however many connections.
TEST_F(NetSetupTest, OwnBundleIsOneSharedStoreThatAloneIsTrusted) {
  setenv("SSL_CERT_FILE", ca_.other_ca_file.c_str(), 1);  // the system's roots, now
  HttpServer other{ca_.other_server_cert_file, ca_.other_server_key_file};
  const std::string other_url = "https://localhost:" + std::to_string(other.port()) + "/";
  Tinyproxy web_proxy;
  for (const std::string& proxy : {std::string(), web_proxy.url()}) {
    SCOPED_TRACE(proxy.empty() ? "direct" : "through a proxy");
    internal::ResetNetSetupForTest();
    ASSERT_TRUE(NetSetup(proxy, false));
    EXPECT_EQ(Get(other_url).code, CURLE_OK);
    EXPECT_EQ(Get(HttpsUrl()).code, CURLE_PEER_FAILED_VERIFICATION);

    internal::TrustOnly(ReadAll(ca_.ca_file) + ReadAll(ca_.other_server_cert_file));
    const X509_STORE* store = internal::CurrentTransport()->embedded_roots.get();
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 3; ++i) {
      auto r = Get(HttpsUrl());
      EXPECT_EQ(r.code, CURLE_OK) << r.error;
    }
    // The other server's own certificate is in the bundle, its CA is not: a
    // trusted leaf passes, as libcurl's partial-chain default has it.
    EXPECT_EQ(Get(other_url).code, CURLE_OK);
    EXPECT_EQ(internal::CurrentTransport()->embedded_roots.get(), store);
  }
  EXPECT_THROW(internal::TrustOnly("no certificate here"), std::logic_error);
}

}  // namespace
}  // namespace qm::net
