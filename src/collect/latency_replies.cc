/*
 * Turns the replies of LATENCY LATEST and SLOWLOG GET into plain structs, checking the type of
 * each element before its value is used. Both readers stop at the first bad element and return an
 * error with its index, so no partial list comes out. ReadSlowlog reduces an entry's arguments to
 * a command name and a count through SlowCommandName and SlowArgCount, and keeps no other part of
 * them. SlowNamePart does the filtering that makes a name fit for a message.
 */
#include "collect/latency_replies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "collect/read_limits.h"

namespace qm::collect {
namespace {

using redis::Reply;

// Commands whose second argument names a subcommand rather than a key or a value.
constexpr std::array<std::string_view, 16> kContainerCommands = {
    "ACL",    "CLIENT", "CLUSTER", "COMMAND", "CONFIG", "DEBUG",   "FUNCTION", "LATENCY",
    "MEMORY", "MODULE", "OBJECT",  "PUBSUB",  "SCRIPT", "SLOWLOG", "XGROUP",   "XINFO"};

// A name's safe characters, upper-cased; at most 64 of them.
std::string SlowNamePart(std::string_view text) {
  // The cut to 64 counts input bytes before filtering, so dropped characters use up the allowance
  // too.
  std::string out;
  for (char c : text.substr(0, 64)) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                      c == '.' || c == '|' || c == ':';
    if (keep) out.push_back(c);
  }
  return out;
}

// A number given as an integer reply, or as a bulk string holding one.
bool ReplyInteger(const Reply& r, std::int64_t* out) {
  if (r.is_integer()) {
    *out = r.integer();
    return true;
  }
  if (!r.is_bulk() && !r.is_status()) return false;
  const std::string& s = r.str();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole string must be the number: "12x", " 12" and an empty string fail, as does a value
  // outside 64 bits. On failure *out may already hold a parsed prefix, as 12 for "12x", so callers
  // must not use it.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool ReplyText(const Reply& r, std::string* out) {
  if (!r.is_bulk() && !r.is_status()) return false;
  *out = r.str();
  return true;
}

tl::unexpected<Error> BadReply(std::string_view command, std::size_t index, std::string_view what) {
  return Fail(fmt::format("{}: entry {}: {}", command, static_cast<std::int64_t>(index), what));
}

}  // namespace

Result<std::vector<LatencySpike>> ReadLatencyLatest(const Reply& reply) {
  constexpr std::string_view kCmd = "LATENCY LATEST";
  if (!reply.is_array()) {
    return Fail(fmt::format("{}: reply is {}, not an array", kCmd, redis::TypeName(reply)));
  }
  std::vector<LatencySpike> out;
  out.reserve(reply.elements().size());
  for (std::size_t i = 0; i < reply.elements().size(); ++i) {
    const Reply& e = reply.elements()[i];
    // Four elements are required because f[0] to f[3] are read below without further checks.
    if (!e.is_array() || e.elements().size() < 4) {
      return BadReply(kCmd, i, "not an array of four elements");
    }
    const std::vector<Reply>& f = e.elements();
    LatencySpike s;
    if (!ReplyText(f[0], &s.event) || s.event.empty()) return BadReply(kCmd, i, "no event name");
    if (!ReplyInteger(f[1], &s.time) || !ReplyInteger(f[2], &s.latest_ms) ||
        !ReplyInteger(f[3], &s.max_ms)) {
      return BadReply(kCmd, i, "time or latency not a number");
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<SlowEntry>> ReadSlowlog(const Reply& reply) {
  constexpr std::string_view kCmd = "SLOWLOG GET";
  if (!reply.is_array()) {
    return Fail(fmt::format("{}: reply is {}, not an array", kCmd, redis::TypeName(reply)));
  }
  std::vector<SlowEntry> out;
  out.reserve(reply.elements().size());
  // Views into the reply's strings, which outlive the loop; the vector is reused from entry to
  // entry to save allocations.
  std::vector<std::string_view> args;
  for (std::size_t i = 0; i < reply.elements().size(); ++i) {
    const Reply& e = reply.elements()[i];
    if (!e.is_array() || e.elements().size() < 4) {
      return BadReply(kCmd, i, "not an array of at least four elements");
    }
    const std::vector<Reply>& f = e.elements();
    SlowEntry s;
    if (!ReplyInteger(f[0], &s.id) || !ReplyInteger(f[1], &s.time) ||
        !ReplyInteger(f[2], &s.duration_us)) {
      return BadReply(kCmd, i, "id, time or duration not a number");
    }
    if (!f[3].is_array()) return BadReply(kCmd, i, "arguments not an array");
    args.clear();
    for (const Reply& a : f[3].elements()) {
      if (!a.is_bulk() && !a.is_status()) return BadReply(kCmd, i, "an argument is not text");
      args.emplace_back(a.str());
    }
    s.command = SlowCommandName(args);
    // An empty argument list has no last element to look at, so it counts as 0 here; its command
    // name is "?".
    s.args = args.empty() ? 0 : SlowArgCount(static_cast<std::int64_t>(args.size()), args.back());
    // Address and name are read only when both are there; with four or five elements both stay
    // empty and the entry is still accepted.
    if (f.size() >= 6 && (!ReplyText(f[4], &s.client_addr) || !ReplyText(f[5], &s.client_name))) {
      return BadReply(kCmd, i, "client address or name not text");
    }
    // Any client may name itself with megabytes.
    s.client_addr.resize(CutText(s.client_addr, kClientTextBytes).size());
    s.client_name.resize(CutText(s.client_name, kClientTextBytes).size());
    out.push_back(std::move(s));
  }
  return out;
}

std::string SlowCommandName(const std::vector<std::string_view>& args) {
  if (args.empty()) return "?";
  // Upper-casing comes before the lookup because the container list is in capitals and `find`
  // compares exactly: "config" matches as "CONFIG".
  std::string name = SlowNamePart(args[0]);
  if (name.empty()) return "?";
  const bool container = std::find(kContainerCommands.begin(), kContainerCommands.end(), name) !=
                         kContainerCommands.end();
  if (container && args.size() > 1) {
    // A subcommand is a word; anything else in its place is left out.
    const std::string sub = SlowNamePart(args[1]);
    // Equal sizes mean that SlowNamePart dropped or cut nothing, so "get" becomes "CONFIG|GET"
    // while "g et" is left out rather than shown as GET. Digits, which SlowNamePart keeps, also
    // rule a subcommand out.
    const bool word = !sub.empty() && sub.size() == args[1].size() && sub.size() <= 32 &&
                      std::all_of(sub.begin(), sub.end(), [](char c) {
                        return (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
                      });
    if (word) name += "|" + sub;
  }
  return name;
}

std::int64_t SlowArgCount(std::int64_t shown, std::string_view last) {
  constexpr std::string_view kHead = "... (";
  constexpr std::string_view kTail = " more arguments)";
  // The tail contains no "(", so head and tail cannot overlap in `last`, and the length computed
  // for `digits` cannot drop below zero.
  if (!last.starts_with(kHead) || !last.ends_with(kTail)) return shown;
  const std::string_view digits =
      last.substr(kHead.size(), last.size() - kHead.size() - kTail.size());
  std::int64_t more = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), more);
  // from_chars accepts a minus sign, so zero and negative claims are turned down here. Any text
  // that is not exactly the server's note counts as an ordinary argument.
  if (ec != std::errc() || end != digits.data() + digits.size() || more < 1) return shown;
  // A claim beyond what a count can hold is held at the largest one.
  if (more > std::numeric_limits<std::int64_t>::max() - (shown - 1)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // The note itself is one of the `shown` elements but not an argument: 32 shown with "... (10
  // more arguments)" last gives 31 + 10 = 41.
  return shown - 1 + more;
}

}  // namespace qm::collect
