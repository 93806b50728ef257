#include "config/flag_set.h"

#include <stdexcept>
#include <utility>

#include "base/format.h"

namespace qm::config {

void FlagSet::Define(std::string name, std::string usage, std::unique_ptr<FlagValue> value) {
  if (flags_.contains(name)) {
    throw std::logic_error(name_.empty() ? fmt::format("flag redefined: {}", name)
                                         : fmt::format("{} flag redefined: {}", name_, name));
  }
  Flag flag{name, std::move(usage), std::move(value), {}};
  flag.def_value = flag.value->String();
  flags_.emplace(std::move(name), std::move(flag));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return Fail(fmt::format("no such flag -{}", name));
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_.insert(it->first);
  return Ok();
}

void FlagSet::MarkSecret(std::string name, Mask mask) {
  secrets_[std::move(name)] = std::move(mask);
}

std::string FlagSet::ShownArgument(std::string_view arg) const {
  const std::size_t name_start = arg.find_first_not_of('-');
  if (name_start == 0 || name_start == std::string_view::npos) return std::string(arg);
  const std::size_t eq = arg.find('=', name_start);
  if (eq == std::string_view::npos) return std::string(arg);
  auto it = secrets_.find(arg.substr(name_start, eq - name_start));
  if (it == secrets_.end()) return std::string(arg);
  return std::string(arg.substr(0, eq + 1)) + it->second(arg.substr(eq + 1));
}

std::string FlagSet::ShownValue(std::string_view name, std::string_view value) const {
  auto it = secrets_.find(name);
  return it != secrets_.end() ? it->second(value) : ShownArgument(value);
}

std::string FlagSet::MaskedMessage(std::string_view name, std::string_view value,
                                   std::string_view message) const {
  std::string out(message);
  const std::string shown = ShownValue(name, value);
  if (shown == value || value.empty()) return out;
  // Quoted copies first: a quoted copy holds the plain one when nothing needed
  // escaping, and the plain one is not found when something did.
  const std::pair<std::string, std::string> copies[] = {{Quote(value), Quote(shown)},
                                                        {std::string(value), shown}};
  for (const auto& [copy, replacement] : copies) {
    for (std::size_t at = out.find(copy); at != std::string::npos;
         at = out.find(copy, at + replacement.size())) {
      out.replace(at, copy.size(), replacement);
    }
  }
  return out;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    if (auto st = ParseOne(args, &i, &done); !st) return st;
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

Status FlagSet::ParseOne(const std::vector<std::string>& args, std::size_t* i, bool* done) {
  const std::string& arg = args[*i];
  if (arg.size() < 2 || arg[0] != '-') {
    *done = true;
    return Ok();
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++*i;
      *done = true;
      return Ok();
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", ShownArgument(arg)));
  }
  ++*i;
  bool has_value = false;
  std::string_view value;
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) return Fail(fmt::format("flag provided but not defined: -{}", name));
  FlagValue& v = *it->second.value;
  if (v.IsBool() && !has_value) {
    value = "true";
  } else if (!has_value) {
    if (*i >= args.size()) return Fail(fmt::format("flag needs an argument: -{}", name));
    value = args[(*i)++];
  }
  if (auto st = v.Set(value); !st) {
    return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(ShownValue(name, value)),
                            name, MaskedMessage(name, value, st.error().message())));
  }
  actual_.insert(it->first);
  return Ok();
}

}  // namespace qm::config
