#include "telemetry/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qm::telemetry::internal {

namespace {

// Fetched once: a digest given EVP_md5() looks the method up in libcrypto's
// provider tables on every call, which costs far more than hashing a few bytes.
const EVP_MD* Md5Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return method;
}

}  // namespace

std::array<std::uint8_t, 16> Md5(std::string_view data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  const EVP_MD* method = Md5Method();
  // Only fails when libcrypto has no MD5 or cannot allocate a context: not a state
  // to carry on in.
  if (method == nullptr ||
      EVP_Digest(data.data(), data.size(), out.data(), &len, method, nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("md5 digest failed");
  }
  return out;
}

}  // namespace qm::telemetry::internal
