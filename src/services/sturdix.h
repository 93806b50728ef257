// The restarting task runner: every long-running task of the agent runs under it.
//
// Run calls the task's function again each time it ends by an unexpected fault
// (an exception that escaped it), and ends the whole process when faults keep
// coming faster than RateLimit per second for longer than Timeout. A function
// that returns normally is not called again.
//
// The fault rate is averaged with an services::MovingAverage whose age is Timeout in
// seconds; with the agent's 5 s that average reads 0 until the eleventh fault, so a
// task is never given up before its eleventh fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qm::services {

// The runner's settings. A value-initialised record means the defaults: zero
// RateLimit and zero Timeout are read as 1.0 and 1 second when Run starts.
struct RunOptions {
  double RateLimit = 0;                    // permitted mean faults per second
  std::chrono::nanoseconds Timeout{0};     // how long the mean may stay above it
  bool PrintStack = false;                 // write each caught fault and a stack trace
  std::chrono::nanoseconds RetryDelay{0};  // pause before calling again; <= 0: none
};

// Runs `function` in the calling thread until it returns normally and returns
// the number of faults caught on the way. `options` may be null (defaults); it is
// copied at the start, so later changes to the caller's record have no effect.
// Faults are written to standard error as "[sturdix] <what>\n<stack>\n" when
// PrintStack is set (not through the leveled logger). Giving up writes
// "giving up after %d errors at %.2f/sec since %s" to standard error and to the
// log and ends the process with status 1; it is never returned or thrown.
std::int64_t Run(const std::function<void()>& function, const RunOptions* options = nullptr);

// Starts Run(function, agent options) on a new detached thread and returns at
// once. Safe from any thread.
void GoRobust(std::function<void()> function);

// The options GoRobust uses: RateLimit 1.0, Timeout 5 s, PrintStack true,
// RetryDelay 0 until set. Set once during start-up, before the first GoRobust.
void SetAgentOptions(const RunOptions& options);
RunOptions AgentOptions();

namespace internal {

// What Run takes from its surroundings, replaceable in tests.
struct Environment {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Must not return normally (end the process or throw).
  std::function<void(const std::string& message)> give_up;
};

// The real clock, sleep and process end.
Environment DefaultEnvironment();

std::int64_t RunIn(const std::function<void()>& function, const RunOptions* options,
                   const Environment& env);

// The text of the fault `fault`: what() of a std::exception, a thrown text as it
// is, else a fixed description.
std::string FaultValue(const std::exception_ptr& fault);

// The calling thread's stack, one demangled frame per line.
std::string StackTrace();

}  // namespace internal
}  // namespace qm::services
