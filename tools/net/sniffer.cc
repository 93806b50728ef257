// qm-sniffer: a stand-in for the sibling sniffer agent. It connects to the agent's
// link socket and sends query samples in the record stream, as fast as it can or
// at a given rate, then waits until the agent closes the connection (or exits at
// once with -close).
//
//   qm-sniffer -socket PATH [-count N] [-rate PER_SECOND] [-text-bytes N]
//              [-queries ID,ID,...] [-unknown-fields] [-sparse] [-garbage] [-close]
//
//   -count           samples to send (default 10)
//   -rate            samples per second; 0 sends them all at once (default 0)
//   -text-bytes      length of each sample's query text (default 200)
//   -queries         query ids to cycle through (default 1)
//   -unknown-fields  add fields the agent does not know, which it must skip
//   -sparse          send only Query, Ts and Text; the agent leaves the rest zero
//   -garbage         send bytes that are no record stream after the samples
//   -close           close the connection after sending instead of waiting
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/query_stream.h"
#include "net/pipe/pipe.h"

namespace {

using namespace qm;

struct Flags {
  std::string socket;
  long count = 10;
  double rate = 0;
  long text_bytes = 200;
  std::vector<std::uint64_t> queries = {1};
  bool unknown_fields = false, sparse = false, garbage = false, close = false;
};

int Usage() {
  std::fprintf(stderr,
               "usage: qm-sniffer -socket PATH [-count N] [-rate PER_SECOND] [-text-bytes N]\n"
               "                  [-queries ID,...] [-unknown-fields] [-sparse] [-garbage] "
               "[-close]\n");
  return 2;
}

bool Parse(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) a.erase(0, 1);
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-unknown-fields") {
      f->unknown_fields = true;
    } else if (a == "-sparse") {
      f->sparse = true;
    } else if (a == "-garbage") {
      f->garbage = true;
    } else if (a == "-close") {
      f->close = true;
    } else if (a == "-socket" || a == "-count" || a == "-rate" || a == "-text-bytes" ||
               a == "-queries") {
      const char* v = value();
      if (!v) return false;
      char* end = nullptr;
      if (a == "-socket") {
        f->socket = v;
      } else if (a == "-count") {
        f->count = std::strtol(v, &end, 10);
      } else if (a == "-rate") {
        f->rate = std::strtod(v, &end);
      } else if (a == "-text-bytes") {
        f->text_bytes = std::strtol(v, &end, 10);
      } else {
        f->queries.clear();
        for (const char* p = v; *p;) {
          f->queries.push_back(std::strtoull(p, &end, 10));
          if (end == p) return false;
          p = *end == ',' ? end + 1 : end;
        }
      }
      if (end && *end && a != "-queries") return false;
    } else {
      return false;
    }
  }
  return !f->socket.empty() && f->count >= 0 && f->rate >= 0 && f->text_bytes >= 0 &&
         !f->queries.empty();
}

// A realistic sample: a few hundred bytes of query text, a plan and a warning.
api::QuerySample MakeSample(const Flags& f, long i) {
  api::QuerySample s;
  s.Query = f.queries[static_cast<std::size_t>(i) % f.queries.size()];
  s.Database = "db0";
  s.User = "app";
  s.Origin = "10.0.0.7:51234";
  s.Host = 4242;
  s.Ts = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  s.Latency = 0.25 + static_cast<double>(i % 7);
  std::string text = "HGETALL session:" + std::to_string(i) + " ";
  while (static_cast<long>(text.size()) < f.text_bytes)
    text += "field_" + std::to_string(text.size()) + " ";
  text.resize(static_cast<std::size_t>(f.text_bytes));
  s.Text = text;
  s.ConnectionId = "conn-" + std::to_string(i % 3);
  if (i % 2 == 0) {
    s.Plan = api::Json{{"op", "scan"}, {"keys", i}};
    s.Warnings = std::vector<api::QueryWarning>{{"Note", 1003, "slow command"}};
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f;
  if (!Parse(argc, argv, &f)) return Usage();
  auto conn = net::pipe::DialTimeout(f.socket, std::chrono::seconds(10));
  if (!conn) {
    std::fprintf(stderr, "qm-sniffer: %s\n", conn.error().message().c_str());
    return 1;
  }
  std::string buf;
  api::QuerySampleWriter writer(&buf, {.UnknownFields = f.unknown_fields, .Sparse = f.sparse});
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < f.count; ++i) {
    writer.Write(MakeSample(f, i));
    if (f.rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(i / f.rate)));
    }
    if (f.rate > 0 || i + 1 == f.count) {
      if (auto n = (*conn)->Write(buf); !n) {
        std::fprintf(stderr, "qm-sniffer: %s\n", n.error().message().c_str());
        return 1;
      }
      buf.clear();
    }
  }
  if (f.garbage) (void)(*conn)->Write(std::string_view("\xff\xfe garbage, not a record\x1c"));
  std::fprintf(stdout, "sent %ld samples\n", f.count);
  std::fflush(stdout);
  if (!f.close) {
    // Until the agent closes its end.
    char b[256];
    while ((*conn)->Read(b)) {
    }
  }
  (void)(*conn)->Close();
  return 0;
}
