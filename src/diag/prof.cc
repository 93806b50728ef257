/*
 * Runs a sample-and-upload cycle around a profiler that writes to a named file. Profile splits the
 * option, then gives each cycle its own CpuProfile: Start begins sampling into a temporary file,
 * WaitFor lets the period pass, and Collect reads the file back for the upload. Sampling is off
 * while uploading, so cycles start one period plus the upload time apart.
 */
#include "diag/prof.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "base/format.h"
#include "diag/profiler_lib.h"
#include "log/log.h"

namespace qm::diag {
namespace {

// The CPU profiler writes to a file, not to memory: a private temporary file
// stands in for the buffer and is read back after each period.
class CpuProfile {
 public:
  CpuProfile() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-cpu-profile-XXXXXX";
    // mkstemp fills in the X's in place, so path_ becomes the real name. An empty path_ marks
    // failure: Start reports it and the destructor skips the unlink.
    const int fd = mkstemp(path_.data());
    if (fd < 0) {
      path_.clear();
    } else {
      close(fd);
    }
  }
  ~CpuProfile() {
    if (running_) lib_.stop();
    if (!path_.empty()) unlink(path_.c_str());
  }
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  Status Start() {
    if (path_.empty()) return Fail("cannot create a temporary file for the profile");
    auto lib = LoadProfiler();
    if (!lib) return Fail(lib.error());
    lib_ = *lib;
    if (lib_.start(path_.c_str()) == 0) {
      return Fail("the CPU profiler did not start (is another profile running?)");
    }
    running_ = true;
    return Ok();
  }

  // Stops the sampling and returns the profile's bytes.
  std::string Collect() {
    // Must precede the read, since stopping flushes the samples to the file.
    lib_.stop();
    running_ = false;
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
  ProfilerLib lib_{};
  bool running_ = false;
};

// Sleeps for `d`; false when `stop` was requested first.
bool WaitFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is never true, so wait_for returns false on timeout and stop alike;
  // stop_requested tells them apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Status Profile(api::Client& client, std::uint64_t host, std::string_view agent,
               std::string_view opts, std::stop_token stop) {
  const std::size_t slash = opts.find('/');
  // "cpu/30s" splits at index 3; "cpu/30s/1" fails here, while "/30s" passes with an empty kind
  // that the loop rejects.
  if (slash == std::string_view::npos || opts.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("prof: option '{}' isn't type/duration", opts));
  }
  const std::string kind(opts.substr(0, slash));
  auto period = ParseDuration(opts.substr(slash + 1));
  if (!period)
    return Fail(
        fmt::format("prof: bad duration in option '{}': {}", opts, period.error().message()));
  log::Info("will send {} profile every {}", kind, FormatDuration(*period));

  while (!stop.stop_requested()) {
    if (kind != "cpu") return Fail(fmt::format("prof: bad profile type in option '{}'", opts));
    CpuProfile profile;
    if (Status s = profile.Start(); !s) {
      return Fail(fmt::format("prof: error starting CPU profile: {}", s.error().message()));
    }
    // A stop drops the unfinished profile: the destructor ends sampling and removes the file.
    if (!WaitFor(*period, stop)) break;
    log::Debug("sending {} profile", kind);
    const std::string data = profile.Collect();
    api::Outcome r = client.Agents.SendProfile(host, agent, kind, data);
    if (!r.ok()) {
      log::Warn(ForLog(r.error->message()));
    } else {
      log::Print("sent profile OK");
    }
  }
  return Ok();
}

}  // namespace qm::diag
