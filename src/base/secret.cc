/*
 * Replaces secrets in text with kMask, either by position inside a URL, where Credentials finds
 * the span that the URL functions share, or by searching free text. MaskKnownSecrets runs
 * MaskSecrets with the process-wide list that AddKnownSecret fills, so it masks a secret only once
 * that has been added.
 */
#include "base/secret.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qm {

std::string MaskSecret(std::string_view value) {
  return value.empty() ? std::string() : std::string(kMask);
}

namespace {

// Where `url`'s credentials start and where their "@" is; nullopt when it has none.
std::optional<std::pair<std::size_t, std::size_t>> Credentials(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The last "@" of the whole text, not of the authority alone: a password may
  // hold "/", "?" or "#", which would otherwise end the authority early.
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::pair{start, at};
}

// An empty `what` would match everywhere and be replaced without end. Each search resumes behind
// the mask just written, so a `what` of asterisks cannot match its own replacement.
void ReplaceAll(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + kMask.size())) {
    text.replace(at, what.size(), kMask);
  }
}

}  // namespace

std::string MaskUrl(std::string_view url) {
  const auto found = Credentials(url);
  if (!found) return std::string(url);
  const auto [start, at] = *found;
  std::string out(url.substr(0, start));
  out += kMask;
  out += url.substr(at);
  return out;
}

std::string MaskUrlCredentials(std::string_view text, std::string_view url) {
  std::string out(text);
  const auto found = Credentials(url);
  if (!found) return out;
  const auto [start, at] = *found;
  const std::string_view credentials = url.substr(start, at - start);
  // The whole pair goes first: with the password masked before it, "u:pw" would no longer match
  // and the user would stay readable.
  ReplaceAll(out, credentials);
  if (const std::size_t colon = credentials.find(':'); colon != std::string_view::npos) {
    ReplaceAll(out, credentials.substr(colon + 1));
  }
  return out;
}

std::string MaskSecrets(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.size() < kSecretPrefixBytes) continue;
    const std::string_view head = std::string_view(secret).substr(0, kSecretPrefixBytes);
    for (std::size_t at = out.find(head); at != std::string::npos;
         at = out.find(head, at + kMask.size())) {
      // Grows the match past the head while both texts agree: "hunter2hunter2" against "bad
      // 'hunter2hunt" goes from 6 to 11 bytes, and those 11 become one mask.
      std::size_t len = head.size();
      while (len < secret.size() && at + len < out.size() && out[at + len] == secret[len]) ++len;
      out.replace(at, len, kMask);
    }
  }
  return out;
}

namespace {

constexpr std::size_t kMaxKnownSecrets = 64;

struct KnownSecrets {
  std::mutex mu;
  std::vector<std::string> secrets;
  // Set under mu and not cleared again, so MaskKnownSecrets can skip the lock while nothing has
  // been added.
  std::atomic<bool> any{false};
};

KnownSecrets& Known() {
  // Not deleted, so threads that still log during exit find it alive.
  static auto* known = new KnownSecrets();
  return *known;
}

}  // namespace

void AddKnownSecret(std::string_view secret) {
  if (secret.size() < kSecretPrefixBytes) return;
  KnownSecrets& k = Known();
  std::lock_guard lock(k.mu);
  if (std::find(k.secrets.begin(), k.secrets.end(), secret) != k.secrets.end()) return;
  // Entries stand in the order they were added, so the oldest goes.
  if (k.secrets.size() >= kMaxKnownSecrets) k.secrets.erase(k.secrets.begin());
  k.secrets.emplace_back(secret);
  k.any = true;
}

void AddKnownUrlSecret(std::string_view url) {
  const auto found = Credentials(url);
  if (!found) return;
  const std::string_view credentials = url.substr(found->first, found->second - found->first);
  const std::size_t colon = credentials.find(':');
  // Only the first colon splits: "u:p:w" adds "p:w".
  AddKnownSecret(colon == std::string_view::npos ? credentials : credentials.substr(colon + 1));
}

std::string MaskKnownSecrets(std::string_view text) {
  KnownSecrets& k = Known();
  if (!k.any.load(std::memory_order_relaxed)) return std::string(text);
  std::lock_guard lock(k.mu);
  return MaskSecrets(text, k.secrets);
}

std::string WithoutEchoedArgs(std::string_view text) {
  constexpr std::string_view kEcho = ", with args beginning with:";
  const std::size_t at = text.find(kEcho);
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, at)) + " (arguments left out)";
}

}  // namespace qm
