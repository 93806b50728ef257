// The build's version text, reported in check-ins, the start-up event and the
// interrupt line.
#pragma once

#include <string_view>

namespace qm::services {

inline constexpr std::string_view kVersion = "1.6.702";

}  // namespace qm::services
