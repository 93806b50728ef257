// Minimal CBOR (RFC 8949) writing and reading for the record stream.
//
// CborWriter appends items to a caller-owned buffer and never allocates beyond the
// buffer's growth. ReadCborItem is an I/O-free reader: given the bytes at hand it
// hands out one complete data item as a JSON value, or says how many bytes it needs
// at least, or fails. It enforces the limits the stream promises its peers (item
// size, nesting depth) and never allocates from a length it has not seen the bytes
// for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::telemetry {

class CborWriter {
 public:
  explicit CborWriter(std::string* out) : out_(out) {}

  void Uint(std::uint64_t v) { Head(0, v); }
  void Int(std::int64_t v) {
    if (v >= 0) {
      Head(0, static_cast<std::uint64_t>(v));
    } else {
      Head(1, static_cast<std::uint64_t>(-(v + 1)));
    }
  }
  void Float64(double v);
  void Text(std::string_view s) {
    Head(3, s.size());
    out_->append(s);
  }
  void Bytes(std::string_view b) {
    Head(2, b.size());
    out_->append(b);
  }
  void Bool(bool b) { out_->push_back(b ? '\xf5' : '\xf4'); }
  void Null() { out_->push_back('\xf6'); }
  void Array(std::uint64_t n) { Head(4, n); }
  void Map(std::uint64_t n) { Head(5, n); }
  // Appends ready-made CBOR.
  void Raw(std::string_view bytes) { out_->append(bytes); }

 private:
  void Head(unsigned major, std::uint64_t v);
  std::string* out_;
};

// Writes a JSON value as CBOR (binary values as byte strings).
void WriteJson(CborWriter& w, const nlohmann::json& v);

struct CborLimits {
  std::size_t max_item_bytes = 1 << 20;
  int max_depth = 32;  // the outermost array or map is depth 1
};

// The outcome of ReadCborItem.
struct CborReadOutcome {
  enum class State { kItem, kNeedMore, kError } state = State::kNeedMore;
  nlohmann::json value;    // kItem: the item. Byte strings are JSON binary values.
  std::size_t used = 0;    // kItem: its encoded length
  std::size_t needed = 0;  // kNeedMore: do not call again before this many bytes
  Error error;             // kError
};

// Reads the data item at the start of `in`. Accepted: unsigned and negative
// integers (within int64 for negatives), byte and text strings (text must be
// UTF-8), arrays, maps with text keys, definite or indefinite lengths, half, single
// and double floats, false, true, null. Tags and other simple values are refused,
// as are items longer than max_item_bytes and nesting deeper than max_depth.
CborReadOutcome ReadCborItem(std::string_view in, const CborLimits& limits = {});

}  // namespace qm::telemetry
