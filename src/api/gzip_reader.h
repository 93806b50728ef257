// A reader that gzip-compresses another reader as it is read, so a body of any
// length is sent with only the compressor's working memory.
#pragma once

#include <zlib.h>

#include <array>
#include <optional>

#include "api/stream.h"

namespace qm::api::internal {

class GzipReader : public Reader {
 public:
  // Compresses `source` at the default level. When `source` reaches its end it is
  // closed (before the gzip trailer goes out).
  explicit GzipReader(Reader& source);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Compressed bytes; 0 after the trailer. An error of the source, or of the
  // compressor, is returned now and on every later call.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Reader& source_;
  z_stream z_{};
  std::array<char, 16 * 1024> in_{};
  bool source_done_ = false;
  bool finished_ = false;
  std::optional<Error> error_;
};

}  // namespace qm::api::internal
