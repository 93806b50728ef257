#include "net/link.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/format.h"
#include "log/log.h"
#include "platform/io.h"
#include "services/checkin_table.h"
#include "services/sturdix.h"

namespace qm::net {
namespace {

using pipe::PipeConn;
using ConnPtr = std::shared_ptr<PipeConn>;
using Signal = std::shared_ptr<multicloseChanType>;

// Counts running handler tasks (and, on the passive side, a pending accept).
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// The directory part of `path` as filepath-style Dir gives it: "." without one,
// "/" for a file at the root.
std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// Makes `dir` and its missing parents with mode 0755.
Status MakeRunDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Sprintf("mkdir %s: not a directory", dir));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto made = MakeRunDir(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Sprintf("mkdir %s: %s", dir, platform::SysText(errno)));
  }
  ::chmod(dir.c_str(), 0755);  // whatever the umask
  return Ok();
}

// What the tasks of one link share. `mu` guards the connections, the listener's
// closing, the restart signal variable and the clearing of handler slots.
struct LinkState {
  std::string socket;
  std::string checkin;
  LinkOptions options;
  std::shared_ptr<Chan<bool>> exitRequest;
  std::shared_ptr<Chan<bool>> exitCompleted;

  std::mutex mu;
  std::vector<CommFunc> handlers;  // a cleared slot is a finished handler
  Signal exit;
  Signal restart;
  ConnPtr current;
  ConnPtr previous;                        // passive only
  std::unique_ptr<pipe::PipeListener> listener;  // passive only
  WaitGroup wg;
  std::vector<std::jthread> handler_tasks;  // joined by the link task only
  std::uint32_t failures = 0;

  void Report(std::string_view status) const {
    if (!checkin.empty()) services::Update(checkin, status, "");
  }
};

// Runs one handler on `conn` and acts on its exit code.
void HandlerTask(LinkState& s, std::size_t slot, ConnPtr conn, Signal restart, CommFunc handler) {
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{s.wg};
  const CommFuncExitcode code = handler(*conn, restart->Ch);
  std::lock_guard lock(s.mu);
  if (code == kHandlerFinished) {
    s.handlers[slot] = nullptr;
    return;
  }
  (void)conn->Close();
  restart->close();
  if (code != kConnUnusable) s.exit->close();
}

// Starts every handler on the current connection. Caller holds s.mu.
void StartHandlersLocked(LinkState& s, const char* restart_name) {
  s.restart = std::make_shared<multicloseChanType>(restart_name);
  for (std::size_t i = 0; i < s.handlers.size(); ++i) {
    s.wg.Add();
    s.handler_tasks.emplace_back(
        [&s, i, conn = s.current, restart = s.restart, handler = s.handlers[i]](std::stop_token) {
          HandlerTask(s, i, conn, restart, handler);
        });
  }
}

// Waits for every handler task, then drops the finished handlers. True while some
// handler is left; with none left the link is asked to stop.
bool SettleHandlers(LinkState& s) {
  s.wg.Wait();
  s.handler_tasks.clear();  // all have ended: the joins return at once
  std::erase_if(s.handlers, [](const CommFunc& f) { return !f; });
  if (s.handlers.empty()) s.exit->close();
  return !s.handlers.empty();
}

// After a failed dial or accept: one warning per `failures_per_warning`, then a
// pause that an exit ends early.
void AfterFailure(LinkState& s, const char* what, const Error& err) {
  s.Report(services::kError);
  ++s.failures;
  if (s.options.failures_per_warning != 0 && s.failures % s.options.failures_per_warning == 0) {
    log::Warnln(what, err.message());
  }
  if (s.options.sleep) {
    s.options.sleep(s.options.retry_pause, s.exit->Ch);
  } else {
    bool unused;
    (void)s.exit->Ch.RecvFor(s.options.retry_pause, unused);
  }
}

// Waits for the caller's exit request or the link's own end, then closes every
// connection (and the listener) so that the handlers and a pending accept return.
void Watcher(LinkState& s, bool passive) {
  Select(OnRecv(*s.exitRequest, [&](std::optional<bool>) { s.exit->close(); }),
         OnRecv(s.exit->Ch, [](std::optional<bool>) {}));
  {
    std::lock_guard lock(s.mu);
    if (passive && s.listener) (void)s.listener->Close();
    closeConnOnce(s.current);
    if (passive) closeConnOnce(s.previous);
    s.restart->close();
  }
  s.wg.Wait();
  s.exitCompleted->Close();
}

// Closes the exit signal on every way out of a procedure, so that its watcher ends.
struct ExitOnLeave {
  Signal exit;
  ~ExitOnLeave() { exit->close(); }
};

void RunActive(LinkState& s) {
  const std::string path = Trim(s.socket);
  if (path.empty()) log::Fatalln("error resolving address:", s.socket, "invalid socket name");
  s.restart = std::make_shared<multicloseChanType>("restartActive");
  std::jthread watcher([&s](std::stop_token) { Watcher(s, false); });
  ExitOnLeave leave{s.exit};  // before the watcher is joined
  for (;;) {
    SettleHandlers(s);
    Result<std::unique_ptr<PipeConn>> dialed = Fail("not dialed");
    {
      std::lock_guard lock(s.mu);
      closeConnOnce(s.current);
      s.restart->close();
      if (!s.exit->isClosed()) {
        dialed = pipe::DialTimeout(path, s.options.dial_timeout);
        if (dialed) s.current = std::move(*dialed);
      }
    }
    if (s.exit->isClosed()) break;
    if (!dialed) {
      AfterFailure(s, "error dialing connection:", dialed.error());
      continue;
    }
    s.Report(services::kOK);
    std::lock_guard lock(s.mu);
    if (!s.exit->isClosed()) StartHandlersLocked(s, "restartActive2");
  }
}

void RunPassive(LinkState& s) {
  const std::string path = Trim(s.socket);
  const std::string dir = DirOf(path);
  if (dir == "." || dir.back() == '/') log::Fatalln("invalid socket path", s.socket);
  // A socket file is left to Listen, which replaces it only when nobody listens on
  // it; anything else at the path is somebody's file and is not removed.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log::Fatalln("invalid socket path", s.socket,
                 S_ISDIR(st.st_mode) ? "(a directory is in the way)" : "(a file is in the way)");
    }
  } else if (auto made = MakeRunDir(dir); !made) {
    log::Fatalln("error creating run dir:", made.error().message());
  }
  auto listener = pipe::Listen(path);
  if (!listener) log::Fatalln(listener.error().message());
  ::chmod(path.c_str(), 0700);
  pipe::PipeListener* l = listener->get();
  {
    std::lock_guard lock(s.mu);
    s.listener = std::move(*listener);
    s.restart = std::make_shared<multicloseChanType>("restartPassive");
  }
  std::jthread watcher([&s](std::stop_token) { Watcher(s, true); });
  ExitOnLeave leave{s.exit};  // before the watcher is joined
  while (!s.exit->isClosed()) {
    {
      std::lock_guard lock(s.mu);
      s.previous = std::move(s.current);
      s.current = nullptr;
      s.wg.Add();
    }
    auto accepted = l->Accept();
    {
      std::lock_guard lock(s.mu);
      s.wg.Done();
      if (accepted && !*accepted) accepted = Fail("EOF", ErrorKind::kClosed);
      if (accepted) {
        s.current = std::move(*accepted);
        if (s.exit->isClosed()) closeConnOnce(s.current);
      }
      closeConnOnce(s.previous);
    }
    if (!SettleHandlers(s) || s.exit->isClosed()) break;
    if (!accepted) {
      AfterFailure(s, "error accepting connection:", accepted.error());
      continue;
    }
    s.Report(services::kOK);
    std::lock_guard lock(s.mu);
    if (s.current && !s.exit->isClosed()) StartHandlersLocked(s, "restartPassive2");
  }
  std::lock_guard lock(s.mu);
  if (s.listener) (void)s.listener->Close();
}

}  // namespace

void closeConnOnce(std::shared_ptr<pipe::PipeConn>& conn) {
  if (conn) {
    (void)conn->Close();
    conn.reset();
  }
}

std::jthread RunRobustly(std::function<void(std::stop_token)> task) {
  return std::jthread([task = std::move(task)](std::stop_token stop) {
    const services::RunOptions options = services::AgentOptions();
    services::Run(stop, task, &options);
  });
}

AgentLink::~AgentLink() {
  if (task.joinable() && exitRequest) exitRequest->Close();
}

AgentLink ConnectAgents(std::string socket, std::string checkinName, bool active, Runner runner,
                        std::vector<CommFunc> userf, LinkOptions options) {
  AgentLink link;
  link.exitRequest = std::make_shared<Chan<bool>>(0);
  link.exitCompleted = std::make_shared<Chan<bool>>(0);
  if (userf.empty()) {
    link.exitCompleted->Close();
    return link;
  }
  if (!runner) runner = RunRobustly;
  link.task = runner([socket = std::move(socket), checkin = std::move(checkinName), active,
                      handlers = std::move(userf), options, exitRequest = link.exitRequest,
                      exitCompleted = link.exitCompleted](std::stop_token stop) {
    LinkState s;
    s.socket = socket;
    s.checkin = checkin;
    s.options = options;
    s.exitRequest = exitRequest;
    s.exitCompleted = exitCompleted;
    s.handlers = handlers;
    s.exit = std::make_shared<multicloseChanType>(active ? "intActive" : "intPassive");
    s.Report(services::kStarted);
    struct ReportExit {
      LinkState& s;
      ~ReportExit() { s.Report(services::kExited); }
    } report_exit{s};
    ExitOnLeave leave{s.exit};
    std::stop_callback on_stop(stop, [&s] { s.exit->close(); });
    if (active) {
      RunActive(s);
    } else {
      RunPassive(s);
    }
  });
  return link;
}

}  // namespace qm::net
