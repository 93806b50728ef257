// Feeds arbitrary server bytes to the reply reader, whole and in pieces, and
// checks that both ways give the same replies and the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "redis/reader.h"

namespace {

using qm::redis::Reply;
using qm::redis::ReplyReader;

struct Outcome {
  std::vector<Reply> replies;
  std::string error;
};

void Drain(ReplyReader& r, Outcome& out) {
  while (out.error.empty()) {
    auto next = r.Next();
    if (!next) {
      out.error = next.error().message();
      return;
    }
    if (!next->has_value()) return;
    out.replies.push_back(std::move(**next));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size for the second pass.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small limits so the fuzzer reaches them with short inputs.
  const ReplyReader::Limits limits{.max_line = 64, .max_bulk = 256, .max_depth = 4};

  Outcome whole;
  {
    ReplyReader r(limits);
    r.Feed(wire);
    Drain(r, whole);
  }
  Outcome pieces;
  {
    ReplyReader r(limits);
    for (std::size_t i = 0; i < wire.size() && pieces.error.empty(); i += piece) {
      r.Feed(wire.substr(i, piece));
      Drain(r, pieces);
    }
  }
  if (whole.error != pieces.error || !(whole.replies == pieces.replies)) std::abort();
  for (const Reply& reply : whole.replies) {
    if (reply.is_bulk() && reply.str().size() > 256) std::abort();
  }
  return 0;
}
