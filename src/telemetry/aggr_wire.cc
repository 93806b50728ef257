/*
 * Turns telemetry samples into the aggregator's two datagram formats and reads either format back
 * into observations. Going out, the caller asks for one text line per specimen or one binary batch
 * per datagram; coming in, ParseDatagram picks the format from the first byte. Timings are
 * nanoseconds in memory and in binary records, and are scaled only in text. The binary writer
 * relies on its field list and its order of writes staying in step.
 */
#include "telemetry/aggr_wire.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/format.h"

namespace qm::telemetry {

using telemetry::Observation;
using telemetry::Specimen;

void AppendPlainFloat(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The fewest digits that read back, in plain decimal (1e23 as 1 and 23 zeros):
  // std::to_chars in fixed notation prints the exact binary value instead.
  out->append(FormatFloatPlain(v));
}

// The type is looked at last, so when this throws, the host and the name are already in the
// buffer. A timing of 1500000 named m from host 7 gives "7 m 1500us t".
void AppendTextLine(std::string* out, std::uint64_t host, const Specimen& sp) {
  if (host > 0) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, host);
    out->append(buf, r.ptr);
    out->push_back(' ');
  }
  out->append(sp.Name);
  out->push_back(' ');
  switch (sp.Type) {
    case telemetry::kCounter:
    case telemetry::kGauge:
    case telemetry::kCount:
      AppendPlainFloat(out, sp.Value);
      break;
    case telemetry::kTiming:
      AppendPlainFloat(out, sp.Value / 1000);  // nanoseconds to microseconds
      out->append("us");
      break;
    default:
      throw std::logic_error(std::string("unimplemented type") + static_cast<char>(sp.Type));
  }
  out->push_back(' ');
  out->push_back(static_cast<char>(sp.Type));
}

namespace {

// Field order is the wire order: EncodeObservationBatch writes bare values by position, so a
// change here needs the same change there.
const std::vector<telemetry::Field>& ObservationFields() {
  using telemetry::FieldType;
  using K = FieldType::Kind;
  static const std::vector<telemetry::Field> kFields = {
      {"Host", FieldType::Of(K::kUint)},      {"Name", FieldType::Of(K::kText)},
      {"Value", FieldType::Of(K::kFloat)},    {"Type", FieldType::Of(K::kUint)},
      {"Timestamp", FieldType::Of(K::kUint)}, {"Rate", FieldType::Of(K::kFloat)},
  };
  return kFields;
}

}  // namespace

void EncodeObservationBatch(telemetry::RecordEncoder* enc, const telemetry::Sample& sample,
                            telemetry::SpecimenSet::const_iterator first, std::size_t n) {
  // A fresh stream makes Define write the type definition again, so a receiver can decode this
  // datagram even if it missed the ones before.
  enc->Reset();
  const std::uint64_t id = enc->Define("Observation", ObservationFields());
  enc->BeginListValue(id, n);
  auto& w = enc->writer();
  for (std::size_t i = 0; i < n; ++i, ++first) {
    const Specimen& sp = *first;
    w.Array(6);
    w.Uint(sample.Host);
    w.Text(sp.Name);
    w.Float64(sp.Value);
    w.Uint(sp.Type);
    w.Uint(static_cast<std::uint32_t>(sample.Timestamp));
    w.Float64(0);
  }
}

namespace {

Error Bad(std::string m) { return Error(std::move(m), ErrorKind::kProtocol); }

// Fixed notation stops at an exponent, so "1e5" leaves characters over and is refused, as is an
// empty text or a number outside the range of double.
Result<double> ParseNumber(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "+Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return Fail(Bad("bad value " + std::string(s)));
  return v;
}

// Splits at single spaces: two in a row make an empty field, while one at the end of the line adds
// none. Four fields mean a leading host, three mean none.
Result<Observation> ParseTextLine(std::string_view line, telemetry::Ts received) {
  std::vector<std::string_view> f;
  while (!line.empty()) {
    const std::size_t sp = line.find(' ');
    f.push_back(line.substr(0, sp));
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  if (f.size() != 3 && f.size() != 4) return Fail(Bad("bad line"));
  Observation o;
  o.Timestamp = received;
  if (f.size() == 4) {
    const auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), o.Host);
    // Host 0 is refused because the writer leaves the host out in that case.
    if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || o.Host == 0) {
      return Fail(Bad("bad host " + std::string(f[0])));
    }
    f.erase(f.begin());
  }
  o.Name = f[0];
  if (f[2].size() != 1) return Fail(Bad("bad type " + std::string(f[2])));
  o.Type = static_cast<std::uint8_t>(f[2][0]);
  std::string_view value = f[1];
  const bool timing = o.Type == telemetry::kTiming;
  if (timing) {
    if (!value.ends_with("us")) return Fail(Bad("timing without us: " + std::string(value)));
    value.remove_suffix(2);
  } else if (o.Type != telemetry::kCount && o.Type != telemetry::kCounter &&
             o.Type != telemetry::kGauge) {
    return Fail(Bad("bad type " + std::string(f[2])));
  }
  Result<double> v = ParseNumber(value);
  if (!v) return Fail(v.error());
  // Back to nanoseconds: "1500us" becomes 1500000.
  o.Value = timing ? *v * 1000 : *v;
  return o;
}

}  // namespace

// One bad line or record fails the whole datagram, and the observations read before it are not
// returned. An empty datagram gives an empty list.
Result<std::vector<Observation>> ParseDatagram(std::string_view d, telemetry::Ts received) {
  std::vector<Observation> out;
  if (!d.empty() && static_cast<unsigned char>(d[0]) >= 0x80) {  // a CBOR array head
    Result<std::vector<telemetry::RecordValue>> vals = telemetry::DecodeRecords(d);
    if (!vals) return Fail(vals.error());
    for (const telemetry::RecordValue& v : *vals) {
      if (v.type_name != "Observation") continue;
      // A single record is wrapped in an array so that the loop below serves lists and single
      // values alike.
      const nlohmann::json one = nlohmann::json::array({v.value});
      for (const nlohmann::json& r : v.list ? v.value : one) {
        if (r.is_null()) continue;
        Observation o;
        // Read at full width and checked below, since narrowing first would turn a type of 300
        // into 44.
        std::uint64_t type = 0, t = 0;
        Status s = telemetry::ReadField(r, "Host", &o.Host)
                       .and_then([&] { return telemetry::ReadField(r, "Name", &o.Name); })
                       .and_then([&] { return telemetry::ReadField(r, "Value", &o.Value); })
                       .and_then([&] { return telemetry::ReadField(r, "Type", &type); })
                       .and_then([&] { return telemetry::ReadField(r, "Timestamp", &t); })
                       .and_then([&] { return telemetry::ReadField(r, "Rate", &o.Rate); });
        if (!s) return Fail(s.error());
        if (type > 0xff || t > 0xffffffffu) return Fail(Bad("observation field out of range"));
        o.Type = static_cast<std::uint8_t>(type);
        o.Timestamp = static_cast<std::uint32_t>(t);
        out.push_back(std::move(o));
      }
    }
    return out;
  }
  while (!d.empty()) {
    const std::size_t nl = d.find('\n');
    const std::string_view line = d.substr(0, nl);
    // A line feed after the last line leaves nothing to read, but an empty line between others
    // reaches ParseTextLine and fails there.
    d = nl == std::string_view::npos ? std::string_view() : d.substr(nl + 1);
    Result<Observation> o = ParseTextLine(line, received);
    if (!o) return Fail(o.error());
    out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace qm::telemetry
