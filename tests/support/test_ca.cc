/*
 * Builds two independent P-256 certificate hierarchies with OpenSSL and writes them as PEM files.
 * A run of MakeAuthority generates a CA key, self-signs the CA certificate, signs the leaf
 * certificates with that key and hands the file paths back through the caller's pointers. The
 * constructor runs it twice in one directory, with different prefixes and serial ranges so that
 * neither files nor serials collide. A failure seen by Check aborts the process instead of
 * reaching the caller.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace qm::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Unlike assert, this stays in force under NDEBUG, so the calls wrapped in it are evaluated in
// release builds too.
void Check(bool ok) {
  if (!ok) std::abort();
}

Pkey NewKey() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr);
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The two certificates supply key material to the value strings: "hash" digests the public key
  // of `cert`, and "keyid" copies the subject key identifier of `issuer`.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr);
  Check(X509_add_ext(cert, ext, -1) == 1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key` named `cn`, signed by `issuer_key` (self-signed when
// `issuer` is null).
// What a leaf certificate is for, and when it is valid (seconds from now).
struct Leaf {
  const char* usage = "serverAuth";
  long not_before = -3600;
  long not_after = 24 * 3600;
};

Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
              long serial, const char* names = "IP:127.0.0.1,DNS:localhost", Leaf leaf = {}) {
  Cert cert(X509_new());
  Check(cert != nullptr);
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  Check(X509_set_version(cert.get(), 2) == 1);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both offsets count in seconds from now; the defaults span 25 hours, from one hour back to 24
  // hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), leaf.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), leaf.not_after);
  Check(X509_set_pubkey(cert.get(), key) == 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1);
  if (is_ca) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Leaves copy this identifier into their authority key identifier, and "keyid:always" fails if
    // the issuer has none. The public key must already be set, since the hash is taken from it.
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert.get(), signer, NID_ext_key_usage, leaf.usage);
    AddExt(cert.get(), signer, NID_subject_alt_name, names);
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // The signature covers all the fields and extensions, so it comes last. X509_sign returns the
  // signature's length, hence the test for more than zero.
  Check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0);
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr);
  Check(PEM_write_X509(f, cert) == 1);
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  Check(f != nullptr);
  Check(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  std::fclose(f);
  // Kept as an operator keeps a key: the agent warns about one others may read.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

// Writes <prefix>ca.pem, <prefix>server.pem, <prefix>server-key.pem,
// <prefix>client.pem and <prefix>client-key.pem, and with `wrong_name_file`
// <prefix>wrong-name-server.pem and <prefix>expired-server.pem.
void MakeAuthority(const std::filesystem::path& dir, const std::string& prefix, const char* ca_name,
                   long serial, std::string* ca_file, std::string* cert_file, std::string* key_file,
                   std::string* client_cert_file, std::string* client_key_file,
                   std::string* wrong_name_file = nullptr, std::string* expired_file = nullptr) {
  // The CA key is never written out and is freed on return, so nothing more can be signed by this
  // authority afterwards.
  Pkey ca_key = NewKey();
  Cert ca = MakeCert(ca_key.get(), ca_name, nullptr, ca_key.get(), true, serial);
  Pkey server_key = NewKey();
  Cert server = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, serial + 1);
  *ca_file = (dir / (prefix + "ca.pem")).string();
  *cert_file = (dir / (prefix + "server.pem")).string();
  *key_file = (dir / (prefix + "server-key.pem")).string();
  WriteCert(*ca_file, ca.get());
  WriteCert(*cert_file, server.get());
  WriteKey(*key_file, server_key.get());
  Pkey client_key = NewKey();
  // Serials must differ within one issuer: from a base of 1000 the CA has 1000, the server 1001,
  // the wrong-name one 1002, the client 1003 and the expired one 1004.
  Cert client = MakeCert(client_key.get(), "qm test client", ca.get(), ca_key.get(), false,
                         serial + 3, "DNS:client.invalid", {.usage = "clientAuth"});
  *client_cert_file = (dir / (prefix + "client.pem")).string();
  *client_key_file = (dir / (prefix + "client-key.pem")).string();
  WriteCert(*client_cert_file, client.get());
  WriteKey(*client_key_file, client_key.get());
  // `expired_file` is written through under this same test, so callers pass both pointers or
  // neither.
  if (wrong_name_file) {
    Cert wrong = MakeCert(server_key.get(), "elsewhere.invalid", ca.get(), ca_key.get(), false,
                          serial + 2, "DNS:elsewhere.invalid");
    *wrong_name_file = (dir / (prefix + "wrong-name-server.pem")).string();
    WriteCert(*wrong_name_file, wrong.get());
    // Both ends of the period move: from 48 hours ago to 24 hours ago. Moving only the end would
    // put it before the default start.
    Cert expired = MakeCert(server_key.get(), "localhost", ca.get(), ca_key.get(), false,
                            serial + 4, "IP:127.0.0.1,DNS:localhost",
                            {.not_before = -2 * 24 * 3600, .not_after = -24 * 3600});
    *expired_file = (dir / (prefix + "expired-server.pem")).string();
    WriteCert(*expired_file, expired.get());
  }
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& dir) {
  MakeAuthority(dir, "", "qm test CA", 1000, &ca_file, &server_cert_file, &server_key_file,
                &client_cert_file, &client_key_file, &wrong_name_cert_file, &expired_cert_file);
  MakeAuthority(dir, "other-", "qm unrelated CA", 2000, &other_ca_file, &other_server_cert_file,
                &other_server_key_file, &other_client_cert_file, &other_client_key_file);
}

}  // namespace qm::testing
