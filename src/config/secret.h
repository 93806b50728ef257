// Masking of secrets in what the agent shows: help listings, log lines and the
// configuration report. The values themselves are never changed.
#pragma once

#include <string>
#include <string_view>

namespace qm::config {

inline constexpr std::string_view kMask = "********";

// kMask for a non-empty secret; an empty one stays empty, so that a missing
// secret remains visible as missing.
std::string MaskSecret(std::string_view value);

// `uri` with the password of its user information replaced by kMask
// ("socks5://bob:********@proxy:1080"); a URI without a password is unchanged.
std::string MaskUrlPassword(std::string_view uri);

}  // namespace qm::config
