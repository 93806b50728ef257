// ApiResponse: what the service answered, as the request routine hands it back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::api {

// Header name in canonical form: the first letter and every letter after a "-" in
// upper case, the others in lower case ("x-qm-meta-total" -> "X-Qm-Meta-Total"). A
// name holding a byte that is not allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // code and reason phrase, e.g. "404 Not Found"
  // Response headers by canonical name, values in arrival order.
  std::map<std::string, std::vector<std::string>> Header;
  // The body as received, when the request decodes its answer (already read and
  // finished with; callers normally look only at the status and the headers).
  // Empty for a request that decodes nothing: its body is read and dropped.
  std::string Body;

  // First value of header `name` (any case), "" when absent.
  std::string GetHeader(std::string_view name) const;

  // For each header whose canonical name contains "X-Qm-Meta-" anywhere: the name
  // with the first occurrence removed, mapped to the header's first value.
  std::map<std::string, std::string> Meta() const;
};

// What every request and resource operation answers: the response when one came
// back (also alongside some errors, such as a status above 299 or a refused
// redirect), and the error, if any.
struct [[nodiscard]] Outcome {
  std::optional<ApiResponse> response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// An Outcome with the operation's result. The result holds whatever the response's
// JSON filled, also on failure.
template <class T>
struct [[nodiscard]] OutcomeOf : Outcome {
  T value{};
};

namespace internal {

// Adds one raw header line as the HTTP layer hands it over (line end included) to
// `response`. A status line ("HTTP/1.1 404 Not Found", also an interim 100 answer)
// starts afresh: it sets StatusCode and Status (with the usual reason phrase when
// the line has none, as in HTTP/2) and drops the headers gathered so far.
void AddHeaderLine(ApiResponse& response, std::string_view line);

}  // namespace internal
}  // namespace qm::api
