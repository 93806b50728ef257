// The JSON of a service answer, parsed within limits: a count of what the parser
// is about to build stops an answer that nests too deeply or holds too many values
// before the document grows, so a small hostile answer cannot take hundreds of MiB.
//
//   auto parsed = ParseAnswer(body, {.max_depth = 64, .max_values = 20000});
//   if (!parsed) ...            // beyond the limits: the request fails
//   else if (*parsed) Use(**parsed);  // nullopt: not JSON, ignored
//
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "api/json_rules.h"
#include "base/error.h"

namespace qm::api {

// What the service sends (credentials, configuration, command lists) nests a few
// levels and holds a few hundred values.
inline constexpr std::size_t kDefaultMaxJsonDepth = 64;
inline constexpr std::size_t kDefaultMaxJsonValues = 20000;

struct AnswerLimits {
  // Arrays and objects inside one another; the outermost is level 1.
  std::size_t max_depth = kDefaultMaxJsonDepth;
  // Scalars, arrays and objects (keys not counted).
  std::size_t max_values = kDefaultMaxJsonValues;
};

// The first JSON value of `text`; what follows it is not read. nullopt when the
// text does not start with a whole JSON value (empty, not JSON, cut short). Errors:
// "JSON answer nested deeper than <n> levels", "JSON answer holds more than <n>
// values".
Result<std::optional<Json>> ParseAnswer(std::string_view text, AnswerLimits limits);

}  // namespace qm::api
