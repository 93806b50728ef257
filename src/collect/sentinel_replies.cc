/*
 * Turns a Sentinel's replies into typed values, and a filled SentinelRead into gauges.
 * ReadSentinelMasters passes each element to ReadPrimary, and one bad element fails the whole
 * reply. ReadCkquorum and ReadSentinelInfo give the quorum answers and the INFO fields. No state
 * is kept between calls; AddSentinelSpecimens pairs primaries with quorum answers by index, so
 * both vectors must be in the same order.
 */
#include "collect/sentinel_replies.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/format.h"
#include "collect/whole_int.h"

namespace qm::collect {
namespace {

using redis::Reply;

// A primary's flags: "master,s_down,o_down,failover_in_progress,...".
void ReadFlags(std::string_view flags, SentinelPrimary& p) {
  // Each pass cuts one flag off the front and compares it whole: "master,o_down" gives "master",
  // which is ignored, then "o_down". Without a comma the rest is the last flag, and the view
  // becomes empty, which ends the loop.
  while (!flags.empty()) {
    const std::size_t comma = flags.find(',');
    const std::string_view flag = flags.substr(0, comma);
    flags.remove_prefix(comma == std::string_view::npos ? flags.size() : comma + 1);
    p.s_down |= flag == "s_down";
    p.o_down |= flag == "o_down";
    p.failover_in_progress |= flag == "failover_in_progress";
  }
}

Result<SentinelPrimary> ReadPrimary(const Reply& r, std::size_t index) {
  const auto fail = [index](std::string_view what) {
    return Fail(fmt::format("SENTINEL MASTERS: primary {}: {}", index, what));
  };
  // The even count is what makes e[i + 1] valid in the loop below.
  if (!r.is_array() || r.elements().size() % 2 != 0) return fail("not a field list");
  SentinelPrimary p;
  bool has_port = false;
  struct Number {
    std::string_view name;
    std::int64_t SentinelPrimary::*member;
  };
  // Numeric fields are paired with the member they fill, so another one needs only a row here.
  static constexpr Number kNumbers[] = {
      {"port", &SentinelPrimary::port},
      {"config-epoch", &SentinelPrimary::config_epoch},
      {"num-slaves", &SentinelPrimary::replicas},
      {"num-other-sentinels", &SentinelPrimary::other_sentinels},
      {"quorum", &SentinelPrimary::quorum},
  };
  const std::vector<Reply>& e = r.elements();
  for (std::size_t i = 0; i < e.size(); i += 2) {
    if (!e[i].is_bulk() || !e[i + 1].is_bulk()) return fail("a field that is not a string");
    const std::string& field = e[i].str();
    const std::string& value = e[i + 1].str();
    if (field == "name") {
      p.name = value;
    } else if (field == "ip") {
      p.ip = value;
    } else if (field == "flags") {
      ReadFlags(value, p);
    } else {
      // A field that matches no row falls through without an error.
      for (const Number& n : kNumbers) {
        if (n.name != field) continue;
        if (!WholeInt(value, &(p.*n.member))) {
          return fail(fmt::format("{} is not a number: {}", field, Quote(value.substr(0, 40))));
        }
        // Port 0 is also the default, so only this flag tells a port that was sent from a missing
        // one.
        has_port |= field == "port";
      }
    }
  }
  if (p.name.empty()) return fail("no name");
  if (p.ip.empty() || !has_port) return fail("no address");
  return p;
}

}  // namespace

Result<std::vector<SentinelPrimary>> ReadSentinelMasters(const Reply& reply) {
  if (!reply.is_array()) {
    return Fail(fmt::format("SENTINEL MASTERS: {} reply, want an array", redis::TypeName(reply)));
  }
  // Checked before the reserve, so the reply's length cannot size an allocation beyond the limit.
  if (reply.elements().size() > kMaxSentinelPrimaries) {
    return Fail(fmt::format("SENTINEL MASTERS: more than {} primaries", kMaxSentinelPrimaries));
  }
  std::vector<SentinelPrimary> out;
  out.reserve(reply.elements().size());
  for (std::size_t i = 0; i < reply.elements().size(); ++i) {
    Result<SentinelPrimary> p = ReadPrimary(reply.elements()[i], i);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<bool> ReadCkquorum(const Reply& reply, const std::optional<Error>& err) {
  if (err) {
    // NOQUORUM is an answer, not a failure, so it must be picked out before other errors are
    // passed on.
    if (err->is(ErrorKind::kRedisReply) && err->message().starts_with("NOQUORUM")) return false;
    return Fail(*err);
  }
  if ((reply.is_status() || reply.is_bulk()) && reply.str().starts_with("OK")) return true;
  return Fail(fmt::format("SENTINEL CKQUORUM: {} reply, want OK", redis::TypeName(reply)));
}

void ReadSentinelInfo(std::string_view text, SentinelRead& read) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // INFO lines end in CRLF; the CR would otherwise stay at the end of the number.
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::int64_t v = 0;
    // 14 and 17 are the lengths of the two prefixes, colon included, and must change with them.
    // "sentinel_tilt:1" leaves "1", which sets tilt to true.
    if (line.starts_with("sentinel_tilt:") && WholeInt(line.substr(14), &v)) read.tilt = v != 0;
    if (line.starts_with("sentinel_masters:") && WholeInt(line.substr(17), &v)) read.masters = v;
  }
}

void AddSentinelSpecimens(const SentinelRead& read, telemetry::Sample& sample) {
  const auto gauge = [&sample](std::string name, double v) {
    sample.Add({std::move(name), v, telemetry::kGauge});
  };
  if (read.tilt) gauge("redis.status.sentinel_tilt", *read.tilt ? 1 : 0);
  if (read.masters) gauge("redis.status.sentinel_masters", static_cast<double>(*read.masters));
  for (std::size_t i = 0; i < read.primaries.size(); ++i) {
    const SentinelPrimary& p = read.primaries[i];
    const std::string base =
        fmt::format("redis.status.sentinel_{}.",
                    telemetry::ScrubMetricNameComponent(std::string_view(p.name).substr(0, 64)));
    gauge(base + "known_replicas", static_cast<double>(p.replicas));
    gauge(base + "known_sentinels", static_cast<double>(p.other_sentinels));
    gauge(base + "quorum", static_cast<double>(p.quorum));
    // The quorum vector may be shorter than the primaries. A check that was not read adds no
    // gauge, since a 0 would look like a lost quorum.
    if (i < read.quorum_reachable.size() && read.quorum_reachable[i]) {
      gauge(base + "quorum_reachable", *read.quorum_reachable[i] ? 1 : 0);
    }
    gauge(base + "s_down", p.s_down ? 1 : 0);
    gauge(base + "o_down", p.o_down ? 1 : 0);
    gauge(base + "failover_in_progress", p.failover_in_progress ? 1 : 0);
  }
}

}  // namespace qm::collect
