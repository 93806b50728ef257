// Where to find the system's trusted root certificates, as one location: a PEM file
// or a hashed certificate directory, never both.
//
//   auto roots = platform::PickTrustRoots({.file_env = getenv("SSL_CERT_FILE"), ...});
//   if (!roots.dir.empty()) ... load the directory (certificates read on demand)
//   else if (!roots.file.empty()) ... load the file
//
// A hashed directory (links named <8 hex digits>.<n>) costs nothing until a
// certificate is looked up, and only that certificate is read; a bundle file is
// parsed whole. So the directory is preferred unless the operator names a file.
#pragma once

#include <string>

namespace qm::platform {

struct TrustRootsSources {
  const char* file_env = nullptr;      // the file the environment names (SSL_CERT_FILE)
  const char* dir_env = nullptr;       // the directory it names (SSL_CERT_DIR)
  const char* default_file = nullptr;  // the TLS library's built-in file
  const char* default_dir = nullptr;   // and directory
};

struct TrustRoots {
  std::string file{};  // at most one of the two is set
  std::string dir{};
};

// In order: a file the environment names, if it exists; a directory it names, if
// it exists; the default directory if it holds hashed links; the default file, if
// it exists; else nothing.
TrustRoots PickTrustRoots(const TrustRootsSources& sources);

// Whether `dir` holds at least one entry named like a hashed certificate link.
bool IsHashedCertDir(const std::string& dir);

}  // namespace qm::platform
