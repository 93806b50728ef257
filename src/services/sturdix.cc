#include "services/sturdix.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/stop_wait.h"
#include "base/time_text.h"
#include "log/log.h"
#include "services/ewma.h"

namespace qm::services {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Global because standard error is: fault reports of every runner in the process
// must not interleave.
std::mutex stderr_mutex;

// Writes the whole text to standard error with plain write(2): fault reports
// must not depend on the logger, which may be what is failing.
void WriteStderr(std::string_view text) {
  std::lock_guard lock(stderr_mutex);
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// "binary(mangled+0x1f) [0x55...]" -> "demangled+0x1f [0x55...] (binary)".
std::string SymbolLine(std::string_view raw) {
  const std::size_t open = raw.find('(');
  const std::size_t plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  const std::size_t close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || plus == std::string_view::npos ||
      close == std::string_view::npos || plus > close || plus == open + 1) {
    return std::string(raw);
  }
  const std::string mangled(raw.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  const std::string name = status == 0 && demangled ? demangled.get() : mangled;
  return name + std::string(raw.substr(plus, close - plus)) + std::string(raw.substr(close + 1)) +
         " (" + std::string(raw.substr(0, open)) + ")";
}

[[noreturn]] void EndProcess(const std::string& message) {
  WriteStderr(message + "\n");
  log::Die(message);
}

}  // namespace

namespace internal {

Environment DefaultEnvironment() {
  return Environment{
      [] { return system_clock::now(); },
      [](nanoseconds d, std::stop_token stop) { (void)SleepFor(d, stop); },
      [](const std::string& message) { EndProcess(message); },
  };
}

std::string FaultValue(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "<nil>";
  } catch (...) {
    return "unknown fault (not a std::exception)";
  }
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out += fmt::format("#{} ", i - 1);
    out += symbols ? SymbolLine(symbols.get()[i]) : fmt::format("{}", fmt::ptr(frames[i]));
    out += '\n';
  }
  return out;
}

std::int64_t RunIn(std::stop_token stop, const TaskBody& function, const RunOptions* options,
                   const Environment& env) {
  RunOptions opts = options != nullptr ? *options : RunOptions{};
  if (opts.RateLimit == 0) opts.RateLimit = 1.0;
  if (opts.Timeout == nanoseconds(0)) opts.Timeout = std::chrono::seconds(1);

  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(opts.Timeout);
  const double age = static_cast<double>(whole.count()) +
                     static_cast<double>((opts.Timeout - whole).count()) * 1e-9;
  const std::unique_ptr<services::MovingAverage> avg = services::NewMovingAverage(age);
  system_clock::time_point before = env.now();
  system_clock::time_point start_above_limit{};
  bool below_limit = true;
  bool before_timeout = true;
  std::int64_t total_panics = 0;

  for (;;) {
    std::exception_ptr fault;
    try {
      function(stop);
      return total_panics;
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind all the way
    } catch (...) {
      fault = std::current_exception();
    }

    ++total_panics;
    const system_clock::time_point now = env.now();
    const double d = std::chrono::duration<double>(now - before).count();
    if (d > 0) {
      avg->Add(1 / d);
      if (avg->Value() > opts.RateLimit) {
        if (below_limit) start_above_limit = now;
        before_timeout = now < start_above_limit + opts.Timeout;
        below_limit = false;
      } else {
        below_limit = true;
      }
    }
    before = now;

    if (!below_limit && !before_timeout) {
      env.give_up(fmt::format("giving up after {} errors at {:.2f}/sec since {}", total_panics,
                              avg->Value(), FormatTime(start_above_limit)));
      std::abort();  // give_up must not return
    }
    if (opts.PrintStack) {
      WriteStderr(fmt::format("[sturdix] {}\n{}\n", FaultValue(fault), StackTrace()));
    }
    // A task asked to stop is not called again: it would only be asked to stop.
    if (stop.stop_requested()) return total_panics;
    if (opts.RetryDelay > nanoseconds(0)) env.sleep(opts.RetryDelay, stop);
    if (stop.stop_requested()) return total_panics;
  }
}

}  // namespace internal

std::int64_t Run(std::stop_token stop, const TaskBody& function, const RunOptions* options) {
  return internal::RunIn(stop, function, options, internal::DefaultEnvironment());
}

Tasks::~Tasks() {
  RequestStop();
  // Join outside the lock: a task may still be starting another one (which then
  // gets a stopped token) and would otherwise wait for us while we wait for it.
  for (;;) {
    std::list<Task> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(tasks_);  // list nodes keep their addresses
    }
    if (ending.empty()) return;
    ending.clear();  // each jthread joins as it goes
  }
}

void Tasks::GoRobust(TaskBody body) { GoRobust(std::move(body), options_); }

void Tasks::GoRobust(TaskBody body, const RunOptions& options) {
  std::lock_guard lock(mu_);
  ReapEndedLocked();
  Task& task = tasks_.emplace_back();
  // Every task gets the group's token, not its own thread's.
  task.thread = std::jthread(
      [&ended = task.ended, body = std::move(body), options, stop = stop_.get_token()] {
        Run(stop, body, &options);
        ended.store(true, std::memory_order_release);
      });
}

void Tasks::RequestStop() { stop_.request_stop(); }

std::size_t Tasks::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Task& t : tasks_) n += t.ended.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

void Tasks::ReapEndedLocked() {
  // A thread whose body has ended is about to exit: joining it is short.
  tasks_.remove_if([](const Task& t) { return t.ended.load(std::memory_order_acquire); });
}

}  // namespace qm::services
