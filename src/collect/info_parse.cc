#include "collect/info_parse.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "base/format.h"
#include "log/log.h"
#include "telemetry/records.h"

namespace qm::collect {
namespace {

constexpr std::string_view kCmdstatPrefix = "cmdstat_";
constexpr std::string_view kErrorstatPrefix = "errorstat_";
constexpr std::string_view kLatencyPrefix = "latency_percentiles_usec_";
constexpr std::string_view kReplicaPrefix = "slave";
constexpr std::string_view kDbPrefix = "db";
constexpr std::string_view kLastSaveField = "rdb_last_save_time";
constexpr std::string_view kLastSaveName = "redis.status.rdb_secs_since_last_save";
constexpr std::string_view kUptimeField = "uptime_in_seconds";

// from_chars takes a "-" sign only; a leading "+" is allowed too, but not "+-".
bool DropPlus(std::string_view* s) {
  if (s->empty() || s->front() != '+') return true;
  s->remove_prefix(1);
  return s->empty() || s->front() != '-';
}

// A decimal integer filling the whole text, with an optional sign.
bool ParseInt(std::string_view s, std::int64_t* out) {
  if (!DropPlus(&s)) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// A float filling the whole text; an error text (for the debug line) otherwise.
std::string_view ParseFloat(std::string_view s, double* out) {
  if (!DropPlus(&s)) return "invalid syntax";
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return "invalid syntax";
  return {};
}

// Reads one integer at the front of `*s`, advancing it.
std::string_view ScanInt(std::string_view* s, std::int64_t* out) {
  std::string_view t = *s;
  if (!DropPlus(&t)) return "expected integer";
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  if (ec == std::errc::result_out_of_range) return "integer overflow";
  if (ec != std::errc()) return "expected integer";
  s->remove_prefix(static_cast<std::size_t>(end - s->data()));
  return {};
}

// Specimen names are built once with their final size: one allocation each.
std::string Concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// `prefix` followed by one or more decimal digits and nothing else.
bool IsNumbered(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Calls fn(key, value) for each "key=value" of a comma-separated list; parts
// without "=" are passed with an empty value.
template <class Fn>
void ForEachPair(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      fn(part, std::string_view());
    } else {
      fn(part.substr(0, eq), part.substr(eq + 1));
    }
  }
}

// The value of a status field: a number, or 1/0 for the two words of its kind.
bool ReadFieldValue(FieldKind kind, std::string_view text, double* out) {
  std::string_view yes;
  std::string_view no;
  switch (kind) {
    case FieldKind::kNumber:
    case FieldKind::kText:
      return ParseFloat(text, out).empty();
    case FieldKind::kOkErr:
      yes = "ok", no = "err";
      break;
    case FieldKind::kUpDown:
      yes = "up", no = "down";
      break;
    case FieldKind::kRole:
      yes = "master", no = "slave";
      break;
  }
  if (text != yes && text != no) return false;
  *out = text == yes ? 1 : 0;
  return true;
}

void StoreState(const InfoField& field, std::string_view text, ServerState& st) {
  const auto integer = [text](std::optional<std::int64_t>& member) {
    std::int64_t v = 0;
    if (ParseInt(text, &v)) member = v;
  };
  const auto status = [&field, text](std::optional<bool>& member) {
    double v = 0;
    if (ReadFieldValue(field.kind, text, &v)) member = v == 1;
  };
  if (field.memory != MemoryFigure::kNone) {
    double v = 0;
    if (ParseFloat(text, &v).empty()) st.memory[static_cast<std::size_t>(field.memory)] = v;
  }
  switch (field.slot) {
    case StateSlot::kNone:
      break;
    case StateSlot::kVersion:
      st.redis_version.assign(text);
      break;
    case StateSlot::kRunId:
      st.run_id.assign(text);
      break;
    case StateSlot::kRole:
      st.role.assign(text);
      break;
    case StateSlot::kMasterHost:
      st.master_host.assign(text);
      break;
    case StateSlot::kMasterPort:
      integer(st.master_port);
      break;
    case StateSlot::kLinkUp:
      status(st.master_link_up);
      break;
    case StateSlot::kLinkDownSince:
      integer(st.master_link_down_since_seconds);
      break;
    case StateSlot::kRdbSaveOk:
      status(st.rdb_last_bgsave_ok);
      break;
    case StateSlot::kAofWriteOk:
      status(st.aof_last_write_ok);
      break;
    case StateSlot::kAofRewriteOk:
      status(st.aof_last_bgrewrite_ok);
      break;
    case StateSlot::kUptime:
      integer(st.uptime_in_seconds);
      break;
    case StateSlot::kEvictedKeys:
      integer(st.evicted_keys);
      break;
    case StateSlot::kConnectedReplicas:
      integer(st.connected_replicas);
      break;
    case StateSlot::kReplOffset:
      integer(st.master_repl_offset);
      break;
    case StateSlot::kErrorReplies:
      integer(st.total_error_replies);
      break;
    case StateSlot::kMode:
      st.redis_mode.assign(text);
      break;
  }
}

// What one report needs after its last line: a replica's offset is compared with
// the primary's, which the server sends after the replica lines. The difference is
// taken in double: the numbers come from the server and must not overflow.
struct ReportTotals {
  struct Behind {
    std::string name;  // "redis.status.slave<N>_<address>"
    std::int64_t offset;
  };
  std::optional<std::int64_t> repl_offset;
  std::vector<Behind> behind;

  void AddTo(telemetry::Sample& sample) const {
    if (!repl_offset) return;
    for (const Behind& b : behind) {
      sample.Add({Concat(b.name, ".offset_behind"),
                  static_cast<double>(*repl_offset) - static_cast<double>(b.offset),
                  telemetry::kGauge});
    }
  }
};

// Adds the specimens of one line, as Sample::Add does. Their names differ only in
// the last part and sit side by side in the sample's map, so each one after the
// first is placed next to the one before instead of searching the whole map.
class LineSpecimens {
 public:
  explicit LineSpecimens(telemetry::Sample& sample) : sample_(sample), last_(sample.Points.end()) {}

  void Add(telemetry::Specimen sp) {
    if (last_ == sample_.Points.end()) {
      last_ = sample_.Add(std::move(sp));
      return;
    }
    auto hint = last_;
    if (hint->Name < sp.Name) ++hint;
    last_ = sample_.AddNear(hint, std::move(sp));
  }

 private:
  telemetry::Sample& sample_;
  telemetry::SpecimenSet::iterator last_;
};

// A command as a name component: Redis 7 names a subcommand "config|get", and a bar
// has no place in a metric name, so it becomes "config_get". A name with anything
// but lower-case letters, digits, "-" and "_" (a module's dotted name, or a blank
// or line feed from a hostile server) goes through the metric-name scrub.
// Most commands need neither: `storage` is filled only when one applies.
std::string_view CommandComponent(std::string_view command, std::string& storage) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  if (std::all_of(command.begin(), command.end(), plain)) return command;
  storage.assign(command);
  std::replace(storage.begin(), storage.end(), '|', '_');
  if (!std::all_of(storage.begin(), storage.end(), plain)) {
    storage = telemetry::ScrubMetricNameComponent(storage);
  }
  return storage;
}

// "cmdstat_<command>:calls=N,usec=M,usec_per_call=F,rejected_calls=R,failed_calls=E";
// the last two since Redis 6.2.
void AddCommandLine(std::string_view name, std::string_view value, telemetry::Sample& sample,
                    ServerState* state) {
  const std::string_view command = name.substr(kCmdstatPrefix.size());
  std::string storage;
  const std::string_view component = CommandComponent(command, storage);
  std::int64_t numbers[2] = {0, 0};
  int read = 0;
  if (std::string_view err = internal::ScanCallsUsec(value, numbers, &read); !err.empty()) {
    log::Debug("variable {} {}", ForLog(name), err);
    return;
  }
  if (read < 2) {
    log::Debug("variable {} decoded {} argument", ForLog(name), read);
    return;
  }
  if (state != nullptr) {
    state->command_usec = state->command_usec.value_or(0) + static_cast<double>(numbers[1]);
  }
  LineSpecimens line(sample);
  line.Add(telemetry::Specimen{Concat("redis.status.com_", component, ".tput"),
                               static_cast<double>(numbers[0]), telemetry::kCounter});
  line.Add(telemetry::Specimen{Concat("redis.status.com_", component, ".time_us"),
                               static_cast<double>(numbers[1]), telemetry::kCounter});
  // Failed and rejected calls are sent once there are some, like the error
  // prefixes: zeros would double the command specimens of every sample. Most lines
  // end in two zeros and are not split again.
  const bool none_failed = value.ends_with(",rejected_calls=0,failed_calls=0");
  ForEachPair(none_failed ? std::string_view() : value, [&](std::string_view key,
                                                            std::string_view text) {
    const bool is_failed = key == "failed_calls";
    if (!is_failed && key != "rejected_calls") return;
    std::int64_t n = 0;
    if (!ParseInt(text, &n)) {
      log::Debug("variable {} {} {}", ForLog(name), key, Quote(text));
      return;
    }
    if (n == 0) return;
    line.Add(
        {Concat("redis.status.com_", component, is_failed ? ".failed_calls" : ".rejected_calls"),
         static_cast<double>(n), telemetry::kCounter});
  });
}

// "errorstat_<PREFIX>:count=N". The prefix is the first word of an error reply, which
// scripts and modules choose freely: it is made a lower-case name component.
void AddErrorLine(std::string_view name, std::string_view value, telemetry::Sample& sample) {
  const std::string prefix =
      telemetry::ScrubMetricNameComponent(name.substr(kErrorstatPrefix.size()));
  if (prefix.empty()) return;
  ForEachPair(value, [&](std::string_view key, std::string_view text) {
    if (key != "count") return;
    std::int64_t n = 0;
    if (!ParseInt(text, &n)) {
      log::Debug("variable {} count {}", ForLog(name), Quote(text));
      return;
    }
    sample.Add({Concat("redis.status.errorstat_", prefix, ".count"), static_cast<double>(n),
                telemetry::kCounter});
  });
}

// "db<N>:keys=K,expires=E,avg_ttl=T" (T in milliseconds).
void AddDbLine(std::string_view name, std::string_view value, telemetry::Sample& sample) {
  LineSpecimens line(sample);
  ForEachPair(value, [&](std::string_view key, std::string_view text) {
    if (key != "keys" && key != "expires" && key != "avg_ttl") return;
    std::int64_t n = 0;
    if (!ParseInt(text, &n)) {
      log::Debug("variable {} {} {}", ForLog(name), key, Quote(text));
      return;
    }
    std::string specimen = Concat(kStatusPrefix, name, ".");
    specimen.append(key);
    line.Add({std::move(specimen), static_cast<double>(n), telemetry::kGauge});
  });
}

// "slave<N>:ip=A,port=P,state=S,offset=O,lag=L" on a primary. The replica is named by
// its index and address; the address may be an announced host name, so it is made a
// name component.
void AddReplicaLine(std::string_view name, std::string_view value, telemetry::Sample& sample,
                    ReportTotals& totals, ServerState* state) {
  ReplicaLine line;
  std::string_view ip;
  std::string_view state_text;
  bool has_port = false;
  ForEachPair(value, [&](std::string_view key, std::string_view text) {
    std::int64_t n = 0;
    if (key == "ip") {
      ip = text;
    } else if (key == "state") {
      state_text = text;
    } else if (key == "port" || key == "offset" || key == "lag") {
      if (!ParseInt(text, &n)) {
        log::Debug("variable {} {} {}", ForLog(name), key, Quote(text));
      } else if (key == "port") {
        line.port = n;
        has_port = true;
      } else {
        (key == "lag" ? line.lag : line.offset) = n;
      }
    }
  });
  const std::string_view index = name.substr(kReplicaPrefix.size());
  const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), line.index);
  if (ec != std::errc() || ip.empty() || !has_port) {
    log::Debug("variable {} without index or address", ForLog(name));
    return;
  }
  std::string base(kStatusPrefix);
  base += telemetry::ScrubMetricNameComponent(
      Concat(name, "_", ip).append("_").append(std::to_string(line.port)));
  if (line.lag) {
    sample.Add({Concat(base, ".lag"), static_cast<double>(*line.lag), telemetry::kGauge});
  }
  if (line.offset) totals.behind.push_back({base, *line.offset});
  if (state != nullptr) {
    line.ip.assign(ip);
    line.state.assign(state_text);
    state->replicas.push_back(std::move(line));
  }
}

// "latency_percentiles_usec_<command>:p50=F,p99=F,p99.9=F" (microseconds); the
// percentiles are the server's setting. "p99.9" gives the name component "p99_9_us".
void AddLatencyLine(std::string_view name, std::string_view value, telemetry::Sample& sample) {
  const std::string_view command = name.substr(kLatencyPrefix.size());
  LineSpecimens line(sample);
  ForEachPair(value, [&](std::string_view key, std::string_view text) {
    if (key.size() < 2 || key.front() != 'p' ||
        !std::all_of(key.begin() + 1, key.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      return;
    }
    double v = 0;
    if (std::string_view err = ParseFloat(text, &v); !err.empty()) {
      log::Debug("variable {} {} {}: {}", ForLog(name), key, Quote(text), err);
      return;
    }
    std::string storage;
    std::string specimen = Concat("redis.status.latency_", CommandComponent(command, storage), ".");
    for (char c : key) specimen += c == '.' ? '_' : c;
    specimen += "_us";
    line.Add({std::move(specimen), v, telemetry::kGauge});
  });
}

}  // namespace

std::string CommandNameComponent(std::string_view command) {
  std::string storage;
  return std::string(CommandComponent(command, storage));
}

std::optional<RedisVersion> ParseRedisVersion(std::string_view text) {
  RedisVersion v;
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (text.empty() || text.front() < '0' || text.front() > '9') {
      if (i == 0) return std::nullopt;
      break;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *parts[i]);
    if (ec != std::errc()) {
      if (i == 0) return std::nullopt;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty() || text.front() != '.') break;
    text.remove_prefix(1);
  }
  return v;
}

void ServerState::Clear() {
  redis_version.clear();
  redis_mode.clear();
  run_id.clear();
  role.clear();
  master_host.clear();
  master_port.reset();
  master_link_up.reset();
  master_link_down_since_seconds.reset();
  rdb_last_bgsave_ok.reset();
  aof_last_write_ok.reset();
  aof_last_bgrewrite_ok.reset();
  uptime_in_seconds.reset();
  evicted_keys.reset();
  connected_replicas.reset();
  master_repl_offset.reset();
  total_error_replies.reset();
  command_usec.reset();
  replicas.clear();
  memory = NoMemoryFigures();
}

namespace internal {

std::string_view ScanCallsUsec(std::string_view text, std::int64_t out[2], int* read) {
  static constexpr std::string_view kLiterals[2] = {"calls=", ",usec="};
  *read = 0;
  for (int i = 0; i < 2; ++i) {
    const std::string_view lit = kLiterals[i];
    const std::size_t n = std::min(lit.size(), text.size());
    if (text.substr(0, n) != lit.substr(0, n)) return "input does not match format";
    if (n < lit.size()) return {};  // the text ended: fewer numbers
    text.remove_prefix(n);
    if (text.empty()) return {};
    if (std::string_view err = ScanInt(&text, &out[i]); !err.empty()) return err;
    *read = i + 1;
  }
  return {};
}

}  // namespace internal

InfoParser::InfoParser() {
  for (const InfoField& f : kInfoFields) by_length_.at(f.name.size()).push_back(&f);
  for (const InfoField& f : kNewerInfoFields) by_length_.at(f.name.size()).push_back(&f);
  for (const InfoField& f : kMemoryInfoFields) by_length_.at(f.name.size()).push_back(&f);
}

const InfoField* InfoParser::Find(std::string_view name) const {
  if (name.size() > kMaxNameLength) return nullptr;
  for (const InfoField* f : by_length_[name.size()]) {
    if (f->name.front() == name.front() && f->name == name) return f;
  }
  return nullptr;
}

std::int64_t InfoParser::AddReport(std::string_view report, std::int64_t now_unix,
                                   telemetry::Sample& sample, ServerState* state) const {
  std::int64_t uptime = -1;
  ReportTotals totals;
  while (!report.empty()) {
    std::size_t eol = report.find("\r\n");
    std::string_view line = report.substr(0, eol);
    report.remove_prefix(eol == std::string_view::npos ? report.size() : eol + 2);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view strval = line.substr(colon + 1);
    if (name.empty()) continue;

    if (const InfoField* field = Find(name)) {
      if (state != nullptr) StoreState(*field, strval, *state);
      if (field->slot == StateSlot::kReplOffset) {
        std::int64_t offset = 0;
        if (ParseInt(strval, &offset)) totals.repl_offset = offset;
      }
      if (field->kind == FieldKind::kText) continue;
      double value = 0;
      std::string key;
      if (name == kUptimeField) {
        std::int64_t secs = 0;
        if (!ParseInt(strval, &secs)) secs = 0;
        uptime = secs;
        value = static_cast<double>(secs);
        key = Concat(kStatusPrefix, name);
      } else if (name == kLastSaveField) {
        std::int64_t saved = 0;
        if (!ParseInt(strval, &saved)) saved = 0;
        // In double: an extreme save time must not overflow the difference.
        value = static_cast<double>(now_unix) - static_cast<double>(saved);
        key = std::string(kLastSaveName);
      } else if (field->kind == FieldKind::kNumber) {
        if (std::string_view err = ParseFloat(strval, &value); !err.empty()) {
          log::Debug("variable {} parsing {}: {}", ForLog(name), Quote(strval), err);
          continue;
        }
        key = Concat(kStatusPrefix, name);
      } else {
        if (!ReadFieldValue(field->kind, strval, &value)) {
          log::Debug("variable {} unknown value {}", ForLog(name), Quote(strval));
          continue;
        }
        key = Concat(kStatusPrefix, field->specimen.empty() ? name : field->specimen);
      }
      sample.Add(telemetry::Specimen{std::move(key), value, field->code});
      continue;
    }

    switch (name.front()) {
      case 'c':
        if (name.starts_with(kCmdstatPrefix)) AddCommandLine(name, strval, sample, state);
        break;
      case 'd':
        if (IsNumbered(name, kDbPrefix)) AddDbLine(name, strval, sample);
        break;
      case 'e':
        if (name.starts_with(kErrorstatPrefix)) AddErrorLine(name, strval, sample);
        break;
      case 'l':
        if (name.starts_with(kLatencyPrefix) && name.size() > kLatencyPrefix.size()) {
          AddLatencyLine(name, strval, sample);
        }
        break;
      case 's':
        if (IsNumbered(name, kReplicaPrefix)) {
          AddReplicaLine(name, strval, sample, totals, state);
        }
        break;
      default:
        break;
    }
  }
  totals.AddTo(sample);
  return uptime;
}

}  // namespace qm::collect
