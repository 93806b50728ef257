/*
 * Splits a proxy URL into scheme, credentials and host in two stages. A hand-written scan finds
 * the scheme, then libcurl's URL parser takes the text apart, but only when "//" follows the
 * scheme's colon. Errors go through one lambda that masks the text before quoting it.
 */
#include "net/proxy/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/format.h"
#include "base/secret.h"

namespace qm::net::proxy {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; `present` is false when the URL lacks it.
std::string GetPart(CURLU* u, CURLUPart part, unsigned flags, bool* present = nullptr) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(u, part, &out, flags);
  if (present) *present = rc == CURLUE_OK;
  if (rc != CURLUE_OK) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse {}: {}", Quote(MaskUrl(text)), why));
  };
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("invalid control character in URL");
  }
  Url url;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme.assign(text.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](char ch) { return static_cast<char>(std::tolower(ch)); });
    }
    break;
  }
  // The empty test must come first: without a colon, i may equal text.size(), and substr(i + 1)
  // would throw.
  if (url.scheme.empty() || !text.substr(i + 1).starts_with("//")) return url;

  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail("out of memory");
  // NUL bytes were rejected above, so c_str() hands libcurl the whole text.
  std::string s(text);
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  url.user = GetPart(u.get(), CURLUPART_USER, CURLU_URLDECODE, &url.has_user);
  url.password = GetPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, &url.has_password);
  url.host = GetPart(u.get(), CURLUPART_HOST, 0);
  bool has_port = false;
  // Without a default-port flag, a URL that names no port leaves has_port false and the host bare.
  std::string port = GetPart(u.get(), CURLUPART_PORT, 0, &has_port);
  if (has_port) url.host += ":" + port;
  return url;
}

}  // namespace qm::net::proxy
