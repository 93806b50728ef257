// The option set behind the registry: named options bound to typed values, the
// command-line parser, and the record of which options some source has set.
//
// Errors come back to the caller as values; the option set prints nothing itself.
// Options marked secret are shown through their mask in every error text, and so
// is a value that is itself a secret option written out ("-api-token=..."), as
// happens when a variable left empty and unquoted shifts the arguments.
// Not thread-safe: it is used by the start-up task only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/value.h"

namespace qm::config {

struct Flag {
  std::string name;
  std::string usage;
  std::unique_ptr<FlagValue> value;
  std::string def_value;  // text form of the value when it was registered
};

class FlagSet {
 public:
  // `name` only prefixes the redefinition fault ("<name> flag redefined: x").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers `value` under `name`, taking its current text as the default. A name
  // registered twice throws std::logic_error "<set name> flag redefined: <name>"
  // ("flag redefined: <name>" when the set has no name).
  void Define(std::string name, std::string usage, std::unique_ptr<FlagValue> value);

  // Parses command-line arguments (program name excluded): -name=value, -name value
  // (not for booleans), --name, a bare boolean is true. Stops at the first
  // non-option, at a lone "-", or after "--". Errors carry the fixed texts
  // "flag provided but not defined: -x", "flag needs an argument: -x",
  // "invalid value \"v\" for flag -x: <reason>", "bad flag syntax: <arg>"; any
  // secret in them masked (ShownValue, ShownArgument).
  Status Parse(const std::vector<std::string>& args);
  // What Parse left: the arguments from the first non-option on.
  const std::vector<std::string>& Args() const { return args_; }

  // Sets one option from text and marks it as set. Unknown names fail with
  // "no such flag -<name>"; a rejected text with the value parser's reason.
  Status Set(std::string_view name, std::string_view value);

  // Whether any source has set `name` so far.
  bool WasSet(std::string_view name) const { return actual_.contains(std::string(name)); }

  // Shows `name`'s values through `mask` (in listings, reports and errors). May
  // come before or after the option is defined.
  using Mask = std::function<std::string(std::string_view)>;
  void MarkSecret(std::string name, Mask mask);
  // `value` as it may be shown for option `name`: masked when `name` is secret,
  // or when the value is itself a secret option written out (ShownArgument).
  std::string ShownValue(std::string_view name, std::string_view value) const;
  // A command-line argument as it may be shown: "-name=value" or "--name=value"
  // (any number of dashes) of a secret option with its value masked, else as is.
  std::string ShownArgument(std::string_view arg) const;
  // `message`, an error about `value` of option `name`, with every copy of the
  // value in it (plain or quoted) replaced by what ShownValue shows.
  std::string MaskedMessage(std::string_view name, std::string_view value,
                            std::string_view message) const;
  const Flag* Lookup(std::string_view name) const;
  // Every option, in ascending order of name.
  const std::map<std::string, Flag, std::less<>>& All() const { return flags_; }

 private:
  // Parses one option at args[*i]; *done when parsing stops here.
  Status ParseOne(const std::vector<std::string>& args, std::size_t* i, bool* done);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string, std::less<>> actual_;
  std::map<std::string, Mask, std::less<>> secrets_;
  std::vector<std::string> args_;
};

}  // namespace qm::config
