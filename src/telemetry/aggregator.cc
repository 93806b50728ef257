/*
 * Moves samples from the queue to the aggregator's socket. Run picks one of two loops by the
 * options: the text loop gathers the samples at hand into one buffer and hands their datagrams
 * over together, while the binary loop encodes and sends one batch at a time. Both drop a sample
 * that is too old unless the shared pause is in force, and both end when the queue gives nothing
 * more. Send results are ignored, so a failed datagram is not tried again.
 */
#include "telemetry/aggregator.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/format.h"
#include "platform/io.h"
#include "telemetry/aggr_wire.h"
#include "telemetry/recstream.h"

namespace qm::telemetry {

using telemetry::Sample;
using Clock = std::chrono::system_clock;

namespace {

// Datagrams are sent once they hold this much; a datagram is at most this minus
// one plus one line.
constexpr std::size_t kFlushBytes = 512;
constexpr std::size_t kSendBuffer = 1024;
constexpr auto kPauseFor = std::chrono::seconds(60);
// Samples already queued that one send takes along.
constexpr int kSamplesPerSend = 8;

}  // namespace

Status UdpClient::Close() {
  if (!sock_.fd.valid()) {
    return Fail("close udp: use of closed network connection", ErrorKind::kClosed);
  }
  // Release empties the holder before the close, so a second call ends at the test above and the
  // descriptor number is not closed twice, even when the first close reports an error.
  if (::close(sock_.fd.Release()) != 0) return Fail("close udp: " + platform::SysText(errno));
  return Ok();
}

Status UdpClient::SendMessage(std::string_view m) {
  // UDP promises nothing and neither does the sender: errors are dropped.
  (void)::sendto(sock_.fd.get(), m.data(), m.size(), MSG_NOSIGNAL, sock_.To(), sock_.to_len);
  return Ok();
}

// Sends up to 32 messages per call, with the headers on the stack. sendmmsg stops at the first
// message that fails: of five with a bad third, the first call returns 2, the next fails and skips
// one, and the last call sends the remaining two.
Status UdpClient::SendMessages(std::span<const std::string_view> ms) {
  constexpr std::size_t kPerCall = 32;
  mmsghdr msgs[kPerCall];
  iovec iovs[kPerCall];
  while (!ms.empty()) {
    const std::size_t n = std::min(ms.size(), kPerCall);
    for (std::size_t i = 0; i < n; ++i) {
      iovs[i] = {const_cast<char*>(ms[i].data()), ms[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &sock_.to;
      msgs[i].msg_hdr.msg_namelen = sock_.to_len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(sock_.fd.get(), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    // A message that failed is skipped, as SendMessage would drop it.
    ms = ms.subspan(sent > 0 ? static_cast<std::size_t>(sent) : 1);
  }
  return Ok();
}

Status DummyClient::SendMessage(std::string_view m) {
  std::lock_guard lock(mu_);
  payload_.append(m);
  if (!m.empty() && m.back() != '\n') payload_.push_back('\n');
  return Ok();
}

std::string DummyClient::Payload() const {
  std::lock_guard lock(mu_);
  return payload_;
}

Result<std::unique_ptr<AggregatorClient>> NewAggregatorClient(std::string_view network,
                                                              std::string_view addr) {
  if (addr == kDummyAddress) return std::unique_ptr<AggregatorClient>(new DummyClient());
  if (network == "udp" || network == "udp4" || network == "udp6") {
    auto c = NewUdpClient(network, addr);
    if (!c) return Fail(c.error());
    return std::unique_ptr<AggregatorClient>(std::move(*c));
  }
  throw std::invalid_argument("unsupported network type: " + std::string(network));
}

Result<std::unique_ptr<UdpClient>> NewUdpClient(std::string_view network, std::string_view addr) {
  auto sock = platform::OpenDatagram(network, addr);
  if (!sock) return Fail(sock.error());
  return std::unique_ptr<UdpClient>(new UdpClient(std::move(*sock)));
}

void StaleSamplePause::PauseAt(Clock::time_point at) {
  std::lock_guard lock(mu_);
  since_ = at;
}

// The pause still holds at exactly 60 seconds and ends just after. If the wall clock is set back,
// the difference shrinks and the pause lasts longer.
bool StaleSamplePause::Paused(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (since_ == Clock::time_point{}) return false;
  if (now - since_ > kPauseFor) {
    since_ = Clock::time_point{};
    return false;
  }
  return true;
}

// An expired pause still shows here until Paused has been called and cleared it.
Clock::time_point StaleSamplePause::Since() const {
  std::lock_guard lock(mu_);
  return since_;
}

namespace {

// The comparison is strict: with a limit of 10, a sample stamped 100 is still sent at 110 and is
// too old at 111.
bool TooOld(const Sample& s, telemetry::Ts stale, telemetry::Ts now) {
  return static_cast<std::uint32_t>(s.Timestamp.Add(stale)) < static_cast<std::uint32_t>(now);
}

}  // namespace

Clock::time_point AggregatorSender::Now() const { return now_ ? now_() : Clock::now(); }

void AggregatorSender::LogStale(const Sample& s, telemetry::Ts t) {
  const telemetry::Ts stale = options_.StaleSampleTime;
  const std::vector<telemetry::Observation> obs = s.GetObservations();
  log_.Format("sample is too old ({}>{}) numObs={} obs[0]={}",
              static_cast<std::uint32_t>(t.Sub(s.Timestamp)), static_cast<std::uint32_t>(stale),
              s.GetNumMetrics(), obs.empty() ? std::string() : obs[0].Name);
}

void AggregatorSender::Run(std::stop_token stop) {
  if (options_.BinaryProto) {
    SendBatchesToAggregator(stop);
  } else {
    SendToAggregator(stop);
  }
}

// Datagrams never mix samples, because what is left of each sample is closed off at the end. With
// lines of 100 bytes, five and their line feeds make 505, so the sixth brings 605 and the cut
// comes there, without a line feed; a datagram closed by the end of the sample keeps its last one.
void AggregatorSender::AppendText(const Sample& s, std::string& buf,
                                  std::vector<std::size_t>& ends) {
  std::size_t start = buf.size();
  for (const Specimen& sp : s.Points) {
    if (!IsMetricName(sp.Name)) {
      if (refused_names_++ == 0) {
        log_.Print(fmt::format("metric name refused, not sent: {}", ForLog(sp.Name)));
      }
      continue;
    }
    AppendTextLine(&buf, s.Host, sp);
    if (buf.size() - start >= kFlushBytes) {
      ends.push_back(buf.size());
      start = buf.size();
    } else {
      buf.push_back('\n');
    }
  }
  if (buf.size() > start) ends.push_back(buf.size());
}

void AggregatorSender::SendToAggregator(std::stop_token stop) {
  // The datagrams of every sample at hand, back to back in `buf`, go out together:
  // samples queued a moment apart (the INFO sample and the dropped-tick count that
  // waited for it) cost the sink one wake-up, not one each.
  std::string buf;
  buf.reserve(kSendBuffer);
  std::vector<std::string_view> datagrams;
  std::vector<std::size_t> ends;
  for (;;) {
    std::optional<Sample> got = outbound_.Recv(stop);
    if (!got) return;
    buf.clear();
    ends.clear();
    for (int taken = 1;; ++taken) {
      const Sample& s = *got;
      if (!s.Points.empty()) {
        const Clock::time_point wall = Now();
        const telemetry::Ts t = telemetry::FromTime(wall);
        // The pause is asked only for a stale sample, so here an expired one stays recorded until
        // such a sample comes.
        if (TooOld(s, options_.StaleSampleTime, t) && !pause_.Paused(wall)) {
          LogStale(s, t);
        } else {
          AppendText(s, buf, ends);
        }
      }
      Sample next;
      // The count is tested first: calling TryRecv after the eighth sample would take a ninth off
      // the queue and then lose it.
      if (taken == kSamplesPerSend || outbound_.TryRecv(next) != RecvStatus::kOk) break;
      got = std::move(next);
    }
    // Views are made only now, since each append may move the buffer and leave earlier ones
    // dangling; until then only offsets are kept.
    datagrams.clear();
    std::size_t start = 0;
    for (std::size_t end : ends) {
      datagrams.emplace_back(buf.data() + start, end - start);
      start = end;
    }
    if (!datagrams.empty()) (void)client_.SendMessages(datagrams);
  }
}

void AggregatorSender::SendBatchesToAggregator(std::stop_token stop) {
  const std::size_t batch =
      options_.BatchSize < 1 ? 1 : static_cast<std::size_t>(options_.BatchSize);
  std::string buf;
  telemetry::RecordEncoder enc(&buf);
  for (;;) {
    std::optional<Sample> got = outbound_.Recv(stop);
    if (!got) return;
    const Sample& s = *got;
    const Clock::time_point wall = Now();
    // Asked for every sample, so that an expired pause is cleared here too.
    const bool paused = pause_.Paused(wall);
    if (s.Points.empty()) continue;
    const telemetry::Ts t = telemetry::FromTime(wall);
    if (TooOld(s, options_.StaleSampleTime, t) && !paused) {
      LogStale(s, t);
      continue;
    }
    auto it = s.Points.begin();
    // A sample of 120 points with a batch of 50 goes out as 50, 50 and 20.
    for (std::size_t left = s.Points.size(); left > 0;) {
      const std::size_t n = std::min(left, batch);
      // The encoder appends to this buffer, so the previous datagram has to be cleared first.
      buf.clear();
      EncodeObservationBatch(&enc, s, it, n);
      (void)client_.SendMessage(buf);
      std::advance(it, n);
      left -= n;
    }
  }
}

}  // namespace qm::telemetry
