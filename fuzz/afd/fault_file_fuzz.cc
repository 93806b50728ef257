// Feeds arbitrary bytes to the fault file decoder. Any crash, leak or sanitizer
// report is a bug; errors are expected. What decodes must also survive being
// written and read again, and settle after one round (non-finite numbers become
// null on the way, which then reads as "absent").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "afd/fault_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto first = qm::afd::DecodeFaultFile(in);
  if (!first) return 0;
  const std::string once = qm::afd::EncodeFaultFile(*first);
  if (once.empty() || once.back() != '\n' || once.find('\n') != once.size() - 1) std::abort();
  auto second = qm::afd::DecodeFaultFile(once);
  if (!second) std::abort();
  const std::string twice = qm::afd::EncodeFaultFile(*second);
  auto third = qm::afd::DecodeFaultFile(twice);
  if (!third || !(*third == *second && qm::afd::EncodeFaultFile(*third) == twice)) std::abort();
  return 0;
}
