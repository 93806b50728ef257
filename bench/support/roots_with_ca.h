// The system's root certificates with one more CA (a test CA that signed a local
// server's certificate), in the three forms a TLS client can trust them in: a
// bundle file, its text, and a hashed directory (links to the system's hashed
// links, and one named by the test CA's subject hash). Built in `dir`, which the
// caller owns and removes.
#pragma once

#include <filesystem>
#include <string>

namespace qm::bench {

struct RootsWithCa {
  RootsWithCa(const std::filesystem::path& dir, const std::string& ca_file);

  std::string bundle_text;  // the system bundle, then the CA
  std::string bundle;       // bundle_text as a file
  std::string hashed;       // the hashed directory
};

}  // namespace qm::bench
