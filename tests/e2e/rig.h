// The surroundings of one end-to-end scenario: a real redis-server with a
// password, the API stand-in serving its credentials, a UDP socket as the
// aggregator, a private directory for the log, lock and socket files, and the
// agent binary started against all of them. Shared by the end-to-end scenarios and
// the fault-injection suite (tests/reliability).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"
#include "e2e/standin_api.h"
#include "support/cluster_rig.h"
#include "support/redis_server.h"
#include "support/sentinel_rig.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/udp_sink.h"

namespace qm::e2e {

inline constexpr char kToken[] = "e2e-token-7f3a9c";
inline constexpr char kRedisPassword[] = "e2e-redis-pass-51d0";
inline constexpr std::uint64_t kHostId = 7;

struct RigOptions {
  bool redis = true;          // start redis-server before the agent
  bool credentials = true;    // the stand-in serves the server's credentials
  bool redisPassword = true;  // the server wants kRedisPassword (and is given it)
  std::map<std::string, std::string> agentConfig{};
  // When not 0, the credentials name this port on 127.0.0.1 instead of the real
  // server's (a scripted server standing in for Redis); the password stays.
  int credentialsPort = 0;
  // The API over HTTPS, the agent trusting the stand-in's authority (SSL_CERT_FILE).
  bool tls = false;
  // More redis-server arguments, e.g. {"--enable-debug-command", "local"}.
  std::vector<std::string> redisArgs{};
  // Redis speaks TLS only, wanting a client certificate; the credentials say
  // "tls": "true" and redis_tls() holds the files the agent needs.
  bool redisTls = false;
  // Redis listens on a unix socket only (redis().socket_path()).
  bool redisSocket = false;
  // Entries put over the credentials served, e.g. an ACL "user" and its "pass".
  std::map<std::string, std::string> credentialsOverride{};
  // A second redis-server, primary(), started first with the same password; the
  // rig's redis replicates it (--replicaof, --masterauth).
  bool replica = false;
  // A cluster of three primaries and three replicas (no password); the
  // credentials name its node 0, and the rig's own redis is not started.
  bool cluster = false;
  // A primary, a replica and three Sentinels (the Sentinels want the password
  // when redisPassword); the credentials name Sentinel 0, and the rig's own redis
  // is not started.
  bool sentinel = false;
};

class Rig {
 public:
  explicit Rig(RigOptions options = {});

  // Starts an agent with the rig's options followed by `extra` (later options
  // win), logging to standard error unless `extra` says otherwise.
  Process& StartAgent(const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& env = {});
  // The most recent agent started.
  Process& agent() { return *agents_.back(); }

  testing::RedisServer& redis() { return *redis_; }
  // The primary of a `replica` rig.
  testing::RedisServer& primary() { return *primary_; }
  testing::ClusterRig& cluster() { return *cluster_; }
  testing::SentinelRig& sentinels() { return *sentinels_; }
  StandinApi& api() { return *api_; }
  testing::UdpSink& aggregator() { return *aggregator_; }
  // Closes the aggregator's socket (datagrams to it are refused) and opens it again
  // on the same port.
  void CloseAggregator() { aggregator_.reset(); }
  void ReopenAggregator() { aggregator_ = std::make_unique<testing::UdpSink>(aggregator_port_); }
  const testing::TempDir& dir() const { return dir_; }
  // The throw-away authority of a redisTls rig.
  const testing::TestCa& redisCa() const { return *redis_ca_; }
  std::string LogDir() const { return dir_.file("log"); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::RedisServer> primary_;  // with replica
  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<testing::ClusterRig> cluster_;     // with cluster
  std::unique_ptr<testing::SentinelRig> sentinels_;  // with sentinel
  std::unique_ptr<StandinApi> api_;
  std::unique_ptr<testing::UdpSink> aggregator_;
  int aggregator_port_ = 0;
  std::vector<std::unique_ptr<Process>> agents_;
  std::string ca_file_;                        // with tls
  std::unique_ptr<testing::TestCa> redis_ca_;  // with redisTls
};

}  // namespace qm::e2e
