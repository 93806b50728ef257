// What the API stand-in answers, and how it reports each request.
//
// The stand-in knows the requests the agent makes (by method and path below the
// "/v2" version prefix) and answers them as the service would: Redis credentials
// and agent configuration from its command line, an empty success for every
// upload. Anything else gets 404. Every request becomes one JSON line:
//
//   {"method":"PUT","path":"/api/v2/hosts/7/variables","status":200,"body":{...}}
//
// with "query" when the request had one, and "body" as JSON when it parses as JSON,
// else as text (absent when empty). Headers are never printed: they carry the token.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qm::tools {

struct StandinOptions {
  std::map<std::string, std::string> credentials;  // empty: the credentials route is 404
  std::map<std::string, std::string> agentConfig;  // served as the agent's configuration
  std::string token;                               // when set, other bearers get 401
};

struct StandinRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after '?', empty if none
  std::string authorization;
  std::string body;  // already gunzipped
};

struct StandinAnswer {
  int status = 200;
  std::string body;  // JSON
};

StandinAnswer Answer(const StandinOptions& options, const StandinRequest& request);

// The request's report line, without the line feed.
std::string ReportLine(const StandinRequest& request, int status);

// A fault the stand-in plays on every API request until told otherwise, set at run
// time by "POST /_standin/fault" with one of these texts as the body:
//   "none"        answer normally
//   "status N"    answer with status N (100..599) and a short JSON message
//   "slow MS"     answer normally after MS milliseconds
//   "cut"         send the headers and half the body, then close the connection
//   "pad N"       answer normally, the body of a POST or PUT (whose answer the
//                 agent does not read) followed by N blanks (0..16777216)
//   "wrong-name"  (with -tls) present a certificate of the same CA for another host
// Requests under a fault are reported like any other, with the status answered.
struct StandinFault {
  enum Kind { kNone, kStatus, kSlow, kCut, kPad, kWrongName } kind = kNone;
  int value = 0;  // the status for kStatus, milliseconds for kSlow, blanks for kPad
};

// Parses a fault text as above; false when it is none of them.
bool ParseFault(std::string_view text, StandinFault* fault);

inline constexpr char kFaultPath[] = "/_standin/fault";

}  // namespace qm::tools
