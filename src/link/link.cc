#include "link/link.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/stop_wait.h"
#include "base/thread_name.h"
#include "log/log.h"
#include "platform/fd.h"
#include "platform/io.h"
#include "platform/own_dir.h"
#include "services/checkin_table.h"

namespace qm::link {
namespace {

using net::pipe::PipeConn;

// The socket's mode: its owner only, or its owner and the peer group.
constexpr mode_t kSocketMode = 0700;
constexpr mode_t kGroupSocketMode = 0770;
// Refused peers are logged once per user, for this many users at most.
constexpr std::size_t kMaxRefusedUsersLogged = 64;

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

std::string BaseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes `dir` and its missing parents with mode 0755 whatever the umask. The mode
// is set through the new directory's descriptor, never through a path that
// somebody could have replaced.
Status MakeRunDir(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(fmt::format("mkdir {}: not a directory", dir));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != ".") {
    if (auto made = MakeRunDir(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Ok();  // made meanwhile by someone else: checked later
    return Fail(fmt::format("mkdir {}: {}", dir, platform::SysText(errno)));
  }
  const platform::Fd made(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid() || ::fchmod(made.get(), 0755) != 0) {
    return Fail(fmt::format("chmod {}: {}", dir, platform::SysText(errno)));
  }
  return Ok();
}

// The agent's own directory, the one the link listens in: owned by this user or
// root and writable by nobody else, so that nobody else can replace the socket or
// plant a name in it.
Status CheckPrivateDir(int fd, const std::string& path) {
  if (auto st = platform::CheckOwnDir(fd, path, platform::DirOwner::kSelfOrRoot); !st) return st;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(platform::SysText(errno));
  if ((st.st_mode & S_IWGRP) != 0) return Fail("writable by its group");
  return Ok();
}

// Opens the run directory, the socket directory's parent, after checking it. Sibling
// agents share it, so its group or (when sticky) every user may write it.
Result<platform::Fd> OpenCheckedRunDir(const std::string& run_dir) {
  platform::Fd run_fd(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!run_fd.valid()) {
    return Fail(fmt::format("error opening run dir ({}): {}", run_dir, platform::SysText(errno)));
  }
  if (auto st = platform::CheckSharedDir(run_fd.get(), run_dir); !st) {
    return Fail(fmt::format("unsafe run directory ({}): {}", run_dir, st.error().message()));
  }
  return run_fd;
}

// Opens the socket's directory `dir` after checking it and its parent, the run
// directory.
Result<platform::Fd> OpenCheckedSocketDir(const std::string& dir) {
  auto run_fd = OpenCheckedRunDir(DirOf(dir));
  if (!run_fd) return Fail(run_fd.error());
  // Opened relative to the checked parent and never through a link, so the
  // directory checked is the one the socket goes into.
  platform::Fd fd(
      ::openat(run_fd->get(), BaseOf(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    return Fail(fmt::format(
        "unsafe run directory ({}): {}", dir,
        err == ELOOP || err == ENOTDIR ? std::string("a symbolic link") : platform::SysText(err)));
  }
  if (auto st = CheckPrivateDir(fd.get(), dir); !st) {
    return Fail(fmt::format("unsafe run directory ({}): {}", dir, st.error().message()));
  }
  return fd;
}

// Makes the socket's directory when missing, then OpenCheckedSocketDir. Errors
// end the process, as an unusable lock directory does.
platform::Fd OpenSocketDir(const std::string& dir) {
  if (auto made = MakeRunDir(dir); !made) {
    log::Fatal("error creating run dir: {}", made.error().message());
  }
  auto opened = OpenCheckedSocketDir(dir);
  if (!opened) log::Fatal(opened.error().message());
  return std::move(*opened);
}

// The passive side's socket path, trimmed: a file in a directory of its own, with
// nothing but a socket already at its name (a socket file is left to Listen, which
// replaces it only when nobody listens on it; anything else is somebody's file).
Result<std::string> ListenPath(const std::string& socket) {
  const std::string path = Trim(socket);
  const std::string dir = DirOf(path);
  if (dir == "." || dir.back() == '/') return Fail("invalid socket path " + socket);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return Fail("invalid socket path " + socket +
                (S_ISDIR(st.st_mode) ? " (a directory is in the way)" : " (a file is in the way)"));
  }
  return path;
}

// The group named (or numbered) `name`.
Result<gid_t> LookUpGroup(const std::string& name) {
  gid_t number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec == std::errc() && end == name.data() + name.size()) return number;
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return Fail(fmt::format("unknown link group {}", Quote(name)));
  }
  return found->gr_gid;
}

// The group named (or numbered) `name`; the process ends when there is none.
gid_t GroupId(const std::string& name) {
  auto gid = LookUpGroup(name);
  if (!gid) log::Fatal(gid.error().message());
  return *gid;
}

// One connection's turn: the handlers running on it, each on a thread of its own,
// and the restart token they share. The turn ends (restart requested, connection
// closed) when a handler gives the connection up or the link stops.
class Turn {
 public:
  Turn(std::unique_ptr<PipeConn> conn, std::stop_source link_exit)
      : conn_(std::move(conn)), link_exit_(std::move(link_exit)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    End();
    Join();
  }

  void Start(const std::vector<CommFunc>& handlers) {
    codes_.assign(handlers.size(), kConnUnusable);
    for (std::size_t i = 0; i < handlers.size(); ++i) {
      threads_.emplace_back([this, i, handler = handlers[i]] {
        const CommFuncExitcode code = handler(*conn_, restart_.get_token());
        codes_[i] = code;  // read after the join
        if (code == kHandlerFinished) return;
        End();
        if (code != kConnUnusable) link_exit_.request_stop();
      });
    }
    // Registered after the threads exist: a stop already requested ends the turn
    // here and now.
    on_exit_.emplace(link_exit_.get_token(), [this] { End(); });
  }

  // Thread-safe; any number of times.
  void End() {
    restart_.request_stop();
    (void)conn_->Close();
  }

  // Waits for every handler and hands back their exit codes.
  const std::vector<CommFuncExitcode>& Join() {
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
    on_exit_.reset();
    return codes_;
  }

 private:
  std::unique_ptr<PipeConn> conn_;
  std::stop_source link_exit_;
  std::stop_source restart_;
  std::vector<CommFuncExitcode> codes_;
  std::vector<std::jthread> threads_;
  std::optional<std::stop_callback<std::function<void()>>> on_exit_;
};

// One run of the link task.
class Link {
 public:
  Link(std::string socket, std::string checkin, LinkOptions options, std::vector<CommFunc> handlers)
      : socket_(std::move(socket)),
        checkin_(std::move(checkin)),
        options_(std::move(options)),
        handlers_(std::move(handlers)) {}

  void Run(std::stop_token stop, bool active) {
    NameThisThread(checkin_);
    Report(services::kStarted);
    struct ReportExit {
      Link& l;
      ~ReportExit() { l.Report(services::kExited); }
    } report_exit{*this};
    const std::stop_callback on_stop(stop, [this] { exit_.request_stop(); });
    if (active) {
      RunActive();
    } else {
      RunPassive();
    }
  }

 private:
  void Report(std::string_view status) const {
    if (!checkin_.empty()) services::Update(checkin_, status, "");
  }

  bool Exiting() const { return exit_.stop_requested(); }

  // Waits until the turn has ended (its handlers returned), then drops the handlers that
  // are done for good; with none left the link stops.
  void Finish(std::unique_ptr<Turn>& turn) {
    const std::vector<CommFuncExitcode>& codes = turn->Join();
    for (std::size_t i = codes.size(); i-- > 0;) {
      if (codes[i] == kHandlerFinished) handlers_.erase(handlers_.begin() + i);
    }
    turn.reset();
    if (handlers_.empty()) exit_.request_stop();
  }

  std::unique_ptr<Turn> StartTurn(std::unique_ptr<PipeConn> conn) {
    auto turn = std::make_unique<Turn>(std::move(conn), exit_);
    turn->Start(handlers_);
    return turn;
  }

  // After a failed dial or accept: one warning per FailuresPerWarning, then a
  // pause that a stop ends early.
  void AfterFailure(const char* what, const Error& err) {
    Report(services::kError);
    ++failures_;
    if (options_.FailuresPerWarning != 0 && failures_ % options_.FailuresPerWarning == 0) {
      log::Warn("{} {}", what, err.message());
    }
    if (options_.Sleep) {
      options_.Sleep(options_.RetryPause, exit_.get_token());
    } else {
      (void)SleepFor(options_.RetryPause, exit_.get_token());
    }
  }

  // Whether the peer on `conn` may use the link: this user, root, or a member of
  // the peer group. A refused peer is closed, and logged once per user.
  bool PeerAllowed(PipeConn& conn) {
    auto peer = conn.Peer();
    if (peer) {
      if (peer->uid == 0 || peer->uid == ::geteuid()) return true;
      if (peer_group_ && (peer->gid == *peer_group_ ||
                          std::ranges::find(peer->groups, *peer_group_) != peer->groups.end())) {
        return true;
      }
    }
    (void)conn.Close();
    const long uid = peer ? static_cast<long>(peer->uid) : -1;
    if (refused_.size() < kMaxRefusedUsersLogged && refused_.insert(uid).second) {
      if (peer) {
        log::Warn("link {}: refused a peer of uid {} (not this user, root or the link group)",
                  socket_, uid);
      } else {
        log::Warn("link {}: refused a peer: {}", socket_, peer.error().message());
      }
    }
    return false;
  }

  void RunActive() {
    const std::string path = Trim(socket_);
    if (path.empty()) log::Fatal("error resolving address: {} invalid socket name", socket_);
    while (!Exiting()) {
      auto dialed = net::pipe::DialTimeout(path, options_.DialTimeout);
      if (Exiting()) break;
      if (!dialed) {
        AfterFailure("error dialing connection:", dialed.error());
        continue;
      }
      Report(services::kOK);
      auto turn = StartTurn(std::move(*dialed));
      Finish(turn);
    }
  }

  void RunPassive() {
    auto checked = ListenPath(socket_);
    if (!checked) log::Fatal(checked.error().message());
    const std::string& path = *checked;
    if (!options_.PeerGroup.empty()) peer_group_ = GroupId(options_.PeerGroup);
    const platform::Fd dir_fd = OpenSocketDir(DirOf(path));
    auto listener = net::pipe::Listen(path, peer_group_ ? kGroupSocketMode : kSocketMode);
    if (!listener) log::Fatal(listener.error().message());
    if (peer_group_) GiveToGroup(dir_fd.get(), BaseOf(path), *peer_group_);
    net::pipe::PipeListener& l = **listener;
    const std::stop_callback close_listener(exit_.get_token(), [&l] { (void)l.Close(); });
    std::unique_ptr<Turn> current;
    while (!Exiting()) {
      auto accepted = l.Accept();
      if (accepted && !*accepted) accepted = Fail("EOF", ErrorKind::kClosed);
      // A refused peer does not replace the one being served.
      if (accepted && !PeerAllowed(**accepted)) continue;
      if (current) {
        current->End();
        Finish(current);
      }
      if (Exiting()) break;
      if (!accepted) {
        AfterFailure("error accepting connection:", accepted.error());
        continue;
      }
      Report(services::kOK);
      current = StartTurn(std::move(*accepted));
    }
    current.reset();  // ends the turn and waits for its handlers
    (void)l.Close();
  }

  // Lets the peer group connect: the socket `name` in the checked directory
  // `dir_fd` gets that group and its mode, never through a symbolic link (it was
  // bound with the group bits already, less what the umask took).
  void GiveToGroup(int dir_fd, const std::string& name, gid_t group) {
    if (::fchownat(dir_fd, name.c_str(), static_cast<uid_t>(-1), group, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(dir_fd, name.c_str(), kGroupSocketMode, AT_SYMLINK_NOFOLLOW) != 0) {
      log::Fatal("error giving the link socket to group {}: {}", options_.PeerGroup,
                 platform::SysText(errno));
    }
  }

  const std::string socket_;
  const std::string checkin_;
  const LinkOptions options_;
  std::vector<CommFunc> handlers_;
  std::stop_source exit_;  // the link stops: the task's stop, a handler, or no handler left
  std::optional<gid_t> peer_group_;
  std::set<long> refused_;
  std::uint32_t failures_ = 0;
};

}  // namespace

Status CheckListenPath(const std::string& socket, const std::string& peerGroup) {
  auto path = ListenPath(socket);
  if (!path) return Fail(path.error());
  if (!peerGroup.empty()) {
    if (auto gid = LookUpGroup(peerGroup); !gid) return Fail(gid.error());
  }
  // The nearest directory that exists: what MakeRunDir would make below it must
  // be makeable, and what exists must pass the checks the socket's side makes.
  const std::string socket_dir = DirOf(*path);
  std::string dir = socket_dir;
  for (struct stat st {};; dir = DirOf(dir)) {
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail("error creating run dir: mkdir " + dir + ": not a directory");
      break;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      return Fail(
          fmt::format("error creating run dir: stat {}: {}", dir, platform::SysText(errno)));
    }
    if (DirOf(dir) == dir) break;
  }
  if (dir == socket_dir) {
    if (auto opened = OpenCheckedSocketDir(dir); !opened) return Fail(opened.error());
    return Ok();
  }
  if (dir == DirOf(socket_dir)) {
    if (auto opened = OpenCheckedRunDir(dir); !opened) return Fail(opened.error());
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return Fail(
        fmt::format("error creating run dir: mkdir under {}: {}", dir, platform::SysText(errno)));
  }
  return Ok();
}

AgentLink ConnectAgents(std::string socket, std::string checkinName, bool active,
                        const Runner& runner, std::vector<CommFunc> userf, LinkOptions options) {
  AgentLink link;
  if (userf.empty()) return link;
  link.task =
      runner([socket = std::move(socket), checkin = std::move(checkinName), active,
              handlers = std::move(userf), options = std::move(options)](std::stop_token stop) {
        Link(socket, checkin, options, handlers).Run(stop, active);
      });
  return link;
}

}  // namespace qm::link
