// Package digest: the delimiters of the name-value pairs the agent writes into
// comment tags.
#pragma once

#include <string>

namespace qm::telemetry {

// Two characters: the first separates a name from its value, the second one tag
// from the next. Default "= "; set once at start-up from the option
// "tag-delimiters" and only read afterwards.
inline std::string TagDelimiters = "= ";

}  // namespace qm::telemetry
