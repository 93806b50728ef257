// Peak resident memory of one credential fetch (or, with "samples", one listing of
// query samples) whose answer is hostile JSON: a forked stand-in serves the
// answer, this process fetches it once and prints its own VmHWM before and after.
// Not a benchmark of speed; the figures are in docs/api-client.md.
//
//   answer_memory brackets 8388608           # 8 MiB of "["
//   answer_memory objects 8388608            # [{},{},...] of 8 MiB
//   answer_memory map 300                    # a credentials map of 300 bytes
//   answer_memory objects 16777216 samples   # the largest listing of samples
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/client.h"
#include "support/http_server.h"

namespace {

long HighWaterKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string Answer(const std::string& kind, size_t size) {
  if (kind == "brackets") return std::string(size, '[');
  if (kind == "objects") {
    std::string s = "[";
    while (s.size() + 4 < size) s += "{},";
    return s + "{}]";
  }
  std::string s = R"({"host":"127.0.0.1","port":"6379","pass":")";
  s.append(size > s.size() + 2 ? size - s.size() - 2 : 0, 'x');
  return s + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  const bool samples = argc == 4 && std::string(argv[3]) == "samples";
  if (argc != 3 && !samples) {
    std::fprintf(stderr, "usage: %s brackets|objects|map <bytes> [samples]\n", argv[0]);
    return 2;
  }
  const std::string body = Answer(argv[1], std::strtoull(argv[2], nullptr, 10));
  int port_pipe[2], hold[2];
  if (::pipe(port_pipe) != 0 || ::pipe(hold) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(port_pipe[0]);
    ::close(hold[1]);
    qm::testing::HttpServer server;
    server.SetResponse({.body = body});
    const int port = server.port();
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(1);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    std::_Exit(0);
  }
  ::close(port_pipe[1]);
  ::close(hold[0]);
  int port = 0;
  if (::read(port_pipe[0], &port, sizeof port) != sizeof port) return 1;

  auto client = qm::api::NewClient(
      {.BaseURI = "http://127.0.0.1:" + std::to_string(port) + "/api", .Token = "t"});
  const long before = HighWaterKiB();
  const qm::api::Outcome got = samples ? qm::api::Outcome(client->Queries.ListSamples({}))
                                       : qm::api::Outcome(client->Hosts.GetCredentials(1, "redis"));
  const long after = HighWaterKiB();
  std::printf("%s %zu bytes: VmHWM %ld KiB before, %ld KiB after (+%ld KiB); %s\n", argv[1],
              body.size(), before, after, after - before,
              got.ok() ? "ok" : got.error->message().c_str());
  ::close(hold[1]);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
