/*
 * Runs a program or a function in a forked child and collects what it prints and how it ends.
 * RunBinary and RunFunction prepare the environment in the parent, then hand Run a closure for the
 * child. Run wires three pipes to the child's standard streams, serves them from one poll loop
 * until both outputs close or time runs out, and then reaps the child.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace qm::testing {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec drops these descriptors in an executed child; the copies dup2 makes on 0, 1
    // and 2 do not carry the flag and stay open.
    if (::pipe2(fd, O_CLOEXEC) != 0) std::abort();
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Setting -1 makes a second close harmless and tells the poll loop to leave this end out.
  void CloseEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::vector<std::string> ChildEnvironment(const ChildOptions& opts) {
  std::map<std::string, std::string> vars;
  auto add = [&](const std::string& entry) {
    const std::size_t eq = entry.find('=');
    // Keyed by name with the whole entry as value, so a later entry replaces an earlier one: "A=1"
    // from the parent and then "A=2" from opts leaves only "A=2".
    vars[entry.substr(0, eq)] = entry;
  };
  if (!opts.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) add(*e);
  }
  for (const auto& e : opts.env) add(e);
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(entry);
  return out;
}

// The pointers lead into the strings of v, so v must outlive them and stay unchanged. The closing
// null is what execve needs to find the end.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Runs `child` in a fork with the pipes wired to its standard streams, then feeds
// stdin, collects stdout/stderr and waits, killing the child at the time limit.
ChildResult Run(const std::function<void()>& child, const ChildOptions& opts) {
  Pipe in, out, err;
  std::fflush(nullptr);  // nothing buffered in the test may be written twice
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::dup2(in.fd[0], 0);
    ::dup2(out.fd[1], 1);
    ::dup2(err.fd[1], 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    child();
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends. While it held a write end of out or err,
  // read would never report end of file and the loop would run to the time limit.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  ChildResult r;
  std::size_t written = 0;
  if (opts.stdin_data.empty()) in.CloseEnd(1);
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Checked before poll, because a negative timeout would make poll wait forever.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    const int ready = ::poll(fds, n, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (nfds_t i = 0; i < n; ++i) {
      // Hang-up and error events count too, so a closed stream reaches read and is seen as end of
      // file.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        const ssize_t w =
            ::write(in.fd[1], opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte gives the child its end of input. A partial write leaves the
        // rest, from written on, for a later round.
        if (w < 0 || written == opts.stdin_data.size()) in.CloseEnd(1);
        continue;
      }
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::string& sink = fds[i].fd == out.fd[0] ? r.out : r.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else {
        (fds[i].fd == out.fd[0] ? out : err).CloseEnd(0);
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

ChildResult RunBinary(const std::string& path, const std::vector<std::string>& args,
                      const ChildOptions& opts) {
  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = ChildEnvironment(opts);
  std::vector<char*> argv = Pointers(argv_s);
  std::vector<char*> envp = Pointers(env_s);
  // execve returns only when it fails; the child then falls through to _exit(127) in Run.
  return Run([&] { ::execve(path.c_str(), argv.data(), envp.data()); }, opts);
}

ChildResult RunFunction(const std::function<int()>& body, const ChildOptions& opts) {
  std::vector<std::string> env_s = ChildEnvironment(opts);
  return Run(
      [&] {
        ::clearenv();
        // putenv keeps the pointer itself, so the loop needs references, and env_s has to live as
        // long as body runs.
        for (auto& e : env_s) ::putenv(e.data());
        const int rc = body();
        // _Exit does not flush stdio, so buffered output would be lost without this.
        std::fflush(nullptr);
        std::_Exit(rc);
      },
      opts);
}

// Looks one directory deep, under src before tools, and takes the first match. A missing top
// directory yields an empty loop through ec, and the fallback path is returned without a check
// that it exists.
std::string BuiltBinary(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path root(QM_BINARY_DIR);
  std::error_code ec;
  for (const char* top : {"src", "tools"}) {
    for (const auto& dir : fs::directory_iterator(root / top, ec)) {
      if (fs::exists(dir.path() / name, ec)) return (dir.path() / name).string();
    }
  }
  return (root / name).string();
}

}  // namespace qm::testing
