/*
 * Cuts an INFO reply into lines, looks each name up in a table bucketed by name length, converts
 * the value and appends specimens to the caller's sample. AddReport drives the work: a table field
 * goes through Find and then ParseInt or ParseFloat, while a command statistics line goes through
 * ScanCallsUsec and yields two counters. A value that does not parse costs just its own line,
 * except for the two time fields, which fall back to zero and are still sent.
 */
#include "agent/info_parse.h"

#include <charconv>
#include <string>
#include <system_error>

#include "log/log.h"

namespace qm::agent {
namespace {

constexpr std::string_view kCmdstatPrefix = "cmdstat_";
constexpr std::string_view kLastSaveField = "rdb_last_save_time";
constexpr std::string_view kLastSaveName = "redis.status.rdb_secs_since_last_save";
constexpr std::string_view kUptimeField = "uptime_in_seconds";

// from_chars takes a "-" sign only; a leading "+" is allowed too, but not "+-".
bool DropPlus(std::string_view* s) {
  if (s->empty() || s->front() != '+') return true;
  s->remove_prefix(1);
  // A lone "+" leaves an empty text and passes here; from_chars then rejects it. Without the
  // second test "+-5" would lose its plus and be read as -5.
  return s->empty() || s->front() != '-';
}

// A decimal integer filling the whole text, with an optional sign.
bool ParseInt(std::string_view s, std::int64_t* out) {
  if (!DropPlus(&s)) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The end check refuses trailing text: "12abc" stops at "a" and fails, but *out already holds
  // 12, so a caller that goes on after a failure has to reset its variable.
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A float filling the whole text; an error text (for the debug line) otherwise.
std::string_view ParseFloat(std::string_view s, double* out) {
  if (!DropPlus(&s)) return "invalid syntax";
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return "invalid syntax";
  return {};
}

// Reads one integer at the front of `*s`, advancing it.
std::string_view ScanInt(std::string_view* s, std::int64_t* out) {
  std::string_view t = *s;
  if (!DropPlus(&t)) return "expected integer";
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  if (ec == std::errc::result_out_of_range) return "integer overflow";
  if (ec != std::errc()) return "expected integer";
  // `end` points into the caller's text, because `t` is just a view of it, so the difference
  // counts a dropped plus as well: "+12,usec=3" advances by three. On an error `*s` stays where it
  // was.
  s->remove_prefix(static_cast<std::size_t>(end - s->data()));
  return {};
}

// Specimen names are built once with their final size: one allocation each.
std::string Concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

namespace internal {

std::string_view ScanCallsUsec(std::string_view text, std::int64_t out[2], int* read) {
  static constexpr std::string_view kLiterals[2] = {"calls=", ",usec="};
  *read = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string_view lit = kLiterals[i];
    const std::size_t n = std::min(lit.size(), text.size());
    // Compares as much of the literal as the text still has, so "cal" counts as input that ended
    // early (no error, *read 0), while "foo=1" is a mismatch.
    if (text.substr(0, n) != lit.substr(0, n)) return "input does not match format";
    if (n < lit.size()) return {};  // the text ended: fewer numbers
    text.remove_prefix(n);
    if (text.empty()) return {};
    if (std::string_view err = ScanInt(&text, &out[i]); !err.empty()) return err;
    *read = i + 1;
  }
  return {};
}

}  // namespace internal

InfoParser::InfoParser() {
  // at() throws when a table name is longer than kMaxNameLength, so such an entry fails at
  // construction instead of never matching. The stored pointers stay valid because kInfoFields has
  // static storage.
  for (const InfoField& f : kInfoFields) by_length_.at(f.name.size()).push_back(&f);
}

const InfoField* InfoParser::Find(std::string_view name) const {
  if (name.size() > kMaxNameLength) return nullptr;
  for (const InfoField* f : by_length_[name.size()]) {
    // front() needs a non-empty name. A line such as ":5" has an empty one, but no table name is
    // empty, so bucket 0 has no entries and this test is not reached.
    if (f->name.front() == name.front() && f->name == name) return f;
  }
  return nullptr;
}

std::int64_t InfoParser::AddReport(std::string_view report, std::int64_t now_unix,
                                   telemetry::Sample& sample) const {
  std::int64_t uptime = -1;
  while (!report.empty()) {
    std::size_t eol = report.find("\r\n");
    std::string_view line = report.substr(0, eol);
    // A last line without "\r\n" gives npos: substr took the whole rest, and removing all of it
    // ends the loop.
    report.remove_prefix(eol == std::string_view::npos ? report.size() : eol + 2);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view strval = line.substr(colon + 1);

    if (const InfoField* field = Find(name)) {
      double value = 0;
      std::string key;
      if (name == kUptimeField) {
        std::int64_t secs = 0;
        if (!ParseInt(strval, &secs)) secs = 0;
        uptime = secs;
        value = static_cast<double>(secs);
        key = Concat(kStatusPrefix, name);
      } else if (name == kLastSaveField) {
        std::int64_t saved = 0;
        if (!ParseInt(strval, &saved)) saved = 0;
        // The age of the last save: with now_unix 1000 and a saved time of 940 the value is 60.
        value = static_cast<double>(now_unix - saved);
        key = std::string(kLastSaveName);
      } else {
        if (std::string_view err = ParseFloat(strval, &value); !err.empty()) {
          log::Debugf("variable %s parsing %q: %s", name, strval, err);
          continue;
        }
        key = Concat(kStatusPrefix, name);
      }
      sample.Add(telemetry::Specimen{std::move(key), value, field->code});
      continue;
    }

    if (name.starts_with(kCmdstatPrefix)) {
      const std::string_view command = name.substr(kCmdstatPrefix.size());
      std::int64_t numbers[2] = {0, 0};
      int read = 0;
      if (std::string_view err = internal::ScanCallsUsec(strval, numbers, &read); !err.empty()) {
        log::Debugf("variable %s %s", name, err);
        continue;
      }
      // ScanCallsUsec reports no error when the text ends early, so the count has to be tested
      // too; otherwise "calls=12" would send a made-up total time of 0.
      if (read < 2) {
        log::Debugf("variable %s decoded %d argument", name, read);
        continue;
      }
      sample.Add(telemetry::Specimen{Concat("redis.status.com_", command, ".tput"),
                                     static_cast<double>(numbers[0]), telemetry::kCounter});
      sample.Add(telemetry::Specimen{Concat("redis.status.com_", command, ".time_us"),
                                     static_cast<double>(numbers[1]), telemetry::kCounter});
    }
  }
  return uptime;
}

}  // namespace qm::agent
