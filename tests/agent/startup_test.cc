#include "agent/startup.h"

#include <gtest/gtest.h>

namespace qm::agent {
namespace {

TEST(SampleTextWhitelist, SplitsOnCommaAndBlankOnly) {
  struct Case {
    const char* text;
    std::set<std::uint64_t> ids;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"", {}, nullptr},
      {"12, 34", {12, 34}, nullptr},
      {"7", {7}, nullptr},
      {"18446744073709551615", {18446744073709551615u}, nullptr},
      {"12,34", {}, R"(parsing "12,34": invalid syntax)"},
      {"12, x, 34", {}, R"(parsing "x": invalid syntax)"},
      {"12,  34", {}, R"(parsing " 34": invalid syntax)"},
      {"-1", {}, R"(parsing "-1": invalid syntax)"},
      {"18446744073709551616", {}, R"(parsing "18446744073709551616": value out of range)"},
      {"12, ", {}, R"(parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = ParseSampleTextWhitelist(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.ids) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace qm::agent
