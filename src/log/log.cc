#include "log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/secret.h"
#include "platform/wake_fd.h"

namespace qm::log {
namespace {

std::atomic<int> current_level{kInfo};
std::mutex level_mutex;

// Where finished lines go. Called under the line writer's lock.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Only a file has anything to reopen.
  virtual Status Reopen(const log::RotatingFileOptions&) { return Ok(); }
};

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write failures are not reported
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<log::RotatingFile> w) : w_(std::move(w)) {}
  void Write(std::string_view line) override { (void)w_->Write(line); }
  Status Reopen(const log::RotatingFileOptions& opts) override {
    w_->SetOptions(opts);
    return w_->Reopen();
  }

 private:
  std::unique_ptr<log::RotatingFile> w_;
};

class SyslogSink final : public Sink {
 public:
  explicit SyslogSink(std::string tag) : tag_(std::move(tag)) {
    ::openlog(tag_.c_str(), LOG_NDELAY, LOG_USER);  // keeps the pointer: tag_ lives on
  }
  void Write(std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    ::syslog(LOG_INFO, "%.*s", static_cast<int>(line.size()), line.data());
  }

 private:
  std::string tag_;
};

// The one line writer: stamps each message and writes it whole to the current
// sink. The sink is replaced during start-up only, under the same lock as the
// writes, so a line goes wholly to the old or wholly to the new destination.
class LineWriter final : public Logger {
 public:
  LineWriter() : sink_(std::make_shared<FdSink>(2)) {}

  void Print(std::string_view message) override { Write(nullptr, message); }
  void Output(const std::source_location& where, std::string_view message) override {
    Write(&where, message);
  }
  [[noreturn]] void Fatal(std::string_view message) override {
    Print(message);
    std::_Exit(1);
  }

  void SetSource(bool on) { source_.store(on); }
  void SetSink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }
  // Under the writers' lock: no line is half in the old file, half in the new.
  Status Reopen(const log::RotatingFileOptions& opts) {
    std::lock_guard lock(mu_);
    return sink_->Reopen(opts);
  }

 private:
  void Write(const std::source_location* where, std::string_view message) {
    std::string line = Stamp();
    if (where != nullptr && source_.load(std::memory_order_relaxed)) {
      std::string_view file = where->file_name();
      if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
      }
      line += fmt::format("{}:{}: ", file, where->line());
    }
    // The last guard for a secret inside an error text a server sent back.
    line.append(MaskKnownSecrets(message));
    if (line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(mu_);
    sink_->Write(line);
  }

  static std::string Stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return buf;
  }

  std::mutex mu_;
  std::shared_ptr<Sink> sink_;
  std::atomic<bool> source_{false};
};

// Never destroyed: tasks may log while the process ends.
LineWriter& Output() {
  static auto* writer = new LineWriter();
  return *writer;
}

std::string Tagged(int level, std::string_view message) {
  if (CurrentLevel() >= kInfo) {
    return fmt::format("[{}] pid[{}] {}", LevelName(level), static_cast<int>(::getpid()), message);
  }
  return fmt::format("[{}] {}", LevelName(level), message);
}

// Whether a system log daemon listens on the usual socket.
Status SyslogReachable() {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("syslog unavailable: {}", std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, _PATH_LOG);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  if (rc != 0)
    return Fail(fmt::format("syslog unavailable: {}: {}", _PATH_LOG, std::strerror(err)));
  return Ok();
}

void CopyStream(std::stop_token stop, int level, int fd, std::string prefix) {
  constexpr std::size_t kMaxLine = 65536;
  constexpr int kMaxErrors = 5;
  if (!prefix.empty()) prefix += "  ";
  std::string pending;
  int errors = 0;
  char buf[8192];
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Enabled(level))
      internal::Emit(level, std::source_location::current(), prefix + std::string(line));
    errors = 0;
  };
  // A stop request wakes the wait on the stream. Without a wake-up descriptor
  // (descriptors exhausted) the task cannot be woken and ends with its stream.
  const platform::WakeFd wake;
  const std::stop_callback on_stop(stop, [&wake] { wake.Wake(); });
  while (true) {
    if (auto readable = wake.WaitReadable(fd); readable && !*readable) {
      if (!pending.empty()) emit(pending);
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      if (errors < kMaxErrors) {
        Write(kError, "error in log stream scanner: " + reason);
        ++errors;
        continue;
      }
      Write(kError, "too many errors reading stream: " + reason);
      break;
    }
    if (n == 0) {
      if (!pending.empty()) emit(pending);
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    // An over-long line is cut rather than held without bound.
    while (pending.size() >= kMaxLine) {
      emit(std::string_view(pending).substr(0, kMaxLine));
      pending.erase(0, kMaxLine);
    }
  }
  ::close(fd);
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
  Output().SetSource(level == kSource);
  current_level.store(level == kSource ? kDebug : level);
}

int CurrentLevel() { return current_level.load(std::memory_order_relaxed); }

namespace internal {

void Emit(int level, const std::source_location& where, std::string_view message) {
  Output().Output(where, Tagged(level, message));
}

void ExitFatal() {
  // Sinks write through unbuffered descriptors or syslog(3); only stdio remains.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace internal

void Die(std::string_view message, std::source_location where) {
  if (Enabled(kFatal)) internal::Emit(kFatal, where, message);
  internal::ExitFatal();
}

Logger& GetOutput() { return Output(); }

Status UseLogfile(const std::string& filename, log::RotatingFileOptions opts) {
  auto w = log::RotatingFile::New(filename, opts);
  if (!w) return Fail(w.error());
  Output().SetSink(std::make_shared<FileSink>(std::move(*w)));
  return Ok();
}

Status ReopenLogfile(log::RotatingFileOptions opts) { return Output().Reopen(opts); }

Status UseSyslog(const std::string& tag) {
  if (auto st = SyslogReachable(); !st) return st;
  Output().SetSink(std::make_shared<SyslogSink>(tag));
  return Ok();
}

std::jthread WriteStream(int level, int fd, std::string prefix) {
  return std::jthread(CopyStream, level, fd, std::move(prefix));
}

}  // namespace qm::log
