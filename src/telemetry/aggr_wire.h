// The two datagram formats the aggregator accepts, both ways: writing (the senders
// in aggregator.h) and reading (the sink tool and tests). docs/aggregator-protocols.md
// describes them for whoever writes the aggregator.
//
// Text: one line per value, "[host ]name value type", host only when > 0; values in
// plain decimal ("t" values in microseconds followed by "us").
// Binary: one record stream per datagram (recstream.h): the Observation type
// definition, then one list of Observation records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "telemetry/records.h"
#include "telemetry/recstream.h"

namespace qm::telemetry {

// Appends v as the shortest plain decimal that reads back as v, never with an
// exponent; "NaN", "+Inf", "-Inf". Allocates only if *out must grow.
void AppendPlainFloat(std::string* out, double v);

// Appends the text line of one value, without a line feed. A type other than "c",
// "d", "g" or "t" is a programming fault: throws std::logic_error
// ("unimplemented type" and the type character).
void AppendTextLine(std::string* out, std::uint64_t host, const telemetry::Specimen& sp);

// Writes one binary datagram's stream: the Observation definition and a list of
// the `n` specimens from `first` on as Observation records with the sample's Host
// and Timestamp, Rate 0. Starts a new stream on `enc` (the caller clears the
// buffer). Allocates only if the buffer must grow.
void EncodeObservationBatch(telemetry::RecordEncoder* enc, const telemetry::Sample& sample,
                            telemetry::SpecimenSet::const_iterator first, std::size_t n);

// Reads one datagram of either protocol into observations. Text lines carry no
// time, so they get `received`. Binary datagrams must hold whole items of
// Observation records (other types are skipped).
Result<std::vector<telemetry::Observation>> ParseDatagram(std::string_view datagram,
                                                          telemetry::Ts received);

}  // namespace qm::telemetry
