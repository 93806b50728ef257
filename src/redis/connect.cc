#include "redis/connect.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/deadline.h"

namespace qm::redis {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == std::tolower(static_cast<unsigned char>(t));
         });
}

}  // namespace

bool IsNameRefusal(const Error& err) {
  if (!err.is(ErrorKind::kRedisReply)) return false;
  const std::string_view m = err.message();
  return m.starts_with("NOPERM") || StartsWithNoCase(m, "err unknown command") ||
         StartsWithNoCase(m, "err unknown subcommand");
}

std::string_view StepName(DialStep step) {
  switch (step) {
    case DialStep::kConnect:
      return "connect";
    case DialStep::kTlsFiles:
      return "tls files";
    case DialStep::kTls:
      return "tls handshake";
    case DialStep::kAuth:
      return "auth";
    case DialStep::kName:
      return "client setname";
  }
  return "connect";
}

Result<ConnPtr> Connect(const ServerSpec& spec, const DialOptions& limits,
                        const StepObserver& observe) {
  auto report = [&](DialStep step, Status st) {
    if (observe) observe(step, st);
    return st;
  };
  const auto deadline = platform::Deadline::After(limits.ConnectTimeout);

  // The files first: a bad one needs no connection to be found.
  std::shared_ptr<TlsContext> tls_context;
  if (spec.Tls) {
    auto loaded = LoadTls(*spec.Tls);
    if (!report(DialStep::kTlsFiles, loaded ? Ok() : Fail(loaded.error()))) {
      return Fail(loaded.error());
    }
    tls_context = std::move(*loaded);
  }
  auto stream = DialStream(spec.Network, spec.Address, deadline);
  if (!report(DialStep::kConnect, stream ? Ok() : Fail(stream.error()))) {
    return Fail(stream.error());
  }
  StreamPtr s = std::move(*stream);
  if (tls_context) {
    auto tls = StartTls(std::move(s), *tls_context, spec.Address, deadline);
    if (!report(DialStep::kTls, tls ? Ok() : Fail(tls.error()))) return Fail(tls.error());
    s = std::move(*tls);
  }
  ConnPtr c = NewConn(std::move(s), limits.ReadTimeout, limits.WriteTimeout);

  if (!spec.Password.empty() || !spec.User.empty()) {
    const Response r =
        spec.User.empty() ? c->Do("AUTH", spec.Password) : c->Do("AUTH", spec.User, spec.Password);
    if (r.err) {
      (void)report(DialStep::kAuth, Fail(*r.err));
      (void)c->Close();
      return Fail(*r.err);
    }
    (void)report(DialStep::kAuth, Ok());
  }
  if (!spec.ClientName.empty()) {
    // Refused or unknown (an older or restricted server): the name is a courtesy.
    // Any other error reply is the server turning the connection away (a full
    // server answers every new client "ERR max number of clients reached" and
    // closes it): that text is the reason the dial failed.
    const Response r = c->Do("CLIENT", "SETNAME", spec.ClientName);
    if (r.err && !IsNameRefusal(*r.err)) {
      (void)report(DialStep::kName, Fail(*r.err));
      (void)c->Close();
      return Fail(*r.err);
    }
    (void)report(DialStep::kName, Ok());
  }
  return c;
}

}  // namespace qm::redis
