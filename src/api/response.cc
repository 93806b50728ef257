#include "api/response.h"

namespace qm::api {
namespace {

// Bytes allowed in a header name (RFC 7230 token characters).
bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!TokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string ApiResponse::GetHeader(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  if (it == Header.end() || it->second.empty()) return "";
  return it->second.front();
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  constexpr std::string_view kMark = "X-Qm-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : Header) {
    auto at = name.find(kMark);
    if (at == std::string::npos || values.empty()) continue;
    std::string key = name;
    key.erase(at, kMark.size());
    out[key] = values.front();
  }
  return out;
}

}  // namespace qm::api
