// Minimal CBOR (RFC 8949) writing and reading for the record stream.
//
// CborWriter appends items to a caller-owned buffer and never allocates beyond the
// buffer's growth. ReadCborItem is an I/O-free reader: given the bytes at hand it
// hands out one complete data item as a JSON value, or says how many bytes it needs
// at least, or fails. It enforces the limits the stream promises its peers (item
// size, nesting depth) and never allocates from a length it has not seen the bytes
// for. With a CborItemScanner it resumes where the previous call stopped, so an
// item that arrives in many small pieces costs time linear in its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
  // Values in one item, map keys and the item itself included. An item is built
  // into a tree of values once it is whole, and a value costs tens of bytes there
  // even when it took one byte on the wire: this keeps that tree small.
  std::size_t max_values = 1 << 16;
};

// The outcome of ReadCborItem.
struct CborReadOutcome {
  enum class State { kItem, kNeedMore, kError } state = State::kNeedMore;
  nlohmann::json value;    // kItem: the item. Byte strings are JSON binary values.
  std::size_t used = 0;    // kItem: its encoded length
  std::size_t needed = 0;  // kNeedMore: do not call again before this many bytes
  Error error;             // kError
};

// Where the search for the end of an unfinished item stopped: the bytes checked so
// far are not looked at again. One per stream; not thread-safe.
class CborItemScanner {
 public:
  // Bytes examined over the scanner's life (heads, string bodies, UTF-8 checks):
  // about the stream's size, whatever the pieces it arrived in.
  std::uint64_t examined() const { return examined_; }

 private:
  friend CborReadOutcome ReadCborItem(std::string_view, const CborLimits&, CborItemScanner*);
  friend class CborScan;
  struct Frame {
    std::uint64_t left = 0;  // definite: elements (arrays) or pairs (maps) still to come
    bool indefinite = false;
    bool map = false;
    bool value_next = false;  // maps: the next element is a value, not a key
    int string_major = -1;    // an indefinite byte (2) or text (3) string: its chunks
  };
  void Reset() {
    pos_ = 0;
    frames_.clear();
    string_left_ = 0;
    in_string_ = false;
    values_ = 0;
  }
  std::size_t pos_ = 0;  // bytes of the item accepted so far
  std::vector<Frame> frames_;
  std::uint64_t string_left_ = 0;  // bytes of the current string body still to come
  std::size_t string_start_ = 0;
  int string_major_ = 0;
  bool in_string_ = false;
  std::size_t values_ = 0;  // values of the item begun so far
  std::uint64_t examined_ = 0;
};

// Reads the data item at the start of `in`. Accepted: unsigned and negative
// integers (within int64 for negatives), byte and text strings (text must be
// UTF-8), arrays, maps with text keys, definite or indefinite lengths, half, single
// and double floats, false, true, null. Tags and other simple values are refused,
// as are items longer than max_item_bytes, nesting deeper than max_depth and items
// of more than max_values values; all of it is checked before anything is built.
// With `resume`, the search for the item's end continues where the previous call
// with that scanner stopped: `in` must then start with the same item and hold at
// least the bytes of that call. The scanner starts afresh after an item or an error.
CborReadOutcome ReadCborItem(std::string_view in, const CborLimits& limits = {},
                             CborItemScanner* resume = nullptr);

}  // namespace qm::telemetry
