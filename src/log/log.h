// The process-wide leveled logger.
//
// Every line is "<local date> <local time> " + message; leveled calls put
// "[LEVEL] pid[N] " in front of the message when the level in force is INFO or
// more, "[LEVEL] " below that. A call above the level in force writes nothing and
// formats nothing. Fatal calls end the process with status 1 at any level.
// At SetLevel(kSource) every line also carries "file.cc:LINE: " of the call.
//
// Two forms per level (Error, Warn, Info, Debug, Fatal; Print is Info):
//   Warn(text)                 the text as it is, braces and all
//   Warn("format {}", a, ...)  fmt formatting, the format string checked when the
//                              call compiles (base/format.h lists the explicit
//                              text forms: Quote, FormatDuration, ...)
// A message gives exactly one line whether or not it ends in a line feed. Inside
// namespace qm::log, Error names the function: write qm::Error for the type.
//
// All calls are safe from any thread; lines never interleave. The destination
// starts as standard error and may be switched once, during start-up, to a
// rotating file (UseLogfile) or the system log (UseSyslog); the file may be
// reopened at any time (ReopenLogfile). The level may change at any time
// (SetLevel); every call sees the old level or the new one.
#pragma once

#include <fmt/format.h>

#include <source_location>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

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

// A message text with the caller's source position: the one-operand calls write
// it as it is.
class TextAt {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> TextAt(
      const S& text,  // NOLINT(google-explicit-constructor)
      std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}
  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

// How many replacement fields a format string has ("{}", "{:x}"; "{{" and "}}" are
// braces), or -1 when a field names its argument ("{0}"), which may repeat one.
consteval int ReplacementFields(std::string_view format) {
  int n = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '}' && i + 1 < format.size() && format[i + 1] == '}') {
      ++i;
    } else if (format[i] == '{') {
      if (i + 1 < format.size() && format[i + 1] == '{') {
        ++i;
        continue;
      }
      if (i + 1 < format.size() && format[i + 1] != '}' && format[i + 1] != ':') return -1;
      ++n;
    }
  }
  return n;
}

// Not constexpr: reaching it while a call compiles is the compile error.
void FormatArgumentsDoNotMatchItsFields();

// A format string for `A...`, checked when the call compiles, with the caller's
// source position. fmt lets an argument without a field pass unseen; here it does
// not compile, so a call written for another formatting style cannot drop a value.
template <class... A>
class FormatAt {
 public:
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& format,  // NOLINT(google-explicit-constructor)
                     std::source_location where = std::source_location::current())
      : format_(format), where_(where) {
    const int fields = ReplacementFields(std::string_view(format));
    if (fields >= 0 && fields != static_cast<int>(sizeof...(A))) {
      FormatArgumentsDoNotMatchItsFields();
    }
  }
  fmt::format_string<A...> format() const { return format_; }
  const std::source_location& where() const { return where_; }

 private:
  fmt::format_string<A...> format_;
  std::source_location where_;
};

template <class... A>
using FormatFor = FormatAt<std::type_identity_t<A>...>;

// Writes an already formatted message at `level` with its tag (no level check).
void Emit(int level, const std::source_location& where, std::string_view message);
// Flushes the destination and ends the process with status 1.
[[noreturn]] void ExitFatal();

}  // namespace internal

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
  // A formatted line with the caller's position: Format("sample {} of {}", i, n).
  template <class... A>
  void Format(internal::FormatFor<A...> format, A&&... args) {
    Output(format.where(), fmt::format(format.format(), std::forward<A>(args)...));
  }
};
Logger& GetOutput();

// Writes `text` at `level` (when enabled) with the level tag.
inline void Write(int level, internal::TextAt text) {
  if (Enabled(level)) internal::Emit(level, text.where(), text.text());
}
// Formats and writes a line at `level` with the level tag; formats nothing when
// the level is not enabled.
template <class A0, class... A>
void Write(int level, internal::FormatFor<A0, A...> format, A0&& a0, A&&... args) {
  if (Enabled(level)) {
    internal::Emit(level, format.where(),
                   fmt::format(format.format(), std::forward<A0>(a0), std::forward<A>(args)...));
  }
}

// Ends the process with status 1 after writing `message` at FATAL when enabled.
[[noreturn]] void Die(std::string_view message,
                      std::source_location where = std::source_location::current());

// One family per level: Warn(text) writes the text as it is (braces included);
// Warn("format {}", a, ...) formats with fmt when WARN is enabled.
#define QM_LOG_FAMILY(Name, level)                                                  \
  inline void Name(internal::TextAt text) { Write(level, text); }                   \
  template <class A0, class... A>                                                   \
  void Name(internal::FormatFor<A0, A...> format, A0&& a0, A&&... args) {           \
    Write<A0, A...>(level, format, std::forward<A0>(a0), std::forward<A>(args)...); \
  }

QM_LOG_FAMILY(Error, kError)
QM_LOG_FAMILY(Warn, kWarn)
QM_LOG_FAMILY(Info, kInfo)
QM_LOG_FAMILY(Print, kInfo)  // the older name of Info
QM_LOG_FAMILY(Debug, kDebug)
#undef QM_LOG_FAMILY

[[noreturn]] inline void Fatal(internal::TextAt text) {
  Write(kFatal, text);
  internal::ExitFatal();
}
template <class A0, class... A>
[[noreturn]] void Fatal(internal::FormatFor<A0, A...> format, A0&& a0, A&&... args) {
  Write<A0, A...>(kFatal, format, std::forward<A0>(a0), std::forward<A>(args)...);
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
