#include "redis/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/address.h"
#include "platform/io.h"
#include "platform/trust_roots.h"
#include "redis/file_stamp.h"
#include "redis/socket.h"

namespace qm::redis {
namespace internal {

// Outside the anonymous namespace: TlsContext, a class of the header, holds one.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

}  // namespace internal

namespace {

using internal::CtxPtr;
using platform::Deadline;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What the oldest entry of this thread's OpenSSL error queue says (the queue is
// emptied): the root cause comes first, the wrappers after it.
struct SslFailure {
  std::string text;    // lower case, without the library's name
  bool alert = false;  // the peer sent a fatal alert; `text` names it
  bool eof = false;    // the peer closed the connection without a close alert
};

SslFailure TakeSslFailure() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  SslFailure f;
  if (e == 0) {
    f.text = "unknown tls error";
    return f;
  }
  const char* reason = ERR_reason_error_string(e);
  if (ERR_SYSTEM_ERROR(e)) {
    f.text = platform::SysText(ERR_GET_REASON(e));
  } else {
    f.text = reason ? reason : "tls error " + std::to_string(e);
  }
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    const int r = ERR_GET_REASON(e);
    f.eof = r == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    // "sslv3 alert handshake failure", "tlsv13 alert certificate required": keep
    // the alert's own name.
    if (r >= SSL_AD_REASON_OFFSET && r < SSL_AD_REASON_OFFSET + 256) {
      f.alert = true;
      if (auto at = f.text.find("alert "); at != std::string::npos) f.text.erase(0, at + 6);
    }
  }
  if (!f.text.empty()) f.text[0] = static_cast<char>(std::tolower(f.text[0]));
  return f;
}

// The reason a certificate was not accepted, in the agent's words.
std::string VerifyReason(long result, const std::string& name) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown certificate authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("certificate name mismatch (not valid for {})", name);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid";
    default:
      return fmt::format("certificate verify failed ({})",
                         internal::Lowered(X509_verify_cert_error_string(result)));
  }
}

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A BIO over the stream's descriptor that never blocks and never raises SIGPIPE
// (OpenSSL's own socket BIO writes with write(2)). The descriptor is borrowed.
int BioFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int BioWrite(BIO* b, const char* data, std::size_t n, std::size_t* written) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t r = ::send(BioFd(b), data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) {
      *written = static_cast<std::size_t>(r);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int BioRead(BIO* b, char* data, std::size_t n, std::size_t* got) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t r = ::recv(BioFd(b), data, n, MSG_DONTWAIT);
    if (r > 0) {
      *got = static_cast<std::size_t>(r);
      return 1;
    }
    if (r == 0) return 0;  // end of stream: no retry flag
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qm stream socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return kMethod;
}

// Never asks a terminal for a key's passphrase (OpenSSL's default would).
int NoPassphrase(char*, int, int, void*) { return 0; }

// The system's roots as one location: a hashed directory, whose certificates are
// read only when a chain needs them, unless SSL_CERT_FILE names a file.
platform::TrustRoots SystemRoots() {
  return platform::PickTrustRoots({
      .file_env = std::getenv(X509_get_default_cert_file_env()),
      .dir_env = std::getenv(X509_get_default_cert_dir_env()),
      .default_file = X509_get_default_cert_file(),
      .default_dir = X509_get_default_cert_dir(),
  });
}

// The files a context of `o` is built from, in a fixed order.
std::vector<std::string> FilesOf(const TlsOptions& o) {
  std::vector<std::string> files = {o.CaFile, o.CertFile, o.KeyFile};
  if (o.CaFile.empty() && !o.SkipVerify) {
    const platform::TrustRoots roots = SystemRoots();
    files.push_back(roots.file.empty() ? roots.dir : roots.file);
  }
  return files;
}

bool SameOptions(const TlsOptions& a, const TlsOptions& b) {
  return a.CaFile == b.CaFile && a.CertFile == b.CertFile && a.KeyFile == b.KeyFile &&
         a.ServerName == b.ServerName && a.SkipVerify == b.SkipVerify;
}

// A context with the files read now.
Result<CtxPtr> NewContext(const TlsOptions& o) {
  auto mismatch = [&](const std::string& key) {
    return Fail(fmt::format("tls: client key {} does not match certificate {}", key, o.CertFile));
  };
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: " + TakeSslFailure().text);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx.get(), NoPassphrase);
  SSL_CTX_set_verify(ctx.get(), o.SkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (!o.CaFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), o.CaFile.c_str(), nullptr) != 1) {
      return Fail(fmt::format("tls: ca file {}: {}", o.CaFile, TakeSslFailure().text));
    }
  } else if (!o.SkipVerify) {
    const platform::TrustRoots roots = SystemRoots();
    const char* file = roots.file.empty() ? nullptr : roots.file.c_str();
    const char* dir = roots.dir.empty() ? nullptr : roots.dir.c_str();
    if ((file || dir) && SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
      return Fail("tls: system certificate store: " + TakeSslFailure().text);
    }
  }
  if (!o.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.CertFile.c_str()) != 1) {
      return Fail(fmt::format("tls: client certificate {}: {}", o.CertFile, TakeSslFailure().text));
    }
    const std::string& key = o.KeyFile.empty() ? o.CertFile : o.KeyFile;
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        return mismatch(key);
      }
      return Fail(fmt::format("tls: client key {}: {}", key, TakeSslFailure().text));
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
      ERR_clear_error();
      return mismatch(key);
    }
  } else if (!o.KeyFile.empty()) {
    return Fail(fmt::format("tls: client key {} given without a client certificate", o.KeyFile));
  }
  // Called only when the server asks for a certificate and none is set: noted for
  // the error text should the server then refuse.
  SSL_CTX_set_client_cert_cb(ctx.get(), [](SSL* ssl, X509**, EVP_PKEY**) {
    *static_cast<bool*>(SSL_get_app_data(ssl)) = true;
    return 0;
  });
  return ctx;
}

class TlsStream final : public Stream {
 public:
  explicit TlsStream(StreamPtr plain) : plain_(std::move(plain)) {}

  // Sets the connection up over `ctx` and makes the handshake.
  Status Handshake(SSL_CTX* ctx, const TlsOptions& o, const std::string& name,
                   std::string_view address, const Deadline& deadline);

  Status WriteAll(const char* data, std::size_t n, const Deadline& deadline) override;
  Result<std::size_t> ReadSome(char* data, std::size_t n, const Deadline& deadline) override;
  void Shutdown() override {
    shut_.store(true);
    plain_->Shutdown();
  }
  // Records OpenSSL decrypted but nobody read count as waiting too.
  bool Quiet() const override {
    return !shut_.load() && SSL_pending(ssl_.get()) == 0 && plain_->Quiet();
  }
  int fd() const override { return plain_->fd(); }

 private:
  // Runs `op` (an SSL call that returns > 0 on success) until it succeeds, waiting
  // for the descriptor as OpenSSL asks. 0 means the peer ended the stream.
  template <class Op>
  Result<int> Run(Op op, const Deadline& deadline);
  // The error of a failed call, after the peer's alert or the system's reason.
  Error Failure(const SslFailure& f) const;

  StreamPtr plain_;
  SslPtr ssl_;
  std::atomic<bool> shut_{false};
  bool has_cert_ = false;
  bool cert_requested_ = false;  // the server asked for a certificate we lack
};

Error TlsStream::Failure(const SslFailure& f) const {
  if (!f.alert) return Error("tls: " + f.text);
  std::string text = fmt::format("tls handshake refused by server ({})", f.text);
  if (cert_requested_ && !has_cert_) text += ", no client certificate set";
  return Error(text);
}

template <class Op>
Result<int> TlsStream::Run(Op op, const Deadline& deadline) {
  for (;;) {
    if (shut_.load()) return Fail(internal::ClosedError());
    ERR_clear_error();
    errno = 0;
    const int ret = op();
    if (ret > 0) return ret;
    const int saved_errno = errno;
    short events = 0;
    switch (SSL_get_error(ssl_.get(), ret)) {
      case SSL_ERROR_WANT_READ:
        events = POLLIN;
        break;
      case SSL_ERROR_WANT_WRITE:
        events = POLLOUT;
        break;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        if (shut_.load()) return Fail(internal::ClosedError());
        if (saved_errno == 0) return 0;
        return Fail(platform::SysError(saved_errno));
      default: {
        if (shut_.load()) {
          ERR_clear_error();
          return Fail(internal::ClosedError());
        }
        const SslFailure f = TakeSslFailure();
        if (f.eof) return 0;
        return Fail(Failure(f));
      }
    }
    if (auto st = platform::WaitReady(fd(), events, deadline); !st) {
      if (shut_.load()) return Fail(internal::ClosedError());
      return Fail(st.error());
    }
  }
}

Status TlsStream::Handshake(SSL_CTX* ctx, const TlsOptions& o, const std::string& name,
                            std::string_view address, const Deadline& deadline) {
  auto fail = [&](const std::string& why, ErrorKind kind = ErrorKind::kGeneric) {
    return Fail(fmt::format("tls handshake with {}: {}", address, why), kind);
  };
  has_cert_ = !o.CertFile.empty();
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return fail(TakeSslFailure().text);
  SSL_set_app_data(ssl_.get(), &cert_requested_);
  const bool ip = IsIpAddress(name);
  if (!o.SkipVerify) {
    if (name.empty()) return fail("no server name to verify");
    SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str())
                      : SSL_set1_host(ssl_.get(), name.c_str());
    if (ok != 1) return fail(fmt::format("bad server name {}", name));
  }
  if (!ip && !name.empty() && SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1) {
    return fail(fmt::format("bad server name {}", name));
  }
  BIO* bio = BIO_new(SocketBioMethod());
  if (!bio) return fail(TakeSslFailure().text);
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd())));
  SSL_set_bio(ssl_.get(), bio, bio);

  auto done = Run([this] { return SSL_connect(ssl_.get()); }, deadline);
  if (done && *done > 0) return Ok();
  const long verified = SSL_get_verify_result(ssl_.get());
  if (!o.SkipVerify && verified != X509_V_OK) return fail(VerifyReason(verified, name));
  if (!done) {
    std::string why = internal::Lowered(done.error().message());
    // "tls handshake refused by server (...)" reads "refused by server (...)" here.
    if (why.rfind("tls handshake ", 0) == 0) why.erase(0, 14);
    if (why.rfind("tls: ", 0) == 0) why.erase(0, 5);
    return fail(why, done.error().kind());
  }
  return fail("connection closed by server");
}

Status TlsStream::WriteAll(const char* data, std::size_t n, const Deadline& deadline) {
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    auto wrote = Run([&] { return SSL_write(ssl_.get(), data, chunk); }, deadline);
    if (!wrote) {
      if (wrote.error().is(ErrorKind::kClosed) && shut_.load()) return Fail(wrote.error());
      // A server that refuses us after the handshake sends an alert and resets
      // the connection; the alert, still queued here, says why.
      if (wrote.error().is(ErrorKind::kClosed)) {
        char scratch;
        auto alert = Run([&] { return SSL_read(ssl_.get(), &scratch, 1); }, Deadline::Clock::now());
        if (!alert && alert.error().message().rfind("tls handshake refused", 0) == 0) {
          return Fail(internal::OpError("write", alert.error()));
        }
      }
      return Fail(internal::OpError("write", wrote.error()));
    }
    if (*wrote == 0) return Fail(internal::OpError("write", Error("EOF", ErrorKind::kClosed)));
    data += *wrote;
    n -= static_cast<std::size_t>(*wrote);
  }
  return Ok();
}

Result<std::size_t> TlsStream::ReadSome(char* data, std::size_t n, const Deadline& deadline) {
  const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  auto got = Run([&] { return SSL_read(ssl_.get(), data, chunk); }, deadline);
  if (!got) {
    if (got.error().is(ErrorKind::kClosed) && shut_.load()) return Fail(got.error());
    return Fail(internal::OpError("read", got.error()));
  }
  if (*got == 0 && shut_.load()) return Fail(internal::ClosedError());
  return static_cast<std::size_t>(*got);
}

}  // namespace

class TlsContext {
 public:
  using CtxPtr = internal::CtxPtr;
  TlsContext(CtxPtr ctx, TlsOptions options) : ctx_(std::move(ctx)), options_(std::move(options)) {}
  SSL_CTX* get() const { return ctx_.get(); }
  const TlsOptions& options() const { return options_; }

 private:
  CtxPtr ctx_;
  TlsOptions options_;
};

namespace {

// Global: the contexts built so far, shared by every connection of the process
// made with the same options, each with the stamps its files had when it was built.
struct Built {
  TlsOptions options;
  std::vector<std::optional<internal::FileStamp>> stamps;
  std::shared_ptr<TlsContext> context;
};
constexpr std::size_t kKeptContexts = 4;  // the agent uses one set of options, -check a few
std::mutex built_mu;
std::vector<Built> built;  // most recently used last

}  // namespace

Result<std::shared_ptr<TlsContext>> LoadTls(const TlsOptions& options) {
  // Stamped before reading: a file that changes while it is read makes the next
  // call build again.
  auto stamps = internal::StampsOf(FilesOf(options));
  std::lock_guard lock(built_mu);
  auto same = std::find_if(built.begin(), built.end(),
                           [&](const Built& b) { return SameOptions(b.options, options); });
  if (same != built.end()) {
    Built kept = std::move(*same);
    built.erase(same);
    if (kept.stamps == stamps) {
      built.push_back(std::move(kept));
      return built.back().context;
    }
  }
  auto ctx = NewContext(options);
  if (!ctx) return Fail(ctx.error());
  auto context = std::make_shared<TlsContext>(std::move(*ctx), options);
  if (built.size() == kKeptContexts) built.erase(built.begin());
  built.push_back({options, std::move(stamps), context});
  return context;
}

std::string DefaultServerName(std::string_view network, std::string_view address) {
  if (network == "unix") return "";
  auto hp = platform::SplitHostPort(address, platform::Ipv6Brackets::kOptional);
  return hp ? hp->host : std::string();
}

Result<StreamPtr> StartTls(StreamPtr plain, TlsContext& context, std::string_view address,
                           Deadline deadline) {
  const TlsOptions& options = context.options();
  const std::string name =
      options.ServerName.empty() ? DefaultServerName("tcp", address) : options.ServerName;
  auto tls = std::make_unique<TlsStream>(std::move(plain));
  if (Status st = tls->Handshake(context.get(), options, name, address, deadline); !st) {
    return Fail(st.error());
  }
  return StreamPtr(std::move(tls));
}

}  // namespace qm::redis
