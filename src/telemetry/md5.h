// MD5 of a byte string, shared by the identifier and timestamp helpers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm::telemetry::internal {

std::array<std::uint8_t, 16> Md5(std::string_view data);

}  // namespace qm::telemetry::internal
