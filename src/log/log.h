// The process-wide leveled logger.
//
// Every line is "<local date> <local time> " + message; leveled calls put
// "[LEVEL] pid[N] " in front of the message when the level in force is INFO or
// more, "[LEVEL] " below that. A call above the level in force writes nothing and
// formats nothing. Fatal calls end the process with status 1 at any level.
// At SetLevel(kSource) every line also carries "file.cc:LINE: " of the call.
//
// Message families, as for each level below:
//   Print(a, b, ...)    operands in their %v form, a blank between two operands
//                       when neither is a string
//   Printf(format, ...) Sprintf formatting (base/format.h: %v, %q, %#v, %T, %s, %d ...)
//   Println(a, b, ...)  operands joined by blanks, ending in a line feed
// A message gives exactly one line whether or not it ends in a line feed.
//
// All calls are safe from any thread; lines never interleave. The destination
// starts as standard error and may be switched once, during start-up, to a
// rotating file (UseLogfile) or the system log (UseSyslog); the file may be
// reopened at any time (ReopenLogfile). The level may change at any time
// (SetLevel); every call sees the old level or the new one.
#pragma once

#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "log/logfile.h"

namespace qm::log {

enum Level : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED", "FATAL", ... "SOURCE"; empty outside 0..7.
std::string_view LevelName(int level);

// Clamps to 0..7; 7 means DEBUG with source positions in every line.
void SetLevel(int level);
int CurrentLevel();
inline bool Enabled(int level) { return level <= CurrentLevel(); }

namespace internal {

// The first operand of a logging call; it carries the caller's source position.
class First {
 public:
  template <class T>
  First(const T& v,  // NOLINT(google-explicit-constructor)
        std::source_location where = std::source_location::current())
      : ptr_(&v), make_(&MakeOf<T>), where_(where) {}
  fmtarg::Arg arg() const { return make_(ptr_); }
  const std::source_location& where() const { return where_; }

 private:
  template <class T>
  static fmtarg::Arg MakeOf(const void* p) {
    return fmtarg::Make(*static_cast<const T*>(p));
  }
  const void* ptr_;
  fmtarg::Arg (*make_)(const void*);
  std::source_location where_;
};

// A format text with the caller's source position.
class Format {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Format(
      const S& text,  // NOLINT(google-explicit-constructor)
      std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

std::string Join(const std::vector<fmtarg::Arg>& args);    // the Print form
std::string JoinLn(const std::vector<fmtarg::Arg>& args);  // the Println form

// Writes an already formatted message at `level` with its tag (no level check).
void Emit(int level, const std::source_location& where, std::string_view message);
// Flushes the destination and ends the process with status 1.
[[noreturn]] void ExitFatal();

}  // namespace internal

// The Print and Println forms as text.
template <class... A>
std::string Sprint(const A&... args) {
  return internal::Join({fmtarg::Make(args)...});
}
template <class... A>
std::string Sprintln(const A&... args) {
  return internal::JoinLn({fmtarg::Make(args)...});
}

// The underlying line writer without level tags or filtering, as handed to the
// aggregator senders. Print takes a finished message; Fatal writes it and ends
// the process with status 1.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view message) = 0;
  [[noreturn]] virtual void Fatal(std::string_view message) = 0;
  // Print with the caller's position (shown at the SOURCE level).
  virtual void Output(const std::source_location& where, std::string_view message) {
    (void)where;
    Print(message);
  }
  template <class... A>
  void Printf(internal::Format format, const A&... args) {
    Output(format.where(), Sprintf(format.text(), args...));
  }
  template <class... A>
  void Println(internal::First first, const A&... args) {
    Output(first.where(), internal::JoinLn({first.arg(), fmtarg::Make(args)...}));
  }
  template <class... A>
  [[noreturn]] void Fatalf(internal::Format format, const A&... args) {
    Output(format.where(), Sprintf(format.text(), args...));
    internal::ExitFatal();
  }
  template <class... A>
  [[noreturn]] void Fatalln(internal::First first, const A&... args) {
    Output(first.where(), internal::JoinLn({first.arg(), fmtarg::Make(args)...}));
    internal::ExitFatal();
  }
};
Logger& GetOutput();

// Writes one line at `level` (when enabled) with the level tag, Print form.
template <class... A>
void Write(int level, internal::First first, const A&... rest) {
  if (Enabled(level)) {
    internal::Emit(level, first.where(), internal::Join({first.arg(), fmtarg::Make(rest)...}));
  }
}
// Ends the process with status 1 after writing `message` at FATAL when enabled.
[[noreturn]] void Die(std::string_view message,
                      std::source_location where = std::source_location::current());

#define QM_LOG_FAMILY(Name, level)                                                                \
  template <class... A>                                                                           \
  void Name(internal::First first, const A&... rest) {                                            \
    if (Enabled(level)) {                                                                         \
      internal::Emit(level, first.where(), internal::Join({first.arg(), fmtarg::Make(rest)...})); \
    }                                                                                             \
  }                                                                                               \
  template <class... A>                                                                           \
  void Name##f(internal::Format format, const A&... args) {                                       \
    if (Enabled(level)) internal::Emit(level, format.where(), Sprintf(format.text(), args...));   \
  }                                                                                               \
  template <class... A>                                                                           \
  void Name##ln(internal::First first, const A&... rest) {                                        \
    if (Enabled(level)) {                                                                         \
      internal::Emit(level, first.where(),                                                        \
                     internal::JoinLn({first.arg(), fmtarg::Make(rest)...}));                     \
    }                                                                                             \
  }

QM_LOG_FAMILY(Print, kInfo)
QM_LOG_FAMILY(Warn, kWarn)
QM_LOG_FAMILY(Debug, kDebug)
#undef QM_LOG_FAMILY

template <class... A>
[[noreturn]] void Fatal(internal::First first, const A&... rest) {
  if (Enabled(kFatal)) {
    internal::Emit(kFatal, first.where(), internal::Join({first.arg(), fmtarg::Make(rest)...}));
  }
  internal::ExitFatal();
}
template <class... A>
[[noreturn]] void Fatalf(internal::Format format, const A&... args) {
  if (Enabled(kFatal)) internal::Emit(kFatal, format.where(), Sprintf(format.text(), args...));
  internal::ExitFatal();
}
template <class... A>
[[noreturn]] void Fatalln(internal::First first, const A&... rest) {
  if (Enabled(kFatal)) {
    internal::Emit(kFatal, first.where(), internal::JoinLn({first.arg(), fmtarg::Make(rest)...}));
  }
  internal::ExitFatal();
}

// Switches every later line to the rotating file `filename` (no options: no
// rotation, no pruning). On failure returns the error and changes nothing. The
// switch is one-way; call it during start-up, before other tasks log.
Status UseLogfile(const std::string& filename, log::RotatingFileOptions opts = {});

// Opens the log file of UseLogfile again at its name (after an operator's
// rotation renamed it) and takes `opts` as its limits from the next line on. A
// line goes wholly to the old file or wholly to the new one. On failure the old
// file stays in use and the error is returned. Without a log file (standard
// error, system log) it does nothing. Safe from any thread.
Status ReopenLogfile(log::RotatingFileOptions opts);

// Switches every later line to the system log under `tag` (syslog(3), facility
// user). Fails when no system log daemon listens.
Status UseSyslog(const std::string& tag);

// Starts a task that copies the lines of `fd` into the log at `level`, each after
// `prefix` and two blanks (no prefix: the line alone), and returns its thread: the
// caller owns it. Lines end at a line feed (a carriage return before it is
// dropped); a line over 64 KiB is cut into pieces of that size. Read errors are
// logged at ERROR; the sixth in a row ends the task. The task also ends at the end
// of the stream or when a stop is requested through the thread (the jthread's
// destructor does that, then joins), writing what remains of an unfinished line.
// Takes ownership of `fd` and closes it when the task ends.
[[nodiscard]] std::jthread WriteStream(int level, int fd, std::string prefix);

}  // namespace qm::log
