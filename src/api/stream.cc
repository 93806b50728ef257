/*
 * Serves a text held in memory chunk by chunk by shrinking its view, and forwards only the first
 * close to a wrapped reader.
 */
#include "api/stream.h"

#include <algorithm>
#include <cstring>

namespace qm::api {

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), text_.size());
  std::memcpy(buf.data(), text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

Status ReadOnceCloser::Close() {
  if (closed_) return Ok();
  closed_ = true;
  return reader_.Close();
}

}  // namespace qm::api
