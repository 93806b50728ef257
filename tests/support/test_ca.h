// Throw-away certificate authorities for HTTPS and TLS tests.
//
// TestCa writes, into a directory the test owns, a CA certificate and a server
// certificate it signed for 127.0.0.1 and localhost, plus a second, unrelated CA
// with a server certificate of its own (for "untrusted root" cases). All files are
// PEM; keys are unencrypted P-256 keys. Certificates are valid from an hour ago for
// a day. Generating them takes a few milliseconds. A third server certificate from
// the trusted CA names another host (for "wrong name" cases), a fourth has expired;
// each CA also signs a client certificate (for servers that ask for one).
#pragma once

#include <filesystem>
#include <string>

namespace qm::testing {

struct TestCa {
  // Writes the files below into `dir`, which must exist. Aborts on an OpenSSL error.
  explicit TestCa(const std::filesystem::path& dir);

  std::string ca_file;           // the trusted CA certificate
  std::string server_cert_file;  // server certificate signed by ca_file
  std::string server_key_file;
  // Signed by ca_file with server_key_file's key, but for "elsewhere.invalid" only.
  std::string wrong_name_cert_file;
  // Signed by ca_file with server_key_file's key, expired a day ago.
  std::string expired_cert_file;
  // A client certificate (clientAuth) signed by ca_file, and its key.
  std::string client_cert_file;
  std::string client_key_file;

  std::string other_ca_file;           // an unrelated CA certificate
  std::string other_server_cert_file;  // server certificate signed by other_ca_file
  std::string other_server_key_file;
  std::string other_client_cert_file;  // client certificate signed by other_ca_file
  std::string other_client_key_file;
};

}  // namespace qm::testing
