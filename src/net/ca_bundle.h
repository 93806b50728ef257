// The root certificates built into the program: the build machine's public CA
// bundle in PEM form, embedded at build time.
#pragma once

#include <string_view>

namespace qm::net {

std::string_view EmbeddedCaBundle();

}  // namespace qm::net
