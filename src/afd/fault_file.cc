#include "afd/fault_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "api/answer.h"
#include "base/format.h"

namespace qm::afd {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

std::chrono::system_clock::time_point ModifiedTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Closes the descriptor on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports what close said.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// What each member of an event must hold when present (null is taken as absent).
enum class Want { kText, kUint32, kUint64, kNumber, kDigits };
struct Member {
  std::string_view key;
  Want want;
};
constexpr Member kEventMembers[] = {
    {"start", Want::kUint32},    {"uuid", Want::kText},     {"host", Want::kUint64},
    {"type", Want::kText},       {"category", Want::kText}, {"metric", Want::kText},
    {"duration", Want::kNumber}, {"level", Want::kText},    {"score", Want::kNumber},
    {"digest", Want::kDigits},   {"message", Want::kText},  {"meta", Want::kText},
    {"action", Want::kText},
};

bool Fits(const api::Json& v, Want want) {
  switch (want) {
    case Want::kText:
      return v.is_string();
    case Want::kUint32:
      return v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffu;
    case Want::kUint64:
      return v.is_number_unsigned();
    case Want::kNumber:
      return v.is_number();
    case Want::kDigits: {
      if (!v.is_string()) return false;
      const std::string& text = v.get_ref<const std::string&>();
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      return !text.empty() && ec == std::errc() && end == text.data() + text.size();
    }
  }
  return false;
}

// A sibling's file is an event only when every member it has is of the event's
// type: a file with, say, a text where the start time goes is refused whole rather
// than read as an event of time zero. Unknown members are skipped.
Status CheckEventMembers(const api::Json& j) {
  for (const Member& m : kEventMembers) {
    const auto it = j.find(m.key);
    if (it == j.end() || it->is_null() || Fits(*it, m.want)) continue;
    return Fail(fmt::format("member {} has the wrong type ({})", Quote(m.key), it->type_name()));
  }
  return Ok();
}

}  // namespace

std::string EncodeFaultFile(const api::Event& e) {
  const api::Json j = e;
  return j.dump(-1, ' ', false, api::Json::error_handler_t::replace) + "\n";
}

Result<api::Event> DecodeFaultFile(std::string_view content) {
  // An event is one flat object of a dozen members: a file that nests or holds
  // far more is refused before it is built (a megabyte of "[" would take a
  // hundred).
  if (Result<std::optional<api::Json>> bounded =
          api::ParseAnswer(content, {.max_depth = 8, .max_values = 1024});
      !bounded) {
    return Fail(bounded.error());
  }
  // Within the limits: read again strictly, so that nothing may follow the object.
  api::Json j;
  try {
    j = api::Json::parse(content);
  } catch (const api::Json::exception& e) {
    return Fail(JsonErrorReason(e.what()));  // the parser's excerpt may be a megabyte
  }
  if (!j.is_object()) return Fail(fmt::format("expected a JSON object, found {}", j.type_name()));
  if (auto st = CheckEventMembers(j); !st) return Fail(st.error());
  api::Event event;
  from_json(j, event);
  return event;
}

Result<EntryInfo> StatEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("lstat", path, errno));
  return EntryInfo{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), ModifiedTime(st)};
}

Result<std::string> ReadFaultFile(const std::string& path, std::size_t max_bytes) {
  auto info = StatEntry(path);
  if (!info) return Fail(info.error());
  if (!info->regular) return Fail(fmt::format("read {}: not a regular file", path));
  if (info->size > max_bytes) {
    return Fail(fmt::format("read {}: file larger than {} bytes", path, max_bytes));
  }
  // The entry may have been swapped since the look above: the open itself refuses
  // a link and does not wait on a FIFO, and the descriptor is checked once more.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", path));

  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read: the limit holds for what we take in.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Fail(fmt::format("read {}: file larger than {} bytes", path, max_bytes));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
  return content;
}

Status PublishFaultFile(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (fd.get() < 0) return Fail(ErrnoError("open", tmp, errno));
  Status written = WriteAll(fd.get(), content, tmp);
  if (written && fd.Close() != 0) written = Fail(ErrnoError("close", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written = Fail(ErrnoError("rename", tmp, errno));
  }
  if (!written) ::unlink(tmp.c_str());
  return written;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail(ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(ErrnoError("readdirent", dir, errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove", path, errno));
  return Ok();
}

bool IsFileNameSafeId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace qm::afd
