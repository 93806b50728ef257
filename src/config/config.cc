/*
 * Registers named options bound to variables and fills them from the command line, the environment
 * and JSON files. Registrations end in Define, which needs the FlagSet that Init creates. Parse
 * applies the sources from the strongest to the weakest; SetMultiple and ReadJsonBuffer keep that
 * order by passing over names that are already set, so moving a step in Parse changes which source
 * wins. Option values on their way into help, CurrentConfig or a file's error text go through the
 * FlagSet's masking.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

// Declared at global scope because it is the C library's variable; inside the namespace the name
// would mean a different one.
extern char** environ;

namespace qm::config {

namespace {

// Width of the option column in the help text; the header of its second table is spaced by hand to
// fit the same layout.
constexpr std::size_t kUsageColumn = 30;
// Far above any real configuration file (a few hundred bytes).
constexpr int kMaxConfigFileBytes = 1 << 20;

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  // The array ends with a null pointer, and environ itself may be null once the environment has
  // been cleared.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A JSON member's value as option text: strings as they are, numbers in the float
// general form (so 2000000 arrives as 2e+06), true/false, null as "<nil>", arrays
// and objects as a bracketed list of their contents.
std::string JsonText(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  // Nested values recurse, so ["a", true, null] becomes "[a true <nil>]" and {"x": "y"} becomes
  // "{x:y}". Strings inside are not quoted.
  switch (v.type()) {
    case Type::string:
      return v.get<std::string>();
    case Type::boolean:
      return v.get<bool>() ? "true" : "false";
    case Type::null:
      return "<nil>";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return FormatFloatGeneral(v.get<double>());
    case Type::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += " ";
        out += JsonText(v[i]);
      }
      return out + "]";
    }
    case Type::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += " ";
        first = false;
        out += key + ":" + JsonText(item);
      }
      return out + "}";
    }
    default:
      return v.dump();
  }
}

}  // namespace

void VarRef::Unsupported(Config&, void*, const std::string& name, const std::string&) {
  throw std::logic_error(fmt::format("variable type not supported for option {}", name));
}

void Config::Init() {
  if (flags_) return;
  // The FlagSet receives Name here, so Name has to be set before the first call that runs Init.
  // The same goes for a preset ConfigFile, which becomes the default of its option.
  flags_ = std::make_unique<FlagSet>(Name);
  StringVar(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
  BoolVar(&want_version_, "version", want_version_, "Show version and exit");
  BoolVar(&want_help_, "help", want_help_, "Show this usage message");
  BoolVar(&want_help_, "h", want_help_, "Show this usage message");
  Hide("h");
  // A service that finds one of these in its environment or a file would print
  // and exit with success, and not be restarted.
  CommandLineOnly("version");
  CommandLineOnly("help");
  CommandLineOnly("h");
}

void Config::Define(std::string name, std::string usage, std::unique_ptr<FlagValue> value) {
  // Stops with a clear message where the null flags_ would otherwise be dereferenced.
  if (!flags_) throw std::logic_error("option registry used before Init: " + name);
  flags_->Define(std::move(name), std::move(usage), std::move(value));
}

// In this and the other typed registrations the value is stored first: Define is given no separate
// default, so the variable must already hold it. The pointer is kept, so the variable must live as
// long as the registry is used.
void Config::BoolVar(bool* p, std::string name, bool value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::BoolValue>(p));
}
void Config::IntVar(int* p, std::string name, int value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::IntValue<int>>(p));
}
void Config::Int64Var(std::int64_t* p, std::string name, std::int64_t value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::IntValue<std::int64_t>>(p));
}
void Config::UintVar(unsigned* p, std::string name, unsigned value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::IntValue<unsigned>>(p));
}
void Config::Uint64Var(std::uint64_t* p, std::string name, std::uint64_t value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::IntValue<std::uint64_t>>(p));
}
void Config::Float64Var(double* p, std::string name, double value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::FloatValue>(p));
}
void Config::StringVar(std::string* p, std::string name, std::string value, std::string usage) {
  *p = std::move(value);
  Define(std::move(name), std::move(usage), std::make_unique<internal::StringValue>(p));
}
void Config::DurationVar(std::chrono::nanoseconds* p, std::string name,
                         std::chrono::nanoseconds value, std::string usage) {
  *p = value;
  Define(std::move(name), std::move(usage), std::make_unique<internal::DurationValue>(p));
}
void Config::Var(FlagValue* value, std::string name, std::string usage) {
  // Nothing is stored first here: whatever the caller's object holds at this moment is what gets
  // registered.
  Define(std::move(name), std::move(usage), std::make_unique<internal::BorrowedValue>(value));
}

// The variable behind the returned pointer lives as long as this Config. Owned keeps it through a
// shared_ptr, so growth of owned_ moves the handles and not the variable.
bool* Config::Bool(std::string name, bool value, std::string usage) {
  return Owned(name, value, usage);
}
int* Config::Int(std::string name, int value, std::string usage) {
  return Owned(name, value, usage);
}
std::int64_t* Config::Int64(std::string name, std::int64_t value, std::string usage) {
  return Owned(name, value, usage);
}
unsigned* Config::Uint(std::string name, unsigned value, std::string usage) {
  return Owned(name, value, usage);
}
std::uint64_t* Config::Uint64(std::string name, std::uint64_t value, std::string usage) {
  return Owned(name, value, usage);
}
double* Config::Float64(std::string name, double value, std::string usage) {
  return Owned(name, value, usage);
}
std::string* Config::String(std::string name, std::string value, std::string usage) {
  return Owned(name, std::move(value), usage);
}
std::chrono::nanoseconds* Config::Duration(std::string name, std::chrono::nanoseconds value,
                                           std::string usage) {
  return Owned(name, value, usage);
}

void Config::AddMultiple(const Options& opts) {
  for (const auto& [name, opt] : opts) {
    // The function in add_ was chosen from the pointer's type when the VarRef was built. For an
    // unsupported type it throws here, and the entries before it in name order stay registered.
    opt.VarPtr.add_(*this, opt.VarPtr.ptr_, name, opt.Usage);
    if (opt.Hidden) Hide(name);
  }
}

std::string Config::VersionText() const { return fmt::format("{} version {}", Name, Version); }

Result<ParseOutcome> Config::Parse(const std::vector<std::string>& args) {
  Init();
  // Normalize looks for the first "=" of an entry. With one inside the prefix, that position would
  // lie before the name and the length computed from it would wrap around.
  if (EnvPrefix.find('=') != std::string::npos) {
    return Fail("invalid character in environment prefix: '='");
  }
  sources_.clear();
  // Noted before parsing, so that SourcesRead names the command line even when its arguments are
  // refused.
  if (!args.empty()) sources_.emplace_back("command line");
  if (auto st = flags_->Parse(args); !st) return Fail(st.error());
  // Returning here means that a broken configuration file cannot keep the version from being
  // shown.
  if (want_version_) return ParseOutcome{.WantVersion = true};
  const std::map<std::string, std::string> env = Normalize(ProcessEnvironment());
  // One known name is enough, even if its value is then passed over because the command line has
  // set that option.
  if (std::any_of(env.begin(), env.end(), [this](const auto& e) {
        return flags_->Lookup(e.first) != nullptr && !CommandLineOnlyName(e.first);
      })) {
    sources_.emplace_back("environment");
  }
  // Must come before the files: the environment may set config-file and so decide which files are
  // read.
  SetMultiple(env);
  if (!ConfigFile.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = ConfigFile.find(',', start);
      // For "a.json,b.json" the first round takes 6 characters from 0, the second starts at 7.
      // There comma is npos, and substr cuts the huge count down to the rest of the text. Blanks
      // around a comma stay part of the path.
      const std::string path = ConfigFile.substr(start, comma - start);
      if (auto st = ReadFile(path); !st) return Fail(st.error());
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Reached only when the files were read without error, so a bad file is reported in place of the
  // help text.
  return ParseOutcome{.WantHelp = want_help_};
}

std::map<std::string, std::string> Config::Normalize(
    const std::vector<std::string>& environment) const {
  // With an empty EnvPrefix this is "_", so only variables that begin with an underscore are
  // taken.
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> out;
  for (const std::string& entry : environment) {
    if (!entry.starts_with(prefix)) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // With the prefix "APP", the entry "APP_INFO_FREQ=a=b" gives the option "info-freq" the value
    // "a=b"; only the first "=" separates.
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      // tolower is undefined for negative values, which a plain char can hold, hence the cast.
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

bool Config::CommandLineOnlyName(std::string_view name) const {
  return std::find(command_line_only_.begin(), command_line_only_.end(), name) !=
         command_line_only_.end();
}

void Config::SetMultiple(const std::map<std::string, std::string>& options) {
  Init();
  for (const auto& [name, value] : options) {
    // This check carries the precedence: whatever an earlier source has set is left alone.
    if (flags_->WasSet(name) || CommandLineOnlyName(name)) continue;
    (void)flags_->Set(name, value);  // unknown names and rejected values are dropped
  }
}

Status Config::ReadFile(const std::string& path) {
  // Without blocking: a FIFO in a file's place would hang start-up, -check and
  // the reload thread until someone wrote to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno before the message is built.
    const int err = errno;
    // True also when the environment named the file, because Parse applies the environment first.
    if (FlagWasSet("config-file"))
      return Fail(fmt::format("open {}: {}", path, std::strerror(err)));
    return Ok();  // a default file that is absent is harmless
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file tested is the very one that is read.
  // A directory or FIFO is an error here even under the default path.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(fmt::format("{}: not a regular file", ForLog(path)));
  }
  std::string content;
  char buf[8192];
  bool failed = false;
  bool too_large = false;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; that is no failure, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    // The size is tested after each chunk, so content passes the limit by at most one buffer. A
    // file of exactly 1048576 bytes is still accepted.
    content.append(buf, static_cast<std::size_t>(n));
    // A path such as /dev/zero (or a file given by mistake) would otherwise be
    // read without end.
    if (content.size() > kMaxConfigFileBytes) {
      too_large = true;
      break;
    }
  }
  ::close(fd);
  // Comes before the size and syntax checks, so a file refused by them is still listed in
  // SourcesRead.
  if (!failed) sources_.push_back(path);
  if (too_large) {
    return Fail(fmt::format("{}: larger than {} bytes, not a configuration file", path,
                            kMaxConfigFileBytes));
  }
  if (failed) return Ok();  // an unreadable file is ignored like an absent one
  return ReadJsonBuffer(path, content);
}

Status Config::ReadJsonBuffer(const std::string& path, std::string_view content) {
  nlohmann::json doc;
  try {
    // Empty content is not valid JSON, so an empty file fails here; a file without options has to
    // hold "{}".
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    // Without the parser's excerpt: it may hold a secret (an unterminated token).
    return Fail(fmt::format("{}: {}", path, JsonErrorReason(e.what())));
  }
  if (!doc.is_object()) {
    return Fail(
        fmt::format("{}: cannot read a JSON {} as an object of options", path, doc.type_name()));
  }
  for (const auto& [name, value] : doc.items()) {
    // Skipped before the value is looked at, so an unsuitable value for an option that is already
    // set raises no error.
    if (flags_->WasSet(name) || CommandLineOnlyName(name)) continue;
    const std::string text = JsonText(value);
    auto st = flags_->Set(name, text);
    // An unknown option is told from a rejected value only by this wording in the FlagSet's
    // message. If the wording changes there, unknown members become errors. On a rejected value
    // the options set before it keep their new values.
    if (!st && st.error().message().find("no such flag") == std::string::npos) {
      return Fail(fmt::format("{}: invalid value {} for option {}: {}", path,
                              Quote(flags_->ShownValue(name, text)), name,
                              flags_->MaskedMessage(name, text, st.error().message())));
    }
  }
  return Ok();
}

std::map<std::string, std::string> Config::CurrentConfig() const {
  std::map<std::string, std::string> out;
  // Shown dereferences flags_, so before Init the answer is an empty map.
  if (!flags_) return out;
  for (const auto& [name, flag] : flags_->All()) out[name] = Shown(name, flag.value->String());
  return out;
}

void Config::MarkSecret(std::string name, std::function<std::string(std::string_view)> mask) {
  Init();
  flags_->MarkSecret(std::move(name), std::move(mask));
}

std::string Config::Shown(const std::string& name, const std::string& text) const {
  return flags_->ShownValue(name, text);
}

std::string Config::UsageText(bool show_hidden) {
  Init();
  const std::set<std::string, std::less<>> hidden(hidden_.begin(), hidden_.end());
  auto listed = [&](const std::string& name) { return show_hidden || !hidden.contains(name); };
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, flag] : flags_->All()) {
    if (!listed(name)) continue;
    std::string left = fmt::format("  -{}={}", name, Quote(Shown(name, flag.def_value)));
    // Up to 30 characters are padded and the help text follows on the same line; from 31 on it
    // moves to a new line indented by 30. The space added below puts it at the same column both
    // ways.
    if (left.size() > kUsageColumn) {
      left += "\n" + std::string(kUsageColumn, ' ');
    } else {
      left.resize(kUsageColumn, ' ');
    }
    out += left + " " + flag.usage + "\n";
  }
  // The heading is 6 + 25 = 31 characters wide before "Current value", like the rows below with 3
  // + 27 + 1. The 44 dashes cover those 31 and the 13 of the title. A name longer than 27 is not
  // cut and pushes its value to the right.
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  for (const auto& [name, flag] : flags_->All()) {
    if (!listed(name)) continue;
    out += fmt::format("  -{:<27} {}\n", name, Quote(Shown(name, flag.value->String())));
  }
  return out;
}

void Config::Usage(bool show_hidden) {
  const std::string text = UsageText(show_hidden);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed so that the text is out even if the process then ends without the normal stdio
  // clean-up.
  std::fflush(stdout);
}

}  // namespace qm::config
