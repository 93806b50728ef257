#include "e2e/rig.h"

#include <filesystem>

namespace qm::e2e {

Rig::Rig(RigOptions options)
    : aggregator_(std::make_unique<testing::UdpSink>()), aggregator_port_(aggregator_->port()) {
  // The port is fixed before the server starts, so a late start still matches the
  // credentials the stand-in serves.
  const std::string password = options.redisPassword ? kRedisPassword : "";
  testing::RedisServer::Options redis{
      .password = password, .extra_args = options.redisArgs, .unix_only = options.redisSocket};
  // The primary comes first because its port goes into the replica's arguments. It always has a
  // password, so the replica gets "--masterauth" even when it asks for none itself.
  if (options.replica) {
    // No wait for more replicas before a full sync: the primary's default is 5 s.
    primary_ = std::make_unique<testing::RedisServer>(testing::RedisServer::Options{
        .password = kRedisPassword, .extra_args = {"--repl-diskless-sync-delay", "0"}});
    redis.extra_args.insert(redis.extra_args.begin(),
                            {"--replicaof", "127.0.0.1", std::to_string(primary_->port()),
                             "--masterauth", kRedisPassword});
  }
  if (options.redisTls) {
    std::filesystem::create_directories(dir_.file("redis-tls"));
    redis_ca_ = std::make_unique<testing::TestCa>(dir_.file("redis-tls"));
    redis.tls = {.cert = redis_ca_->server_cert_file,
                 .key = redis_ca_->server_key_file,
                 .ca = redis_ca_->ca_file};
  }
  redis_ = std::make_unique<testing::RedisServer>(redis);
  // A port of 0 means the server's own. A cluster or sentinel setup below replaces either choice,
  // and the sentinel wins if both are set.
  int port = options.credentialsPort ? options.credentialsPort : redis_->port();
  if (options.cluster) {
    cluster_ = std::make_unique<testing::ClusterRig>();
    port = cluster_->node(0).port();
  }
  if (options.sentinel) {
    sentinels_ =
        std::make_unique<testing::SentinelRig>(testing::SentinelRig::Options{.password = password});
    port = sentinels_->sentinel(0).port();
  }
  // The single server is created in every case, and stopped here when the test wants none running
  // or uses another setup.
  if (!options.redis || options.cluster || options.sentinel) redis_->Stop();
  StandinApi::Options api;
  api.agentConfig = options.agentConfig;
  api.token = kToken;
  if (options.tls) {
    api.tlsDir = dir_.file("tls");
    ca_file_ = api.tlsDir + "/ca.pem";
  }
  if (options.credentials) {
    api.credentials = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"pass", password}};
    if (options.redisTls) api.credentials["tls"] = "true";
    // Applied last, so an override replaces a default such as "port" or adds a new key.
    for (const auto& [key, value] : options.credentialsOverride) api.credentials[key] = value;
  }
  api_ = std::make_unique<StandinApi>(api);
}

Process& Rig::StartAgent(const std::vector<std::string>& extra,
                         const std::vector<std::string>& env) {
  std::vector<std::string> args = {
      "-host-id",  std::to_string(kHostId),
      "-api-uri",  api_->uri(),
      "-aggr-uri", "127.0.0.1:" + std::to_string(aggregator_port_),
      "-log-type", "stderr",
      "-log-dir",  LogDir(),
      "-lock-dir", dir_.file("lock"),
      "-run-dir",  dir_.file("run"),
  };
  args.insert(args.end(), extra.begin(), extra.end());
  // The token comes from the environment, as a service manager would pass it.
  std::vector<std::string> vars = {std::string("QM_API_TOKEN=") + kToken};
  if (!ca_file_.empty()) vars.push_back("SSL_CERT_FILE=" + ca_file_);
  // The caller's entries come last, and Process keeps the last entry for a name, so a test can
  // replace the token or the certificate file.
  vars.insert(vars.end(), env.begin(), env.end());
  std::filesystem::create_directories(LogDir());
  // Held by pointer, so a returned reference stays valid when a later start makes the vector grow.
  // The number is taken before the insertion, so the first agent is "#1".
  agents_.push_back(std::make_unique<Process>(
      Built("qm-redis-metrics"), args,
      Process::Options{.env = vars,
                       .name = "qm-redis-metrics #" + std::to_string(agents_.size() + 1)}));
  return *agents_.back();
}

}  // namespace qm::e2e
