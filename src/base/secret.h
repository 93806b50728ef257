// The one mask for secrets in what the agent shows: help listings, error texts,
// log lines and the configuration report. Values themselves are never changed;
// only the text shown is.
//
//   MaskSecret("s3cret")                          == "********"
//   MaskUrl("socks5://bob:pa/ss@proxy:1080")      == "socks5://********@proxy:1080"
//   MaskUrl("http://TOKEN@host/x")                == "http://********@host/x"
//   MaskUrl("u:pw@h:1080")                        == "********@h:1080"
//   MaskUrl("http://host:80/path")                == "http://host:80/path"
//   MaskUrlCredentials("bad u:pw and pw", "http://u:pw@h/")  == "bad ******** and ********"
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kMask = "********";

// kMask for a non-empty secret; an empty one stays empty, so that a missing
// secret remains visible as missing.
std::string MaskSecret(std::string_view value);

// `url` with everything between "://" (or its start, when it has none) and its
// last "@" replaced by kMask: the user and password, whatever characters they
// hold ("/", "?", "#", "@", ":"), and a user-only credential too. Text without an
// "@" after that point is returned unchanged.
std::string MaskUrl(std::string_view url);

// `text` (an error text about `url`, say) with every appearance of `url`'s
// credentials, as MaskUrl finds them, replaced by kMask: the whole user:password
// part, and then the password alone. Without credentials in `url`, `text` is
// returned unchanged.
std::string MaskUrlCredentials(std::string_view text, std::string_view url);

}  // namespace qm
