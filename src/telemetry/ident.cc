/*
 * Shifts leading digest bytes into a 64-bit number, so the host's byte order does not matter.
 */
#include "telemetry/ident.h"

#include "telemetry/md5.h"

namespace qm::telemetry {

std::uint64_t IDFromString(std::string_view s) {
  const auto sum = telemetry::internal::Md5(s);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | sum[static_cast<std::size_t>(i)];
  return id;
}

}  // namespace qm::telemetry
