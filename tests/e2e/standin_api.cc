#include "e2e/standin_api.h"

#include <gtest/gtest.h>

namespace qm::e2e {
namespace {

Json Parse(const std::string& line) {
  return Json::parse(line, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

StandinApi::StandinApi(const Options& options) {
  std::vector<std::string> args;
  for (const auto& [k, v] : options.credentials) args.insert(args.end(), {"-cred", k + "=" + v});
  for (const auto& [k, v] : options.agentConfig) args.insert(args.end(), {"-config", k + "=" + v});
  if (!options.token.empty()) args.insert(args.end(), {"-token", options.token});
  if (!options.tlsDir.empty()) args.insert(args.end(), {"-tls", options.tlsDir});
  process_ = std::make_unique<Process>(Built("qm-api-standin"), args,
                                       Process::Options{.name = "qm-api-standin"});
  const std::string_view marker = "listening on ";
  auto line = process_->WaitForText(Stream::kErr, marker);
  if (!line) {
    ADD_FAILURE() << "the API stand-in did not start";
    return;
  }
  uri_ = line->substr(line->find(marker) + marker.size());
}

std::vector<Json> StandinApi::Requests() const {
  std::vector<Json> out;
  for (const std::string& line : process_->Lines(Stream::kOut)) out.push_back(Parse(line));
  return out;
}

std::optional<Json> StandinApi::WaitFor(const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds timeout) const {
  auto line = process_->WaitForLine(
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
  return [method = std::move(method), suffix = std::move(suffix)](const Json& r) {
    if (!r.is_object() || r.value("method", "") != method) return false;
    const std::string path = r.value("path", "");
    return path.ends_with(suffix);
  };
}

}  // namespace qm::e2e
