// Feeds arbitrary bytes to the option registry as a JSON configuration file, with
// one option of every kind registered (and one secret). Errors are expected; a
// crash, a leak, an escaping exception or a sanitizer report is a bug.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config.h"

namespace {

// One in-memory file, rewritten for every input and read back through its path.
int InputFile() {
  static const int fd = [] {
    const int f = ::memfd_create("qm-config-fuzz", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = InputFile();
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  qm::config::Config c;
  c.Name = "qm-fuzz";
  c.EnvPrefix = "QMFUZZ";
  c.Init();
  bool flag = false;
  int level = 4;
  std::int64_t max_size = 50;
  unsigned backups = 5;
  std::uint64_t host_id = 0;
  double rate = 0.5;
  std::string uri = "127.0.0.1:8032";
  std::string token;
  std::chrono::nanoseconds freq = std::chrono::seconds(1);
  c.BoolVar(&flag, "disable-events", flag, "bool");
  c.IntVar(&level, "log-level", level, "int");
  c.Int64Var(&max_size, "log-max-size", max_size, "int64");
  c.UintVar(&backups, "log-max-backups", backups, "uint");
  c.Uint64Var(&host_id, "host-id", host_id, "uint64");
  c.Float64Var(&rate, "sample-rate", rate, "float64");
  c.StringVar(&uri, "aggr-uri", uri, "string");
  c.StringVar(&token, "api-token", token, "secret");
  c.DurationVar(&freq, "info-freq", freq, "duration");
  c.MarkSecret("api-token", [](std::string_view v) { return v.empty() ? "" : "********"; });

  // Set on the command line so that the file can neither ask for the help text
  // (which ends the process) nor name further files to read.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)c.Parse({"-config-file=" + path, "-help=false", "-h=false"});

  const auto current = c.CurrentConfig();
  const auto it = current.find("api-token");
  if (it == current.end() || (!token.empty() && it->second != "********")) std::abort();
  return 0;
}
