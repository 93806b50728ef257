// The API client through the process-wide transport: a request routed through a
// SOCKS5 proxy reaches the server, and the proxy's own refusal reaches the caller.
#include <gtest/gtest.h>

#include "api/client.h"
#include "net/netsetup.h"
#include "support/http_server.h"
#include "support/proxies.h"

namespace qm::api {
namespace {

class ClientThroughSocks : public ::testing::Test {
 protected:
  void TearDown() override { net::internal::ResetNetSetupForTest(); }
  qm::testing::HttpServer server_;
  qm::testing::Microsocks proxy_{"agent", "s3cret"};
};

TEST_F(ClientThroughSocks, ReachesTheServerAndReportsTheProxyRefusal) {
  const ClientOptions options{.BaseURI = server_.url() + "/api", .Token = "tok"};
  auto client = NewClient(options);

  ASSERT_TRUE(net::NetSetup("socks5://agent:s3cret@" + proxy_.address(), false));
  Outcome ok = client->makeRequest("GET", "/ping", {}, Body());
  ASSERT_FALSE(ok.error) << ok.error->message();
  EXPECT_EQ(server_.request_count(), 1u);

  net::internal::ResetNetSetupForTest();
  ASSERT_TRUE(net::NetSetup("socks5://agent:wrong@" + proxy_.address(), false));
  // A fresh client: the first one would reuse its open tunnel.
  Outcome refused = NewClient(options)->makeRequest("GET", "/ping", {}, Body());
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->message().find("proxy: SOCKS5 proxy at " + proxy_.address() +
                                          " rejected username/password"),
            std::string::npos)
      << refused.error->message();
  EXPECT_EQ(refused.error->message().find("wrong"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace qm::api
