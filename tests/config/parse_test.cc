// Option value parsers and the command-line syntax.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/flag_set.h"
#include "config/value.h"

namespace qm::config {
namespace {

using namespace std::chrono_literals;

// Every option kind through the one Set path the sources share: the accepted
// text, the value's text form afterwards, and the rejected text's reason.
TEST(ValueTest, AcceptsAndRejectsByType) {
  bool b = false;
  int i = 0;
  std::int64_t i64 = 0;
  unsigned u = 0;
  std::uint64_t u64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  // Each wrapper is built on the address of one local above, so those locals must outlive the
  // wrappers and the case table that points at them.
  internal::BoolValue bv(&b);
  internal::IntValue<int> iv(&i);
  internal::IntValue<std::int64_t> i64v(&i64);
  internal::IntValue<unsigned> uv(&u);
  internal::IntValue<std::uint64_t> u64v(&u64);
  internal::FloatValue fv(&f);
  internal::DurationValue dv(&d);
  struct Case {
    // Not owned. Rows of one type share the same wrapper, so the value left by one row is what the
    // next row starts from.
    FlagValue* value;
    std::string text;
    std::string want;  // text form after a successful Set, or the error
    bool ok;
  };
  // Integer text picks its base by prefix: "+0x1F" gives 1*16+15 = 31, and "010" is octal 8, which
  // is why "09" is a parse error and not 9. The limits come in pairs, the last value that fits and
  // the first that doesn't, such as 4294967295 and 4294967296 for unsigned. Unsigned kinds refuse
  // any sign, even "+1". Durations need a unit, except a plain "0", and are printed normalized:
  // "90s" becomes "1m30s".
  const Case cases[] = {
      {&bv, "T", "true", true},
      {&bv, "False", "false", true},
      {&bv, "yes", "parse error", false},
      {&bv, "", "parse error", false},
      {&iv, "-42", "-42", true},
      {&iv, "+0x1F", "31", true},
      {&iv, "010", "8", true},
      {&iv, "0", "0", true},
      {&iv, "2e+06", "parse error", false},
      {&iv, "09", "parse error", false},
      {&iv, "2147483648", "value out of range", false},
      {&iv, "-2147483648", "-2147483648", true},
      {&iv, " 1", "parse error", false},
      {&i64v, "9223372036854775807", "9223372036854775807", true},
      {&i64v, "-9223372036854775808", "-9223372036854775808", true},
      {&i64v, "9223372036854775808", "value out of range", false},
      {&uv, "4294967295", "4294967295", true},
      {&uv, "4294967296", "value out of range", false},
      {&u64v, "18446744073709551615", "18446744073709551615", true},
      {&u64v, "18446744073709551616", "value out of range", false},
      {&u64v, "+1", "parse error", false},
      {&u64v, "-1", "parse error", false},
      {&u64v, "0X10", "16", true},
      {&fv, "1000000", "1e+06", true},
      {&fv, "0.5", "0.5", true},
      {&fv, "-1.5E3", "-1500", true},
      {&fv, "360", "360", true},
      {&fv, ".25", "0.25", true},
      {&fv, "1e400", "value out of range", false},
      {&fv, "0x10", "parse error", false},
      {&fv, "1.5x", "parse error", false},
      {&dv, "1h30m", "1h30m0s", true},
      {&dv, "90s", "1m30s", true},
      {&dv, "300ms", "300ms", true},
      {&dv, "250us", "250\u00b5s", true},
      {&dv, "1.5\u00b5s", "1.5\u00b5s", true},
      {&dv, "0", "0", true},
      {&dv, "10", "parse error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Taken before Set so that a rejected text can be shown to change nothing: "yes" comes after
    // "False", so the text form must still be "false".
    const std::string before = c.value->String();
    auto st = c.value->Set(c.text);
    // Fatal on mismatch, because the branches below read either the new value or the error, and
    // only one of them is there.
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(c.value->String(), c.want);
    } else {
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(c.value->String(), before) << "a rejected text leaves the variable alone";
    }
  }
}

// The option values point into this object's own fields, so it must stay where it was built for as
// long as flags is used.
struct CommandLine {
  bool verbose = false;
  int freq = 0;
  std::string name;
  FlagSet flags{"prog"};
  CommandLine() {
    // The set takes ownership of the value object, while the variable it writes to stays a field
    // here.
    flags.Define("verbose", "", std::make_unique<internal::BoolValue>(&verbose));
    flags.Define("freq", "", std::make_unique<internal::IntValue<int>>(&freq));
    flags.Define("name", "", std::make_unique<internal::StringValue>(&name));
  }
};

TEST(FlagSetTest, CommandLineSyntax) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
    // Left unread for rows that expect an error, as is rest.
    std::string state;  // verbose/freq/name after parsing
    std::vector<std::string> rest;
  };
  // Parsing stops at the first argument that isn't an option: after "pos", "-name=y" stays in rest
  // and name remains empty. "--" also stops it but is dropped, while a lone "-" is kept. Only the
  // first "=" splits, so "-name=a=b" stores "a=b". Errors name the option with one dash even when
  // two were typed.
  const Case cases[] = {
      {{"-freq=5", "--name", "x", "-verbose"}, "", "true/5/x", {}},
      {{"--freq", "7", "pos", "-name=y"}, "", "false/7/", {"pos", "-name=y"}},
      {{"-verbose", "false"}, "", "true/0/", {"false"}},  // a bare boolean takes no argument
      {{"-verbose=false", "-name="}, "", "false/0/", {}},
      {{"-name", "-freq=3"}, "", "false/0/-freq=3", {}},  // the next argument is the value
      {{"-", "-freq=1"}, "", "false/0/", {"-", "-freq=1"}},
      {{"--", "-freq=1"}, "", "false/0/", {"-freq=1"}},
      {{"-name=a=b"}, "", "false/0/a=b", {}},
      {{"-nope"}, "flag provided but not defined: -nope", "", {}},
      {{"--nope=1"}, "flag provided but not defined: -nope", "", {}},
      {{"-freq"}, "flag needs an argument: -freq", "", {}},
      {{"-freq=x"}, "invalid value \"x\" for flag -freq: parse error", "", {}},
      {{"-verbose=maybe"}, "invalid value \"maybe\" for flag -verbose: parse error", "", {}},
      {{"---freq=1"}, "bad flag syntax: ---freq=1", "", {}},
      {{"-=1"}, "bad flag syntax: -=1", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Built anew for each row, since values set by an earlier row would otherwise show up in the
    // state string.
    CommandLine cl;
    auto st = cl.flags.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(
        std::string(cl.verbose ? "true" : "false") + "/" + std::to_string(cl.freq) + "/" + cl.name,
        c.state);
    EXPECT_EQ(cl.flags.Args(), c.rest);
  }
}

TEST(FlagSetTest, TracksWhatWasSetAndRejectsRedefinition) {
  CommandLine cl;
  ASSERT_TRUE(cl.flags.Parse({"-freq=0"}));
  EXPECT_TRUE(cl.flags.WasSet("freq")) << "set to its default value is still set";
  EXPECT_FALSE(cl.flags.WasSet("name"));
  EXPECT_EQ(cl.flags.Set("other", "1").error().message(), "no such flag -other");
  // Set returns the parser's bare reason; the "invalid value ... for flag" wording seen in the
  // syntax test appears only when going through Parse.
  EXPECT_EQ(cl.flags.Set("freq", "z").error().message(), "parse error");
  EXPECT_TRUE(cl.flags.Set("name", "n"));
  EXPECT_TRUE(cl.flags.WasSet("name"));

  int x = 0;
  // Redefinition is reported by an exception, not by a returned error as with Parse and Set.
  try {
    cl.flags.Define("freq", "", std::make_unique<internal::IntValue<int>>(&x));
    FAIL() << "no fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "prog flag redefined: freq");
  }
  FlagSet unnamed("");
  unnamed.Define("a", "", std::make_unique<internal::IntValue<int>>(&x));
  EXPECT_THROW(
      {
        try {
          unnamed.Define("a", "", std::make_unique<internal::IntValue<int>>(&x));
        } catch (const std::logic_error& e) {
          EXPECT_STREQ(e.what(), "flag redefined: a");
          // Rethrown so that EXPECT_THROW still sees the exception; the inner catch is there only
          // to check its text.
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace qm::config
