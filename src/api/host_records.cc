/*
 * Maps three record types to and from JSON through one constant table each, pairing a JSON key
 * with a pointer to member. The JSON library's conversion hooks at the end pass the record and its
 * table to the shared field writer or reader, so both directions use the same keys.
 */
#include "api/host_records.h"

#include <tuple>

#include "api/json_fields.h"

namespace qm::api {
namespace {

using internal::Field;
using internal::kOmitEmpty;

// Renaming a key here changes both what is sent and what is accepted. A tuple lets entries point
// to members of different types.
constexpr std::tuple kHostFields{
    Field{"id", &Host::ID},
    Field{"uuid", &Host::UUID},
    Field{"created", &Host::Created},
    Field{"updated", &Host::Updated},
    Field{"deleted", &Host::Deleted},
    Field{"lastSeen", &Host::LastSeen},
    Field{"parent", &Host::Parent},
    Field{"name", &Host::Name},
    Field{"type", &Host::Type},
    Field{"description", &Host::Description},
    Field{"status", &Host::Status},
    Field{"tags", &Host::Tags},
    Field{"os", &Host::Os},
    Field{"arch", &Host::Arch},
    Field{"options", &Host::Options, kOmitEmpty},
    Field{"discovered", &Host::Discovered},
};

// An agent sent with all 19 members counts as at least 20 values, its object included, so
// kListAgents' 20000 values admit at most 999 in one array (999 * 20 + 1 = 19981).
constexpr std::tuple kAgentFields{
    Field{"agent", &Agent::Agent},
    Field{"osHost", &Agent::OsHost},
    Field{"targetHost", &Agent::TargetHost},
    Field{"version", &Agent::Version},
    Field{"currentVersion", &Agent::CurrentVersion},
    Field{"checksum", &Agent::Checksum},
    Field{"autoUpgrade", &Agent::AutoUpgrade},
    Field{"isSupervisor", &Agent::IsSupervisor},
    Field{"running", &Agent::Running},
    Field{"enabled", &Agent::Enabled},
    Field{"active", &Agent::Active},
    Field{"needsRestart", &Agent::NeedsRestart},
    Field{"commandsPending", &Agent::CommandsPending},
    Field{"status", &Agent::Status},
    Field{"lastSuccessTs", &Agent::LastSuccessTs},
    Field{"lastErrorTs", &Agent::LastErrorTs},
    Field{"lastErrorDesc", &Agent::LastErrorDesc},
    Field{"lastErrorEvent", &Agent::LastErrorEvent},
    Field{"lastSeen", &Agent::LastSeen},
};

constexpr std::tuple kCommandFields{
    Field{"id", &Command::Id},
    Field{"command", &Command::Command},
    Field{"result", &Command::Result},
};

}  // namespace

// The library finds these overloads by argument-dependent lookup, so they must stay outside the
// unnamed namespace.
void to_json(Json& j, const Host& v) { internal::WriteFields(j, v, kHostFields); }
void from_json(const Json& j, Host& v) { internal::ReadFields(j, v, kHostFields); }

void to_json(Json& j, const Agent& v) { internal::WriteFields(j, v, kAgentFields); }
void from_json(const Json& j, Agent& v) { internal::ReadFields(j, v, kAgentFields); }

void to_json(Json& j, const Command& v) { internal::WriteFields(j, v, kCommandFields); }
// A member missing from the table is ignored on reading, so a record read and written back loses
// it.
void from_json(const Json& j, Command& v) { internal::ReadFields(j, v, kCommandFields); }

}  // namespace qm::api
