#include "services/supervisor.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace qm::services {
namespace {

std::string_view SupervisorValue() {
  const char* v = std::getenv(std::string(kSupervisorVariable).c_str());
  return v == nullptr ? std::string_view() : std::string_view(v);
}

// Hands an inherited descriptor to the log's stream copier, which owns and closes
// it. A descriptor the supervisor did not actually pass is skipped.
void Copy(int fd, const char* prefix, std::vector<std::jthread>& copiers) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);  // not for programs we might start
  copiers.push_back(log::WriteStream(log::kWarn, fd, prefix));
}

}  // namespace

bool IsSupervisorChild() { return !SupervisorValue().empty(); }

std::vector<std::jthread> LogStdStreams() {
  std::vector<std::jthread> copiers;
  if (SupervisorValue() != "streams:1") return copiers;
  Copy(3, "(stdout)", copiers);
  Copy(4, "(stderr)", copiers);
  return copiers;
}

}  // namespace qm::services
