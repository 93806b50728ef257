// Readers of the replies of the clients read: CLIENT LIST (one line per connected
// client, "key=value" fields separated by spaces) and the connected_clients line of
// INFO clients.
//
// The CLIENT LIST reply may hold tens of thousands of lines, so it is walked with
// string views into the reply text: no line is copied and nothing is allocated per
// line. Client names are outside text and servers have let clients set names with
// spaces and odd bytes in them; the fields after `name=` come in a fixed order (the
// first of them is `age=`), so a name runs up to the last " age=" of its line and a
// space inside it shifts no other field. A line without the fields the agent uses,
// with a number that does not parse, or cut off at the end of the reply is skipped
// and counted, never trusted.
//
//   ClientListScanner scan(reply_text);
//   while (std::optional<ClientLine> c = scan.Next()) Count(*c);
//   if (scan.skipped() > 0) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::collect {

// One client of CLIENT LIST. The views point into the reply text.
struct ClientLine {
  std::int64_t id = 0;
  std::string_view addr;    // "127.0.0.1:50312", or a unix socket's path and ":0"
  std::string_view name;    // empty for an unnamed client
  std::string_view flags;   // "N", "S", "P", "b", "O", ... (one letter each)
  std::string_view cmd;     // the last command's name only ("get", "client|list")
  std::int64_t idle_s = 0;  // seconds since its last command
  std::int64_t qbuf = 0;    // query buffer bytes
  std::int64_t omem = 0;    // output buffer bytes
  std::int64_t sub = 0;     // channel subscriptions
  std::int64_t psub = 0;    // pattern subscriptions
  std::int64_t ssub = 0;    // shard channel subscriptions (Redis 7; 0 before)

  bool HasFlag(char f) const { return flags.find(f) != std::string_view::npos; }
  bool Subscriber() const { return sub > 0 || psub > 0 || ssub > 0 || HasFlag('P'); }
};

// Walks the lines of a CLIENT LIST reply.
class ClientListScanner {
 public:
  explicit ClientListScanner(std::string_view text) : rest_(text) {}

  // The next well-formed line; nullopt at the end of the reply.
  std::optional<ClientLine> Next();
  // Lines skipped so far: a field missing (id, addr, name, age, idle, flags, qbuf,
  // omem, cmd), a number that does not parse, a last line without its line feed.
  std::size_t skipped() const { return skipped_; }

 private:
  std::string_view rest_;
  std::size_t skipped_ = 0;
};

// One line of CLIENT LIST read alone (without its line feed); nullopt when it lacks
// what ClientListScanner needs.
std::optional<ClientLine> ParseClientLine(std::string_view line);

// The normal class of client-output-buffer-limit ("normal <hard> <soft>
// <seconds> replica ..." as CONFIG GET gives it, in bytes): its hard and soft limits
// (0: none); nullopt when the value has no normal class that parses.
struct BufferClassLimits {
  std::int64_t hard = 0;
  std::int64_t soft = 0;
  friend bool operator==(const BufferClassLimits&, const BufferClassLimits&) = default;
};
std::optional<BufferClassLimits> NormalBufferLimits(std::string_view config_value);

// connected_clients of an INFO reply (any sections holding "clients"); nullopt when
// the reply has no such line or it does not parse.
std::optional<std::int64_t> ConnectedClients(std::string_view info);

}  // namespace qm::collect
