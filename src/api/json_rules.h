// The JSON rules every service record follows, as the small helpers that the
// records' field lists (json_fields.h) are walked with.
//
// Writing: members in field order (ordered_json keeps insertion order), fields that
// are "omitted when empty" skipped when empty, 64-bit identifiers "as text" written
// as strings of decimal digits, byte sequences as padded standard Base64, a list that
// holds no value (nullopt) as null and an empty list as [].
//
// Reading: unknown members are ignored, absent members leave the field as it was, and
// a member of the wrong type or out of range leaves its field alone while the other
// members are still read. Null leaves a scalar as it was and empties an optional
// list or record.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::api {

using Json = nlohmann::ordered_json;

// Standard Base64 with padding, and its inverse (nullopt on malformed input).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

namespace internal {

// A float as JSON. A whole number within the exact range of a double is stored as an
// integer so it prints as 0 or 42 rather than 0.0. NaN and infinities are kept as
// they are: JSON cannot hold them, and the request routine refuses a body that
// contains one (see NonFinite) before anything is sent.
Json JsonFloat(double v);

// "NaN", "+Inf" or "-Inf" for the first non-finite number in `j`, else nullopt.
// (Checked after building rather than thrown while building: an exception from inside
// a JSON value's construction would leak the half-built value.)
std::optional<std::string> NonFinite(const Json& j);
// A 32-bit float as JSON, in its own shortest form (0.1f as 0.1, not as the digits
// of its widened double).
Json JsonFloat32(float v);

// Decimal digits of a 64-bit identifier written "as text".
inline Json AsText(uint64_t v) { return std::to_string(v); }

// Readers. Each returns quietly when `key` is absent or its value does not fit.
template <class T>
void Read(const Json& j, std::string_view key, T& out);

void ReadText(const Json& j, std::string_view key, uint64_t& out);   // "as text"
void ReadBytes(const Json& j, std::string_view key, std::string& out);  // Base64

template <class T>
bool ReadValue(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      int64_t s = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0 || static_cast<uint64_t>(s) > std::numeric_limits<T>::max()) return false;
      } else {
        if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(s);
    } else {
      return false;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return false;
    out = v.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, Json>) {
    out = v;  // any JSON value, kept as it is
  } else {
    // Records, lists, maps: the element readers apply their own rules.
    try {
      T tmp = out;
      nlohmann::adl_serializer<T>::from_json(v, tmp);
      out = std::move(tmp);
    } catch (const Json::exception&) {
      return false;
    }
  }
  return true;
}

template <class T>
void Read(const Json& j, std::string_view key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  ReadValue(*it, out);
}

// Optional list or record: null empties it, anything else is read into it.
template <class T>
void Read(const Json& j, std::string_view key, std::optional<T>& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_null()) {
    out.reset();
    return;
  }
  T tmp = out.value_or(T{});
  if (ReadValue(*it, tmp)) out = std::move(tmp);
}

// Writes a list, or null when there is none.
template <class T>
Json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  Json a = Json::array();
  for (const auto& v : *list) a.push_back(v);
  return a;
}

}  // namespace internal

}  // namespace qm::api
