#include "services/eventreporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "support/http_server.h"
#include "support/ticks.h"

namespace qm::services {
namespace {

using namespace std::chrono_literals;
using Time = Clock::time_point;

api::Event MakeEvent(std::string type, std::string uuid) {
  api::Event e;
  e.Start = 1'800'000'000;
  e.UUID = std::move(uuid);
  e.Host = 12;
  e.Type = std::move(type);
  e.Level = "info";
  return e;
}

// The event reporter against a local stand-in for the service API.
class EventReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = api::NewClient({.BaseURI = server_.url() + "/api", .Token = "secret-token"});
    events_client_ = std::make_unique<ApiEventClient>(*client_);
    reporter_ = std::make_unique<EventReporter>(*events_client_, 1h);
  }

  // Runs the reporter (resend period 1 h) on its own thread; a fault it throws
  // lands in fault_.
  std::jthread Start(Chan<api::Event>& events, TickChan& ticker, Chan<Done>& done) {
    return std::jthread([&](std::stop_token stop) {
      try {
        reporter_->Run(stop, events, ticker, &done);
      } catch (...) {
        fault_ = std::current_exception();
      }
    });
  }

  // The UUID of the n-th (1-based) request, once it arrived; checks it created an event.
  std::string CreatedUUID(size_t n) {
    auto req = server_.WaitForRequest(n);
    if (!req) return "<no request " + std::to_string(n) + ">";
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->path, "/api/v2/events");
    return api::Json::parse(req->body).at("uuid").get<std::string>();
  }

  testing::HttpServer server_;
  std::unique_ptr<api::Client> client_;
  std::unique_ptr<ApiEventClient> events_client_;
  std::unique_ptr<EventReporter> reporter_;
  std::exception_ptr fault_;
};

// Rendezvous queues make each step complete before the next: a value is taken only
// when the reporter is back in its loop, having finished with the previous one.
TEST_F(EventReporterTest, ThrottledTypeGoesOutOncePerResendPeriod) {
  const std::string kConnErr = "Redis Connection Error";
  reporter_->AddThrottleEventType(kConnErr);
  Chan<api::Event> events(0);
  TickChan ticker(0);
  Chan<Done> done(0);
  const Time t0 = Clock::from_time_t(1'800'000'000);
  auto reporter = Start(events, ticker, done);

  events.Send(MakeEvent(kConnErr, "first"));
  // The first one after a quiet period goes out on the next tick.
  testing::OfferTick(ticker, t0 + 1s);
  EXPECT_EQ(CreatedUUID(1), "first");

  events.Send(MakeEvent(kConnErr, "ten-seconds-later"));
  testing::OfferTick(ticker, t0 + 11s);  // inside the period: discarded
  events.Send(MakeEvent("Redis Server Restart", "untyped"));
  EXPECT_EQ(CreatedUUID(2), "untyped");

  events.Send(MakeEvent(kConnErr, "61-minutes-later"));
  testing::OfferTick(ticker, t0 + 61min);
  EXPECT_EQ(CreatedUUID(3), "61-minutes-later");

  // Of several pending at the tick, only the latest goes out.
  events.Send(MakeEvent(kConnErr, "older"));
  events.Send(MakeEvent(kConnErr, "latest"));
  testing::OfferTick(ticker, t0 + 61min + 1h + 1s);
  EXPECT_EQ(CreatedUUID(4), "latest");

  events.Close();
  EXPECT_FALSE(done.Recv().has_value());
  reporter.join();
  EXPECT_FALSE(fault_);
  EXPECT_EQ(server_.request_count(), 4u);
}

// On its own timer (no ticker thread) a throttled event waits for the timer's
// next tick; the period and the stop work as with a ticker.
TEST_F(EventReporterTest, OwnTimerSendsThrottledEventsOnItsTicks) {
  const std::string kConnErr = "Redis Connection Error";
  reporter_->AddThrottleEventType(kConnErr);
  Chan<api::Event> events(0);
  Chan<Done> done(0);
  std::jthread reporter([&](std::stop_token stop) {
    try {
      reporter_->Run(stop, events, 50ms, &done);
    } catch (...) {
      fault_ = std::current_exception();
    }
  });

  // Idle for a few periods first: the ticks that passed are not caught up.
  std::this_thread::sleep_for(200ms);
  events.Send(MakeEvent(kConnErr, "first"));
  EXPECT_EQ(CreatedUUID(1), "first");
  events.Send(MakeEvent(kConnErr, "inside-the-period"));  // discarded at its tick
  std::this_thread::sleep_for(200ms);
  events.Send(MakeEvent("Redis Server Restart", "untyped"));
  EXPECT_EQ(CreatedUUID(2), "untyped");

  // A stop while a throttled event waits for its tick ends the loop.
  events.Send(MakeEvent(kConnErr, "pending-at-stop"));
  reporter.request_stop();
  EXPECT_FALSE(done.Recv().has_value());
  reporter.join();
  EXPECT_FALSE(fault_);
  EXPECT_EQ(server_.request_count(), 2u);
}

TEST_F(EventReporterTest, AStopRequestEndsTheReporter) {
  Chan<api::Event> events(0);
  TickChan ticker(0);
  Chan<Done> done(0);
  auto reporter = Start(events, ticker, done);
  reporter.request_stop();
  EXPECT_FALSE(done.Recv().has_value());  // closed on the way out
  reporter.join();
  EXPECT_FALSE(fault_);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(EventReporterTest, UntypedEventsGoOutAtOnceInArrivalOrder) {
  Chan<api::Event> events(20);
  TickChan ticker(0);
  Chan<Done> done(0);
  const std::vector<std::string> ids = {"u1", "u2", "u3", "u4", "u5"};
  for (const auto& id : ids) ASSERT_TRUE(SendEvent(&events, MakeEvent("Redis Server Stall", id)));
  auto reporter = Start(events, ticker, done);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(CreatedUUID(i + 1), ids[i]);

  ticker.Close();  // a closed ticker ends the reporter as well
  EXPECT_FALSE(done.Recv().has_value());
  reporter.join();
  EXPECT_FALSE(fault_);
}

TEST(SendEvent, DropsWhatDoesNotFit) {
  Chan<api::Event> events(20);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(SendEvent(&events, MakeEvent("x", std::to_string(i))));
  }
  EXPECT_FALSE(SendEvent(&events, MakeEvent("x", "overflow")));
  EXPECT_FALSE(SendEvent(nullptr, MakeEvent("x", "nowhere")));
  for (int i = 0; i < 20; ++i) {
    api::Event e;
    ASSERT_EQ(events.TryRecv(e), RecvStatus::kOk);
    EXPECT_EQ(e.UUID, std::to_string(i));
  }
  api::Event e;
  EXPECT_EQ(events.TryRecv(e), RecvStatus::kEmpty);
  events.Close();
  EXPECT_FALSE(SendEvent(&events, MakeEvent("x", "closed")));
}

// The first run starts before the durable type exists and faults on it; its
// restart retries the event until accepted.
TEST_F(EventReporterTest, DurableTypeIsRetriedUntilAccepted) {
  const std::string kDurable = "Durable Notice";
  ASSERT_FALSE(reporter_->IsDurableEventType(kDurable));
  reporter_->SetDurableRetryInterval(20ms);
  std::atomic<int> answered{0};
  server_.SetHandler([&](const testing::RecordedRequest&) {
    testing::ScriptedResponse r;
    r.status = ++answered <= 2 ? 500 : 200;
    return r;
  });
  Chan<api::Event> events(0);
  TickChan ticker(0);
  {
    Chan<Done> done(0);
    auto reporter = Start(events, ticker, done);
    testing::OfferTick(ticker, Clock::now());  // taken only once the reporter runs its loop
    reporter_->AddDurableEventType(kDurable);
    events.Send(MakeEvent(kDurable, "too-early"));
    EXPECT_FALSE(done.Recv().has_value());
    reporter.join();
    ASSERT_TRUE(fault_);
    try {
      std::rethrow_exception(fault_);
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Event registered after ReportEvents");
    }
    fault_ = nullptr;
  }
  EXPECT_EQ(server_.request_count(), 0u);

  Chan<Done> done(0);
  auto reporter = Start(events, ticker, done);
  events.Send(MakeEvent(kDurable, "kept"));
  for (size_t n = 1; n <= 3; ++n) EXPECT_EQ(CreatedUUID(n), "kept");
  events.Close();  // stops the durable sender too, and waits for it
  EXPECT_FALSE(done.Recv().has_value());
  reporter.join();
  EXPECT_FALSE(fault_);
  EXPECT_EQ(server_.request_count(), 3u);
}

// A stop request ends the durable sender too, while it still holds an event the
// API keeps refusing.
TEST_F(EventReporterTest, AStopRequestEndsTheDurableSenderWhileItRetries) {
  const std::string kDurable = "Durable Notice";
  reporter_->AddDurableEventType(kDurable);
  reporter_->SetDurableRetryInterval(20ms);
  server_.SetResponse({.status = 500, .body = "{}"});
  Chan<api::Event> events(0);
  TickChan ticker(0);
  Chan<Done> done(0);
  auto reporter = Start(events, ticker, done);
  events.Send(MakeEvent(kDurable, "refused"));
  EXPECT_EQ(CreatedUUID(2), "refused");  // retried at least once
  reporter.request_stop();
  EXPECT_FALSE(done.Recv().has_value());
  reporter.join();
  EXPECT_FALSE(fault_);
}

}  // namespace
}  // namespace qm::services
