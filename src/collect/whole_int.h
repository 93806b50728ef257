// A number as the cluster and Sentinel replies write it: a decimal integer filling
// the whole text, an optional "-" and digits, nothing around them.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

namespace qm::collect {

// Whether `s` is such an integer within range; it goes to *out (changed also when
// the text runs on past it).
inline bool WholeInt(std::string_view s, std::int64_t* out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace qm::collect
