#include "redis/arg.h"

#include <charconv>
#include <cstdlib>

namespace qm::redis {

Arg::Arg(float v) : kind_(Kind::kFloat) {
  // The float's shortest digits, read back as a double, print the same digits in
  // the double's shortest form; the general layout then follows from that.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::scientific);
  *res.ptr = '\0';
  float_ = std::strtod(buf, nullptr);
}

}  // namespace qm::redis
