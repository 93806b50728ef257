// The link between sibling agents: keeps a local stream connection to a sibling
// agent up for the life of the task and runs a fixed set of handlers on every
// connection it gets. One side listens (passive), the other dials (active);
// connections break and are made again without end until the task is asked to stop
// or no handler is left.
//
//   link::AgentLink l = link::ConnectAgents(
//       "/run/quillmark/x/ipc", "connectToSniffer", /*active=*/false,
//       [&](std::function<void(std::stop_token)> task) { return std::jthread(task); },
//       {[](net::pipe::PipeConn& conn, std::stop_token restart) {
//         ...  // serve `conn` until it fails or `restart` is requested
//         return link::kConnUnusable;
//       }});
//   ...           // destroying `l` stops the link and waits for it
//
// The caller's runner starts the link task and decides how it is stopped: the
// link stops when the task's std::stop_token is requested (the thread the runner
// hands back, or the group it joined).
//
// Handler exit codes: 0 the connection is unusable (closed; the link makes a new
// one), 1 this handler is done for good (the others go on), anything else stops
// the whole link. A handler must return when its connection fails or its restart
// token is requested (the connection's turn is over: another handler gave it up, a
// new peer replaced it, or the link stops).
//
// The passive side serves only its own user, root, and members of
// LinkOptions::PeerGroup: other peers are closed at once and logged once. Its run
// directory (the socket directory's parent, shared by sibling agents) must pass
// platform::CheckSharedDir; the socket directory must be owned by this user or root
// and writable by nobody else; the socket is made with mode 0700 (0770 with a peer
// group) as it is bound, never changed by path afterwards.
//
// Check-in: "Started", "OK", "Error" and "Exited" go to the task status table under
// the check-in name (none when it is empty). Dial and accept failures are retried
// every 250 ms; one warning is logged per 240 failures. An unusable socket name or
// path, an unsafe or unusable run directory, an unknown peer group or a path that
// cannot be listened on end the process through the fatal log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "net/pipe/pipe.h"

namespace qm::link {

using CommFuncExitcode = std::uint8_t;
inline constexpr CommFuncExitcode kConnUnusable = 0;
inline constexpr CommFuncExitcode kHandlerFinished = 1;

// A link handler: the connection and its restart token.
using CommFunc =
    std::function<CommFuncExitcode(net::pipe::PipeConn& conn, std::stop_token restart)>;

// Starts `task` as a task and hands back the thread that runs it, or an empty
// thread when the task joins a group the caller owns (such as services::Tasks),
// which then stops and joins it.
using Runner = std::function<std::jthread(std::function<void(std::stop_token)> task)>;

// The link's settings; the times are replaceable so that tests need not wait.
struct LinkOptions {
  std::chrono::milliseconds RetryPause{250};  // after a failed dial or accept
  std::chrono::milliseconds DialTimeout{100};
  std::uint32_t FailuresPerWarning = 240;
  // Waits `pause`, returning early once `stop` is requested. Null: exactly that.
  std::function<void(std::chrono::milliseconds pause, std::stop_token stop)> Sleep{};
  // Passive side: a group (name or number) whose members may connect besides this
  // user and root. Empty: nobody else.
  std::string PeerGroup{};
};

// What ConnectAgents hands back. Destroying it stops the link and waits for it,
// when `task` holds the link's thread.
struct AgentLink {
  std::jthread task;  // the link task; none without handlers or in a caller's group
};

// What the passive side checks before it listens at `socket`, without making or
// changing anything: the socket path, the peer group (when not empty) and the
// socket and run directories; a directory still to be made must be makeable by
// this user. The error is the text the passive side would end the process with.
[[nodiscard]] Status CheckListenPath(const std::string& socket, const std::string& peerGroup);

// Sets up the link at `socket` (a socket path, trimmed of white space; on the
// passive side its directory and missing parents are made with mode 0755).
// Without handlers no task starts. `runner` must not be null. The caller's handler
// list is copied.
AgentLink ConnectAgents(std::string socket, std::string checkinName, bool active,
                        const Runner& runner, std::vector<CommFunc> userf,
                        LinkOptions options = {});

}  // namespace qm::link
