// The query-sample relay end to end with real parts: the stand-in sniffer binary
// writing to the agent's link socket, the passive link, the decoder, the queue of
// 256, and uploads to a local HTTP server standing in for the API.
#include "link/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "api/client.h"
#include "api/query_stream.h"
#include "services/checkin_table.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/ticks.h"

namespace qm::link {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::jthread PlainRunner(std::function<void(std::stop_token)> task) {
  return std::jthread(std::move(task));
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The agent's side: the link at a temporary socket path whose handler collects
// samples into the queue and reports each finished connection on `ended`.
struct AgentSide {
  testing::TempDir dir;
  std::string socket = SnifferSocketName(dir.path().string(), 77);
  QuerySampleQueue samples{kQuerySampleQueueSize};
  Chan<int> ended{16};
  link::AgentLink link =
      ConnectToSniffer(socket, {[this](net::pipe::PipeConn& conn, std::stop_token) {
                         CollectQuerySamples(conn, samples);
                         ended.Send(1);
                         return link::kConnUnusable;
                       }},
                       PlainRunner);

  // Runs the stand-in sniffer against the link and waits until the agent is done
  // with the connection.
  testing::ChildResult Sniff(std::vector<std::string> args) {
    args.insert(args.begin(), {"-socket", socket, "-close"});
    auto r = testing::RunBinary(testing::BuiltBinary("qm-sniffer"), args);
    EXPECT_TRUE(r.Exited(0)) << r.err;
    EXPECT_EQ(ended.Recv(), 1);
    return r;
  }

  std::vector<api::QuerySample> Drain() {
    std::vector<api::QuerySample> out;
    for (api::QuerySample s; samples.TryRecv(s) == RecvStatus::kOk;) out.push_back(std::move(s));
    return out;
  }
};

// The API stand-in and a sender task reading `samples` on injected ticks.
struct ApiSide {
  testing::HttpServer server;
  std::unique_ptr<api::Client> client;
  services::TickChan ticks{0};  // rendezvous: an offer returns once the sender took it
  QuerySampleSender task;
  std::jthread sender;

  ApiSide(QuerySampleQueue& samples, SampleTextRules rules)
      : client(api::NewClient({.BaseURI = server.url(), .Token = "token", .Timeout = 10s})),
        task(*client, ticks, samples, std::move(rules)),
        sender([this](std::stop_token stop) { task.Run(stop); }) {}
  void Tick() { ASSERT_TRUE(testing::OfferTick(ticks, std::chrono::system_clock::now())); }
  Json Upload(std::size_t n) {
    auto req = server.WaitForRequest(n);
    EXPECT_TRUE(req);
    if (!req) return {};
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/v2/queries/samples");
    return Json::parse(req->body);
  }
};

TEST(RelayTest, SocketName) {
  EXPECT_EQ(SnifferSocketName("/run/quillmark", 42), "/run/quillmark/qm-redis-metrics_42/ipc");
  EXPECT_EQ(SnifferSocketName("/run/quillmark/", 42), "/run/quillmark/qm-redis-metrics_42/ipc");
}

TEST(RelayTest, BurstFillsTheQueueWarnsOnceAndUploadsOneBatch) {
  testing::StderrCapture capture;
  AgentSide agent;
  agent.Sniff({"-count", "300", "-rate", "600"});
  EXPECT_EQ(agent.samples.size(), 256u);
  EXPECT_EQ(services::TaskStatus("collectQuerySamples")->Status, "Exited");  // after "Error"

  ApiSide api(agent.samples, {});
  api.Tick();
  const Json body = api.Upload(1);
  ASSERT_TRUE(body.is_array());
  EXPECT_EQ(body.size(), 256u);
  EXPECT_EQ(body[0]["db"], "db0");
  api.Tick();  // the next tick finds the queue empty: no request
  api.sender.request_stop();
  api.sender.join();
  EXPECT_EQ(api.server.request_count(), 1u);
  EXPECT_EQ(services::TaskStatus("sendQuerySamplesToAPI")->Status, "OK");

  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "[WARN] pid["), 2) << err;
  EXPECT_EQ(Count(err, "collectQuerySamples: cannot queue sample"), 1) << err;
  EXPECT_EQ(Count(err, "error reading sample: EOF"), 1) << err;
}

TEST(RelayTest, DropsAreCountedUntilTheQueueHasRoomAgain) {
  // One connection, a queue of one: the second sample is dropped with a warning,
  // and once the queue has room the next put reports how many were dropped.
  testing::TempDir dir;
  auto listener = net::pipe::Listen(dir.file("ipc"));
  ASSERT_TRUE(listener);
  auto writer_end = net::pipe::DialTimeout(dir.file("ipc"), 5s);
  ASSERT_TRUE(writer_end);
  auto reader_end = (*listener)->Accept();
  ASSERT_TRUE(reader_end);
  testing::StderrCapture capture;
  QuerySampleQueue samples(1);
  std::jthread handler([&] { handleSampleConn(**reader_end, samples); });

  std::string buf;
  api::QuerySampleWriter writer(&buf, {});
  auto send = [&](std::uint64_t query) {
    api::QuerySample s;
    s.Query = query;
    writer.Write(s);
    ASSERT_TRUE((*writer_end)->Write(buf));
    buf.clear();
  };
  send(1);
  send(2);
  ASSERT_TRUE(capture.WaitFor("collectQuerySamples: cannot queue sample"));
  EXPECT_EQ(samples.Recv()->Query, 1u);
  send(3);
  ASSERT_TRUE(
      capture.WaitFor("collectQuerySamples: queued sample successfully after discarding 1\n"));
  EXPECT_EQ(samples.Recv()->Query, 3u);
  (void)(*writer_end)->Close();
  handler.join();
  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "cannot queue sample"), 1) << err;
  EXPECT_EQ(Count(err, "[INFO] pid["), 1) << err;
}

// The two ends of a link connection, with the agent's handler reading into
// `samples` until the sniffer's end closes.
struct HandledConn {
  testing::TempDir dir;
  std::unique_ptr<net::pipe::PipeListener> listener;
  std::unique_ptr<net::pipe::PipeConn> sniffer, agent;
  std::jthread handler;

  explicit HandledConn(QuerySampleQueue& samples) {
    auto l = net::pipe::Listen(dir.file("ipc"));
    EXPECT_TRUE(l);
    listener = std::move(*l);
    auto w = net::pipe::DialTimeout(dir.file("ipc"), 5s);
    EXPECT_TRUE(w);
    sniffer = std::move(*w);
    auto r = listener->Accept();
    EXPECT_TRUE(r);
    agent = std::move(*r);
    handler = std::jthread([this, &samples] { handleSampleConn(*agent, samples); });
  }
  void Write(const std::string& bytes) { ASSERT_TRUE(sniffer->Write(bytes)); }
  // Writes what the handler may stop reading halfway: the write ends once the
  // agent's end is closed.
  std::jthread WriteAsync(std::string bytes) {
    return std::jthread([this, b = std::move(bytes)] { (void)sniffer->Write(b); });
  }
  void Finish() {
    (void)sniffer->Close();
    handler.join();
    (void)agent->Close();
  }
};

// Writes value items of a sniffer that sends only Query, Text and Plan.
struct SparseWriter {
  std::string out;
  telemetry::RecordEncoder enc{&out};
  std::uint64_t id = enc.Define(
      "QuerySample", {{"Query", telemetry::FieldType::Of(telemetry::FieldType::Kind::kUint)},
                      {"Text", telemetry::FieldType::Of(telemetry::FieldType::Kind::kBytes)},
                      {"Plan", telemetry::FieldType::Of(telemetry::FieldType::Kind::kAny)}});
  // A sample whose plan is an array of `maps` empty maps (a byte each on the
  // wire), or none.
  std::string Take(std::uint64_t query, std::size_t text_bytes, std::size_t maps) {
    enc.BeginValue(id);
    auto& w = enc.writer();
    w.Array(3);
    w.Uint(query);
    w.Bytes(std::string(text_bytes, 'q'));
    if (maps == 0) {
      w.Null();
    } else {
      w.Array(maps);
      out.append(maps, '\xa0');
    }
    return std::exchange(out, {});
  }
};

TEST(RelayTest, SamplesTooBigToHoldAreDroppedBeforeTheyAreBuilt) {
  // A million empty maps fit in one item of 1 MiB and took some 150 MiB once
  // built: such an item now ends the connection before it is built. A plan within
  // the item's count of values but over a sample's bytes is measured and dropped
  // like a sample the queue has no room for; a near-1 MiB text is a sample.
  testing::StderrCapture capture;
  QuerySampleQueue samples(kQuerySampleQueueSize);
  HandledConn conn(samples);
  SparseWriter writer;
  conn.Write(writer.Take(1, 0, 40'000));
  ASSERT_TRUE(capture.WaitFor("collectQuerySamples: cannot queue sample"));
  conn.Write(writer.Take(2, 1'000'000, 0));
  ASSERT_TRUE(capture.WaitFor("collectQuerySamples: queued sample successfully"));
  std::jthread attack = conn.WriteAsync(writer.Take(3, 10, 1'000'000));
  ASSERT_TRUE(capture.WaitFor("error reading sample: recstream: item holds too many values"));
  conn.Finish();
  attack.join();

  ASSERT_EQ(samples.size(), 1u);
  const std::size_t held = samples.bytes();
  EXPECT_EQ(held, api::HeldBytes(*samples.Recv()));
  EXPECT_EQ(held, sizeof(api::QuerySample) + 1'000'000);
  EXPECT_EQ(samples.bytes(), 0u);
  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "collectQuerySamples: queued sample successfully after discarding 1\n"), 1)
      << err;
  EXPECT_EQ(Count(err, "[WARN] pid["), 2) << err;
}

TEST(RelayTest, StalledUploadKeepsTheQueueWithinItsBytes) {
  // The upload hangs with one batch taken; meanwhile the sniffer sends twenty
  // samples of 900 KB. The queue takes what fits its bytes and drops the rest with
  // the full queue's one warning; once the upload returns, the next tick sends
  // what waited.
  testing::StderrCapture capture;
  AgentSide agent;
  Chan<int> entered(4), release(4);
  ApiSide api(agent.samples, {});
  api.server.SetHandler([&](const testing::RecordedRequest&) {
    entered.Send(1);
    release.Recv();
    return testing::ScriptedResponse{};
  });
  // Whatever happens below, the server's handler is let go before the server ends.
  struct Release {
    Chan<int>& c;
    ~Release() { c.Close(); }
  } closer{release};
  agent.Sniff({"-count", "1"});
  api.Tick();
  ASSERT_EQ(entered.Recv(), 1);
  EXPECT_EQ(agent.samples.bytes(), 0u);  // the batch in flight is the sender's

  agent.Sniff({"-count", "20", "-text-bytes", "900000"});
  const std::size_t queued = agent.samples.size();
  EXPECT_LE(agent.samples.bytes(), kQuerySampleQueueBytes);
  EXPECT_EQ(queued, kQuerySampleQueueBytes / (900'000 + 1024));  // 9: a sample holds ~900 KB
  release.Send(1);
  ASSERT_TRUE(api.Upload(1).is_array());
  api.Tick();
  ASSERT_EQ(entered.Recv(), 1);
  release.Send(1);
  EXPECT_EQ(api.Upload(2).size(), queued);
  EXPECT_EQ(agent.samples.bytes(), 0u);
  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "collectQuerySamples: cannot queue sample"), 1) << err;
}

TEST(RelayTest, TextAllowList) {
  struct Case {
    const char* what;
    SampleTextRules rules;
    bool text7, text8;
  };
  const Case cases[] = {
      {"texts removed unless allowed", {true, {7}}, true, false},
      {"texts kept whatever the list", {false, {7}}, true, true},
  };
  for (const Case& c : cases) {
    QuerySampleQueue samples(kQuerySampleQueueSize);
    ApiSide api(samples, c.rules);
    for (std::uint64_t q : {7, 8}) {
      api::QuerySample s;
      s.Query = q;
      s.Text = "GET key:" + std::to_string(q);
      s.Truncated = true;
      ASSERT_EQ(samples.TrySend(std::move(s)), SendStatus::kOk);
    }
    api.Tick();
    const Json body = api.Upload(1);
    ASSERT_EQ(body.size(), 2u) << c.what;
    EXPECT_EQ(body[0]["query"], "7");
    EXPECT_EQ(body[0]["text"].get<std::string>().empty(), !c.text7) << c.what;
    EXPECT_EQ(body[0]["truncated"], c.text7 ? true : false) << c.what;
    EXPECT_EQ(body[1]["text"].get<std::string>().empty(), !c.text8) << c.what;
    EXPECT_EQ(body[1]["truncated"], c.text8) << c.what;
  }
}

TEST(RelayTest, UnknownFieldsAreSkippedMissingOnesStayZero) {
  AgentSide agent;
  agent.Sniff({"-count", "2", "-unknown-fields", "-queries", "5,6", "-text-bytes", "300"});
  auto full = agent.Drain();
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].Query, 5u);
  EXPECT_EQ(full[1].Query, 6u);
  EXPECT_EQ(full[0].Text.size(), 300u);
  EXPECT_EQ(full[0].Database, "db0");
  EXPECT_EQ(full[0].Host, 4242u);
  ASSERT_TRUE(full[0].Warnings);
  EXPECT_EQ((*full[0].Warnings)[0].Code, 1003);
  ASSERT_TRUE(full[0].Plan);
  EXPECT_EQ((*full[0].Plan)["op"], "scan");
  EXPECT_FALSE(full[1].Plan);

  agent.Sniff({"-count", "1", "-sparse", "-unknown-fields", "-queries", "9"});
  auto sparse = agent.Drain();
  ASSERT_EQ(sparse.size(), 1u);
  EXPECT_EQ(sparse[0].Query, 9u);
  EXPECT_EQ(sparse[0].Text.size(), 200u);
  EXPECT_EQ(sparse[0].Database, "");
  EXPECT_EQ(sparse[0].Host, 0u);
  EXPECT_FALSE(sparse[0].Warnings);
}

TEST(RelayTest, GarbageEndsTheConnectionAndTheLinkWaitsForTheNextPeer) {
  testing::StderrCapture capture;
  AgentSide agent;
  agent.Sniff({"-count", "2", "-garbage"});
  EXPECT_EQ(agent.Drain().size(), 2u);  // what came before the garbage
  agent.Sniff({"-count", "3"});
  EXPECT_EQ(agent.Drain().size(), 3u);
  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "error reading sample: recstream: "), 1) << err;
}

TEST(RelayTest, MinuteSummary) {
  testing::StderrCapture capture;
  QuerySampleQueue samples(kQuerySampleQueueSize);
  ApiSide api(samples, {});
  // A minute without samples, then a minute with three batches of ten. A tick is
  // "taken" before it is worked on, so a batch put right after tick k may go out
  // whole with tick k or k+1, or split across both: the bundle count is whatever
  // the server received, and the summary must agree with it.
  for (int tick = 1; tick <= 120; ++tick) {
    api.Tick();
    if (tick == 65 || tick == 85 || tick == 105) {
      for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(samples.TrySend(api::QuerySample{}), SendStatus::kOk);
      }
    }
  }
  api.Tick();  // taken only once the 120th tick, and its summary, are done
  const std::size_t bundles = api.server.requests().size();
  EXPECT_GE(bundles, 3u);
  EXPECT_LE(bundles, 6u);
  // A failed upload is not retried and not counted.
  api.server.SetResponse({.status = 500, .body = "{}"});
  ASSERT_EQ(samples.TrySend(api::QuerySample{}), SendStatus::kOk);
  api.Tick();
  (void)api.Upload(bundles + 1);
  api.Tick();
  const std::string err = capture.Take();
  EXPECT_EQ(Count(err, "sent "), 1) << err;
  EXPECT_EQ(
      Count(err, "] sent 30 query samples (" + std::to_string(bundles) + " bundles) to API\n"), 1)
      << err;
  EXPECT_EQ(Count(err, "error sending 1 samples to API: HTTP Status Code: 500"), 1) << err;
}

}  // namespace
}  // namespace qm::link
