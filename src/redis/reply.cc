/*
 * Compares replies by content and turns them into text, letting the kind pick the one field that
 * counts and recursing through nested arrays, so their depth costs stack.
 */
#include "redis/reply.h"

#include "base/format.h"

namespace qm::redis {

const Reply& Reply::Ok() {
  static const Reply kOk = Status("OK");
  return kOk;
}

const Reply& Reply::Pong() {
  static const Reply kPong = Status("PONG");
  return kPong;
}

bool operator==(const Reply& a, const Reply& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Reply::Kind::kNil: return true;
    case Reply::Kind::kInteger: return a.integer_ == b.integer_;
    case Reply::Kind::kArray: return a.elements_ == b.elements_;
    // Statuses, errors and bulk strings share str_; the kind check above is what keeps
    // Status("OK") and Bulk("OK") unequal.
    default: return a.str_ == b.str_;
  }
}

std::string_view TypeName(const Reply& r) {
  switch (r.kind()) {
    case Reply::Kind::kNil: return "nil";
    case Reply::Kind::kStatus: return "status";
    case Reply::Kind::kError: return "error";
    case Reply::Kind::kInteger: return "integer";
    case Reply::Kind::kBulk: return "bulk";
    case Reply::Kind::kArray: return "array";
  }
  // Reached only when the kind holds a value outside the enumeration.
  return "nil";
}

std::string ToString(const Reply& r) {
  switch (r.kind()) {
    case Reply::Kind::kNil: return "<nil>";
    case Reply::Kind::kStatus: return r.str();
    case Reply::Kind::kError: return "(error) " + r.str();
    case Reply::Kind::kInteger: return std::to_string(r.integer());
    case Reply::Kind::kBulk: return Quote(r.str());
    // An array of Integer(1) and Status("OK") gives "[1 OK]", an empty one "[]".
    case Reply::Kind::kArray: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.elements().size(); ++i) {
        if (i > 0) out += ' ';
        out += ToString(r.elements()[i]);
      }
      return out + "]";
    }
  }
  return {};
}

}  // namespace qm::redis
