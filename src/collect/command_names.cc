#include "collect/command_names.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "collect/read_limits.h"
#include "log/log.h"
#include "redis/arg.h"

namespace qm::collect {
namespace {

// Distinct names sent are few (the commands in use); a server full of renamed ones
// only costs a lookup again.
constexpr std::size_t kMaxKnownNames = 512;

// A name the reply may give: letters, digits and "-_.:", as slowlog names keep.
bool PlainName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == ':';
  });
}

}  // namespace

std::optional<std::string> CommandInfoName(const redis::Reply& element) {
  if (!element.is_array() || element.elements().empty()) return std::nullopt;
  const redis::Reply& name = element.elements().front();
  if (!name.is_bulk() && !name.is_status()) return std::nullopt;
  std::string upper = name.str();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  if (!PlainName(upper)) return std::nullopt;
  return upper;
}

void CommandNames::Lookup(redis::Conn& conn, const std::vector<std::string>& sent) {
  if (own_.size() + sent.size() > kMaxKnownNames) own_.clear();
  for (const std::string& name : sent) own_[name];  // unknown unless answered
  std::vector<redis::Arg> args{redis::Arg("INFO")};
  for (const std::string& name : sent) args.emplace_back(name);
  Status st = conn.SendArgs("COMMAND", args);
  if (st) st = conn.Flush();
  if (!st) return;
  const redis::Response r = conn.ReceiveWithin(kCommandInfoLimits);
  if (r.err && !warned_) {
    warned_ = true;
    log::Warn(fmt::format("COMMAND INFO failed, slow commands are shown as \"?\": {}",
                          ForLog(r.err->message())));
  }
  if (r.err || !r.reply.is_array() || r.reply.elements().size() != sent.size()) return;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (auto own = CommandInfoName(r.reply.elements()[i])) own_[sent[i]] = std::move(*own);
  }
}

void CommandNames::Resolve(redis::Conn& conn, std::vector<SlowEntry>& entries) {
  // The name sent is the part before a subcommand ("CONFIG|GET").
  auto sent_name = [](const SlowEntry& e) {
    return std::string_view(e.command).substr(0, e.command.find('|'));
  };
  std::vector<std::string> unknown;
  for (const SlowEntry& e : entries) {
    const std::string_view sent = sent_name(e);
    if (sent == "?" || own_.contains(sent)) continue;
    if (std::find(unknown.begin(), unknown.end(), sent) == unknown.end()) {
      unknown.emplace_back(sent);
    }
  }
  if (!unknown.empty() && !conn.Err()) Lookup(conn, unknown);
  for (SlowEntry& e : entries) {
    const std::string_view sent = sent_name(e);
    const auto it = own_.find(sent);
    if (it == own_.end() || it->second.empty()) {
      e.command.assign(1, '?');  // GCC 12 warns falsely (-Wrestrict) on = "?"
    } else if (it->second != sent) {
      e.command = it->second;  // renamed: its subcommand, if any, is left out too
    }
  }
}

}  // namespace qm::collect
