/*
 * Reaches a destination through a SOCKS5 proxy. Dial connects to the proxy with the forward
 * dialer, then runs a Handshake on that connection: Greet settles the authentication method,
 * Authenticate runs if the proxy picked username/password, and Connect names the destination. The
 * steps must keep this order, as each reads exactly the reply to its own request. They share one
 * deadline, and after success the stream stands at the first byte of the destination's data.
 */
#include "net/proxy/socks5.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "base/format.h"
#include "platform/address.h"
#include "platform/io.h"

namespace qm::net::proxy {

namespace {

using platform::Deadline;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPass = 2;
// The proxy's answer when it accepts none of the offered methods.
constexpr std::uint8_t kMethodRefused = 255;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kAddrV4 = 1;
constexpr std::uint8_t kAddrName = 3;
constexpr std::uint8_t kAddrV6 = 4;

// Decimal digits only; values past 65535 are reported as out of range.
Result<int> ParsePort(const std::string& text) {
  if (text.empty()) return Fail("proxy: failed to parse port number: " + text);
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail("proxy: failed to parse port number: " + text);
    // Stops adding digits once the value is past the limit, so a long string cannot overflow:
    // "99999999" stays at 99999 and is then reported as out of range. The loop still runs on to
    // reject characters that are not digits.
    if (v <= 65535) v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return Fail("proxy: port number out of range: " + text);
  return static_cast<int>(v);
}

// One handshake on a connection to the proxy at `proxy`. Every step fails with the
// proxy's address in its text; the caller closes the connection on failure.
class Handshake {
 public:
  Handshake(int fd, const std::string& proxy, Deadline deadline)
      : fd_(fd), proxy_(proxy), deadline_(deadline) {}

  // Offers "no authentication" and, with usable credentials, username/password;
  // returns the method the proxy chose.
  Result<std::uint8_t> Greet(bool offer_user_pass);
  Status Authenticate(const std::string& user, const std::string& password);
  Status Connect(const std::string& host, int port);

 private:
  Status Send(const Bytes& b, std::string_view what);
  Status Receive(void* into, std::size_t n, std::string_view what);
  // Reads the bound address and port that end a successful connect reply.
  Status SkipBoundAddress(std::uint8_t type);

  // Keeps the kind of the cause, so a timeout is still recognisable as one after the text is
  // wrapped.
  Error Wrap(std::string_view what, const Error& cause) const {
    return Error(fmt::format("proxy: {} SOCKS5 proxy at {}: {}", what, proxy_, cause.message()),
                 cause.kind());
  }

  int fd_;
  // A reference, so the string must outlive the handshake; Dial passes its own addr_ member.
  const std::string& proxy_;
  Deadline deadline_;
};

Status Handshake::Send(const Bytes& b, std::string_view what) {
  if (auto st = platform::WriteAll(fd_, b.data(), b.size(), deadline_); !st) {
    return Fail(Wrap(fmt::format("failed to write {} to", what), st.error()));
  }
  return Ok();
}

Status Handshake::Receive(void* into, std::size_t n, std::string_view what) {
  if (auto st = platform::ReadFull(fd_, into, n, deadline_); !st) {
    return Fail(Wrap(fmt::format("failed to read {} from", what), st.error()));
  }
  return Ok();
}

Result<std::uint8_t> Handshake::Greet(bool offer_user_pass) {
  // The layout is version, number of methods, then one byte for each method.
  Bytes greeting = offer_user_pass ? Bytes{kVersion, 2, kMethodNone, kMethodUserPass}
                                   : Bytes{kVersion, 1, kMethodNone};
  if (auto st = Send(greeting, "greeting"); !st) return Fail(st.error());
  std::uint8_t reply[2];
  if (auto st = Receive(reply, 2, "greeting"); !st) return Fail(st.error());
  if (reply[0] != kVersion) {
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", proxy_,
                            static_cast<int>(reply[0])));
  }
  if (reply[1] == kMethodRefused) {
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", proxy_));
  }
  return reply[1];
}

// Sends a version byte of 1, then user and password, each preceded by a length byte. The casts
// lose nothing because Dial offers this method only when both are at most 255 bytes long.
Status Handshake::Authenticate(const std::string& user, const std::string& password) {
  Bytes req{1, static_cast<std::uint8_t>(user.size())};
  req.insert(req.end(), user.begin(), user.end());
  req.push_back(static_cast<std::uint8_t>(password.size()));
  req.insert(req.end(), password.begin(), password.end());
  if (auto st = Send(req, "authentication request"); !st) return st;
  std::uint8_t reply[2];
  if (auto st = Receive(reply, 2, "authentication reply"); !st) return st;
  // Only the status byte decides, and zero means accepted.
  if (reply[1] != 0) {
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", proxy_));
  }
  return Ok();
}

Status Handshake::Connect(const std::string& host, int port) {
  Bytes req{kVersion, kCmdConnect, 0};
  in_addr v4;
  in6_addr v6;
  // An address literal goes out in binary form. Any other host is sent as a name, which leaves the
  // lookup to the proxy, so the name is not resolved on this machine.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back(kAddrV4);
    auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    req.insert(req.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req.push_back(kAddrV6);
    auto* b = reinterpret_cast<const std::uint8_t*>(&v6);
    req.insert(req.end(), b, b + 16);
  } else {
    // The length travels in one byte, so a longer name cannot be expressed.
    if (host.size() > 255) return Fail("proxy: destination hostname too long: " + host);
    req.push_back(kAddrName);
    req.push_back(static_cast<std::uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 443 is sent as 1, 187.
  req.push_back(static_cast<std::uint8_t>(port >> 8));
  req.push_back(static_cast<std::uint8_t>(port & 0xff));
  if (auto st = Send(req, "connect request"); !st) return st;

  std::uint8_t reply[4];
  // Only the fixed part of the reply is read here, because the size of the rest depends on the
  // address type in its last byte.
  if (auto st = Receive(reply, 4, "connect reply"); !st) return st;
  std::string_view failure =
      reply[1] < kSocks5Errors.size() ? kSocks5Errors[reply[1]] : std::string_view("unknown error");
  if (!failure.empty()) {
    return Fail(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", proxy_, failure));
  }
  return SkipBoundAddress(reply[3]);
}

// The values are discarded, but they must be read: left in the socket, they would reach the caller
// as the first bytes from the destination.
Status Handshake::SkipBoundAddress(std::uint8_t type) {
  std::size_t size;
  switch (type) {
    case kAddrV4:
      size = 4;
      break;
    case kAddrV6:
      size = 16;
      break;
    case kAddrName: {
      std::uint8_t len;
      if (auto st = Receive(&len, 1, "domain length"); !st) return st;
      // A name carries its own length in one byte, so it is at most 255 and fits the buffer below.
      size = len;
      break;
    }
    default:
      return Fail(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}",
                              static_cast<int>(type), proxy_));
  }
  std::uint8_t bound[256];
  if (auto st = Receive(bound, size, "address"); !st) return st;
  return Receive(bound, 2, "port");
}

}  // namespace

Result<platform::Fd> Socks5::Dial(std::string_view network, std::string_view addr) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(fmt::format("proxy: no support for SOCKS5 proxy connections of type {}", network));
  }
  // The proxy is reached over its own network_ and addr_; the caller's address is used only in the
  // connect request.
  auto conn = forward_->Dial(network_, addr_);
  if (!conn) return conn;
  // From here every early return closes `conn` by its destructor.
  auto hp = platform::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) return Fail(port.error());

  // The clock starts once the proxy is connected, so the time spent dialling it does not count
  // against the handshake.
  Handshake hs(conn->get(), addr_, Deadline::After(IoTimeout()));
  // With an empty user, or a user or password too long for its length byte, only the method
  // without authentication is offered. A proxy that insists on credentials then fails the
  // greeting.
  const bool offer_user_pass = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  auto method = hs.Greet(offer_user_pass);
  if (!method) return Fail(method.error());
  if (*method == kMethodUserPass) {
    if (auto st = hs.Authenticate(user_, password_); !st) return Fail(st.error());
  }
  if (auto st = hs.Connect(hp->host, *port); !st) return Fail(st.error());
  // Ownership of the connected descriptor passes to the caller.
  return conn;
}

}  // namespace qm::net::proxy
