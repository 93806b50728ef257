// Package tracker, file side: the fault notification file (one JSON Event and a
// line feed) and the guarded file operations on the notification directory.
//
// The directory is shared with other processes, so everything found there is
// outside input: only regular files are read, never through a symbolic link, never
// with a blocking open, and never more than kMaxFaultFileBytes. Publication goes
// through "<name>.tmp" and a rename, so a reader never sees a partly written file.
//
// Stateless functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"

namespace qm::afd {

// A fault file larger than this is skipped unread.
inline constexpr std::size_t kMaxFaultFileBytes = std::size_t{1} << 20;

// The file content of an event: its JSON object and a line feed. Non-finite scores
// and durations are written as null (JSON has no NaN); text that is not UTF-8 has
// its bad bytes replaced.
std::string EncodeFaultFile(const api::Event& e);

// Reads one JSON Event object from `content`; anything else (invalid JSON, another
// JSON type, trailing data) fails with the parser's message, and so does an object
// with a member of the wrong type ("start" a text, "uuid" a number, a negative or
// fractional "host"). Null members and unknown members are accepted. Stricter than
// the API's answers are read, since a fault file that is read wrongly opens a
// high-alert period.
[[nodiscard]] Result<api::Event> DecodeFaultFile(std::string_view content);

// What the directory says about one entry, without following a symbolic link.
struct EntryInfo {
  bool regular = false;  // a plain file (not a link, directory, FIFO, device, socket)
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
};
// ErrorKind::kNotFound when the entry is gone.
[[nodiscard]] Result<EntryInfo> StatEntry(const std::string& path);

// The whole content of the regular file `path`. Fails, without opening it, for
// anything that is not a regular file (a symbolic link included), and for a file
// over `max_bytes`; the open never follows a link and never blocks.
[[nodiscard]] Result<std::string> ReadFaultFile(const std::string& path,
                                                std::size_t max_bytes = kMaxFaultFileBytes);

// Writes `content` to `path` + ".tmp", closes it and renames it to `path`. The
// temporary file is created new with mode 0640: anything already at that name (a
// symbolic link, a stray file) makes the publication fail untouched. On a later
// failure the temporary file we created is removed again.
[[nodiscard]] Status PublishFaultFile(const std::string& path, std::string_view content);

// The names in directory `dir`, in ascending byte order ("." and ".." left out).
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& dir);

// Removes the entry `path` (a file, link, FIFO ...; never a directory's content).
// ErrorKind::kNotFound when it is already gone.
[[nodiscard]] Status RemoveEntry(const std::string& path);

// Whether `id` may become part of a published file name: 1 to 64 characters of
// letters, digits and '-' (our identifiers are 32 hexadecimal characters).
bool IsFileNameSafeId(std::string_view id);

}  // namespace qm::afd
