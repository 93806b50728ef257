#include "api/gzip_reader.h"

#include <cstdlib>

namespace qm::api::internal {

GzipReader::GzipReader(Reader& source) : source_(source) {
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    error_ = Error("gzip: cannot initialise the compressor");
  }
}

GzipReader::~GzipReader() { deflateEnd(&z_); }

Result<size_t> GzipReader::Read(std::span<char> buf) {
  if (error_) return Fail(*error_);
  if (finished_ || buf.empty()) return 0;
  z_.next_out = reinterpret_cast<Bytef*>(buf.data());
  z_.avail_out = static_cast<uInt>(buf.size());
  // Deflate may swallow a whole input chunk without output; go on until something
  // comes out or the trailer is written.
  while (z_.avail_out == buf.size() && !finished_) {
    if (z_.avail_in == 0 && !source_done_) {
      auto n = source_.Read(in_);
      if (!n) {
        error_ = n.error();
        return Fail(*error_);
      }
      if (*n == 0) {
        source_done_ = true;
        (void)source_.Close();  // the content is used up; only the trailer is left
      } else {
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
    }
    int rc = deflate(&z_, source_done_ ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      finished_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = Error("gzip: compression failed");
      return Fail(*error_);
    }
  }
  return buf.size() - z_.avail_out;
}

}  // namespace qm::api::internal
