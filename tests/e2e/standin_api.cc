/*
 * Runs the qm-api-standin binary as a child process and reads back what it prints. The constructor
 * turns the options into args_ once, and Launch adds the listen address, so a restart repeats the
 * same arguments with the port already known. Each run keeps its Process in processes_; Requests
 * and Count read the output of them all, while WaitFor asks only the running one. port_ outlives
 * Stop so that Start can bind it again.
 */
#include "e2e/standin_api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

namespace qm::e2e {
namespace {

// A malformed line gives a discarded value instead of an exception. Such a value is not an object,
// and value() on it throws, so a matcher that may meet one must check is_object() first, as Is
// does.
Json Parse(const std::string& line) {
  return Json::parse(line, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

StandinApi::StandinApi(const Options& options) {
  for (const auto& [k, v] : options.credentials) args_.insert(args_.end(), {"-cred", k + "=" + v});
  for (const auto& [k, v] : options.agentConfig) {
    args_.insert(args_.end(), {"-config", k + "=" + v});
  }
  if (!options.token.empty()) args_.insert(args_.end(), {"-token", options.token});
  if (!options.tlsDir.empty()) args_.insert(args_.end(), {"-tls", options.tlsDir});
  tls_ = !options.tlsDir.empty();
  // Port 0 lets the kernel pick a free port; Launch learns the number from the output.
  Launch("127.0.0.1:0");
}

void StandinApi::Launch(const std::string& listen) {
  std::vector<std::string> args = args_;
  args.insert(args.end(), {"-listen", listen});
  processes_.push_back(std::make_unique<Process>(
      Built("qm-api-standin"), args,
      Process::Options{.name = "qm-api-standin #" + std::to_string(processes_.size() + 1)}));
  const std::string_view marker = "listening on ";
  auto line = processes_.back()->WaitForText(Stream::kErr, marker);
  if (!line) {
    ADD_FAILURE() << "the API stand-in did not start on " << listen;
    return;
  }
  // Set only after the listening line was seen: after a failed start Stop does nothing and WaitFor
  // returns at once.
  running_ = true;
  uri_ = line->substr(line->find(marker) + marker.size());
  const std::size_t colon = uri_.rfind(':');
  port_ = std::atoi(uri_.c_str() + colon + 1);
}

void StandinApi::Stop() {
  if (!running_) return;
  processes_.back()->Signal(SIGKILL);
  // Waits for the process to end, so that its listener is gone before Start binds the same port.
  EXPECT_TRUE(processes_.back()->Wait());
  running_ = false;
}

void StandinApi::Start() {
  if (running_) return;
  Launch("127.0.0.1:" + std::to_string(port_));
}

void StandinApi::SetFault(const std::string& fault) {
  // The stand-in's own certificate may be the fault: this client does not check it.
  httplib::Client client((tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                         std::to_string(port_));
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(std::chrono::seconds(10));
  auto res = client.Post("/_standin/fault", fault, "text/plain");
  ASSERT_TRUE(res) << "the API stand-in did not answer: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 204) << fault;
}

const Process* StandinApi::Current() const { return running_ ? processes_.back().get() : nullptr; }

std::vector<Json> StandinApi::Requests() const {
  std::vector<Json> out;
  // Oldest run first, which keeps the requests in order across restarts.
  for (const auto& p : processes_) {
    for (const std::string& line : p->Lines(Stream::kOut)) out.push_back(Parse(line));
  }
  return out;
}

std::optional<Json> StandinApi::WaitFor(const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds timeout) const {
  const Process* process = Current();
  if (!process) return std::nullopt;
  auto line = process->WaitForLine(
      Stream::kOut, [&](std::string_view l) { return match(Parse(std::string(l))); }, timeout);
  if (!line) return std::nullopt;
  return Parse(*line);
}

std::optional<Json> StandinApi::WaitFor(std::string_view method, std::string_view suffix,
                                        std::chrono::milliseconds timeout) const {
  return WaitFor(Is(std::string(method), std::string(suffix)), timeout);
}

std::size_t StandinApi::Count(const std::function<bool(const Json&)>& match) const {
  std::size_t n = 0;
  for (const Json& r : Requests()) n += match(r);
  return n;
}

std::function<bool(const Json&)> StandinApi::Is(std::string method, std::string suffix) {
  // The closure owns both strings, so it may outlive the caller's arguments.
  return [method = std::move(method), suffix = std::move(suffix)](const Json& r) {
    if (!r.is_object() || r.value("method", "") != method) return false;
    const std::string path = r.value("path", "");
    return path.ends_with(suffix);
  };
}

}  // namespace qm::e2e
