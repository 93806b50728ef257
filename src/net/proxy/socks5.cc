#include "net/proxy/socks5.h"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "base/format.h"

namespace qm::net::proxy {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0;
constexpr std::uint8_t kMethodUserPass = 2;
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
    if (v <= 65535) v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return Fail("proxy: port number out of range: " + text);
  return static_cast<int>(v);
}

Error Wrap(std::string_view what, const std::string& proxy, const Error& cause) {
  return Error(Sprintf("proxy: %s SOCKS5 proxy at %s: %s", what, proxy, cause.message()),
               cause.kind());
}

}  // namespace

Result<Socket> Socks5::Dial(std::string_view network, std::string_view addr) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Sprintf("proxy: no support for SOCKS5 proxy connections of type %s", network));
  }
  auto conn = forward_->Dial(network_, addr_);
  if (!conn) return conn;
  // From here every early return closes `conn` by its destructor.
  const int fd = conn->fd();
  const Deadline deadline = DeadlineAfter(IoTimeout());

  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  const std::string& host = hp->first;
  auto port = ParsePort(hp->second);
  if (!port) return Fail(port.error());

  std::vector<std::uint8_t> buf;
  buf.reserve(16 + host.size());
  buf.push_back(kVersion);
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    buf.insert(buf.end(), {2, kMethodNone, kMethodUserPass});
  } else {
    buf.insert(buf.end(), {1, kMethodNone});
  }
  if (auto st = WriteAll(fd, buf.data(), buf.size(), deadline); !st) {
    return Fail(Wrap("failed to write greeting to", addr_, st.error()));
  }
  std::uint8_t reply[4];
  if (auto st = ReadFull(fd, reply, 2, deadline); !st) {
    return Fail(Wrap("failed to read greeting from", addr_, st.error()));
  }
  if (reply[0] != kVersion) {
    return Fail(Sprintf("proxy: SOCKS5 proxy at %s has unexpected version %d", addr_,
                        static_cast<int>(reply[0])));
  }
  if (reply[1] == kMethodRefused) {
    return Fail(Sprintf("proxy: SOCKS5 proxy at %s requires authentication", addr_));
  }
  if (reply[1] == kMethodUserPass) {
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<std::uint8_t>(user_.size()));
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<std::uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto st = WriteAll(fd, buf.data(), buf.size(), deadline); !st) {
      return Fail(Wrap("failed to write authentication request to", addr_, st.error()));
    }
    if (auto st = ReadFull(fd, reply, 2, deadline); !st) {
      return Fail(Wrap("failed to read authentication reply from", addr_, st.error()));
    }
    if (reply[1] != 0) {
      return Fail(Sprintf("proxy: SOCKS5 proxy at %s rejected username/password", addr_));
    }
  }

  buf.clear();
  buf.insert(buf.end(), {kVersion, kCmdConnect, 0});
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    buf.push_back(kAddrV4);
    auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
    buf.insert(buf.end(), b, b + 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    buf.push_back(kAddrV6);
    auto* b = reinterpret_cast<const std::uint8_t*>(&v6);
    buf.insert(buf.end(), b, b + 16);
  } else {
    if (host.size() > 255) return Fail("proxy: destination hostname too long: " + host);
    buf.push_back(kAddrName);
    buf.push_back(static_cast<std::uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<std::uint8_t>(*port >> 8));
  buf.push_back(static_cast<std::uint8_t>(*port & 0xff));
  if (auto st = WriteAll(fd, buf.data(), buf.size(), deadline); !st) {
    return Fail(Wrap("failed to write connect request to", addr_, st.error()));
  }
  if (auto st = ReadFull(fd, reply, 4, deadline); !st) {
    return Fail(Wrap("failed to read connect reply from", addr_, st.error()));
  }
  std::string_view failure =
      reply[1] < kSocks5Errors.size() ? kSocks5Errors[reply[1]] : std::string_view("unknown error");
  if (!failure.empty()) {
    return Fail(Sprintf("proxy: SOCKS5 proxy at %s failed to connect: %s", addr_, failure));
  }

  std::size_t skip;
  switch (reply[3]) {
    case kAddrV4:
      skip = 4;
      break;
    case kAddrV6:
      skip = 16;
      break;
    case kAddrName: {
      std::uint8_t len;
      if (auto st = ReadFull(fd, &len, 1, deadline); !st) {
        return Fail(Wrap("failed to read domain length from", addr_, st.error()));
      }
      skip = len;
      break;
    }
    default:
      return Fail(Sprintf("proxy: got unknown address type %d from SOCKS5 proxy at %s",
                          static_cast<int>(reply[3]), addr_));
  }
  std::uint8_t bound[256];
  if (auto st = ReadFull(fd, bound, skip, deadline); !st) {
    return Fail(Wrap("failed to read address from", addr_, st.error()));
  }
  if (auto st = ReadFull(fd, bound, 2, deadline); !st) {
    return Fail(Wrap("failed to read port from", addr_, st.error()));
  }
  return conn;
}

}  // namespace qm::net::proxy
