/*
 * Stores a sample's specimens in one name-ordered set, finds them by name or pattern, and turns
 * them into observations and log text. Add and AddNear, which change Points, keep one specimen per
 * name, and Equal relies on that. The scrubbers and IsMetricName work on bare texts; Add calls
 * none of them, so names are stored as given.
 */
#include "telemetry/records.h"

#include <algorithm>

#include "base/format.h"

namespace qm::telemetry {

SpecimenSet::iterator Sample::Add(Specimen sp) {
  const auto at = Points.lower_bound(sp.Name);
  if (at == Points.end() || at->Name != sp.Name) return Points.emplace_hint(at, std::move(sp));
  // Same name, same place in the order: the node is reused for the new value.
  const auto next = std::next(at);
  // Set elements are const, so the node is taken out to be changed. Extracting invalidates `at`,
  // which is why `next` is computed first; it is also an exact hint, since the position stays the
  // same.
  auto node = Points.extract(at);
  node.value() = std::move(sp);
  return Points.insert(next, std::move(node));
}

SpecimenSet::iterator Sample::AddNear(SpecimenSet::iterator hint, Specimen sp) {
  // Both neighbours are compared strictly, so a wrong hint or a name already stored falls through
  // to Add. With a and c stored and the hint at c, b goes straight in, while c goes to Add and is
  // replaced.
  const bool after_previous = hint == Points.begin() || std::prev(hint)->Name < sp.Name;
  const bool before_hint = hint == Points.end() || sp.Name < hint->Name;
  if (after_previous && before_hint) return Points.emplace_hint(hint, std::move(sp));
  return Add(std::move(sp));
}

Specimen Sample::Get(std::string_view n) const {
  auto it = Points.find(n);
  return it == Points.end() ? Specimen{} : *it;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const Specimen& sp : Points) {
    out.push_back(Observation{Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  }
  return out;
}

// Walks both texts once without backtracking. "cmd.%.calls" against "cmd.get.calls" compares four
// bytes, lets "%" take "get" up to the dot, then compares the rest. `substring` may be null, and
// may be written even when the match fails later.
bool MatchMetricName(std::string_view pattern, std::string_view name, std::string* substring) {
  std::size_t p = 0, n = 0;
  bool matches = true;
  while (matches && p < pattern.size() && n < name.size()) {
    if (pattern[p] == '%') {
      const std::size_t start = n;
      while (n < name.size() && name[n] != '.') ++n;
      if (substring) substring->assign(name.substr(start, n - start));
      ++p;
    } else {
      matches = pattern[p] == name[n];
      ++p;
      ++n;
    }
  }
  return matches && p == pattern.size() && n == name.size();
}

std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  std::string sub;
  for (const Specimen& sp : Points) {
    // A pattern without "%" assigns nothing, and a failed match may leave text behind.
    sub.clear();
    if (MatchMetricName(pattern, sp.Name, &sub)) out.push_back(SpecimenMatch{sp, sub});
  }
  return out;
}

bool Sample::Equal(const Sample& other) const {
  if (Points.size() != other.Points.size()) return false;
  // With equal sizes and unique names, finding each name in the other set is enough. A NaN value
  // equals nothing, so a sample holding one differs even from itself.
  for (const Specimen& sp : Points) {
    auto it = other.Points.find(sp.Name);
    if (it == other.Points.end()) return false;
    if (!(sp.Value == it->Value) || sp.Type != it->Type) return false;
  }
  return true;
}

namespace {

std::string Scrub(std::string_view n, bool keep_dots) {
  std::string out;
  out.reserve(n.size());
  for (const char c : n) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?' || (keep_dots && c == '.')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      // An underscore in the input lands here too, so "__Foo--Bar" becomes "foo_bar". A run at the
      // end still leaves one: "Foo!" becomes "foo_".
      out.push_back('_');
    }
  }
  return out;
}

// fmt would print a uint8_t as a number, so the code becomes a one-character text.
std::string TypeChar(std::uint8_t t) { return std::string(1, static_cast<char>(t)); }

}  // namespace

std::string ScrubMetricName(std::string_view n) { return Scrub(n, true); }
std::string ScrubMetricNameComponent(std::string_view n) { return Scrub(n, false); }

bool IsMetricName(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
           c == '?';
  });
}

std::string ToString(const Specimen& s) {
  return fmt::format("{{{} {} {}}}", s.Name, FormatFloatGeneral(s.Value), static_cast<int>(s.Type));
}

std::string DebugString(const Specimen& s) {
  return fmt::format("telemetry::Specimen{{Name:{}, Value:{}, Type:0x{:x}}}", Quote(s.Name),
                     FormatFloatGeneral(s.Value), static_cast<int>(s.Type));
}

std::string ToString(const Sample& s) {
  std::string points;
  for (const Specimen& sp : s.Points) {
    if (!points.empty()) points += ' ';
    points += sp.Name + ":" + ToString(sp);
  }
  return fmt::format("{{{} {} {{{}}}}}", s.Host, static_cast<std::uint32_t>(s.Timestamp), points);
}

std::string DebugString(const Sample& s) {
  std::string points;
  for (const Specimen& sp : s.Points) {
    if (!points.empty()) points += ", ";
    points += Quote(sp.Name) + ":" + DebugString(sp);
  }
  return fmt::format("telemetry::Sample{{Host:0x{:x}, Timestamp:0x{:x}, Points:{{{}}}}}", s.Host,
                     static_cast<std::uint32_t>(s.Timestamp), points);
}

std::string ToString(const Observation& o) {
  return fmt::format("{{{} {} {} {} {} {}}}", o.Host, o.Name, FormatFloatGeneral(o.Value),
                     TypeChar(o.Type), static_cast<std::uint32_t>(o.Timestamp),
                     FormatFloatGeneral(o.Rate));
}

std::string DebugString(const Observation& o) {
  return fmt::format(
      "telemetry::Observation{{Host:0x{:x}, Name:{}, Value:{}, Type:0x{:x}, Timestamp:0x{:x}, "
      "Rate:{}}}",
      o.Host, Quote(o.Name), FormatFloatGeneral(o.Value), static_cast<int>(o.Type),
      static_cast<std::uint32_t>(o.Timestamp), FormatFloatGeneral(o.Rate));
}

}  // namespace qm::telemetry
