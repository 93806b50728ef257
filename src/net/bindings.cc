/*
 * Parses the binding option into a list of canonical address texts plus an optional namespace
 * name, and writes it back in the same syntax. One unusable piece rejects the whole option, so a
 * Bindings from ParseBindings holds no partial list.
 */
#include "net/bindings.h"

#include <algorithm>

#include "net/addr.h"

namespace qm::net {

using internal::SplitAll;

std::string Bindings::GetBinds() const {
  std::string out;
  for (const std::string& a : bind_) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

bool Bindings::RequiresIPv6() const {
  // Relies on the canonical form, where only IPv6 addresses start with a bracket.
  return std::any_of(bind_.begin(), bind_.end(),
                     [](const std::string& a) { return !a.empty() && a.front() == '['; });
}

std::optional<Bindings> ParseBindings(std::string_view b, bool resolve) {
  std::string name_space;
  std::string_view list = b;
  if (b.find('@') != std::string_view::npos) {
    const auto parts = SplitAll(b, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    name_space = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }

  std::vector<std::string> addresses;
  for (std::string_view piece : SplitAll(list, ",")) {
    if (resolve) {
      std::vector<std::string> found = GetOrResolveBindStr(piece);
      if (found.empty()) return std::nullopt;
      addresses.insert(addresses.end(), found.begin(), found.end());
    } else {
      std::string address = GetBindStr(piece);
      if (address.empty()) return std::nullopt;
      addresses.push_back(std::move(address));
    }
  }
  // Equal compares texts, so sorting makes it independent of the resolver's order. Without
  // `resolve` the written order stays.
  if (resolve) std::sort(addresses.begin(), addresses.end());
  if (addresses.empty()) return std::nullopt;
  return Bindings(std::move(addresses), std::move(name_space));
}

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

bool SetupNetNamespace(const std::optional<Bindings>& bindings) {
  return !bindings || bindings->GetNamespace().empty();
}

}  // namespace qm::net
