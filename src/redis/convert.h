// Reply converters: turn what Do returns into text in one step around the call,
// e.g. String(conn.Do("INFO")) or Strings(conn.Do("CONFIG", "GET", "*")).
//
// Both pass an error that the call returned through unchanged, and fail only on a
// nil reply (ErrNil) or a reply of the wrong kind.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "redis/reply.h"

namespace qm::redis {

// "kvlink: nil returned" (ErrorKind::kNil): the reply was a null bulk string or
// null array.
const Error& ErrNil();

// A bulk string's bytes or a status line's text. A server error reply comes back
// as its Error; integers and arrays fail with "kvlink: unexpected type for String,
// got type <type>".
Result<std::string> String(const Response& r);

// The elements of an array of bulk strings, a null element as the empty text. Any
// other element kind fails with "kvlink: unexpected element type for Strings, got
// type <type>"; a reply that is not an array with "kvlink: unexpected type for
// Strings, got type <type>".
Result<std::vector<std::string>> Strings(const Response& r);

}  // namespace qm::redis
