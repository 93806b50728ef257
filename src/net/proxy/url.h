// Proxy URLs: parsing into the parts the dialers need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::net::proxy {

struct Url {
  std::string scheme;  // lower case; empty when the text names none
  bool has_user = false;
  std::string user;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // "host:port" as written (brackets kept), "" if none
};

// Parses `text`. A leading "name:" is the scheme; without "//" after it the rest
// is opaque and the URL has no host or user. Text without a scheme parses to a
// Url with an empty scheme. Errors show the text with its credentials masked
// (MaskUrl of base/secret.h).
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

}  // namespace qm::net::proxy
