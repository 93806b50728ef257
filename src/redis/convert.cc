/*
 * Checks each response in one order, first the call's own error and then the reply's kind, and
 * returns either text or an error saying what came instead.
 */
#include "redis/convert.h"

#include "base/format.h"

namespace qm::redis {

const Error& ErrNil() {
  static const Error kErr("kvlink: nil returned", ErrorKind::kNil);
  return kErr;
}

Result<std::string> String(const Response& r) {
  // Must come before the kind check: ErrorConnection pairs its error with a nil reply, which would
  // otherwise be reported as ErrNil.
  if (r.err) return Fail(*r.err);
  switch (r.reply.kind()) {
    case Reply::Kind::kBulk:
    case Reply::Kind::kStatus: return r.reply.str();
    case Reply::Kind::kNil: return Fail(ErrNil());
    case Reply::Kind::kError: return Fail(r.reply.AsError());
    default:
      return Fail(
          fmt::format("kvlink: unexpected type for String, got type {}", TypeName(r.reply)));
  }
}

Result<std::vector<std::string>> Strings(const Response& r) {
  if (r.err) return Fail(*r.err);
  switch (r.reply.kind()) {
    case Reply::Kind::kArray: {
      // Sized up front so that a skipped null leaves an empty string in its own slot: "a", nil,
      // "b" gives {"a", "", "b"}.
      std::vector<std::string> out(r.reply.elements().size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        const Reply& e = r.reply.elements()[i];
        if (e.is_nil()) continue;
        if (!e.is_bulk()) {
          return Fail(
              fmt::format("kvlink: unexpected element type for Strings, got type {}", TypeName(e)));
        }
        out[i] = e.str();
      }
      return out;
    }
    case Reply::Kind::kNil: return Fail(ErrNil());
    case Reply::Kind::kError: return Fail(r.reply.AsError());
    default:
      return Fail(
          fmt::format("kvlink: unexpected type for Strings, got type {}", TypeName(r.reply)));
  }
}

}  // namespace qm::redis
