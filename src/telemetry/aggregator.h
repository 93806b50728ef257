// Package aggregator: delivery of the agent's telemetry to the local metrics
// aggregator over UDP, in the text protocol or the binary one. Exactly one sender
// runs, the only reader of the sample queue and the only user of its client.
// Datagrams carry no delivery guarantee and the sender adds none: no retry, no
// acknowledgement, no reconnect.
//
//   auto client = telemetry::NewAggregatorClient("udp", settings.AggregatorURI);
//   if (!client) log::Fatal("unable to create UDP client: " + client.error().message());
//   telemetry::StaleSamplePause pause;  // shared with whoever may pause the stale rule
//   telemetry::AggregatorSender sender(**client, samples, pause, log::GetOutput(),
//                                      {.BinaryProto = false, .StaleSampleTime = 10});
//   tasks.GoRobust([&](std::stop_token stop) { sender.Run(stop); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "log/log.h"
#include "platform/datagram.h"
#include "telemetry/records.h"
#include "telemetry/ts.h"

namespace qm::telemetry {

// A message sink.
class AggregatorClient {
 public:
  virtual ~AggregatorClient() = default;
  virtual Status Close() = 0;
  virtual Status SendMessage(std::string_view m) = 0;
  // Each message in order, as SendMessage would send it; a sink that can sends them
  // all at once.
  virtual Status SendMessages(std::span<const std::string_view> ms) {
    for (std::string_view m : ms) (void)SendMessage(m);
    return Ok();
  }
};

// A datagram socket bound to an ephemeral port on all interfaces, sending to one
// destination resolved when it was made (platform::OpenDatagram).
class UdpClient final : public AggregatorClient {
 public:
  // Closes the socket; the second call fails.
  Status Close() override;
  // One datagram to the destination; send failures are ignored (always succeeds).
  Status SendMessage(std::string_view m) override;
  // One datagram per message, all in one system call (one wake-up of the
  // receiver, not one per datagram); failures are ignored message by message.
  Status SendMessages(std::span<const std::string_view> ms) override;

 private:
  friend Result<std::unique_ptr<UdpClient>> NewUdpClient(std::string_view network,
                                                         std::string_view addr);
  explicit UdpClient(platform::Datagram sock) : sock_(std::move(sock)) {}
  platform::Datagram sock_;
};

// In-memory client for tests: appends each message to its Payload, plus a line
// feed when the message is not empty and does not end with one. Safe from any
// thread.
class DummyClient final : public AggregatorClient {
 public:
  Status Close() override { return Ok(); }
  Status SendMessage(std::string_view m) override;
  // What it has received so far.
  std::string Payload() const;

 private:
  mutable std::mutex mu_;
  std::string payload_;
};

// The address that makes NewAggregatorClient return a DummyClient.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// "STA_test_dummy" gives a new, empty DummyClient; networks
// "udp", "udp4", "udp6" give NewUdpClient(network, addr). Any other network is a
// programming fault: throws std::invalid_argument("unsupported network type: " +
// network).
Result<std::unique_ptr<AggregatorClient>> NewAggregatorClient(std::string_view network,
                                                              std::string_view addr);

// platform::OpenDatagram(network, addr) as a client; its failure is the error.
Result<std::unique_ptr<UdpClient>> NewUdpClient(std::string_view network, std::string_view addr);

// The pause of the stale-sample rule: while a fault is being watched, samples
// that arrive late are still sent. Safe from any thread.
class StaleSamplePause {
 public:
  using Clock = std::chrono::system_clock;

  // Suspends the dropping of stale samples for the next 60 seconds (wall clock).
  void Pause() { PauseAt(Clock::now()); }
  // Records a pause request at `at`.
  void PauseAt(Clock::time_point at);
  // The pause test at `now`: clears an expired pause.
  bool Paused(Clock::time_point now);
  // The start of the pause in force; the zero time when none is.
  Clock::time_point Since() const;

 private:
  mutable std::mutex mu_;
  Clock::time_point since_{};  // zero: not paused
};

// Wall clock of the sender; tests inject their own.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

struct AggregatorSenderOptions {
  // The binary protocol (aggr-bin-proto): each sample's observations go out in
  // datagrams of at most BatchSize records, each one a self-contained record
  // stream. Otherwise the text protocol: datagrams are sent when they reach 512
  // bytes (lines are never split) and at the end of each sample.
  bool BinaryProto = false;
  int BatchSize = 50;  // below 1 is taken as 1
  // A sample is stale, and dropped with a log line, when Timestamp +
  // StaleSampleTime < now and the rule is not paused.
  Ts StaleSampleTime = 10;
};

// The sender task, "aggregator.SendToAggregator": Run drains `outbound` until it
// is closed or `stop` is requested, sending every sample that is not stale
// through `client` and logging each dropped one through `l`. The client stays
// open: its owner closes it. `client`, `outbound`, `pause` and `l` must outlive
// the sender.
class AggregatorSender {
 public:
  AggregatorSender(AggregatorClient& client, Chan<Sample>& outbound, StaleSamplePause& pause,
                   log::Logger& l, AggregatorSenderOptions options, NowFunc now = nullptr)
      : client_(client),
        outbound_(outbound),
        pause_(pause),
        log_(l),
        options_(options),
        now_(std::move(now)) {}

  void Run(std::stop_token stop);

  // Specimens of the text protocol not sent because their name is not one
  // (IsMetricName): a name with a blank or a line feed would shift or forge a line.
  // The first is logged, once per run.
  std::uint64_t RefusedNames() const { return refused_names_.load(); }

 private:
  void SendToAggregator(std::stop_token stop);
  void SendBatchesToAggregator(std::stop_token stop);
  // The text lines of `s` appended to `buf`, cut into datagrams of about 512 bytes;
  // the end of each datagram appended to `ends`.
  void AppendText(const Sample& s, std::string& buf, std::vector<std::size_t>& ends);
  std::chrono::system_clock::time_point Now() const;
  // The log line of a sample dropped as stale at `t`.
  void LogStale(const Sample& s, Ts t);

  AggregatorClient& client_;
  Chan<Sample>& outbound_;
  StaleSamplePause& pause_;
  log::Logger& log_;
  const AggregatorSenderOptions options_;
  const NowFunc now_;
  std::atomic<std::uint64_t> refused_names_{0};
};

}  // namespace qm::telemetry
