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
// Pure functions but for the list of known secrets (AddKnownSecret); all are safe
// from any thread.
#pragma once

#include <span>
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

// The fewest bytes of a secret that the text scans below take for it. A secret
// that a server echoes may come back cut (Redis keeps 128 bytes of an argument),
// so a run of text that matches a secret's first kSecretPrefixBytes bytes or more
// is masked whole. Shorter secrets are not scanned for: a password "ok" would
// garble every line, and is not worth protecting that way.
inline constexpr std::size_t kSecretPrefixBytes = 6;

// `text` with every run that matches the start of one of `secrets` for at least
// kSecretPrefixBytes bytes (the whole secret, or a cut one) replaced by kMask.
//   MaskSecrets("bad 'hunter2hunt", {"hunter2hunter2"}) == "bad '********"
std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets);

// The secrets the agent holds (the API token, the proxy's and Redis's passwords),
// added as they are read. Every text the agent writes out (a log line, an event,
// a -check line) passes MaskKnownSecrets. Thread-safe; at most 64 are kept.
void AddKnownSecret(std::string_view secret);
std::string MaskKnownSecrets(std::string_view text);
// The password (or token) in `url`'s credentials, as MaskUrl finds them.
void AddKnownUrlSecret(std::string_view url);

// A server's error text without the arguments it echoes after ", with args
// beginning with:" (the AUTH that a server does not know brings back the
// password), with " (arguments left out)" in their place.
std::string WithoutEchoedArgs(std::string_view text);

}  // namespace qm
