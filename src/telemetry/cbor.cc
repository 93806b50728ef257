/*
 * Writes CBOR and reads it back into JSON values, under limits on size, nesting and number of
 * values. Reading has two stages: CborScan walks the bytes without recursion to find where the
 * item ends, and Reader then builds the value from exactly those bytes. The scan's position, open
 * containers and half-read string live in a CborItemScanner, so a caller whose bytes come in
 * pieces can go on where it stopped, passing the input from the same item start each time. The two
 * stages apply the same format rules and must be changed together.
 */
#include "telemetry/cbor.h"

#include <bit>
#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::telemetry {

// Puts the major type in the top three bits and uses the shortest form for the argument, most
// significant byte first. Major 4 with 6 gives the single byte 0x86; major 0 with 500 gives 0x19
// 0x01 0xf4.
void CborWriter::Head(unsigned major, std::uint64_t v) {
  const char m = static_cast<char>(major << 5);
  if (v < 24) {
    out_->push_back(static_cast<char>(m | static_cast<char>(v)));
    return;
  }
  int bytes;
  char info;
  if (v <= 0xff) {
    bytes = 1, info = 24;
  } else if (v <= 0xffff) {
    bytes = 2, info = 25;
  } else if (v <= 0xffffffffu) {
    bytes = 4, info = 26;
  } else {
    bytes = 8, info = 27;
  }
  out_->push_back(static_cast<char>(m | info));
  for (int i = bytes - 1; i >= 0; --i) out_->push_back(static_cast<char>(v >> (8 * i)));
}

void CborWriter::Float64(double v) {
  // Major type 7 with marker 27, an eight-byte float; the full width is used even where a shorter
  // one would hold the value.
  out_->push_back('\xfb');
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) out_->push_back(static_cast<char>(bits >> (8 * i)));
}

// Calls itself for each nested value, so stack use grows with the nesting, and no limit is applied
// here. Object keys come out in sorted order, because nlohmann::json keeps them in a std::map.
void WriteJson(CborWriter& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      w.Null();
      break;
    case T::boolean:
      w.Bool(v.get<bool>());
      break;
    case T::number_integer:
      w.Int(v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      break;
    case T::number_float:
      w.Float64(v.get<double>());
      break;
    case T::string:
      w.Text(v.get_ref<const std::string&>());
      break;
    case T::binary: {
      const auto& b = v.get_binary();
      w.Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case T::array:
      w.Array(v.size());
      for (const auto& e : v) WriteJson(w, e);
      break;
    case T::object:
      w.Map(v.size());
      for (const auto& [k, e] : v.items()) {
        w.Text(k);
        WriteJson(w, e);
      }
      break;
  }
}

namespace {

using json = nlohmann::json;

// Decodes each character to check it. Refused are stray or missing continuation bytes, surrogates,
// values above 0x10ffff and forms longer than needed: 0xc0 0x80 decodes to 0, which is below the
// 0x80 a two-byte form must reach.
bool ValidUtf8(std::string_view s) {
  static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Scales the ten fraction bits as a whole number. An exponent field of 0 means no implied leading
// bit, 31 means infinity or NaN, and otherwise 1024 adds the implied bit: 0x3c00 has exponent 15
// and fraction 0, so 1024 times 2 to the power -10 gives 1.
double HalfToDouble(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1f;
  const int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp != 31) {
    v = std::ldexp(mant + 1024, exp - 25);
  } else {
    v = mant == 0 ? std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::quiet_NaN();
  }
  // Negating at the end keeps the sign of zero: 0x8000 gives -0.0.
  return (h & 0x8000) ? -v : v;
}

// A recursive-descent reader with a sticky outcome: the first shortage or fault
// stops it, and every caller unwinds by checking ok().
class Reader {
 public:
  Reader(std::string_view in, const CborLimits& limits) : in_(in), limits_(limits) {}

  bool ok() const { return state_ == CborReadOutcome::State::kItem; }
  std::size_t pos() const { return pos_; }

  // Reads one item into *out; with a null `out` it only checks the item and finds
  // its end, which is cheap enough to repeat while the bytes trickle in.
  bool Value(int depth, json* out);

  void Finish(CborReadOutcome* out) {
    out->state = state_;
    out->needed = needed_;
    out->used = pos_;
    if (state_ == CborReadOutcome::State::kError) out->error = Error(error_, ErrorKind::kProtocol);
  }

 private:
  // Keeps the first outcome, be it a fault or a shortage, and returns false so that a caller can
  // record and unwind in one statement.
  bool Fail(const char* what) {
    if (ok()) {
      state_ = CborReadOutcome::State::kError;
      error_ = what;
    }
    return false;
  }
  // Whether n more bytes are at hand. When not, either the item would pass the size
  // limit (an error) or the caller must come back with more bytes.
  bool Need(std::uint64_t n) {
    if (!ok()) return false;
    // Compared by subtraction, so a huge declared length cannot wrap around; pos_ + n is formed
    // only once n is known to fit the input.
    if (n <= in_.size() - pos_ && pos_ + n <= limits_.max_item_bytes) return true;
    if (n > limits_.max_item_bytes - pos_) return Fail("recstream: item larger than 1 MiB");
    state_ = CborReadOutcome::State::kNeedMore;
    needed_ = pos_ + static_cast<std::size_t>(n);
    return false;
  }
  bool Byte(std::uint8_t* b) {
    if (!Need(1)) return false;
    *b = static_cast<std::uint8_t>(in_[pos_++]);
    return true;
  }
  bool Uint(int bytes, std::uint64_t* v) {
    if (!Need(static_cast<std::uint64_t>(bytes))) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v = (*v << 8) | static_cast<std::uint8_t>(in_[pos_++]);
    return true;
  }
  // The argument of a head. The marker 31 (indefinite length) sets *indefinite, and
  // is malformed where `indefinite` is null.
  bool Arg(std::uint8_t info, std::uint64_t* v, bool* indefinite) {
    if (indefinite) *indefinite = false;
    if (info < 24) {
      *v = info;
      return true;
    }
    if (info >= 24 && info <= 27) return Uint(1 << (info - 24), v);
    if (info == 31 && indefinite) {
      *indefinite = true;
      return true;
    }
    return Fail("recstream: malformed CBOR");
  }
  bool Definite(std::uint8_t info, std::uint64_t* v) { return Arg(info, v, nullptr); }
  bool Take(std::uint64_t n, std::string_view* s) {
    if (!Need(n)) return false;
    *s = in_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // Consumes the break byte of an indefinite container when it is next.
  bool AtBreak(bool* brk) {
    // Looks without consuming, so any other byte is left for the next read.
    if (!Need(1)) return false;
    *brk = static_cast<std::uint8_t>(in_[pos_]) == 0xff;
    if (*brk) ++pos_;
    return true;
  }
  // Reads a byte or text string into *s (checked, not kept, when s is null).
  bool String(unsigned major, std::uint8_t info, std::string* s) {
    std::uint64_t n;
    bool indefinite;
    if (!Arg(info, &n, &indefinite)) return false;
    std::string_view chunk;
    if (!indefinite) {
      if (!Take(n, &chunk)) return false;
      if (major == 3 && !ValidUtf8(chunk)) return Fail("recstream: text is not UTF-8");
      if (s) s->assign(chunk);
      return true;
    }
    {
      // Chunks are definite strings of the same major type.
      for (bool brk = false; AtBreak(&brk) && !brk;) {
        std::uint8_t h;
        if (!Byte(&h)) return false;
        if (h >> 5 != major) return Fail("recstream: malformed CBOR");
        if (!Definite(h & 31, &n) || !Take(n, &chunk)) return false;
        // Each chunk must be valid UTF-8 on its own.
        if (major == 3 && !ValidUtf8(chunk)) return Fail("recstream: text is not UTF-8");
        if (s) s->append(chunk);
      }
      return ok();
    }
  }

  std::string_view in_;
  const CborLimits& limits_;
  std::size_t pos_ = 0;
  CborReadOutcome::State state_ = CborReadOutcome::State::kItem;
  std::size_t needed_ = 0;
  const char* error_ = "";
};

// Reads one item, calling itself for array elements, map keys and map values; depth is 1 for the
// outermost item. A false return may leave *out partly built, so it is usable only after true.
bool Reader::Value(int depth, json* out) {
  std::uint8_t head;
  if (!Byte(&head)) return false;
  const unsigned major = head >> 5;
  const std::uint8_t info = head & 31;
  std::uint64_t n = 0;
  bool indefinite = false;
  switch (major) {
    case 0:
      if (!Definite(info, &n)) return false;
      if (out) *out = n;
      return true;
    case 1:
      if (!Definite(info, &n)) return false;
      // A negative integer is -1 - n. The largest n let through, 2^63 - 1, gives the smallest
      // 64-bit value, and n = 9 gives -10.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail("recstream: integer out of range");
      }
      if (out) *out = -1 - static_cast<std::int64_t>(n);
      return true;
    case 2: {
      std::string s;
      if (!String(2, info, out ? &s : nullptr)) return false;
      if (out) *out = json::binary(json::binary_t::container_type(s.begin(), s.end()));
      return true;
    }
    case 3: {
      std::string s;
      if (!String(3, info, out ? &s : nullptr)) return false;
      if (out) *out = std::move(s);
      return true;
    }
    case 4:
    case 5: {
      // With a max_depth of 2, an array in an array passes and a third level fails.
      if (depth > limits_.max_depth) return Fail("recstream: nesting deeper than 32");
      if (!Arg(info, &n, &indefinite)) return false;
      if (out) *out = major == 4 ? json::array() : json::object();
      // The declared count is not used to reserve memory, so a large one costs nothing until its
      // elements are really there.
      for (std::uint64_t i = 0;; ++i) {
        if (indefinite) {
          bool brk = false;
          if (!AtBreak(&brk)) return false;
          if (brk) break;
        } else if (i == n) {
          break;
        }
        json elem;
        if (major == 4) {
          if (!Value(depth + 1, out ? &elem : nullptr)) return false;
          if (out) out->push_back(std::move(elem));
          continue;
        }
        // Keys are kept even when checking only, to see that they are text.
        if (!Value(depth + 1, &elem)) return false;
        if (!elem.is_string()) return Fail("recstream: map key is not text");
        json val;
        if (!Value(depth + 1, out ? &val : nullptr)) return false;
        // A repeated key overwrites the earlier value, so the last one wins.
        if (out) (*out)[elem.get_ref<const std::string&>()] = std::move(val);
      }
      return true;
    }
    case 6:
      return Fail("recstream: tagged values are not accepted");
    default:
      break;
  }
  // Only major type 7 gets here: 20 and 21 are false and true, 22 is null, and 25 to 27 are floats
  // of 2, 4 and 8 bytes.
  switch (info) {
    case 20:
    case 21:
      if (out) *out = info == 21;
      return true;
    case 22:
      if (out) *out = nullptr;
      return true;
    case 25:
      if (!Uint(2, &n)) return false;
      if (out) *out = HalfToDouble(static_cast<std::uint16_t>(n));
      return true;
    case 26:
      if (!Uint(4, &n)) return false;
      if (out) *out = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(n)));
      return true;
    case 27:
      if (!Uint(8, &n)) return false;
      if (out) *out = std::bit_cast<double>(n);
      return true;
    default:
      return Fail("recstream: malformed CBOR");
  }
}

}  // namespace

// The resumable search for the end of one item. It makes every check the value
// reader makes, in the same order, so an item it accepts parses in one pass; state
// lives in the CborItemScanner between calls.
class CborScan {
 public:
  using State = CborReadOutcome::State;
  CborScan(std::string_view in, const CborLimits& limits, CborItemScanner* s)
      : in_(in), limits_(limits), s_(*s) {}

  void Run(CborReadOutcome* out) {
    while (state_ == State::kItem && !done_) Step();
    out->state = state_;
    if (state_ == State::kNeedMore) out->needed = needed_;
    if (state_ == State::kError) out->error = Error(error_, ErrorKind::kProtocol);
  }

 private:
  using Frame = CborItemScanner::Frame;

  // Takes one step: go on with a string body, close a definite container that has all its
  // elements, or read the next head. Closing comes before reading, so an empty array ends the item
  // without asking for another byte.
  void Step() {
    if (s_.in_string_) return StringBody();
    if (!s_.frames_.empty()) {
      const Frame& top = s_.frames_.back();
      if (!top.indefinite && top.string_major < 0 && top.left == 0) {
        s_.frames_.pop_back();
        return ValueDone();
      }
    }
    Head();
  }

  // Takes what is there and remembers the rest, so a long string that comes in pieces is not
  // rescanned on every call. Text is checked only once whole, since a piece may end inside a
  // character.
  void StringBody() {
    const std::size_t avail = in_.size() - s_.pos_;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, s_.string_left_));
    s_.pos_ += take;
    s_.string_left_ -= take;
    s_.examined_ += take;
    if (s_.string_left_ > 0) return NeedMore(s_.pos_ + s_.string_left_);
    s_.in_string_ = false;
    const std::string_view body = in_.substr(s_.string_start_, s_.pos_ - s_.string_start_);
    if (s_.string_major_ == 3) {
      s_.examined_ += body.size();
      if (!ValidUtf8(body)) return Fail("recstream: text is not UTF-8");
    }
    // A chunk of an indefinite string is not a value of its own.
    if (!s_.frames_.empty() && s_.frames_.back().string_major >= 0) return;
    ValueDone();
  }

  // Moves the position only when the head and its argument are complete; a head cut short is read
  // again from its first byte on the next call. The checks on that first byte come before the wait
  // for the argument, so a malformed item fails early.
  void Head() {
    if (s_.pos_ + 1 > limits_.max_item_bytes) return Fail("recstream: item larger than 1 MiB");
    if (s_.pos_ >= in_.size()) return NeedMore(s_.pos_ + 1);
    const auto head = static_cast<std::uint8_t>(in_[s_.pos_]);
    const unsigned major = head >> 5;
    const std::uint8_t info = head & 31;
    Frame* top = s_.frames_.empty() ? nullptr : &s_.frames_.back();

    // A break closes an indefinite container or string, but not a map that still owes a value for
    // its last key. Elsewhere 0xff falls through to the checks below, which refuse it as
    // malformed.
    if (head == 0xff && top && top->indefinite && !(top->map && top->value_next)) {
      Consume(1);
      s_.frames_.pop_back();
      return ValueDone();
    }
    if (top && top->string_major >= 0 &&
        (static_cast<int>(major) != top->string_major || info == 31)) {
      return Fail("recstream: malformed CBOR");
    }
    if (major == 6) return Fail("recstream: tagged values are not accepted");
    if (major == 7 && info != 20 && info != 21 && info != 22 && (info < 25 || info > 27)) {
      return Fail("recstream: malformed CBOR");
    }
    if (info >= 28 && info <= 30) return Fail("recstream: malformed CBOR");
    if (info == 31 && major != 2 && major != 3 && major != 4 && major != 5) {
      return Fail("recstream: malformed CBOR");
    }
    if (top && top->map && !top->value_next && major != 3) {
      return Fail("recstream: map key is not text");
    }
    // The new container itself is the + 1, which matches Reader, where depth starts at 1.
    if ((major == 4 || major == 5) && Depth() + 1 > limits_.max_depth) {
      return Fail("recstream: nesting deeper than 32");
    }

    const std::size_t arg_bytes = info >= 24 && info <= 27 ? std::size_t{1} << (info - 24) : 0;
    if (arg_bytes > limits_.max_item_bytes - s_.pos_ - 1) {
      return Fail("recstream: item larger than 1 MiB");
    }
    if (in_.size() - s_.pos_ < 1 + arg_bytes) {
      s_.examined_ += in_.size() - s_.pos_;
      return NeedMore(s_.pos_ + 1 + arg_bytes);
    }
    std::uint64_t n = info < 24 ? info : 0;
    for (std::size_t i = 1; i <= arg_bytes; ++i) {
      n = (n << 8) | static_cast<std::uint8_t>(in_[s_.pos_ + i]);
    }
    Consume(1 + arg_bytes);
    // Counted once the head is whole, so a head split across pieces counts once;
    // the chunks of an indefinite string are parts of one value.
    if (!(top && top->string_major >= 0) && ++s_.values_ > limits_.max_values) {
      return Fail("recstream: item holds too many values");
    }
    const bool indefinite = info == 31;
    switch (major) {
      case 1:
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return Fail("recstream: integer out of range");
        }
        return ValueDone();
      case 2:
      case 3:
        if (indefinite) {
          // An indefinite string gets a frame to mark its chunks; the frame stays until the break
          // byte.
          s_.frames_.push_back(Frame{0, true, false, false, static_cast<int>(major)});
          return;
        }
        // Refused from the head alone, before waiting for a body that could not be accepted.
        if (n > limits_.max_item_bytes - s_.pos_) return Fail("recstream: item larger than 1 MiB");
        s_.in_string_ = true;
        s_.string_left_ = n;
        s_.string_start_ = s_.pos_;
        s_.string_major_ = static_cast<int>(major);
        return;
      case 4:
      case 5:
        // For a map n counts pairs, not single items.
        s_.frames_.push_back(Frame{n, indefinite, major == 5, false, -1});
        return;
      default:  // unsigned integers, floats, false, true, null
        return ValueDone();
    }
  }

  // Containers open around the next value; indefinite strings do not count.
  int Depth() const {
    int d = 0;
    for (const Frame& f : s_.frames_) d += f.string_major < 0 ? 1 : 0;
    return d;
  }

  // One value (or map key) has ended: count it in its container, or end the item.
  void ValueDone() {
    if (s_.frames_.empty()) {
      done_ = true;
      return;
    }
    // A map alternates: the end of a key only sets value_next, and the end of its value clears it
    // and counts the pair. A map of 2 pairs thus takes left from 2 to 0 over four calls.
    Frame& f = s_.frames_.back();
    if (f.map && !f.value_next) {
      f.value_next = true;
      return;
    }
    f.value_next = false;
    if (!f.indefinite) --f.left;
  }

  void Consume(std::size_t n) {
    s_.pos_ += n;
    s_.examined_ += n;
  }
  void NeedMore(std::size_t needed) {
    state_ = State::kNeedMore;
    needed_ = needed;
  }
  void Fail(const char* what) {
    state_ = State::kError;
    error_ = what;
  }

  std::string_view in_;
  const CborLimits& limits_;
  CborItemScanner& s_;
  State state_ = State::kItem;
  bool done_ = false;
  std::size_t needed_ = 0;
  const char* error_ = "";
};

// While more bytes are needed the scanner keeps its state, so the next call must pass the same
// scanner and the same bytes with more added. After success or failure it is reset for a new item.
// Without resume each call scans from the beginning. max_values is enforced by the scan alone, as
// Reader does not count values.
CborReadOutcome ReadCborItem(std::string_view in, const CborLimits& limits,
                             CborItemScanner* resume) {
  CborItemScanner local;
  CborItemScanner& scanner = resume ? *resume : local;
  CborReadOutcome out;
  CborScan(in, limits, &scanner).Run(&out);
  if (out.state == CborReadOutcome::State::kNeedMore) return out;
  const std::size_t size = scanner.pos_;
  scanner.Reset();
  if (out.state == CborReadOutcome::State::kError) return out;
  // The item is whole and valid: build its value in one pass.
  Reader r(in.substr(0, size), limits);
  json v;
  if (r.Value(1, &v)) out.value = std::move(v);
  r.Finish(&out);
  return out;
}

}  // namespace qm::telemetry
