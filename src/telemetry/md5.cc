#include "telemetry/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::telemetry::internal {

std::array<std::uint8_t, 16> Md5(std::string_view data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  // Only fails when libcrypto cannot allocate a context: not a state to carry on in.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("md5 digest failed");
  }
  return out;
}

}  // namespace qm::telemetry::internal
