// qm-redis-load: a paced load on a Redis server, for the stall harness.
//
//   qm-redis-load -addr 127.0.0.1:6379 [-plan RATE:SECONDS,...] [-clients N]
//                 [-pipeline N] [-duration SECONDS]
//
// Each client is one connection that sends its share of the planned rate (a mix of
// SET, GET and INCR) in batches of -pipeline commands, waiting for a batch's
// replies before the next, as an application would. The plan is a list of
// rate:seconds steps, run in a loop until -duration ends (0: forever), so rate
// changes and bursts are planned rather than random. A client that fell behind
// (the server stalled) sends what it missed of the last second at once and gives
// up the rest, so a stall ends with a short burst, not an endless catch-up.
// The password, if any, comes from QM_LOAD_PASSWORD. Once a second it prints
// "t=<s> planned=<ops/s> done=<ops in that second>".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "redis/conn.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

struct Step {
  double rate = 0;
  double seconds = 0;
};

struct Options {
  std::string addr = "127.0.0.1:6379";
  std::vector<Step> plan{{3000, 60}};
  int clients = 4;
  int pipeline = 1;
  double duration = 0;
};

bool ParsePlan(const std::string& text, std::vector<Step>& plan) {
  plan.clear();
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    const std::size_t colon = item.find(':');
    if (colon == std::string::npos) return false;
    char* rest = nullptr;
    Step s;
    s.rate = std::strtod(item.c_str(), &rest);
    if (rest != item.c_str() + colon) return false;
    s.seconds = std::strtod(item.c_str() + colon + 1, &rest);
    if (*rest != '\0' || !(s.rate >= 0) || !(s.seconds > 0)) return false;
    plan.push_back(s);
    at = end + 1;
  }
  return !plan.empty();
}

// The planned rate `t` seconds after the start.
double RateAt(const std::vector<Step>& plan, double t) {
  double cycle = 0;
  for (const Step& s : plan) cycle += s.seconds;
  t = t - cycle * static_cast<double>(static_cast<long long>(t / cycle));
  for (const Step& s : plan) {
    if (t < s.seconds) return s.rate;
    t -= s.seconds;
  }
  return plan.back().rate;
}

std::atomic<long long> done{0};
std::atomic<bool> failed{false};

void Client(const Options& o, int id, Clock::time_point start, const std::string& password) {
  auto conn = qm::redis::Dial("tcp", o.addr);
  if (!conn) {
    std::fprintf(stderr, "client %d: %s\n", id, conn.error().message().c_str());
    failed = true;
    return;
  }
  qm::redis::Conn& c = **conn;
  if (!password.empty() && c.Do("AUTH", password).err) {
    std::fprintf(stderr, "client %d: AUTH refused\n", id);
    failed = true;
    return;
  }
  const std::string key = "load:" + std::to_string(id);
  Clock::time_point next = start;
  long long n = 0;
  while (!failed) {
    const Clock::time_point now = Clock::now();
    const double t = Seconds(now - start).count();
    if (o.duration > 0 && t >= o.duration) return;
    const double rate = RateAt(o.plan, t) / o.clients;
    if (rate <= 0) {
      next = now + std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
      continue;
    }
    if (next > now) std::this_thread::sleep_until(next);
    for (int i = 0; i < o.pipeline; ++i, ++n) {
      const std::string k = key + ":" + std::to_string(n % 1000);
      switch (n % 3) {
        case 0:
          (void)c.Send("SET", k, std::to_string(n));
          break;
        case 1:
          (void)c.Send("GET", k);
          break;
        default:
          (void)c.Send("INCR", key + ":count");
          break;
      }
    }
    if (c.Do("").err && c.Err()) {
      std::fprintf(stderr, "client %d: %s\n", id, c.Err()->message().c_str());
      failed = true;
      return;
    }
    done += o.pipeline;
    next += std::chrono::duration_cast<Clock::duration>(Seconds(o.pipeline / rate));
    const Clock::time_point after = Clock::now();
    if (next < after - std::chrono::seconds(1)) next = after - std::chrono::seconds(1);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: qm-redis-load [-addr host:port] [-plan rate:seconds,...] [-clients n] "
               "[-pipeline n] [-duration seconds]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string v = argv[++i];
    if (a == "-addr") {
      o.addr = v;
    } else if (a == "-plan") {
      if (!ParsePlan(v, o.plan)) return Usage();
    } else if (a == "-clients") {
      o.clients = std::atoi(v.c_str());
    } else if (a == "-pipeline") {
      o.pipeline = std::atoi(v.c_str());
    } else if (a == "-duration") {
      o.duration = std::atof(v.c_str());
    } else {
      return Usage();
    }
  }
  if (o.clients < 1 || o.pipeline < 1) return Usage();
  const char* pass = std::getenv("QM_LOAD_PASSWORD");
  const std::string password = pass ? pass : "";
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int id = 0; id < o.clients; ++id)
    threads.emplace_back(Client, std::cref(o), id, start, password);
  long long last = 0;
  for (int s = 1; !failed; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    const long long now_done = done.load();
    std::printf("t=%d planned=%.0f done=%lld\n", s, RateAt(o.plan, s - 0.5), now_done - last);
    std::fflush(stdout);
    last = now_done;
    if (o.duration > 0 && s >= o.duration) break;
  }
  for (auto& t : threads) t.join();
  return failed ? 1 : 0;
}
