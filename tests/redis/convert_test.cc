/*
 * Runs hand-built responses through String and Strings, so no server is needed. Each row pairs a
 * reply and an optional error with either the value or the error text expected from the
 * conversion, and Check compares the two.
 */
#include "redis/convert.h"

#include <gtest/gtest.h>

namespace qm::redis {
namespace {

// An empty want_error picks the success branch. A failed ASSERT here leaves only Check, so the
// caller's loop still goes on to its next row.
template <class T>
void Check(const Result<T>& got, const T& want, const std::string& want_error) {
  if (want_error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want_error);
  }
}

// An error beside the reply wins over it: the bulk "ignored" with EOF gives EOF. The "a\0b" row
// passes its length, 3, so that the zero byte is part of the value.
TEST(Convert, String) {
  struct Case {
    Response in;
    std::string want;
    std::string want_error;
  };
  const Case cases[] = {
      {{Reply::Ok(), std::nullopt}, "OK", ""},
      {{Reply::Bulk(std::string("a\0b", 3)), std::nullopt}, std::string("a\0b", 3), ""},
      {{Reply(), std::nullopt}, "", "kvlink: nil returned"},
      {{Reply::Error("ERR x"), std::nullopt}, "", "ERR x"},
      {{Reply::Error("ERR x"), Error("ERR x", ErrorKind::kRedisReply)}, "", "ERR x"},
      {{Reply::Bulk("ignored"), Error("EOF")}, "", "EOF"},
      {{Reply::Integer(1), std::nullopt}, "", "kvlink: unexpected type for String, got type integer"},
      {{Reply::Array({}), std::nullopt},
       "",
       "kvlink: unexpected type for String, got type array"},
  };
  for (const Case& tc : cases) Check(String(tc.in), tc.want, tc.want_error);
  // The table compares only messages; callers that branch on the kind need these two as well.
  EXPECT_TRUE(String({Reply(), std::nullopt}).error().is(ErrorKind::kNil));
  EXPECT_TRUE(String({Reply::Error("E"), std::nullopt}).error().is(ErrorKind::kRedisReply));
}

// A nil element becomes an empty string and keeps its place, so a, nil, c gives three entries. One
// status or nested array among the elements fails the whole conversion.
TEST(Convert, Strings) {
  using V = std::vector<std::string>;
  struct Case {
    Response in;
    V want;
    std::string want_error;
  };
  const Case cases[] = {
      {{Reply::Array({Reply::Bulk("a"), Reply(), Reply::Bulk("c")}), std::nullopt},
       V{"a", "", "c"},
       ""},
      {{Reply::Array({}), std::nullopt}, V{}, ""},
      {{Reply::Array({Reply::Bulk("a"), Reply::Status("OK")}), std::nullopt},
       V{},
       "kvlink: unexpected element type for Strings, got type status"},
      {{Reply::Array({Reply::Array({})}), std::nullopt},
       V{},
       "kvlink: unexpected element type for Strings, got type array"},
      {{Reply(), std::nullopt}, V{}, "kvlink: nil returned"},
      {{Reply::Error("ERR y"), std::nullopt}, V{}, "ERR y"},
      {{Reply::Array({}), Error("EOF")}, V{}, "EOF"},
      {{Reply::Bulk("x"), std::nullopt}, V{}, "kvlink: unexpected type for Strings, got type bulk"},
  };
  for (const Case& tc : cases) Check(Strings(tc.in), tc.want, tc.want_error);
}

}  // namespace
}  // namespace qm::redis
