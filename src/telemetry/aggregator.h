// Package aggregator: delivery of the agent's telemetry to the local metrics
// aggregator over UDP, in the text protocol (SendToAggregator) or the binary one
// (SendBatchesToAggregator). Exactly one sender loop runs, the only reader of the
// sample queue and the only user of its client. Datagrams carry no delivery
// guarantee and the senders add none: no retry, no acknowledgement, no reconnect.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "log/log.h"
#include "platform/fd.h"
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
// destination resolved when it was made (a host name is never looked up again).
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
  platform::Fd conn_;
  sockaddr_storage dst_{};
  socklen_t dst_len_ = 0;
};

// In-memory client for tests: appends each message to DummyClientPayload, plus a
// line feed when the message is not empty and does not end with one.
class DummyClient final : public AggregatorClient {
 public:
  Status Close() override { return Ok(); }
  Status SendMessage(std::string_view m) override;
};

// The address that makes NewAggregatorClient return a DummyClient.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// What DummyClients have received since the last NewAggregatorClient(.., kDummyAddress).
std::string DummyClientPayload();

// "STA_test_dummy" empties the dummy payload and gives a DummyClient; networks
// "udp", "udp4", "udp6" give NewUdpClient(network, addr). Any other network is a
// programming fault: throws std::invalid_argument("unsupported network type: " +
// network).
Result<std::unique_ptr<AggregatorClient>> NewAggregatorClient(std::string_view network,
                                                              std::string_view addr);

// Opens the socket on local address ":0" of `network` ("udp": IPv6 with IPv4
// mapped where the host has IPv6, else IPv4), then resolves `addr` ("host:port",
// "[v6]:port") once. Either failure is the error.
Result<std::unique_ptr<UdpClient>> NewUdpClient(std::string_view network, std::string_view addr);

// Suspends the dropping of stale samples for the next 60 seconds (wall clock).
// Safe from any thread.
void PauseStaleSampleDetection();

// Wall clock of the senders; tests inject their own.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// The text sender: drains `outbound` until it is closed, then sends 1 on `quit`
// (waiting for a taker), closes the client and returns. When `stop` is requested
// it returns at once (nothing on `quit`), closing the client. A sample is stale, and
// dropped with a log line through l.Printf, when Timestamp + staleSampleTime < now
// and detection is not paused. Datagrams are sent when they reach 512 bytes (lines
// are never split) and at the end of each sample. A client that cannot be made
// ends the process through l.Fatal.
void SendToAggregator(std::stop_token stop, Chan<telemetry::Sample>& outbound,
                      telemetry::Ts staleSampleTime, Chan<int>& quit, const std::string& uri,
                      log::Logger& l, NowFunc now = nullptr);

// The binary sender: as SendToAggregator, but each sample's observations go out in
// datagrams of at most batchSize records, each one a self-contained record stream.
// A batchSize below 1 is taken as 1.
void SendBatchesToAggregator(std::stop_token stop, Chan<telemetry::Sample>& outbound,
                             telemetry::Ts staleSampleTime, Chan<int>& quit, const std::string& uri,
                             log::Logger& l, int batchSize, NowFunc now = nullptr);

namespace internal {

// Records a pause request at `at` (PauseStaleSampleDetection with a given clock).
void PauseStaleSampleDetectionAt(std::chrono::system_clock::time_point at);
// The pause test at `now`: clears an expired pause.
bool StaleSampleDetectionPaused(std::chrono::system_clock::time_point now);
// The zero time when not paused.
std::chrono::system_clock::time_point StaleSampleDetectionPausedSince();

}  // namespace internal

}  // namespace qm::telemetry
