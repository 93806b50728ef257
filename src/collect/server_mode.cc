#include "collect/server_mode.h"

#include "collect/read_limits.h"

namespace qm::collect {

std::string ReadServerMode(redis::Conn& conn) {
  constexpr std::string_view kField = "redis_mode:";
  Status sent = conn.Send("INFO", "server");
  if (sent) sent = conn.Flush();
  if (!sent) return {};
  const redis::Response r = conn.ReceiveWithin(kInfoReplyLimits);
  if (r.err || !r.reply.is_bulk()) return {};
  const std::string& text = r.reply.str();
  const std::size_t at = text.find(kField);
  if (at == std::string::npos) return {};
  const std::size_t from = at + kField.size();
  const std::size_t end = text.find_first_of("\r\n", from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace qm::collect
