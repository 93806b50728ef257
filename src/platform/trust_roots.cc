/*
 * Settles on one root certificate location by probing up to four candidates in the file system,
 * falling through from each one that does not qualify to the next.
 */
#include "platform/trust_roots.h"

#include <cctype>
#include <filesystem>
#include <string_view>

namespace qm::platform {

namespace {

bool Exists(const char* path) {
  // With the error_code overload, a path that cannot be examined counts as absent instead of
  // throwing.
  std::error_code ec;
  return path && *path && std::filesystem::exists(path, ec);
}

// "5ad8a5d6.0": eight hex digits, a dot, a decimal sequence number.
bool IsHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == 8) continue;
    const auto c = static_cast<unsigned char>(name[i]);
    if (i < 8 ? !std::isxdigit(c) : !std::isdigit(c)) return false;
  }
  return true;
}

}  // namespace

bool IsHashedCertDir(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (IsHashName(it->path().filename().native())) return true;
  }
  return false;
}

TrustRoots PickTrustRoots(const TrustRootsSources& s) {
  if (Exists(s.file_env)) return {.file = s.file_env};
  if (Exists(s.dir_env)) return {.dir = s.dir_env};
  // A default directory without hashed names falls through to the bundle file; the environment's
  // directory is taken without this scan.
  if (Exists(s.default_dir) && IsHashedCertDir(s.default_dir)) return {.dir = s.default_dir};
  if (Exists(s.default_file)) return {.file = s.default_file};
  return {};
}

}  // namespace qm::platform
