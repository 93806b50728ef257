// CPU of one new TLS connection of the API client, per way of trusting roots,
// against a local HTTPS server: the handle is reused as the client's pool reuses
// it, but every request opens a fresh connection. The CPU column is the
// benchmark thread's own (the server's threads are not in it); "both" is how
// roots were trusted before, a bundle file and a hashed directory together.
//
// The roots are the system's with the local server's test CA added
// (support/roots_with_ca.h); the bundle also stands in for the built-in roots of
// override-os-certs, as a blob each connection parses (before) and as the shared
// store (after).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "net/netsetup.h"
#include "net/transport.h"
#include "net/transport_state.h"
#include "support/http_server.h"
#include "support/roots_with_ca.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

struct Roots {
  qm::testing::TempDir dir;
  qm::testing::TestCa ca{dir.path()};
  qm::testing::HttpServer server{ca.server_cert_file, ca.server_key_file};
  qm::bench::RootsWithCa roots{dir.path(), ca.ca_file};

  std::string url() const { return "https://localhost:" + std::to_string(server.port()) + "/"; }
};

Roots& TheRoots() {
  static Roots roots;
  return roots;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

enum Mode { kBoth, kFile, kDir, kBundleBlob, kSharedStore };

void BM_NewApiTlsConnection(benchmark::State& state) {
  Roots& r = TheRoots();
  const auto mode = static_cast<Mode>(state.range(0));
  qm::net::internal::ResetNetSetupForTest();
  if (mode == kSharedStore) qm::net::internal::TrustOnly(r.roots.bundle_text);
  CURL* h = curl_easy_init();
  qm::net::ApplyTransport(h);
  switch (mode) {
    case kBoth:
      curl_easy_setopt(h, CURLOPT_CAINFO, r.roots.bundle.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, r.roots.hashed.c_str());
      break;
    case kFile:
      curl_easy_setopt(h, CURLOPT_CAINFO, r.roots.bundle.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      break;
    case kDir:
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, r.roots.hashed.c_str());
      break;
    case kBundleBlob: {
      curl_blob blob{r.roots.bundle_text.data(), r.roots.bundle_text.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      break;
    }
    case kSharedStore:
      break;
  }
  const std::string url = r.url();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  for (auto _ : state) {
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  curl_easy_cleanup(h);
  qm::net::internal::ResetNetSetupForTest();
}

BENCHMARK(BM_NewApiTlsConnection)
    ->ArgName("roots")
    ->Arg(kBoth)
    ->Arg(kFile)
    ->Arg(kDir)
    ->Arg(kBundleBlob)
    ->Arg(kSharedStore)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
