// qm-api-standin: a stand-in for the service API, for tests and the demo.
//
//   qm-api-standin [-listen 127.0.0.1:0] [-tls DIR] [-token T] [-ready-file PATH]
//                  [-cred key=value]... [-config key=value]...
//
// It serves the Redis credentials given with -cred (none: the credentials request
// gets 404) and the agent configuration given with -config, accepts check-ins,
// events, variables, configuration reports, query samples, profiles and logs, and
// prints each request on standard output as one JSON line (standin_routes.h) once
// its answer is written.
// Once it listens it writes "listening on <base URI>" to standard error, and the
// base URI (".../api", what the agent's api-uri takes) into the -ready-file.
// With -tls DIR it speaks HTTPS with a certificate made for 127.0.0.1 and
// localhost by a throw-away authority whose certificate it writes to DIR/ca.pem,
// and closes every connection after one answer.
// With -token, requests that do not carry that bearer token get 401.
// "POST /_standin/fault" sets a fault played on every later request (a status, a
// slow answer, a body cut in half; see StandinFault); it is not reported.
#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "standin_routes.h"
#include "support/test_ca.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qm-api-standin [-listen host:port] [-tls dir] [-token t] "
               "[-ready-file path] [-cred key=value]... [-config key=value]...\n");
  return 2;
}

bool AddPair(std::map<std::string, std::string>& to, const std::string& pair) {
  const std::size_t eq = pair.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  to[pair.substr(0, eq)] = pair.substr(eq + 1);
  return true;
}

// The "wrong-name" fault: the certificate for another host, from the same CA.
struct CertFiles {
  std::string cert, key;
};
CertFiles wrongNameCert;
std::atomic<bool> wrongName{false};

int PickCertificate(SSL* ssl, void* arg) {
  if (!wrongName.load()) return 1;
  const auto* files = static_cast<const CertFiles*>(arg);
  return SSL_use_certificate_file(ssl, files->cert.c_str(), SSL_FILETYPE_PEM) == 1 &&
         SSL_use_PrivateKey_file(ssl, files->key.c_str(), SSL_FILETYPE_PEM) == 1;
}

qm::tools::StandinRequest Recorded(const httplib::Request& req) {
  qm::tools::StandinRequest r;
  r.method = req.method;
  r.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
  r.authorization = req.get_header_value("Authorization");
  r.body = req.body;  // httplib has already undone a gzip Content-Encoding
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  qm::tools::StandinOptions options;
  std::string listen = "127.0.0.1:0";
  std::string tlsDir;
  std::string readyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "-listen" && hasValue) {
      listen = argv[++i];
    } else if (a == "-tls" && hasValue) {
      tlsDir = argv[++i];
    } else if (a == "-token" && hasValue) {
      options.token = argv[++i];
    } else if (a == "-ready-file" && hasValue) {
      readyFile = argv[++i];
    } else if (a == "-cred" && hasValue) {
      if (!AddPair(options.credentials, argv[++i])) return Usage();
    } else if (a == "-config" && hasValue) {
      if (!AddPair(options.agentConfig, argv[++i])) return Usage();
    } else {
      return Usage();
    }
  }
  const std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage();
  const std::string host = listen.substr(0, colon);
  const int wantedPort = std::atoi(listen.c_str() + colon + 1);

  std::unique_ptr<httplib::Server> server;
  if (!tlsDir.empty()) {
    std::filesystem::create_directories(tlsDir);
    qm::testing::TestCa ca(tlsDir);
    // The authority already writes its certificate as ca.pem; copy only if that changes.
    const std::filesystem::path caPem = std::filesystem::path(tlsDir) / "ca.pem";
    std::error_code same;
    if (!std::filesystem::equivalent(ca.ca_file, caPem, same)) {
      std::filesystem::copy_file(ca.ca_file, caPem,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    auto tls = std::make_unique<httplib::SSLServer>(ca.server_cert_file.c_str(),
                                                    ca.server_key_file.c_str());
    if (tls->is_valid()) {
      wrongNameCert = {ca.wrong_name_cert_file, ca.server_key_file};
      SSL_CTX* ctx = tls->ssl_context();
      SSL_CTX_set_cert_cb(ctx, PickCertificate, &wrongNameCert);
      // No resumed sessions and one request per connection: every request shakes
      // hands anew and meets the certificate in force.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
      tls->set_keep_alive_max_count(1);
    }
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) {
    std::fprintf(stderr, "qm-api-standin: cannot set up the server\n");
    return 1;
  }

  std::mutex outMu;
  std::mutex faultMu;
  qm::tools::StandinFault fault;
  auto serve = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == qm::tools::kFaultPath) {
      qm::tools::StandinFault wanted;
      if (req.method != "POST" || !qm::tools::ParseFault(req.body, &wanted)) {
        res.status = 400;
        return;
      }
      std::lock_guard lock(faultMu);
      fault = wanted;
      wrongName.store(wanted.kind == qm::tools::StandinFault::kWrongName);
      res.status = 204;
      return;
    }
    qm::tools::StandinFault now;
    {
      std::lock_guard lock(faultMu);
      now = fault;
    }
    qm::tools::StandinAnswer answer = Answer(options, Recorded(req));
    if (now.kind == qm::tools::StandinFault::kStatus) {
      answer = {now.value, R"({"message":"injected fault"})"};
    } else if (now.kind == qm::tools::StandinFault::kSlow) {
      std::this_thread::sleep_for(std::chrono::milliseconds(now.value));
    } else if (now.kind == qm::tools::StandinFault::kPad &&
               (req.method == "POST" || req.method == "PUT")) {
      answer.body.append(static_cast<std::size_t>(now.value), ' ');
    }
    res.status = answer.status;
    if (now.kind == qm::tools::StandinFault::kCut) {
      // The full length is announced, half of it sent; then the connection closes.
      if (answer.body.size() < 2) answer.body = R"({"message":"cut in half"})";
      res.set_content_provider(
          answer.body.size(), "application/json",
          [body = answer.body](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write(body.data(), body.size() / 2);
            return false;
          });
    } else {
      res.set_content(answer.body, "application/json");
    }
  };
  // Reported once the answer is written (or its writing failed), so that a test
  // that sees the line knows that the agent had its answer.
  server->set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    if (req.path == qm::tools::kFaultPath) return;
    const std::string line = qm::tools::ReportLine(Recorded(req), res.status) + "\n";
    std::lock_guard lock(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  const char* any = ".*";
  server->Get(any, serve);  // HEAD too
  server->Post(any, serve);
  server->Put(any, serve);
  server->Delete(any, serve);

  const int port = wantedPort == 0 ? server->bind_to_any_port(host)
                                   : (server->bind_to_port(host, wantedPort) ? wantedPort : -1);
  if (port <= 0) {
    std::fprintf(stderr, "qm-api-standin: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  const std::string base = std::string(tlsDir.empty() ? "http" : "https") + "://" + host + ":" +
                           std::to_string(port) + "/api";
  if (!readyFile.empty()) {
    const std::string tmp = readyFile + ".tmp";
    std::ofstream(tmp) << base << "\n";
    std::filesystem::rename(tmp, readyFile);
  }
  std::fprintf(stderr, "qm-api-standin: listening on %s\n", base.c_str());
  return server->listen_after_bind() ? 0 : 1;
}
