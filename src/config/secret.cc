#include "config/secret.h"

namespace qm::config {

std::string MaskSecret(std::string_view value) {
  return value.empty() ? std::string() : std::string(kMask);
}

std::string MaskUrlPassword(std::string_view uri) {
  std::size_t start = uri.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = uri.find_first_of("/?#", start);
  const std::string_view authority =
      uri.substr(start, end == std::string_view::npos ? end : end - start);
  // The user information ends at the last '@'; a password may contain '@' itself.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, start + colon + 1));
  out += kMask;
  out += uri.substr(start + at);
  return out;
}

}  // namespace qm::config
