#include "telemetry/uuid.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace qm::telemetry {

std::string Rand(int size) {
  if (size <= 0) return {};
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  // An identifier from a failed random source would collide; that is a fault, not
  // a value to hand out.
  if (RAND_bytes(bytes.data(), size) != 1) throw std::runtime_error("uuid: random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace qm::telemetry
