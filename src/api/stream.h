// Raw request bodies: a Stream is sent as it is read instead of as JSON, optionally
// gzip-compressed in transit, and never held in memory whole.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::api {

// A source of bytes. Read fills a prefix of `buf` and returns how many bytes it
// wrote; 0 means the end of the content (for a non-empty `buf`). Close releases the
// source; the default does nothing. One request reads a reader from one thread.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual Status Close() { return Ok(); }
};

// Reads a text held in memory (the caller keeps it alive).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view text_;
};

// A body sent raw. `content` must outlive the request; the request routine closes
// it exactly once, however the request ends.
struct Stream {
  Reader* content = nullptr;
  std::string contentType;  // sent as "Content-Type"
  bool gzipIt = false;      // compress in transit (when the client has gzip enabled)

  Status Close() const { return content ? content->Close() : Ok(); }
};

// Wraps a reader so that Close reaches it only once: the first Close returns the
// reader's result, later ones return success and do nothing.
class ReadOnceCloser : public Reader {
 public:
  explicit ReadOnceCloser(Reader& r) : reader_(r) {}
  Result<size_t> Read(std::span<char> buf) override { return reader_.Read(buf); }
  Status Close() override;
  bool closed() const { return closed_; }

 private:
  Reader& reader_;
  bool closed_ = false;
};

}  // namespace qm::api
