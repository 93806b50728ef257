// The process-wide leveled logger.
//
// Every line is "<local date> <local time> " + message; leveled calls put
// "[LEVEL] pid[N] " in front of the message when the level in force is INFO or
// more, "[LEVEL] " below that. A call above the level in force writes nothing and
// formats nothing. Fatal calls end the process with status 1 at any level.
//
// Format strings are Sprintf's (base/format.h): %v, %q, %#v, %T, %s, %d, %f ...
// All calls are safe from any thread; lines never interleave.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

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

// Writes one line at `level` (when enabled) with the level tag.
void Write(int level, std::string_view message);
// Ends the process with status 1 after writing `message` at FATAL when enabled.
[[noreturn]] void Die(std::string_view message);

// The underlying line writer without level tags or filtering, as handed to the
// aggregator senders.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view message) = 0;
  [[noreturn]] virtual void Fatal(std::string_view message) = 0;
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Print(Sprintf(format, args...));
  }
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) {
    Fatal(Sprintf(format, args...));
  }
};
Logger& GetOutput();

inline void Print(std::string_view m) { Write(kInfo, m); }
inline void Warn(std::string_view m) { Write(kWarn, m); }
inline void Debug(std::string_view m) { Write(kDebug, m); }
[[noreturn]] inline void Fatal(std::string_view m) { Die(m); }

template <class... A>
void Printf(std::string_view format, const A&... args) {
  if (Enabled(kInfo)) Write(kInfo, Sprintf(format, args...));
}
template <class... A>
void Warnf(std::string_view format, const A&... args) {
  if (Enabled(kWarn)) Write(kWarn, Sprintf(format, args...));
}
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  if (Enabled(kDebug)) Write(kDebug, Sprintf(format, args...));
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Die(Enabled(kFatal) ? Sprintf(format, args...) : std::string());
}

}  // namespace qm::log
