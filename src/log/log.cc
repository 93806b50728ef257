#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qm::log {
namespace {

std::atomic<int> current_level{kInfo};
std::mutex level_mutex;

// Writes whole stamped lines to standard error, one at a time.
class StderrLogger final : public Logger {
 public:
  void Print(std::string_view message) override {
    std::string line = Stamp();
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  [[noreturn]] void Fatal(std::string_view message) override {
    Print(message);
    std::_Exit(1);
  }

 private:
  static std::string Stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
  }
  std::mutex mu_;
};

StderrLogger stderr_logger;
Logger* output = &stderr_logger;

std::string Tagged(int level, std::string_view message) {
  if (CurrentLevel() >= kInfo) {
    return Sprintf("[%s] pid[%d] %s", LevelName(level), static_cast<int>(getpid()), message);
  }
  return Sprintf("[%s] %s", LevelName(level), message);
}

}  // namespace

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  return level >= 0 && level <= 7 ? kNames[level] : std::string_view();
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard lock(level_mutex);
  current_level.store(level == kSource ? kDebug : level);
}

int CurrentLevel() { return current_level.load(std::memory_order_relaxed); }

void Write(int level, std::string_view message) {
  if (level > CurrentLevel()) return;
  output->Print(Tagged(level, message));
}

void Die(std::string_view message) {
  if (Enabled(kFatal)) output->Print(Tagged(kFatal, message));
  std::_Exit(1);
}

Logger& GetOutput() { return *output; }

}  // namespace qm::log
