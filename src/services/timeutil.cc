#include "services/timeutil.h"

#include <thread>

namespace qm::services {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

system_clock::time_point NextBoundary(system_clock::time_point t, nanoseconds d) {
  if (d <= nanoseconds(0)) return t;
  const auto unix_ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  const nanoseconds remainder = unix_ns % d;
  if (remainder > nanoseconds(0)) {
    return t + std::chrono::duration_cast<system_clock::duration>(d - remainder);
  }
  return t;
}

std::shared_ptr<Chan<system_clock::time_point>> ToBoundary(nanoseconds d) {
  auto ch = std::make_shared<Chan<system_clock::time_point>>(1);
  const system_clock::time_point now = system_clock::now();
  const auto wait = NextBoundary(now, d) - now;
  std::thread([ch, wait] {
    std::this_thread::sleep_for(wait);
    ch->TrySend(system_clock::now());
  }).detach();
  return ch;
}

}  // namespace qm::services
