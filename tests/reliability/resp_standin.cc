/*
 * Answers Redis protocol commands from a fixed set of replies, for tests that need a server in a
 * chosen state. Serve runs once per connection: it gathers bytes in its own buffer, takes complete
 * commands off the front with TakeCommand, and writes the replies from Answer back in the same
 * order. The mode and the command count are atomics shared by all connections, so a mode change
 * also reaches connections already open.
 */
#include "reliability/resp_standin.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

namespace qm::reliability {
namespace {

// The size counts bytes, so the text may itself contain line ends; "0" becomes "$1\r\n0\r\n".
std::string Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes one command (an array of bulk strings) off the front of `buf`; nullopt
// while it is incomplete. Inline commands are not spoken by the agent.
std::optional<std::vector<std::string>> TakeCommand(std::string& buf) {
  // Parsing moves only this local position, so an incomplete command leaves the buffer untouched
  // and is parsed again from its start once more bytes arrive.
  std::size_t pos = 0;
  auto line = [&]() -> std::optional<std::string_view> {
    const std::size_t end = buf.find("\r\n", pos);
    if (end == std::string::npos) return std::nullopt;
    std::string_view l(buf.data() + pos, end - pos);
    pos = end + 2;
    return l;
  };
  auto head = line();
  if (!head || head->empty() || (*head)[0] != '*') return std::nullopt;
  const long n = std::stol(std::string(head->substr(1)));
  std::vector<std::string> args;
  for (long i = 0; i < n; ++i) {
    auto len = line();
    if (!len || len->empty() || (*len)[0] != '$') return std::nullopt;
    const std::size_t size = std::stoul(std::string(len->substr(1)));
    // The 2 covers the line end after the payload. For "*1\r\n$4\r\nPING\r\n" the payload starts
    // at 8, so 8 + 4 + 2 = 14 bytes must be there.
    if (buf.size() < pos + size + 2) return std::nullopt;
    args.emplace_back(buf, pos, size);
    pos += size + 2;
  }
  // Bytes after this command stay for the next call, which is how several commands sent in one go
  // are served.
  buf.erase(0, pos);
  return args;
}

}  // namespace

RespStandin::RespStandin() : server_([this](testing::ScriptedServer::Peer& p) { Serve(p); }) {}

void RespStandin::Serve(testing::ScriptedServer::Peer& peer) {
  std::string buf;
  for (;;) {
    const std::string got = peer.ReadSome();  // empty: closed, or idle for seconds
    if (got.empty()) return;
    buf += got;
    std::string out;
    while (auto command = TakeCommand(buf)) {
      // Counted before it is answered, so an INFO reply includes the INFO itself.
      ++commands_;
      out += Answer(*command);
    }
    peer.Write(out);
  }
}

std::string RespStandin::Answer(const std::vector<std::string>& command) const {
  if (command.empty()) return "-ERR empty command\r\n";
  const std::string name = Upper(command[0]);
  // Stands before the mode check so that logging in succeeds in each mode.
  if (name == "AUTH") return "+OK\r\n";
  switch (mode_.load()) {
    case Mode::kLoading:
      return "-LOADING Redis is loading the dataset in memory\r\n";
    case Mode::kNoAuth:
      return "-NOAUTH Authentication required.\r\n";
    case Mode::kServing:
      break;
  }
  if (name == "PING") return "+PONG\r\n";
  if (name == "ECHO" && command.size() > 1) return Bulk(command[1]);
  if (name == "INFO") {
    if (command.size() > 1 && Upper(command[1]) == "COMMANDSTATS") {
      return Bulk("# Commandstats\r\ncmdstat_info:calls=3,usec=30,usec_per_call=10.00\r\n");
    }
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now() - started_)
                        .count();
    // Adding 1 keeps the uptime above zero during the first second: 0.4 s truncates to 0 and reads
    // as 1.
    return Bulk("# Server\r\nuptime_in_seconds:" + std::to_string(up + 1) +
                "\r\n# Clients\r\nconnected_clients:1\r\n# Stats\r\n"
                "total_commands_processed:" +
                std::to_string(commands_.load()) + "\r\n");
  }
  // The reply is one name and value pair whichever parameter was asked for; a maxmemory of 0 means
  // no limit in Redis.
  if (name == "CONFIG") return "*2\r\n" + Bulk("maxmemory") + Bulk("0");
  return "+OK\r\n";  // DISCARD, UNWATCH, UNSUBSCRIBE, ... on a connection given back
}

}  // namespace qm::reliability
