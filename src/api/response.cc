/*
 * Turns raw header lines into an ApiResponse and answers lookups on it. AddHeaderLine takes the
 * lines in arrival order: a status line goes to SetStatusLine, which empties the header map, and a
 * line with a name before its first colon is stored under its canonical key. After several answers
 * in a row, such as an interim one and the final one, just the last one's headers remain.
 * GetHeader puts the requested name into the same form, so both sides must keep using
 * CanonicalHeaderKey.
 */
#include "api/response.h"

#include <algorithm>

namespace qm::api {
namespace {

// Bytes allowed in a header name (RFC 7230 token characters).
bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range covers both: 'K' (0x4B)
  // becomes 'k' (0x6B).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// Reason phrases for answers whose status line carries none (HTTP/2 never does).
std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

void SetStatusLine(ApiResponse& response, std::string_view line) {
  response.Header.clear();
  // "HTTP/1.1 404 Not Found" leaves "404 Not Found", split below into code and reason. "HTTP/2
  // 404" leaves "404" and no reason, so ReasonPhrase supplies "Not Found". The min handles a line
  // without a space: substr would throw on npos, while the line's size gives an empty rest and a
  // status of 0.
  std::string_view rest = Trim(line.substr(std::min(line.find(' '), line.size())));
  std::string_view code = rest.substr(0, rest.find(' '));
  std::string_view reason = code.size() < rest.size() ? Trim(rest.substr(code.size())) : "";
  long value = 0;
  for (char c : code) {
    // Stops once value exceeds 999, so it never grows past four digits and cannot overflow.
    if (c < '0' || c > '9' || value > 999) break;
    value = value * 10 + (c - '0');
  }
  response.StatusCode = static_cast<int>(value);
  response.Status = std::string(code);
  if (reason.empty()) reason = ReasonPhrase(value);
  if (!reason.empty()) response.Status += " " + std::string(reason);
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!TokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string ApiResponse::GetHeader(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  if (it == Header.end() || it->second.empty()) return "";
  return it->second.front();
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  constexpr std::string_view kMark = "X-Qm-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : Header) {
    auto at = name.find(kMark);
    // A header without values has no first value to map, so it is left out.
    if (at == std::string::npos || values.empty()) continue;
    std::string key = name;
    key.erase(at, kMark.size());
    // If two names become equal once the mark is removed, the one later in the map's name order
    // wins.
    out[key] = values.front();
  }
  return out;
}

namespace internal {

void AddHeaderLine(ApiResponse& response, std::string_view line) {
  if (line.starts_with("HTTP/")) return SetStatusLine(response, line);
  auto colon = line.find(':');
  // Skips the blank line that ends the headers and any line without a name before the colon.
  // Splitting at the first colon keeps later ones in the value, as in a Location with a port.
  if (colon != std::string_view::npos && colon > 0) {
    response.Header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(
        Trim(line.substr(colon + 1)));
  }
}

}  // namespace internal
}  // namespace qm::api
