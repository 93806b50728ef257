// Feeds arbitrary bytes to the record stream decoder, whole and in pieces, and to
// the aggregator datagram reader. Any crash, leak or sanitizer report is a bug;
// errors are expected.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telemetry/aggr_wire.h"
#include "telemetry/recstream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qm::telemetry::DecodeRecords(in);
  (void)qm::telemetry::ParseDatagram(in, 0);

  // As a link would see it: the first byte chooses the piece size.
  if (size > 1) {
    const std::size_t piece = 1 + data[0] % 16;
    qm::telemetry::RecordDecoder d;
    for (std::size_t at = 1; at < size; at += piece) {
      d.Feed(in.substr(at, piece));
      for (;;) {
        auto v = d.Next();
        if (!v || !*v) break;
        std::string text;
        (void)qm::telemetry::ReadField((*v)->value, "Name", &text);
      }
    }
  }
  return 0;
}
