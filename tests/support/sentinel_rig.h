// SentinelRig: a real primary, one replica of it and three Sentinels watching it
// (quorum 2), each on a free loopback port in its own temporary directory, for
// tests of what an agent makes of a Sentinel. The Sentinels notice a silent peer or
// primary after down_after and give up a failover after failover_timeout, so
// failovers and quorum losses show in seconds.
//
//   testing::SentinelRig rig({.password = "s3cret"});
//   ASSERT_TRUE(rig.WaitSettled());           // every Sentinel knows all the others
//   rig.Cli(rig.sentinel(0), {"SENTINEL", "FAILOVER", testing::SentinelRig::kPrimaryName});
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/redis_server.h"

namespace qm::testing {

class SentinelRig {
 public:
  // The name the Sentinels know the primary by.
  static constexpr char kPrimaryName[] = "main-db";
  static constexpr std::size_t kSentinels = 3;

  struct Options {
    // When set, every Sentinel wants it (requirepass) and gives it to the others.
    std::string password{};
    std::chrono::milliseconds down_after{1000};
    std::chrono::milliseconds failover_timeout{3000};
  };

  SentinelRig() : SentinelRig(Options{}) {}
  explicit SentinelRig(Options options);

  RedisServer& primary() { return *primary_; }
  RedisServer& replica() { return *replica_; }
  RedisServer& sentinel(std::size_t i) { return *sentinels_.at(i); }
  const std::string& password() const { return options_.password; }

  // Runs redis-cli against `server` (with the rig's password when it is a
  // Sentinel) and returns its standard output; empty when it failed.
  std::string Cli(const RedisServer& server, const std::vector<std::string>& command) const;

  // What Sentinel `i` says of the primary (SENTINEL MASTER), field by field.
  std::map<std::string, std::string> PrimaryFacts(std::size_t i) const;

  // Waits until every Sentinel knows the replica and the two other Sentinels and
  // finds the primary up; false after `patience`.
  bool WaitSettled(std::chrono::seconds patience = std::chrono::seconds(30)) const;

 private:
  Options options_;
  std::unique_ptr<RedisServer> primary_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

// Runs redis-cli against 127.0.0.1:port (REDISCLI_AUTH=password when not empty)
// and returns its standard output; empty when it failed or timed out.
std::string RedisCliOutput(int port, const std::string& password,
                           const std::vector<std::string>& command);

}  // namespace qm::testing
