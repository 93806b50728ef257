/*
 * Follows a fault file from event to JSON text, onto disk, back through a bounded read and strict
 * decoding, and finally through listing and removal. Encoding and decoding are tested on strings
 * alone, the file functions on real entries in temporary directories. A second directory holds the
 * targets of symbolic links, so a test can tell whether a link was followed. Failures are checked
 * by error kind or message as well as by the missing result.
 */
#include "afd/fault_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "afd/stall_event.h"
#include "support/temp_dir.h"

namespace qm::afd {
namespace {

// Start and uuid are fixed, so the encoded text can be compared byte for byte.
api::Event StallEvent() { return StallEventAt(1765763020, "0123456789abcdef0123456789abcdef"); }

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pins the exact text, including member order, the digest as a string and the final line feed,
// then decodes it back to an equal event.
TEST(FaultFileTest, ContentIsTheEventsJsonAndALineFeed) {
  EXPECT_EQ(EncodeFaultFile(StallEvent()),
            R"({"start":1765763020,"uuid":"0123456789abcdef0123456789abcdef","host":7,)"
            R"("type":"Redis Server Stall","category":"stall",)"
            R"("metric":"redis.status.total_commands_processed","duration":1,"level":"warn",)"
            R"("score":15,"digest":"0",)"
            R"("message":"Redis Server Stall - Duration 1.000000, Severity 15.000000","meta":""})"
            "\n");
  auto back = DecodeFaultFile(EncodeFaultFile(StallEvent()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, StallEvent());

  // JSON has no infinity, so the score is written as null, which decodes as an absent member and
  // leaves 0. The stray 0xff byte in the message must not make the file undecodable either.
  api::Event odd = StallEvent();
  odd.Score = std::numeric_limits<double>::infinity();
  odd.Message = "bad \xff byte";
  const std::string text = EncodeFaultFile(odd);
  EXPECT_NE(text.find(R"("score":null)"), std::string::npos) << text;
  auto decoded = DecodeFaultFile(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Score, 0);
}

TEST(FaultFileTest, DecodingAcceptsOneObjectOnly) {
  struct Case {
    std::string content;
    bool ok;
  };
  // The numbers sit on the edges of their types: start takes 4294967295 (2^32 - 1) but not
  // 4294967296, and digest takes 2^64 - 1 but not 2^64. A host is a JSON number and a digest a
  // string of decimal digits; neither is accepted in the other's form.
  const Case cases[] = {
      {"{}", true},
      {"  {\"uuid\":\"ab\",\"extra\":[1,2]}\n", true},
      {"{\"start\":null,\"score\":null,\"category\":null}", true},  // null: absent
      {"{\"start\":4294967295,\"host\":18446744073709551615,\"digest\":\"18446744073709551615\","
       "\"duration\":-1.5,\"score\":3}",
       true},
      // A member of the wrong type makes the whole file no event.
      {"{\"start\":\"not a number\"}", false},
      {"{\"start\":\"x\",\"uuid\":5}", false},
      {"{\"uuid\":5}", false},
      {"{\"start\":-1}", false},
      {"{\"start\":4294967296}", false},
      {"{\"start\":1.5}", false},
      {"{\"host\":-7}", false},
      {"{\"host\":\"42\"}", false},
      {"{\"duration\":\"1s\"}", false},
      {"{\"score\":true}", false},
      {"{\"digest\":12}", false},
      {"{\"digest\":\"\"}", false},
      {"{\"digest\":\"12x\"}", false},
      {"{\"digest\":\"18446744073709551616\"}", false},
      {"{\"type\":[\"Stall\"]}", false},
      {"{\"message\":{}}", false},
      {"{\"action\":1}", false},
      {"", false},
      {"{", false},
      {"[]", false},
      {"5", false},
      {"null", false},
      {"{} {}", false},
      {"{\"uuid\":\"\xff\"}", false},
  };
  for (const Case& c : cases) {
    auto e = DecodeFaultFile(c.content);
    EXPECT_EQ(e.has_value(), c.ok) << c.content;
  }
  // The unknown member is skipped without disturbing the known one beside it.
  EXPECT_EQ(DecodeFaultFile("{\"uuid\":\"ab\",\"extra\":[1,2]}")->UUID, "ab");
}

// A file the size limit lets through may still not build a document far larger
// than itself: nesting and the count of values are refused before they grow.
TEST(FaultFileTest, NestingAndValueCountAreBounded) {
  // 2^20 brackets are exactly as many bytes as a fault file may hold, so the size limit alone
  // would not stop this input. The message shows that depth was the reason, not the missing
  // closing brackets.
  const std::string deep(1 << 20, '[');
  auto e = DecodeFaultFile(deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "JSON answer nested deeper than 8 levels");
  // Well-formed and shallow, with 100001 zeros in about 200 kB: far below the size limit, so only
  // the number of values can be the reason for refusal.
  std::string many = "{\"uuid\":\"ab\",\"extra\":[";
  for (int i = 0; i < 100000; ++i) many += "0,";
  many += "0]}";
  EXPECT_FALSE(DecodeFaultFile(many));
  // The object and six arrays make seven levels, within the eight allowed.
  EXPECT_TRUE(DecodeFaultFile("{\"extra\":[[[[[[1]]]]]]}"));
}

TEST(FaultFileTest, ReadsOnlyRegularFilesWithinTheLimit) {
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string good = EncodeFaultFile(StallEvent());
  WriteFile(dir.file("good.fault"), good);
  // Blanks are enough here, since reading does not parse. This file and the next differ by one
  // byte and fix the limit as inclusive.
  WriteFile(dir.file("limit.fault"), std::string(kMaxFaultFileBytes, ' '));
  WriteFile(dir.file("over.fault"), std::string(kMaxFaultFileBytes + 1, ' '));
  WriteFile(dir.file("big.fault"), std::string(5 << 20, 'x'));
  WriteFile(outside.file("target"), good);
  std::filesystem::create_symlink(outside.file("target"), dir.file("link.fault"));
  // The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo(dir.file("fifo.fault").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("dir.fault"));

  auto r = ReadFaultFile(dir.file("good.fault"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, good);
  EXPECT_TRUE(ReadFaultFile(dir.file("limit.fault")));

  struct Case {
    const char* name;
    std::string error;
  };
  const Case refused[] = {
      {"over.fault", "file larger than 1048576 bytes"},
      {"big.fault", "file larger than 1048576 bytes"},
      {"link.fault", "not a regular file"},
      {"fifo.fault", "not a regular file"},
      {"dir.fault", "not a regular file"},
      {"missing.fault", "No such file or directory"},
  };
  // Each error has to give both the reason and the path, so that a message names the entry it is
  // about.
  for (const Case& c : refused) {
    auto bad = ReadFaultFile(dir.file(c.name));
    ASSERT_FALSE(bad) << c.name;
    EXPECT_NE(bad.error().message().find(c.error), std::string::npos) << bad.error().message();
    EXPECT_NE(bad.error().message().find(dir.file(c.name)), std::string::npos);
  }
  // A missing file has its own error kind, so callers need not match the message text.
  EXPECT_TRUE(ReadFaultFile(dir.file("missing.fault")).error().is(ErrorKind::kNotFound));
  // A small limit also holds for a file that is longer than its size said.
  EXPECT_FALSE(ReadFaultFile(dir.file("good.fault"), good.size() - 1));

  auto info = StatEntry(dir.file("link.fault"));
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->regular);  // the link itself, not its target
}

TEST(FaultFileTest, PublicationCreatesA0640FileThroughTmpAndRefusesAPlantedLink) {
  testing::TempDir dir;
  testing::TempDir outside;
  // A fixed umask makes the mode check below independent of the environment. 022 clears no bit of
  // 0640, whereas 077 would cut a file created with that mode to 0600.
  const mode_t old_mask = ::umask(022);
  const std::string path = dir.file("a-x.fault");
  ASSERT_TRUE(PublishFaultFile(path, "content\n"));
  ::umask(old_mask);
  EXPECT_EQ(ReadWhole(path), "content\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  WriteFile(outside.file("victim"), "keep me");
  // The link sits at the temporary name that publication writes first. Following it would
  // overwrite the victim, so the call has to fail, name the temporary path and leave nothing under
  // the final name.
  const std::string planted = dir.file("a-y.fault");
  std::filesystem::create_symlink(outside.file("victim"), planted + ".tmp");
  auto refused = PublishFaultFile(planted, "evil");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(planted + ".tmp"), std::string::npos);
  EXPECT_EQ(ReadWhole(outside.file("victim")), "keep me");
  EXPECT_FALSE(std::filesystem::exists(planted));
  EXPECT_TRUE(std::filesystem::is_symlink(planted + ".tmp"));  // not ours to remove

  auto unwritable = PublishFaultFile(dir.file("no/such/dir/a-z.fault"), "x");
  ASSERT_FALSE(unwritable);
  EXPECT_NE(unwritable.error().message().find("No such file or directory"), std::string::npos);
}

TEST(FaultFileTest, ListingIsSortedAndRemovalReportsMissingEntries) {
  testing::TempDir dir;
  // Created out of order so that sorting shows; c.tmp is listed too, because the listing does not
  // filter by extension.
  for (const char* name : {"b.fault", "a.fault", "c.tmp"}) WriteFile(dir.file(name), "");
  auto names = ListDir(dir.path().string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a.fault", "b.fault", "c.tmp"}));
  EXPECT_FALSE(ListDir(dir.file("missing")));

  EXPECT_TRUE(RemoveEntry(dir.file("a.fault")));
  // A second removal fails with the not-found kind, which lets a caller tell an entry already gone
  // from other failures.
  auto again = RemoveEntry(dir.file("a.fault"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::kNotFound));
}

// Identifiers with a path separator, dot, blank or line feed are refused, as are an empty one and
// one of 65 characters. Plain hex and the hyphenated form pass.
TEST(FaultFileTest, OnlyPlainIdentifiersNameFiles) {
  EXPECT_TRUE(IsFileNameSafeId("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(IsFileNameSafeId("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  for (const char* bad : {"", "../x", "a/b", ".", "..", "a b", "a\nb", "x.fault"}) {
    EXPECT_FALSE(IsFileNameSafeId(bad)) << bad;
  }
  EXPECT_FALSE(IsFileNameSafeId(std::string(65, 'a')));
}

}  // namespace
}  // namespace qm::afd
