/*
 * Starts a child binary with its output on two pipes and lets a test wait on what it prints. A
 * background thread cuts the bytes into whole lines and appends them under one mutex, waking
 * waiters through a condition variable. The waiting calls scan those lines from the first one, so
 * a line printed before the call still counts. Reaping is separate: the exit status is collected
 * once, on the caller's thread, and kept, and signals are sent only until then.
 */
#include "e2e/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/child_process.h"

extern char** environ;

namespace qm::e2e {
namespace {

bool IsAgentVariable(std::string_view entry) {
  return entry.starts_with("QM_") || entry.starts_with("__QM_");
}

// The agent filter applies to inherited entries only, so a test can still set such a variable
// through `extra`.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!IsAgentVariable(*e)) env.emplace_back(*e);
  }
  for (const std::string& x : extra) {
    // The name keeps its "=", so "FOO=1" replaces "FOO=0" but leaves "FOOBAR=2" alone. When
    // `extra` names a variable twice, the last entry wins.
    const std::string name = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(x);
  }
  return env;
}

// The pointers refer into the strings of `v`, which must stay alive and unchanged while they are
// used. The null at the end is how the spawned program finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Only the field that applies is set: a child ended by SIGKILL gives code -1 and signal 9, one
// that returned 3 gives code 3 and signal 0.
ExitStatus Decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args, Options options)
    : name_(options.name.empty() ? path : options.name) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input gets end of file at once instead of taking the
  // terminal's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 lose the close-on-exec flag, so the child keeps 1 and 2 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = Environment(options.env);
  std::vector<char*> argv = Pointers(argv_s), envp = Pointers(env_s);
  std::fflush(nullptr);
  const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed next on either outcome. With one still open here, the
  // reader would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(rc);
    // With no valid pid, Signal and Wait do nothing, and the destructor has nothing to kill.
    pid_ = -1;
    ::close(out[0]);
    ::close(err[0]);
    // No reader thread will run, so this makes the waiting calls return at once instead of using
    // up their timeout.
    eof_ = true;
    return;
  }
  reader_ =
      std::jthread([this, o = out[0], e = err[0]](std::stop_token stop) { Read(stop, o, e); });
}

Process::~Process() {
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(10s);
  }
  // A process started by the child may still hold a pipe open, so end of file may not come; the
  // stop request ends the reader anyway. Joining before the report leaves the lines final.
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
  if (::testing::Test::HasFailure()) {
    for (Stream s : {Stream::kOut, Stream::kErr}) {
      const auto lines = Lines(s);
      std::fprintf(stderr, "---- %s %s (%zu lines)\n", name_.c_str(),
                   s == Stream::kOut ? "stdout" : "stderr", lines.size());
      // The end says most about a failure; keep the report readable.
      const std::size_t from = lines.size() > 150 ? lines.size() - 150 : 0;
      for (std::size_t i = from; i < lines.size(); ++i) {
        std::fprintf(stderr, "%s\n", lines[i].substr(0, 400).c_str());
      }
    }
  }
}

void Process::Read(std::stop_token stop, int out_fd, int err_fd) {
  int fds[2] = {out_fd, err_fd};
  while (!stop.stop_requested() && (fds[0] >= 0 || fds[1] >= 0)) {
    // Only open streams are polled, packed to the front; `which` maps an entry back to its stream.
    // With stdout closed, entry 0 is stderr and which[0] is 1.
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        which[n] = i;
        p[n++] = {fds[i], POLLIN, 0};
      }
    }
    // A short poll interval only so that a stop request is noticed.
    if (::poll(p, n, 100) <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      const int i = which[k];
      char buf[8192];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Taken only after the read, so waiters are not held up by system calls on the pipe.
      std::lock_guard lock(mu_);
      if (got <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        // A last line without a line feed still counts as a line once its stream ends.
        if (!partial_[i].empty()) lines_[i].push_back(std::move(partial_[i]));
        partial_[i].clear();
      } else {
        partial_[i].append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        // One read may hold several lines or part of one: "ab\ncd" yields the line "ab" and leaves
        // "cd" for the next read.
        while ((nl = partial_[i].find('\n')) != std::string::npos) {
          lines_[i].push_back(partial_[i].substr(0, nl));
          partial_[i].erase(0, nl + 1);
        }
      }
      cv_.notify_all();
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Process::WaitForLine(Stream s,
                                                const std::function<bool(std::string_view)>& match,
                                                std::chrono::milliseconds timeout) const {
  const int i = static_cast<int>(s);
  std::unique_lock lock(mu_);
  // Kept across wakeups, so `match` sees each line once per call. It runs with mu_ held and must
  // not call back into Lines or CountLines.
  std::size_t seen = 0;
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (; seen < lines_[i].size(); ++seen) {
      if (match(lines_[i][seen])) {
        found = lines_[i][seen];
        return true;
      }
    }
    // Once both streams have ended no line can come, so the wait ends early with `found` empty.
    return eof_;
  });
  return found;
}

std::optional<std::string> Process::WaitForText(Stream s, std::string_view text,
                                                std::chrono::milliseconds timeout) const {
  return WaitForLine(
      s, [&](std::string_view line) { return line.find(text) != std::string_view::npos; }, timeout);
}

bool Process::WaitForCount(Stream s, std::string_view text, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  std::size_t n = 0;
  return WaitForLine(
             s,
             [&](std::string_view line) {
               // The counter works because WaitForLine offers no line twice. For a count of 2, the
               // first hit makes n 1 and is refused, the second is accepted.
               return line.find(text) != std::string_view::npos && ++n >= count;
             },
             timeout)
      .has_value();
}

std::vector<std::string> Process::Lines(Stream s) const {
  std::lock_guard lock(mu_);
  return lines_[static_cast<int>(s)];
}

std::size_t Process::CountLines(Stream s, std::string_view text) const {
  std::size_t n = 0;
  for (const auto& line : Lines(s)) n += line.find(text) != std::string::npos;
  return n;
}

void Process::Signal(int sig) const {
  // After the child is reaped its pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !exit_) ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_ || pid_ <= 0) return exit_;
  // A pidfd turns readable when the process ends, which gives a wait with a timeout that waitpid
  // lacks.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) std::abort();
  pollfd p{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  // The child is not reaped here, so a later Wait can still collect its status.
  if (ready <= 0) return std::nullopt;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = Decode(status);
  return exit_;
}

std::string Built(const std::string& name) { return testing::BuiltBinary(name); }

}  // namespace qm::e2e
