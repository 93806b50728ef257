#include "telemetry/aggregator.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/address.h"
#include "platform/io.h"
#include "telemetry/aggr_wire.h"
#include "telemetry/recstream.h"

namespace qm::telemetry {

using telemetry::Sample;
using Clock = std::chrono::system_clock;

namespace {

std::mutex dummy_mu;
std::string dummy_payload;

std::mutex pause_mu;
Clock::time_point pause_since{};  // zero: not paused

// Datagrams are sent once they hold this much; a datagram is at most this minus
// one plus one line.
constexpr std::size_t kFlushBytes = 512;
constexpr std::size_t kSendBuffer = 1024;
constexpr auto kPauseFor = std::chrono::seconds(60);

}  // namespace

Status UdpClient::Close() {
  if (!conn_.valid()) {
    return Fail("close udp: use of closed network connection", ErrorKind::kClosed);
  }
  if (::close(conn_.Release()) != 0) return Fail("close udp: " + platform::SysText(errno));
  return Ok();
}

Status UdpClient::SendMessage(std::string_view m) {
  // UDP promises nothing and neither does the sender: errors are dropped.
  (void)::sendto(conn_.get(), m.data(), m.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
  return Ok();
}

Status UdpClient::SendMessages(std::span<const std::string_view> ms) {
  constexpr std::size_t kPerCall = 32;
  mmsghdr msgs[kPerCall];
  iovec iovs[kPerCall];
  while (!ms.empty()) {
    const std::size_t n = std::min(ms.size(), kPerCall);
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {const_cast<char*>(ms[i].data()), ms[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &dst_;
      msgs[i].msg_hdr.msg_namelen = dst_len_;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(conn_.get(), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    // A message that failed is skipped, as SendMessage would drop it.
    ms = ms.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 1);
  }
  return Ok();
}

Status DummyClient::SendMessage(std::string_view m) {
  std::lock_guard lock(dummy_mu);
  dummy_payload.append(m);
  if (!m.empty() && m.back() != '\n') dummy_payload.push_back('\n');
  return Ok();
}

std::string DummyClientPayload() {
  std::lock_guard lock(dummy_mu);
  return dummy_payload;
}

Result<std::unique_ptr<AggregatorClient>> NewAggregatorClient(std::string_view network,
                                                              std::string_view addr) {
  if (addr == kDummyAddress) {
    std::lock_guard lock(dummy_mu);
    dummy_payload.clear();
    return std::unique_ptr<AggregatorClient>(std::make_unique<DummyClient>());
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = NewUdpClient(network, addr);
    if (!c) return Fail(c.error());
    return std::unique_ptr<AggregatorClient>(std::move(*c));
  }
  throw std::invalid_argument("unsupported network type: " + std::string(network));
}

Result<std::unique_ptr<UdpClient>> NewUdpClient(std::string_view network, std::string_view addr) {
  if (network != "udp" && network != "udp4" && network != "udp6") {
    return Fail("listen " + std::string(network) + ": unknown network " + std::string(network));
  }
  auto c = std::unique_ptr<UdpClient>(new UdpClient());
  // "udp" is dual-stack where the host has IPv6, so the destination may be either.
  int family = network == "udp4" ? AF_INET : AF_INET6;
  c->conn_ = platform::Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!c->conn_.valid() && network == "udp" &&
      (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    c->conn_ = platform::Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  const std::string listen = "listen " + std::string(network) + " :0: ";
  if (!c->conn_.valid()) return Fail(listen + "socket: " + platform::SysText(errno));
  if (family == AF_INET6) {
    const int v6only = network == "udp6" ? 1 : 0;
    ::setsockopt(c->conn_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);  // any address, port 0
  const socklen_t local_len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(c->conn_.get(), reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    return Fail(listen + "bind: " + platform::SysText(errno));
  }

  auto hp = platform::SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  const int want = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  auto addrs = platform::Resolve(hp->host, hp->port, {.family = want, .socktype = SOCK_DGRAM});
  if (!addrs) {
    return Fail("lookup " + (hp->host.empty() ? std::string(addr) : hp->host) + ": " +
                addrs.error().message());
  }
  // Prefer an address the socket can reach: IPv4 first for an IPv4 socket.
  const addrinfo* pick = nullptr;
  for (const addrinfo& ai : *addrs) {
    if (family == AF_INET && ai.ai_family != AF_INET) continue;
    if (!pick || (ai.ai_family == AF_INET && pick->ai_family != AF_INET)) pick = &ai;
  }
  if (!pick) return Fail("lookup " + hp->host + ": no suitable address");
  if (family == AF_INET6 && pick->ai_family == AF_INET) {
    // An IPv4 destination on the dual-stack socket goes as a mapped address.
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in4->sin_port;
    in6.sin6_addr.s6_addr[10] = 0xff;
    in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], &in4->sin_addr, 4);
    std::memcpy(&c->dst_, &in6, sizeof in6);
    c->dst_len_ = sizeof in6;
  } else {
    std::memcpy(&c->dst_, pick->ai_addr, pick->ai_addrlen);
    c->dst_len_ = pick->ai_addrlen;
  }
  return c;
}

namespace internal {

void PauseStaleSampleDetectionAt(Clock::time_point at) {
  std::lock_guard lock(pause_mu);
  pause_since = at;
}

bool StaleSampleDetectionPaused(Clock::time_point now) {
  std::lock_guard lock(pause_mu);
  if (pause_since == Clock::time_point{}) return false;
  if (now - pause_since > kPauseFor) {
    pause_since = Clock::time_point{};
    return false;
  }
  return true;
}

Clock::time_point StaleSampleDetectionPausedSince() {
  std::lock_guard lock(pause_mu);
  return pause_since;
}

}  // namespace internal

void PauseStaleSampleDetection() { internal::PauseStaleSampleDetectionAt(Clock::now()); }

namespace {

Clock::time_point Now(const NowFunc& now) { return now ? now() : Clock::now(); }

bool TooOld(const Sample& s, telemetry::Ts stale, telemetry::Ts now) {
  return static_cast<std::uint32_t>(s.Timestamp.Add(stale)) < static_cast<std::uint32_t>(now);
}

void LogStale(log::Logger& l, const Sample& s, telemetry::Ts stale, telemetry::Ts now) {
  const std::vector<telemetry::Observation> obs = s.GetObservations();
  l.Printf("sample is too old (%d>%d) numObs=%d obs[0]=%s",
           static_cast<std::uint32_t>(now.Sub(s.Timestamp)), static_cast<std::uint32_t>(stale),
           s.GetNumMetrics(), obs.empty() ? std::string() : obs[0].Name);
}

}  // namespace

void SendToAggregator(std::stop_token stop, Chan<Sample>& outbound, telemetry::Ts staleSampleTime,
                      Chan<int>& quit, const std::string& uri, log::Logger& l, NowFunc now) {
  auto client = NewAggregatorClient("udp", uri);
  if (!client) l.Fatal("unable to create UDP client: " + client.error().message());
  // A sample's datagrams, back to back in `buf`, go out together.
  std::string buf;
  buf.reserve(kSendBuffer);
  std::vector<std::string_view> datagrams;
  std::vector<std::size_t> ends;
  for (;;) {
    std::optional<Sample> got = outbound.Recv(stop);
    if (!got) break;
    const Sample& s = *got;
    if (s.Points.empty()) continue;
    const Clock::time_point wall = Now(now);
    const telemetry::Ts t = telemetry::FromTime(wall);
    if (TooOld(s, staleSampleTime, t) && !internal::StaleSampleDetectionPaused(wall)) {
      LogStale(l, s, staleSampleTime, t);
      continue;
    }
    buf.clear();
    ends.clear();
    std::size_t start = 0;
    for (const auto& [name, sp] : s.Points) {
      AppendTextLine(&buf, s.Host, sp);
      if (buf.size() - start >= kFlushBytes) {
        ends.push_back(buf.size());
        start = buf.size();
      } else {
        buf.push_back('\n');
      }
    }
    if (buf.size() > start) ends.push_back(buf.size());
    datagrams.clear();
    start = 0;
    for (std::size_t end : ends) {
      datagrams.emplace_back(buf.data() + start, end - start);
      start = end;
    }
    (void)(*client)->SendMessages(datagrams);
  }
  (void)quit.Send(1, stop);  // no goodbye when stopped
  (void)(*client)->Close();
}

void SendBatchesToAggregator(std::stop_token stop, Chan<Sample>& outbound,
                             telemetry::Ts staleSampleTime, Chan<int>& quit, const std::string& uri,
                             log::Logger& l, int batchSize, NowFunc now) {
  const std::size_t batch = batchSize < 1 ? 1 : static_cast<std::size_t>(batchSize);
  auto client = NewUdpClient("udp", uri);
  if (!client) l.Fatal("unable to create UDP client: " + client.error().message());
  std::string buf;
  telemetry::RecordEncoder enc(&buf);
  for (;;) {
    std::optional<Sample> got = outbound.Recv(stop);
    if (!got) break;
    const Sample& s = *got;
    const Clock::time_point wall = Now(now);
    // Asked for every sample, so that an expired pause is cleared here too.
    const bool paused = internal::StaleSampleDetectionPaused(wall);
    if (s.Points.empty()) continue;
    const telemetry::Ts t = telemetry::FromTime(wall);
    if (TooOld(s, staleSampleTime, t) && !paused) {
      LogStale(l, s, staleSampleTime, t);
      continue;
    }
    auto it = s.Points.begin();
    for (std::size_t left = s.Points.size(); left > 0;) {
      const std::size_t n = std::min(left, batch);
      buf.clear();
      EncodeObservationBatch(&enc, s, it, n);
      (void)(*client)->SendMessage(buf);
      std::advance(it, n);
      left -= n;
    }
  }
  (void)quit.Send(1, stop);  // no goodbye when stopped
  (void)(*client)->Close();
}

}  // namespace qm::telemetry
