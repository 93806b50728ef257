#include "base/secret.h"

#include <optional>
#include <utility>

namespace qm {

std::string MaskSecret(std::string_view value) {
  return value.empty() ? std::string() : std::string(kMask);
}

namespace {

// Where `url`'s credentials start and where their "@" is; nullopt when it has none.
std::optional<std::pair<std::size_t, std::size_t>> Credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The last "@" of the whole text, not of the authority alone: a password may
  // hold "/", "?" or "#", which would otherwise end the authority early.
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

}  // namespace

std::string MaskUrl(std::string_view url) {
  const auto found = Credentials(url);
  if (!found) return std::string(url);
  const auto [start, at] = *found;
  std::string out(url.substr(0, start));
  out += kMask;
  out += url.substr(at);
  return out;
}

std::string MaskUrlCredentials(std::string_view text, std::string_view url) {
  std::string out(text);
  const auto found = Credentials(url);
  if (!found) return out;
  const auto [start, at] = *found;
  const std::string_view credentials = url.substr(start, at - start);
  ReplaceAll(out, credentials);
  if (const std::size_t colon = credentials.find(':'); colon != std::string_view::npos) {
    ReplaceAll(out, credentials.substr(colon + 1));
  }
  return out;
}

}  // namespace qm
