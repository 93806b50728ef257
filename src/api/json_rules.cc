/*
 * Converts the values that need more than a plain JSON form: byte strings to and from Base64,
 * floats to short numbers, and 64-bit identifiers from decimal text. ReadText and ReadBytes check
 * the whole value before storing it, so bad input leaves the target as it was. NonFinite works
 * apart from them and searches a finished JSON value.
 */
#include "api/json_rules.h"

#include <array>
#include <charconv>
#include <cstdlib>

namespace qm::api {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, built at compile time: 'A' gives 0, '/' gives 63, and a character outside
// the alphabet, '=' included, gives -1.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over and still make four characters: "M" (0x4D) gives indexes 19 and
  // 16, hence "TQ==", while two bytes end in a single '='.
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int v = kDecode[static_cast<unsigned char>(c)];
      // Padding is accepted only as the third or fourth character of the last group. It shifts in
      // six zero bits to keep the byte positions below: "TQ==" ends with pad at 2 and yields one
      // byte.
      if (c == '=' && last && k >= 2) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return std::nullopt;  // foreign character, or data after padding
      }
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

namespace internal {

Json JsonFloat(double v) {
  if (!std::isfinite(v)) return v;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (v == std::trunc(v) && std::fabs(v) <= kExact) {
    if (v == 0 && std::signbit(v)) return v;  // keep -0 as written
    return static_cast<int64_t>(v);
  }
  return v;
}

Json JsonFloat32(float v) {
  if (!std::isfinite(v)) return JsonFloat(v);
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return JsonFloat(v);
  // JsonFloat also turns whole values into integers, so 2.0f is stored as 2.
  return JsonFloat(std::strtod(std::string(buf, end).c_str(), nullptr));
}

std::optional<std::string> NonFinite(const Json& j) {
  if (j.is_number_float()) {
    double v = j.get<double>();
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return std::nullopt;
  }
  if (j.is_structured()) {
    for (const auto& item : j) {
      if (auto bad = NonFinite(item)) return bad;
    }
  }
  return std::nullopt;
}

void ReadText(const Json& j, std::string_view key, uint64_t& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.empty() || s.size() > 20) return;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying: with v at 1844674407370955161 a last digit of 5 still fits, but 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return;  // overflow
    v = v * 10 + d;
  }
  out = v;
}

void ReadBytes(const Json& j, std::string_view key, std::string& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return;
  if (auto bytes = Base64Decode(it->get_ref<const std::string&>())) out = std::move(*bytes);
}

}  // namespace internal
}  // namespace qm::api
