// Inter-agent connections (package link): keeps a local stream connection to a
// sibling agent up for the life of the process and runs a fixed set of handlers on
// every connection it gets. One side listens (passive), the other dials (active);
// connections break and are made again without end until the caller asks the link
// to stop or no handler is left.
//
//   auto link = net::ConnectAgents("/run/quillmark/x/ipc", "connectToSniffer",
//                                  /*active=*/false, nullptr, {handler});
//   ...
//   link.exitRequest->Close();   // or Send(true)
//   link.exitCompleted->Recv();  // nullopt once everything has stopped
//
// Handler exit codes: 0 the connection is unusable (closed; the link makes a new
// one), 1 this handler is done for good (the others go on), anything else stops
// the whole link. A handler must return when its connection fails or its restart
// signal closes.
//
// Check-in: "Started", "OK", "Error" and "Exited" go to the task status table under
// the check-in name (none when it is empty). Dial and accept failures are retried
// every 250 ms; one warning is logged per 240 failures. An unusable socket name or
// path, a run directory that cannot be made or a path that cannot be listened on
// end the process through the fatal log.
//
// Thread safety: the returned channels may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "net/pipe/pipe.h"

namespace qm::net {

using CommFuncExitcode = std::uint8_t;
inline constexpr CommFuncExitcode kConnUnusable = 0;
inline constexpr CommFuncExitcode kHandlerFinished = 1;

// A link handler: the connection and its restart signal (a channel that is only
// ever closed, never sent on).
using CommFunc = std::function<CommFuncExitcode(pipe::PipeConn& conn, Chan<bool>& restart)>;

// A signal that any task may close any number of times; only the first close has
// an effect. Ch is never sent on.
class multicloseChanType {
 public:
  explicit multicloseChanType(std::string name) : Name(std::move(name)) {}
  void close() {
    if (exiting_.fetch_add(1) == 0) Ch.Close();
  }
  bool isClosed() const { return exiting_.load() != 0; }

  Chan<bool> Ch{0};
  const std::string Name;

 private:
  std::atomic<std::uint32_t> exiting_{0};
};

// Closes the connection `conn` holds, if any, and leaves it empty.
void closeConnOnce(std::shared_ptr<pipe::PipeConn>& conn);

// Starts `task` as a task and hands back the thread that runs it, or an empty
// thread when the task joins a group the caller owns (such as services::Tasks),
// which then stops and joins it.
using Runner = std::function<std::jthread(std::function<void(std::stop_token)> task)>;

// The default runner: the task under the restarting task runner with the agent's
// options (services::Run).
std::jthread RunRobustly(std::function<void(std::stop_token)> task);

// The link's fixed times, replaceable so that tests need not wait for them.
struct LinkOptions {
  std::chrono::milliseconds retry_pause{250};  // after a failed dial or accept
  std::chrono::milliseconds dial_timeout{100};
  std::uint32_t failures_per_warning = 240;
  // Waits `pause`, returning early once `exiting` closes. Null: exactly that.
  std::function<void(std::chrono::milliseconds pause, Chan<bool>& exiting)> sleep;
};

// What ConnectAgents hands back. Destroying it stops the link (as an exit request
// would) and waits for all of its tasks, when `task` holds the link's thread.
struct AgentLink {
  std::shared_ptr<Chan<bool>> exitRequest;    // send or close to stop the link
  std::shared_ptr<Chan<bool>> exitCompleted;  // closed once the link has stopped
  std::jthread task;                          // the link task; none without handlers

  AgentLink() = default;
  AgentLink(AgentLink&&) = default;
  AgentLink& operator=(AgentLink&&) = default;
  ~AgentLink();
};

// Sets up the link at `socket` (a socket path, trimmed of white space; on the
// passive side its directory is made with mode 0755 when missing and the socket
// gets mode 0700). Without handlers exitCompleted is closed at once and no task
// starts. `runner` may be null (RunRobustly). The caller's handler list is copied.
AgentLink ConnectAgents(std::string socket, std::string checkinName, bool active, Runner runner,
                        std::vector<CommFunc> userf, LinkOptions options = {});

}  // namespace qm::net
