// TLS under a Redis connection: StartTls turns a connected plain Stream into one
// that speaks TLS 1.2 or newer over OpenSSL, with the same contract (redis/stream.h).
//
//   auto tls = redis::LoadTls({.CaFile = "/etc/redis/ca.pem", .ServerName = "redis.lan"});
//   if (!tls) ...                          // "tls: ca file /etc/redis/ca.pem: ..."
//   auto s = redis::StartTls(std::move(plain), **tls, "redis.lan:6380", deadline);
//   if (!s) log(s.error().message());      // "tls handshake with redis.lan:6380: ..."
//
// LoadTls keeps one context per set of options, shared by every connection made
// with them, and builds it anew only when one of its files changed on disk (a file
// named in the options, or the system's root file or directory), so that callers
// may load once per connection: files replaced on disk serve the next connection
// without a restart, and unchanged ones cost a stat each. No text of an error holds
// a secret. Thread safety: both are safe from any thread, and one TlsContext may
// serve many handshakes at once; the stream StartTls returns is as redis/stream.h
// says.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/deadline.h"
#include "redis/stream.h"

namespace qm::redis {

// How to speak TLS to the server. Every field may stay at its zero value.
struct TlsOptions {
  // PEM file of the authorities trusted for the server's certificate; empty: the
  // system's store, one location of it (platform/trust_roots.h): the file
  // SSL_CERT_FILE names, else the directory SSL_CERT_DIR names, else the hashed
  // system directory.
  std::string CaFile{};
  // PEM client certificate (with its chain) shown when the server asks; empty: none.
  std::string CertFile{};
  // PEM private key of CertFile, unencrypted; empty: the key is in CertFile.
  std::string KeyFile{};
  // The name the server's certificate must carry, also sent as SNI. An IP address
  // is checked against the certificate's IP entries (and not sent as SNI). Empty:
  // the host part of the address dialled (DefaultServerName).
  std::string ServerName{};
  // Accept any certificate (the link is encrypted but the server not verified).
  bool SkipVerify = false;
};

// TlsOptions with their files read and checked.
class TlsContext;

// The context of `options`, its files read now unless they are as they were when
// the context kept for the same options was built. Errors name the file: "tls: ca file <path>:
// <reason>", "tls: client certificate <path>: ...", "tls: client key <path>: ...",
// "tls: client key <path> does not match certificate <path>".
[[nodiscard]] Result<std::shared_ptr<TlsContext>> LoadTls(const TlsOptions& options);

// The host part of `address` ("host:port", "[v6]:port"), or "" for a unix path.
std::string DefaultServerName(std::string_view network, std::string_view address);

// Makes the TLS handshake over `plain` (taken over) until `deadline`. `address` is
// for the error texts and, without a ServerName, gives the name verified. Errors:
// "tls handshake with <address>: <reason>", reason one of "unknown certificate
// authority", "certificate name mismatch (not valid for <name>)", "certificate
// expired", "certificate not yet valid", "certificate verify failed (<detail>)",
// "refused by server (<alert>)", "i/o timeout" (kTimeout), ... A server that
// judges the client only after the handshake (TLS 1.3) refuses with the first
// read instead: "read: tls handshake refused by server (<alert>)".
[[nodiscard]] Result<StreamPtr> StartTls(StreamPtr plain, TlsContext& context,
                                         std::string_view address, platform::Deadline deadline);

}  // namespace qm::redis
