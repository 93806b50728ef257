// Feeds arbitrary bytes to the record stream decoder, whole and in pieces, and to
// the aggregator datagram reader. Any crash, leak or sanitizer report is a bug;
// errors are expected. Fed whole or in pieces, the decoder must hand out the same
// values and end with the same error: the search for an item's end resumes inside
// the item, and must agree with a search over all of it. Small limits, so that
// short inputs reach them: the item size, the nesting, the values in an item, the
// number of type definitions and the memory they hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/aggr_wire.h"
#include "telemetry/recstream.h"

namespace {

constexpr qm::telemetry::CborLimits kItem{.max_item_bytes = 512, .max_depth = 6, .max_values = 64};
constexpr qm::telemetry::DefinitionLimits kDefinitions{.max_types = 4, .max_bytes = 1024};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qm::telemetry::DecodeRecords(in, kItem);
  (void)qm::telemetry::ParseDatagram(in, 0);

  // As a link would see it: the first byte chooses the piece size.
  if (size > 1) {
    const std::size_t piece = 1 + data[0] % 16;
    const std::string_view stream = in.substr(1);
    struct Outcome {
      std::vector<std::string> values;
      std::string error;
    };
    auto decode = [&](std::size_t step) {
      Outcome out;
      qm::telemetry::RecordDecoder d(kItem, kDefinitions);
      for (std::size_t at = 0; at < stream.size() && out.error.empty(); at += step) {
        d.Feed(stream.substr(at, step));
        for (;;) {
          auto v = d.Next();
          if (!v) {
            out.error = v.error().message();
            break;
          }
          if (!*v) break;
          std::string text;
          (void)qm::telemetry::ReadField((*v)->value, "Name", &text);
          out.values.push_back((*v)->type_name + (*v)->value.dump());
        }
      }
      return out;
    };
    const Outcome pieces = decode(piece);
    const Outcome whole = decode(stream.size());
    if (pieces.values != whole.values || pieces.error != whole.error) __builtin_trap();
  }
  return 0;
}
