#include "base/secret.h"

namespace qm {

std::string MaskSecret(std::string_view value) {
  return value.empty() ? std::string() : std::string(kMask);
}

std::string MaskUrl(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The last "@" of the whole text, not of the authority alone: a password may
  // hold "/", "?" or "#", which would otherwise end the authority early.
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::string out(url.substr(0, start));
  out += kMask;
  out += url.substr(at);
  return out;
}

}  // namespace qm
