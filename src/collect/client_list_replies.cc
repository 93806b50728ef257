#include "collect/client_list_replies.h"

#include <charconv>

namespace qm::collect {
namespace {

bool ToInt(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The fields of one line as they are found; a number that does not parse, or
// is negative (none of those read ever is), makes the line bad.
struct Fields {
  ClientLine line;
  bool id = false, addr = false, age = false, idle = false, flags = false, qbuf = false,
       omem = false, cmd = false, bad = false;

  void Number(std::string_view value, bool& seen, std::int64_t& out) {
    seen = true;
    if (!ToInt(value, out) || out < 0) bad = true;
  }

  void Take(std::string_view key, std::string_view value) {
    bool ignored = false;
    switch (key.size()) {
      case 2:
        if (key == "id") Number(value, id, line.id);
        break;
      case 3:
        if (key == "age") {
          age = true;
        } else if (key == "sub") {
          Number(value, ignored, line.sub);
        } else if (key == "cmd") {
          cmd = true;
          line.cmd = value;
        }
        break;
      case 4:
        if (key == "addr") {
          addr = true;
          line.addr = value;
        } else if (key == "idle") {
          Number(value, idle, line.idle_s);
        } else if (key == "qbuf") {
          Number(value, qbuf, line.qbuf);
        } else if (key == "omem") {
          Number(value, omem, line.omem);
        } else if (key == "psub") {
          Number(value, ignored, line.psub);
        } else if (key == "ssub") {
          Number(value, ignored, line.ssub);
        }
        break;
      case 5:
        if (key == "flags") {
          flags = true;
          line.flags = value;
        }
        break;
      default:
        break;
    }
  }

  bool Complete() const {
    return !bad && id && addr && age && idle && flags && qbuf && omem && cmd;
  }
};

// Takes the "key=value" fields of `text`, separated by single spaces. A piece
// without "=" belongs to the value before it (a unix socket path with a space):
// the value's view grows over it, as the bytes are contiguous.
void TakeFields(std::string_view text, Fields& f) {
  std::string_view key;
  std::string_view value;
  const auto flush = [&] {
    if (!key.empty()) f.Take(key, value);
  };
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view piece = text.substr(0, space);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      if (!key.empty())
        value = std::string_view(value.data(), piece.data() + piece.size() - value.data());
    } else {
      flush();
      key = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  flush();
}

}  // namespace

std::optional<ClientLine> ParseClientLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The name runs from its "name=" to the last " age=": the fields after it have
  // no spaces in their values, the name may.
  constexpr std::string_view kName = " name=";
  constexpr std::string_view kAge = " age=";
  const std::size_t name_at = line.find(kName);
  if (name_at == std::string_view::npos) return std::nullopt;
  const std::size_t name_begin = name_at + kName.size();
  const std::size_t age_at = line.rfind(kAge);
  if (age_at == std::string_view::npos || age_at < name_at) return std::nullopt;
  Fields f;
  TakeFields(line.substr(0, name_at), f);
  TakeFields(line.substr(age_at + 1), f);
  f.line.name = line.substr(name_begin, age_at - name_begin);
  if (!f.Complete()) return std::nullopt;
  return f.line;
}

std::optional<ClientLine> ClientListScanner::Next() {
  while (!rest_.empty()) {
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {  // cut off: its last field may be cut too
      ++skipped_;
      rest_ = {};
      break;
    }
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    if (std::optional<ClientLine> c = ParseClientLine(line)) return c;
    ++skipped_;
  }
  return std::nullopt;
}

std::optional<BufferClassLimits> NormalBufferLimits(std::string_view config_value) {
  // Words: class, hard, soft, seconds, class, ...
  std::string_view words[4];
  std::size_t n = 0;
  while (!config_value.empty()) {
    const std::size_t space = config_value.find(' ');
    const std::string_view word = config_value.substr(0, space);
    config_value =
        space == std::string_view::npos ? std::string_view() : config_value.substr(space + 1);
    if (word.empty()) continue;
    words[n++] = word;
    if (n < 4) continue;
    n = 0;
    if (words[0] != "normal") continue;
    BufferClassLimits limits;
    if (!ToInt(words[1], limits.hard) || !ToInt(words[2], limits.soft) || limits.hard < 0 ||
        limits.soft < 0) {
      return std::nullopt;
    }
    return limits;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ConnectedClients(std::string_view info) {
  constexpr std::string_view kField = "connected_clients:";
  std::size_t at = 0;
  while ((at = info.find(kField, at)) != std::string_view::npos) {
    if (at == 0 || info[at - 1] == '\n') {
      std::string_view value = info.substr(at + kField.size());
      value = value.substr(0, value.find('\n'));
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
      std::int64_t n = 0;
      if (ToInt(value, n) && n >= 0) return n;
      return std::nullopt;
    }
    at += kField.size();
  }
  return std::nullopt;
}

}  // namespace qm::collect
