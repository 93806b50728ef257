/*
 * Builds a small Redis failover setup from RedisServer objects: a primary, a replica that follows
 * it, and Sentinels that watch the primary. Queries go through redis-cli: Cli picks the password,
 * PrimaryFacts parses what one Sentinel says about the primary, and WaitSettled polls that until
 * the running Sentinels agree.
 */
#include "support/sentinel_rig.h"

#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace qm::testing {

std::string RedisCliOutput(int port, const std::string& password,
                           const std::vector<std::string>& command) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port)};
  args.insert(args.end(), command.begin(), command.end());
  ChildOptions opts{.timeout = std::chrono::seconds(10)};
  // Passed in the environment, which keeps it off the command line and avoids the warning
  // redis-cli prints for -a.
  if (!password.empty()) opts.env.push_back("REDISCLI_AUTH=" + password);
  ChildResult r = RunBinary("/usr/bin/redis-cli", args, opts);
  // A failed command gives an empty string, just like one that printed nothing.
  return r.Exited(0) ? std::move(r.out) : std::string();
}

SentinelRig::SentinelRig(Options options) : options_(std::move(options)) {
  // No wait for more replicas before a full sync: the default is 5 s.
  primary_ = std::make_unique<RedisServer>(
      RedisServer::Options{.extra_args = {"--repl-diskless-sync-delay", "0"}});
  // Needs the primary's port, so the primary has to be up first.
  replica_ = std::make_unique<RedisServer>(RedisServer::Options{
      .extra_args = {"--replicaof", "127.0.0.1", std::to_string(primary_->port()),
                     "--repl-diskless-sync-delay", "0"}});
  const std::string name = kPrimaryName;
  // The monitor line introduces the name that the next two refer to; its final 2 is the quorum,
  // the number of Sentinels that must agree the primary is down.
  std::vector<std::string> lines = {
      "sentinel monitor " + name + " 127.0.0.1 " + std::to_string(primary_->port()) + " 2",
      "sentinel down-after-milliseconds " + name + " " +
          std::to_string(options_.down_after.count()),
      "sentinel failover-timeout " + name + " " + std::to_string(options_.failover_timeout.count()),
  };
  if (!options_.password.empty()) {
    // requirepass is what clients of a Sentinel must give; sentinel-pass is what it gives to the
    // other Sentinels. The primary and replica have no password.
    lines.push_back("requirepass " + options_.password);
    lines.push_back("sentinel sentinel-pass " + options_.password);
  }
  for (std::size_t i = 0; i < kSentinels; ++i) {
    sentinels_.push_back(std::make_unique<RedisServer>(
        RedisServer::Options{.config_lines = lines, .sentinel = true}));
  }
}

std::string SentinelRig::Cli(const RedisServer& server,
                             const std::vector<std::string>& command) const {
  bool is_sentinel = false;
  // Compares addresses, so the server must be the rig's own object, not merely one with the same
  // port.
  for (const auto& s : sentinels_) is_sentinel |= s.get() == &server;
  return RedisCliOutput(server.port(), is_sentinel ? options_.password : "", command);
}

std::map<std::string, std::string> SentinelRig::PrimaryFacts(std::size_t i) const {
  // redis-cli prints names and values on alternating lines: "num-slaves" then "1" becomes
  // facts["num-slaves"] = "1". A failed query gives an empty map; an index out of range throws.
  std::istringstream lines(Cli(*sentinels_.at(i), {"SENTINEL", "MASTER", kPrimaryName}));
  std::map<std::string, std::string> facts;
  std::string field;
  std::string value;
  while (std::getline(lines, field) && std::getline(lines, value)) facts[field] = value;
  return facts;
}

bool SentinelRig::WaitSettled(std::chrono::seconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    bool settled = true;
    for (std::size_t i = 0; i < kSentinels && settled; ++i) {
      // A stopped Sentinel is not asked, but the others must still count it among the two they
      // know.
      if (!sentinels_[i]->running()) continue;
      auto facts = PrimaryFacts(i);
      // A missing field reads as "", so a failed query counts as unsettled. The flags must be
      // exactly "master": a primary held to be down has more, such as "s_down,master".
      settled = facts["num-slaves"] == "1" && facts["num-other-sentinels"] == "2" &&
                facts["flags"] == "master";
    }
    if (settled) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace qm::testing
