/*
 * Asks a server for its INFO server section and picks redis_mode out of the text, with failures on
 * the way ending in an empty string.
 */
#include "collect/server_mode.h"

#include "collect/read_limits.h"

namespace qm::collect {

std::string_view InfoFieldValue(std::string_view text, std::string_view field) {
  for (std::size_t at = text.find(field); at != std::string_view::npos; at = text.find(field, at + 1)) {
    const std::size_t colon = at + field.size();
    // Skips hits inside a line or a longer field name, and searches on.
    if ((at != 0 && text[at - 1] != '\n') || colon >= text.size() || text[colon] != ':') continue;
    const std::size_t end = text.find_first_of("\r\n", colon + 1);
    return text.substr(colon + 1, end == std::string_view::npos ? std::string_view::npos : end - colon - 1);
  }
  return {};
}

std::string ReadServerMode(redis::Conn& conn) {
  Status sent = conn.Send("INFO", "server");
  if (sent) sent = conn.Flush();
  if (!sent) return {};
  const redis::Response r = conn.ReceiveWithin(kInfoReplyLimits);
  if (r.err || !r.reply.is_bulk()) return {};
  // Copied, because the view points into the local reply.
  return std::string(InfoFieldValue(r.reply.str(), "redis_mode"));
}

}  // namespace qm::collect
