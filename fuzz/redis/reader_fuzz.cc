// Feeds arbitrary server bytes to the reply reader, whole and in pieces, and
// checks that both ways give the same replies and the same error, and that a
// buffer grown for a reply is given back once the replies are complete.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  if (size < 2) return 0;
  // The first byte picks the piece size for the second pass, the second the first
  // buffer size, so that growing, compacting and shrinking all happen with inputs
  // far smaller than the default buffer.
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t buffer = 1 + data[1] % 32;
  const std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);
  // Small limits so the fuzzer reaches them with short inputs.
  const ReplyReader::Limits limits{.max_line = 64,
                                   .max_bulk = 256,
                                   .max_depth = 4,
                                   .max_elements = 16,
                                   .max_reply_bytes = 1024,
                                   .buffer = buffer};

  Outcome whole;
  {
    ReplyReader r(limits);
    r.Feed(wire);
    Drain(r, whole);
    if (whole.error.empty() && !whole.replies.empty() && !r.mid_reply() &&
        r.buffer_capacity() > 4 * buffer) {
      std::abort();  // the buffer grown for the replies was kept
    }
  }
  Outcome pieces;
  {
    // The way the connection reads: straight into the reader's buffer.
    ReplyReader r(limits);
    for (std::size_t i = 0; i < wire.size() && pieces.error.empty(); i += piece) {
      const std::size_t n = std::min(piece, wire.size() - i);
      auto space = r.WriteSpace(n);
      if (space.size() < n) std::abort();
      std::memcpy(space.data(), wire.data() + i, n);
      r.Commit(n);
      Drain(r, pieces);
    }
  }
  if (whole.error != pieces.error || !(whole.replies == pieces.replies)) std::abort();
  for (const Reply& reply : whole.replies) {
    if (reply.is_bulk() && reply.str().size() > 256) std::abort();
  }
  return 0;
}
