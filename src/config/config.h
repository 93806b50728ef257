// The option registry: every named option of the program (name, type, default, help
// text, bound variable), filled from four sources in a fixed precedence:
//
//   command line > environment (<EnvPrefix>_NAME) > configuration files in list
//   order > maps applied later with SetMultiple > registered default.
//
// Each later source only sets options that no earlier source has set. The registry
// also prints the help and version texts and reports the current value of every
// option as text. It is used from the start-up task only and takes no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "config/flag_set.h"
#include "config/value.h"

namespace qm::config {

// The program version; its text form is the text itself.
struct Version {
  std::string text;
};
inline std::string ToString(const Version& v) { return v.text; }

// What the command line asked for besides option values. The registry only
// reports it; printing the text and ending the process is the program's call.
struct ParseOutcome {
  bool WantVersion = false;  // -version: the sources after the command line are unread
  bool WantHelp = false;     // -help or -h: every source was read
};

class Config;

// A reference to the variable an Option fills. Its kind selects the option type
// when the Option is added; an unsupported kind (or a value that is not a pointer)
// raises std::logic_error "variable type not supported for option <name>" then.
class VarRef {
 public:
  template <class T>
  VarRef(T* p);  // NOLINT(google-explicit-constructor): Option{.VarPtr = &x}
  template <class T>
  requires(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>)
      VarRef(const T&)  // NOLINT(google-explicit-constructor)
      : add_(&Unsupported) {}

 private:
  friend class Config;
  static void Unsupported(Config&, void*, const std::string& name, const std::string&);
  void (*add_)(Config&, void*, const std::string&, const std::string&) = &Unsupported;
  void* ptr_ = nullptr;
};

// A declarative registration.
struct Option {
  std::string Usage;
  VarRef VarPtr;
  bool Hidden = false;
};
using Options = std::map<std::string, Option>;

class Config {
 public:
  std::string Name;         // program name in the help and version texts
  config::Version Version;  // printed by -version
  std::string Synopsis;     // shown at the top of the help text
  std::string ConfigFile;   // comma-separated file list; the default of -config-file
  std::string EnvPrefix;    // environment prefix, without the "_" that follows

  // Creates the option set with the built-in options config-file, version, help and
  // h (hidden). Does nothing the second time.
  void Init();

  // Typed registrations: bind `p`, store `value` into it at once, and register.
  // They need Init; registering a name twice throws std::logic_error
  // "<Name> flag redefined: <name>".
  void BoolVar(bool* p, std::string name, bool value, std::string usage);
  void IntVar(int* p, std::string name, int value, std::string usage);
  void Int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage);
  void UintVar(unsigned* p, std::string name, unsigned value, std::string usage);
  void Uint64Var(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage);
  void Float64Var(double* p, std::string name, double value, std::string usage);
  void StringVar(std::string* p, std::string name, std::string value, std::string usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds value,
                   std::string usage);
  // The same with a variable owned by the registry.
  bool* Bool(std::string name, bool value, std::string usage);
  int* Int(std::string name, int value, std::string usage);
  std::int64_t* Int64(std::string name, std::int64_t value, std::string usage);
  unsigned* Uint(std::string name, unsigned value, std::string usage);
  std::uint64_t* Uint64(std::string name, std::uint64_t value, std::string usage);
  double* Float64(std::string name, double value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds value,
                                     std::string usage);
  // A value with its own parse and text operations; the caller keeps it alive.
  void Var(FlagValue* value, std::string name, std::string usage);

  // Registers `p` with its current value as default, by the variable's kind
  // (bool, nanoseconds, double, int64, int, string, uint64, unsigned, a FlagValue,
  // or an enum over one of the integer kinds). Anything else throws
  // std::logic_error "variable type not supported for option <name>".
  template <class T>
  void Add(T* p, const std::string& name, const std::string& usage);
  // Add for every entry, then Hide the Hidden ones.
  void AddMultiple(const Options& opts);
  // Leaves the names out of the normal help text.
  template <class... S>
  void Hide(const S&... names) {
    (hidden_.emplace_back(names), ...);
  }
  // Takes `name` from the command line only: the environment, the files and
  // SetMultiple pass over it, as over a name they do not know. For modes such as
  // -check, which a stray setting must not switch on for good.
  void CommandLineOnly(std::string name) { command_line_only_.push_back(std::move(name)); }

  // Reads every source: the command line (`args`, program name excluded), then
  // the environment, then the files of ConfigFile. -version returns WantVersion
  // before the environment is read; -help/-h return WantHelp after all sources,
  // so that the help text shows the values in force.
  // Files: each is one JSON object of option names to values, read in list order
  // until the first error. A missing file is skipped unless -config-file was set
  // by some source. Members naming no option are ignored; numbers arrive in the
  // float general form (2000000 as "2e+06", which integer options refuse).
  // A file's errors begin with its path: "<path>: invalid value \"2e+06\" for
  // option info-freq: parse error", or the JSON reader's reason with its line and
  // column (never the text around the fault, which may hold a secret).
  [[nodiscard]] Result<ParseOutcome> Parse(const std::vector<std::string>& args);

  // Where the last Parse found options, in the order read: "command line" when
  // it had arguments, "environment" when a variable named a known option, and
  // the path of each configuration file read. Filled also when Parse fails.
  const std::vector<std::string>& SourcesRead() const { return sources_; }

  // "<Name> version <Version>", the text -version asks for.
  std::string VersionText() const;

  // Environment entries to option names and values: of the entries that begin
  // with EnvPrefix + "_" (case-sensitive) and hold a "=", the part between the
  // prefix and the first "=" with "_" as "-", lower-cased, names the option and the
  // rest is its value; a later entry for the same name wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environment) const;

  // Sets each named option that no source has set yet; unknown names and rejected
  // values are skipped.
  void SetMultiple(const std::map<std::string, std::string>& options);

  // Every option (hidden ones too) with the text of its current value; secrets
  // come out masked (MarkSecret).
  std::map<std::string, std::string> CurrentConfig() const;

  // Prints the help text to standard output; hidden options only when asked.
  void Usage(bool show_hidden);
  std::string UsageText(bool show_hidden);

  // Whether any source has set `name` so far.
  bool FlagWasSet(std::string_view name) const { return flags_ && flags_->WasSet(name); }

  // Shows `name`'s value through `mask` (MaskSecret, MaskUrl of base/secret.h) in
  // CurrentConfig, the help text and every error text. The value itself stays
  // unchanged.
  void MarkSecret(std::string name, std::function<std::string(std::string_view)> mask);

  // The option set itself (after Init), for lookups.
  const FlagSet& Flags() const { return *flags_; }

 private:
  friend class VarRef;
  void Define(std::string name, std::string usage, std::unique_ptr<FlagValue> value);
  // A variable owned by the registry, registered with `value` as its default.
  template <class T>
  T* Owned(const std::string& name, T value, const std::string& usage) {
    auto p = std::make_shared<T>(std::move(value));
    owned_.push_back(p);
    Add(p.get(), name, usage);
    return p.get();
  }
  Status ReadFile(const std::string& path);
  // Errors name `path`, the option and its value as it arrived.
  Status ReadJsonBuffer(const std::string& path, std::string_view content);
  std::string Shown(const std::string& name, const std::string& text) const;

  std::unique_ptr<FlagSet> flags_;
  bool want_version_ = false;  // bound to -version
  bool want_help_ = false;     // bound to -help and -h
  bool CommandLineOnlyName(std::string_view name) const;

  std::vector<std::string> hidden_;
  std::vector<std::string> command_line_only_;
  std::vector<std::string> sources_;
  std::vector<std::shared_ptr<void>> owned_;
};

namespace internal {

// An enum option stored through its underlying integer type.
template <class E>
class EnumValue final : public FlagValue {
 public:
  using U = std::underlying_type_t<E>;
  explicit EnumValue(E* p) : p_(p) {}
  Status Set(std::string_view text) override {
    U u = static_cast<U>(*p_);
    IntValue<U> v(&u);
    if (auto st = v.Set(text); !st) return st;
    *p_ = static_cast<E>(u);
    return Ok();
  }
  std::string String() const override { return std::to_string(static_cast<U>(*p_)); }

 private:
  E* p_;
};

template <class T>
constexpr bool kIntKind = std::is_same_v<T, int> || std::is_same_v<T, std::int64_t> ||
                          std::is_same_v<T, unsigned> || std::is_same_v<T, std::uint64_t>;

}  // namespace internal

template <class T>
void Config::Add(T* p, const std::string& name, const std::string& usage) {
  if constexpr (std::is_same_v<T, bool>) {
    BoolVar(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    DurationVar(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, double>) {
    Float64Var(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    Int64Var(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, int>) {
    IntVar(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, std::string>) {
    StringVar(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    Uint64Var(p, name, *p, usage);
  } else if constexpr (std::is_same_v<T, unsigned>) {
    UintVar(p, name, *p, usage);
  } else if constexpr (std::is_base_of_v<FlagValue, T>) {
    Var(p, name, usage);
  } else if constexpr (std::is_enum_v<T>) {
    if constexpr (internal::kIntKind<std::underlying_type_t<T>>) {
      Define(name, usage, std::make_unique<internal::EnumValue<T>>(p));
    } else {
      VarRef::Unsupported(*this, nullptr, name, usage);
    }
  } else {
    VarRef::Unsupported(*this, nullptr, name, usage);
  }
}

template <class T>
VarRef::VarRef(T* p)
    : add_([](Config& c, void* q, const std::string& name, const std::string& usage) {
        c.Add(static_cast<T*>(q), name, usage);
      }),
      ptr_(const_cast<void*>(static_cast<const void*>(p))) {}

}  // namespace qm::config
