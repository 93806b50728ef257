// CPU of one Redis TLS dial (connect, handshake with a client certificate, CLIENT
// SETNAME) against a real redis-server, with its TLS context reused (the files
// unchanged since the last dial) or built anew (a file's change time moved before
// each dial, as before contexts were kept), per way of trusting the server's CA:
// the CA file alone, the system's bundle with it (a named file), or the system's
// hashed directory with it (SSL_CERT_DIR). Before contexts were kept, a dial
// without a CA file loaded OpenSSL's default paths, the whole system bundle
// included: what "bundle, built" costs. The CPU column is the benchmark thread's
// own; "heap_KiB" is what three open connections hold on the heap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "redis/connect.h"
#include "support/redis_server.h"
#include "support/roots_with_ca.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using qm::redis::ConnPtr;

struct Rig {
  qm::testing::TempDir dir;
  qm::testing::TestCa ca{dir.path()};
  qm::testing::RedisServer server{
      {.tls = {{.cert = ca.server_cert_file, .key = ca.server_key_file, .ca = ca.ca_file}}}};
  qm::bench::RootsWithCa roots{dir.path(), ca.ca_file};
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// Puts an environment variable back as it was when this goes.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) value_ = v;
    had_ = v != nullptr;
  }
  ~SavedEnv() { had_ ? setenv(name_, value_.c_str(), 1) : unsetenv(name_); }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  const char* name_;
  std::string value_;
  bool had_ = false;
};

enum Trust { kCaFile, kBundleFile, kSystemDir };

void BM_RedisTlsDial(benchmark::State& state) {
  Rig& rig = TheRig();
  const auto trust = static_cast<Trust>(state.range(0));
  const bool reuse = state.range(1) == 1;
  qm::redis::TlsOptions tls{.CertFile = rig.ca.client_cert_file, .KeyFile = rig.ca.client_key_file};
  if (trust == kCaFile) tls.CaFile = rig.ca.ca_file;
  if (trust == kBundleFile) tls.CaFile = rig.roots.bundle;
  const SavedEnv file("SSL_CERT_FILE"), dir("SSL_CERT_DIR");
  if (trust == kSystemDir) {
    unsetenv("SSL_CERT_FILE");  // a named file would win over the directory
    setenv("SSL_CERT_DIR", rig.roots.hashed.c_str(), 1);
  }
  const qm::redis::ServerSpec spec{
      .Address = rig.server.address(), .Tls = tls, .ClientName = "bench"};
  const qm::redis::DialOptions limits{.ConnectTimeout = std::chrono::seconds(5),
                                      .ReadTimeout = std::chrono::seconds(5),
                                      .WriteTimeout = std::chrono::seconds(5)};
  auto dial = [&]() -> ConnPtr {
    if (!reuse) utimensat(AT_FDCWD, rig.ca.client_key_file.c_str(), nullptr, 0);
    auto c = qm::redis::Connect(spec, limits);
    if (!c) state.SkipWithError(c.error().message().c_str());
    return c ? std::move(*c) : nullptr;
  };
  for (auto _ : state) {
    if (!dial()) break;
  }
  const std::size_t before = mallinfo2().uordblks;
  std::vector<ConnPtr> open;
  for (int i = 0; i < 3; ++i) open.push_back(dial());
  state.counters["heap_KiB"] = static_cast<double>(mallinfo2().uordblks - before) / 1024;
  open.clear();
}

BENCHMARK(BM_RedisTlsDial)
    ->ArgNames({"trust", "reuse"})
    ->ArgsProduct({{kCaFile, kBundleFile, kSystemDir}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
