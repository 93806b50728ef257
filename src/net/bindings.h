// Bindings: the parsed form of the agent's binding option, and the two
// network-namespace operations around a dial.
//
// The option text is a list of "address:port" separated by "," (no spaces), or
// "<namespace>@(<list>)". Addresses are IP literals ("a.b.c.d:p", "[v6]:p", "v6:p"
// and "0:p" for the IPv6 wildcard); ParseBindings brings them to the canonical form
// of net/addr.h.
//
// This platform has no network namespaces: a binding that names one cannot be set
// up (SetupNetNamespace is false), and switching to the default namespace around a
// dial does nothing.
//
// Everything here is a pure function of its arguments, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::net {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string name_space)
      : bind_(std::move(bind)), namespace_(std::move(name_space)) {}

  // The addresses joined with ","; "" for none.
  std::string GetBinds() const;
  // The namespace named in the wrapper; "" for none.
  const std::string& GetNamespace() const { return namespace_; }
  // GetBinds() without a namespace, else "<namespace>@(<GetBinds()>)".
  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // True when any address is IPv6 (written in brackets).
  bool RequiresIPv6() const;

  const std::vector<std::string>& bind() const { return bind_; }

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// Parses the binding text `b`. Without `resolve` every address must be an IP literal;
// with it, host names are looked up (one address per result) and all addresses are
// sorted. None when the wrapper is malformed, any piece is unusable or nothing
// remains.
std::optional<Bindings> ParseBindings(std::string_view b, bool resolve);

// Switches the calling thread to the default network namespace and returns what
// switches it back. Both do nothing here.
std::function<void()> SetDefaultNetNamespace();

// Enters the namespace of `bindings`. True when there is nothing to enter (none, or
// no namespace named); false when a namespace is named, as there are none here.
bool SetupNetNamespace(const std::optional<Bindings>& bindings);

}  // namespace qm::net
