/*
 * Gathers the system's default OpenSSL roots and one extra CA into a bundle and a directory of
 * links, working from the default paths compiled into OpenSSL.
 */
#include "support/roots_with_ca.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qm::bench {

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<subject hash>.0", the name OpenSSL looks the CA up by in a hashed directory.
std::string HashName(const std::string& pem_file) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(pem_file.c_str(), "r"), &fclose);
  X509* cert = f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!cert) throw std::runtime_error("no certificate in " + pem_file);
  char name[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

}  // namespace

RootsWithCa::RootsWithCa(const fs::path& dir, const std::string& ca_file)
    : bundle_text(ReadAll(X509_get_default_cert_file()) + ReadAll(ca_file)),
      bundle((dir / "bundle.pem").string()),
      hashed((dir / "certs").string()) {
  // The temporary stream closes at the end of this statement, so the bundle is complete on disk
  // once the constructor returns.
  std::ofstream(bundle) << bundle_text;
  fs::create_directory(hashed);
  for (const auto& e : fs::directory_iterator(X509_get_default_cert_dir())) {
    fs::create_symlink(e.path(), fs::path(hashed) / e.path().filename());
  }
  // The link stores ca_file as given, so a relative path would resolve from inside the hashed
  // directory. An existing link of that name makes this throw.
  fs::create_symlink(ca_file, fs::path(hashed) / HashName(ca_file));
}

}  // namespace qm::bench
