// One field list per service record, walked by both JSON directions, so that each
// JSON key is written once:
//
//   constexpr std::tuple kCommandFields{
//       Field{"id", &Command::Id, kAsText},
//       Field{"command", &Command::Command},
//       Field{"result", &Command::Result, kOmitEmpty},
//   };
//   void to_json(Json& j, const Command& v) { WriteFields(j, v, kCommandFields); }
//   void from_json(const Json& j, Command& v) { ReadFields(j, v, kCommandFields); }
//
// Writing follows the list's order; reading follows json_rules.h (unknown members
// ignored, absent or ill-typed ones leave the field as it was).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "api/json_rules.h"

namespace qm::api::internal {

// How a field is written and read besides its plain JSON form; flags combine.
enum FieldRule : unsigned {
  kPlain = 0,
  kOmitEmpty = 1u << 0,  // skipped when empty: "", 0, no entries, no value, JSON null
  kAsText = 1u << 1,     // a 64-bit identifier as a string of decimal digits
  kBase64 = 1u << 2,     // a byte string as padded standard Base64
};

template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
  unsigned rules = kPlain;
};
template <class Record, class T>
Field(std::string_view, T Record::*, unsigned = kPlain) -> Field<Record, T>;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (kIsOptional<T>) {
    if constexpr (std::is_same_v<T, std::optional<Json>>) return !v || v->is_null();
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return v.empty();
  }
}

// A field's value in its plain JSON form.
template <class T>
Json ToJson(const T& v) {
  if constexpr (std::is_same_v<T, double>) {
    return JsonFloat(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return JsonFloat32(v);
  } else if constexpr (kIsOptional<T>) {
    if constexpr (requires { ListOrNull(v); }) {
      return ListOrNull(v);
    } else {
      return v ? Json(*v) : Json(nullptr);
    }
  } else {
    return Json(v);
  }
}

template <class Record, class... T>
void WriteFields(Json& j, const Record& record, const std::tuple<Field<Record, T>...>& fields) {
  j = Json::object();
  std::apply(
      [&](const auto&... field) {
        auto write = [&](const auto& f) {
          const auto& v = record.*f.member;
          if ((f.rules & kOmitEmpty) && IsEmpty(v)) return;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, uint64_t>) {
            if (f.rules & kAsText) {
              j[f.key] = AsText(v);
              return;
            }
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (f.rules & kBase64) {
              j[f.key] = Base64Encode(v);
              return;
            }
          }
          j[f.key] = ToJson(v);
        };
        (write(field), ...);
      },
      fields);
}

template <class Record, class... T>
void ReadFields(const Json& j, Record& record, const std::tuple<Field<Record, T>...>& fields) {
  std::apply(
      [&](const auto&... field) {
        auto read = [&](const auto& f) {
          auto& v = record.*f.member;
          using V = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<V, uint64_t>) {
            if (f.rules & kAsText) return ReadText(j, f.key, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            if (f.rules & kBase64) return ReadBytes(j, f.key, v);
          }
          Read(j, f.key, v);
        };
        (read(field), ...);
      },
      fields);
}

}  // namespace qm::api::internal
