// sturdix, the restarting task runner: every long-running task of the agent runs
// under it.
//
// Run calls the task's function again each time it ends by an unexpected fault
// (an exception that escaped it), and ends the whole process when faults keep
// coming faster than RateLimit per second for longer than Timeout. A function
// that returns normally is not called again, nor is one that faults after a stop
// was requested.
//
// Tasks owns the threads: each GoRobust starts one std::jthread running Run with
// the options the group was made with, and destroying the Tasks (or RequestStop)
// asks every body to stop through its std::stop_token and waits for all of them.
//
//   services::Tasks tasks(RunOptions{.RateLimit = 1, .Timeout = 5s});  // the root owns it
//   tasks.GoRobust([&](std::stop_token stop) {
//     while (auto s = samples.Recv(stop)) Send(*s);  // ends on stop or close
//   });
//
// The fault rate is averaged with an services::MovingAverage whose age is Timeout in
// seconds; with the agent's 5 s that average reads 0 until the eleventh fault, so a
// task is never given up before its eleventh fault.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace qm::services {

// The runner's settings. A value-initialised record means the defaults: zero
// RateLimit and zero Timeout are read as 1.0 and 1 second when Run starts.
struct RunOptions {
  double RateLimit = 0;                    // permitted mean faults per second
  std::chrono::nanoseconds Timeout{0};     // how long the mean may stay above it
  bool PrintStack = false;                 // write each caught fault and a stack trace
  std::chrono::nanoseconds RetryDelay{0};  // pause before calling again; <= 0: none
};

// A task's function. It should return soon after `stop` is requested; the waits of
// Chan and SleepFor take the token for that.
using TaskBody = std::function<void(std::stop_token stop)>;

// Runs `function` in the calling thread until it returns normally (or faults after
// `stop` was requested) and returns the number of faults caught on the way.
// `options` may be null (defaults); it is copied at the start, so later changes to
// the caller's record have no effect. Faults are written to standard error as
// "[sturdix] <what>\n<stack>\n" when PrintStack is set (not through the leveled
// logger). Giving up writes "giving up after %d errors at %.2f/sec since %s" to
// standard error and to the log and ends the process with status 1; it is never
// returned or thrown. A stop request also cuts the RetryDelay short.
std::int64_t Run(std::stop_token stop, const TaskBody& function,
                 const RunOptions* options = nullptr);

// The owner of a group of tasks, each on its own std::jthread under Run. All
// members are safe from any thread, except that the destructor must not run on
// one of the group's own tasks.
class Tasks {
 public:
  // `options` are those of every GoRobust(body); RunOptions{} means the runner's
  // defaults.
  explicit Tasks(RunOptions options = {}) : options_(options) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // RequestStop, then waits for every task to end.
  ~Tasks();

  // Starts Run(stop, body, the group's options) on a new thread and returns at once.
  // Every task of the group shares one stop token; a task started after
  // RequestStop gets a token that is already stopped. Threads of tasks that have
  // ended are joined here, so a group that starts a task per connection stays
  // bounded by the tasks still running.
  void GoRobust(TaskBody body);
  // As GoRobust(body), with `options` (RunOptions{} means the runner's defaults).
  void GoRobust(TaskBody body, const RunOptions& options);

  // Asks every task, running or started later, to stop. Does not wait.
  void RequestStop();

  // Number of tasks whose body has not ended yet.
  std::size_t Running() const;

 private:
  struct Task {
    std::atomic<bool> ended{false};
    std::jthread thread;
  };
  void ReapEndedLocked();

  const RunOptions options_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;  // stable addresses: each thread flags its own entry
};

namespace internal {

// What Run takes from its surroundings, replaceable in tests.
struct Environment {
  std::function<std::chrono::system_clock::time_point()> now;
  // Sleeps for the duration unless `stop` is requested first.
  std::function<void(std::chrono::nanoseconds, std::stop_token stop)> sleep;
  // Must not return normally (end the process or throw).
  std::function<void(const std::string& message)> give_up;
};

// The real clock, sleep and process end.
Environment DefaultEnvironment();

std::int64_t RunIn(std::stop_token stop, const TaskBody& function, const RunOptions* options,
                   const Environment& env);

// The text of the fault `fault`: what() of a std::exception, a thrown text as it
// is, else a fixed description.
std::string FaultValue(const std::exception_ptr& fault);

// The calling thread's stack, one demangled frame per line.
std::string StackTrace();

}  // namespace internal
}  // namespace qm::services
