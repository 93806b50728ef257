#include "config/flag_set.h"

#include <stdexcept>

#include "base/format.h"

namespace qm::config {

void FlagSet::Define(std::string name, std::string usage, std::unique_ptr<FlagValue> value) {
  if (flags_.contains(name)) {
    throw std::logic_error(name_.empty() ? Sprintf("flag redefined: %s", name)
                                         : Sprintf("%s flag redefined: %s", name_, name));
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
  if (it == flags_.end()) return Fail(Sprintf("no such flag -%v", name));
  if (auto st = it->second.value->Set(value); !st) return st;
  actual_.insert(it->first);
  return Ok();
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
    return Fail(Sprintf("bad flag syntax: %s", arg));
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
  if (it == flags_.end()) return Fail(Sprintf("flag provided but not defined: -%s", name));
  FlagValue& v = *it->second.value;
  if (v.IsBool() && !has_value) {
    value = "true";
  } else if (!has_value) {
    if (*i >= args.size()) return Fail(Sprintf("flag needs an argument: -%s", name));
    value = args[(*i)++];
  }
  if (auto st = v.Set(value); !st) {
    return Fail(Sprintf("invalid value %q for flag -%s: %v", value, name, st.error()));
  }
  actual_.insert(it->first);
  return Ok();
}

}  // namespace qm::config
