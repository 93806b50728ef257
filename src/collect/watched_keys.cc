/*
 * Turns the text of a setting into a checked list of keys and gives each its metric name
 * component. ParseWatchedKeys lets SplitEntries undo the escapes and mark where a database number
 * ends, then checks entry by entry. Naming comes last and takes the whole list at once, because a
 * component needs a hash as soon as another key shares it. The first bad entry fails the whole
 * text, and nothing is kept between calls.
 */
#include "collect/watched_keys.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "telemetry/records.h"

namespace qm::collect {
namespace {

// One entry of the list as written, its escapes undone; `db_end` is where an
// unescaped "/" after leading digits ends the database number (0: none).
struct Entry {
  std::string text;
  std::size_t db_end = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<std::vector<Entry>> SplitEntries(std::string_view text) {
  std::vector<Entry> entries(1);
  // Trailing blanks are stored like other characters and cut off by resizing to this length, so "a
  // b " becomes "a b" while an escaped blank at the end survives.
  std::size_t kept = 0;  // length of entries.back().text up to its last kept character
  bool digits_only = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    Entry& e = entries.back();
    char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) return Fail(Error("redis-watch-keys ends in a lone backslash"));
      e.text.push_back(text[i]);
      kept = e.text.size();
      // An escaped character can never belong to a database number: "\3/x" is the key "3/x" of
      // database 0.
      digits_only = false;
      continue;
    }
    if (c == ',') {
      e.text.resize(kept);
      entries.emplace_back();
      kept = 0;
      digits_only = true;
      continue;
    }
    if (IsBlank(c) && e.text.empty()) continue;
    // Only the first slash straight after plain digits ends a number. "3/orders" gives db_end 2,
    // one past the slash, and a later slash stays part of the name.
    if (c == '/' && digits_only && e.db_end == 0 && !e.text.empty()) {
      e.text.push_back(c);
      e.db_end = e.text.size();
      kept = e.text.size();
      digits_only = false;
      continue;
    }
    if (c < '0' || c > '9') digits_only = false;
    e.text.push_back(c);
    if (!IsBlank(c)) kept = e.text.size();
  }
  entries.back().text.resize(kept);
  return entries;
}

}  // namespace

std::uint32_t StableHash(std::string_view bytes) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up would be sign-extended and
    // change the hash between platforms.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::string NameHash(int db, std::string_view name) {
  return fmt::format("_h{:08x}", StableHash(fmt::format("{}/{}", db, name)));
}

std::vector<std::string> DistinctComponents(const std::vector<NamePart>& parts) {
  std::vector<std::string> out;
  std::vector<bool> hashed;
  out.reserve(parts.size());
  for (const NamePart& p : parts) {
    std::string scrubbed = telemetry::ScrubMetricNameComponent(p.raw);
    const bool cut = scrubbed.size() > kComponentNameChars;
    if (cut) scrubbed.resize(kComponentNameChars);
    out.push_back(std::string(p.prefix) + scrubbed);
    // Decided before the prefix can hide it: a name scrubbed to nothing would otherwise leave just
    // the prefix.
    hashed.push_back(cut || scrubbed.empty());
  }
  // Every part whose component another part shares gets its hash, the first too,
  // so that adding a key never leaves one of two keys under the old bare name.
  std::unordered_map<std::string, int> uses;
  for (std::size_t i = 0; i < out.size(); ++i) ++uses[out[i]];
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The counts were finished before any suffix is added. The hash takes the raw name, so names
    // that differ only in what scrubbing or cutting removed still hash different text.
    if (hashed[i] || uses[out[i]] > 1) out[i] += NameHash(parts[i].db, parts[i].raw);
  }
  return out;
}

Result<std::vector<WatchedKey>> ParseWatchedKeys(std::string_view text) {
  Result<std::vector<Entry>> entries = SplitEntries(text);
  if (!entries) return Fail(entries.error());
  // Empty or blank text splits into one empty entry. A lone "," gives two and fails below with
  // "entry 1 names no key".
  if (entries->size() == 1 && entries->front().text.empty()) return std::vector<WatchedKey>{};
  if (entries->size() > kMaxWatchedKeys) {
    return Fail(Error(fmt::format("redis-watch-keys names {} keys; at most {} may be watched",
                                  entries->size(), kMaxWatchedKeys)));
  }
  std::vector<WatchedKey> keys;
  keys.reserve(entries->size());
  std::set<std::pair<int, std::string>> named;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    Entry& e = (*entries)[i];
    WatchedKey k;
    if (e.db_end > 0) {
      const char* first = e.text.data();
      const char* last = first + e.db_end - 1;
      const auto [end, ec] = std::from_chars(first, last, k.db);
      // Overflow shows in ec. Leading zeros are accepted, so "03/x" and "3/x" are the same key and
      // count as a duplicate.
      if (ec != std::errc() || end != last || k.db < 0) {
        return Fail(Error(fmt::format("redis-watch-keys: entry {}: bad database number {}", i + 1,
                                      Quote(std::string_view(first, last - first)))));
      }
      k.name = e.text.substr(e.db_end);
    } else {
      k.name = std::move(e.text);
    }
    if (k.name.empty()) {
      return Fail(Error(fmt::format("redis-watch-keys: entry {} names no key", i + 1)));
    }
    if (!named.emplace(k.db, k.name).second) {
      return Fail(Error(fmt::format("redis-watch-keys: key {} of database {} is named twice",
                                    Quote(CutText(k.name, 64)), k.db)));
    }
    keys.push_back(std::move(k));
  }
  std::vector<std::string> prefixes;
  prefixes.reserve(keys.size());
  for (const WatchedKey& k : keys) {
    prefixes.push_back(k.db == 0 ? std::string("key_") : fmt::format("key_db{}_", k.db));
  }
  std::vector<NamePart> parts;
  parts.reserve(keys.size());
  // The parts only view the strings in prefixes and keys, so neither list may change until
  // DistinctComponents has returned.
  for (std::size_t i = 0; i < keys.size(); ++i) parts.push_back({prefixes[i], keys[i].db, keys[i].name});
  std::vector<std::string> components = DistinctComponents(parts);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i].component = std::move(components[i]);
  return keys;
}

}  // namespace qm::collect
