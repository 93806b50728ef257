// How much of an answer each resource operation that decodes one accepts: the
// body's bytes (after gzip decoding) and what its JSON may build. Operations that
// decode nothing read the body through a byte counter and keep none of it, so
// their answers have no limit.
//
// Each limit is a few times the largest answer the service can legitimately send
// for the operation; the reasoning is beside each figure and in
// docs/api-client.md. The JSON of every answer goes through the counter of
// api/answer.h before a document is built.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/answer.h"

namespace qm::api {

struct OperationLimit {
  std::string_view operation;  // named in the error: "list query samples"
  std::size_t max_bytes;       // body after gzip decoding
  AnswerLimits json;
};

inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;

namespace limits {

// One string map: an agent's configuration (some 50 options of at most a few
// hundred bytes each, under 16 KiB), a host's credentials or configuration (a
// handful of entries). One level, a value per entry.
inline constexpr std::size_t kMapBytes = 64 * kKiB;
inline constexpr std::size_t kMapValues = 4096;

// One host record: 16 fields, tags and options; about 1 KiB.
inline constexpr OperationLimit kCreateHost{"create host", 64 * kKiB, {8, 4096}};

// A host's agents (a few per host, some 10 fields each) and an agent's pending
// commands (a few, each with its arguments as one text).
inline constexpr OperationLimit kListAgents{"list agents", 1 * kMiB, {8, 20000}};
inline constexpr OperationLimit kListCommands{"list commands", 1 * kMiB, {8, 20000}};

// A page of hosts: up to 5,000 records of about 1 KiB and 40 values each: 5 MiB
// and 200,000 values.
inline constexpr OperationLimit kListHosts{"list hosts", 8 * kMiB, {8, 200000}};

// A page of query samples: up to 1,000 samples of a few KiB (the query text in
// Base64, warnings, an explain plan) and some 100 values each: a few MiB.
inline constexpr OperationLimit kListSamples{"list query samples", 16 * kMiB, {64, 200000}};

inline constexpr OperationLimit Map(std::string_view operation) {
  return {operation, kMapBytes, {8, kMapValues}};
}

}  // namespace limits
}  // namespace qm::api
