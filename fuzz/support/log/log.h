// The logging that the fuzzed collector sources call, as no-ops. The fuzzers are
// built with clang 14, whose standard library lacks the std::source_location the
// real log/log.h needs; the targets put this folder ahead of src/ instead of
// linking qm_log. What a log line would hold is not under test here.
#pragma once

namespace qm::log {

template <class... A>
void Debug(const A&...) {}
template <class... A>
void Info(const A&...) {}
template <class... A>
void Warn(const A&...) {}

}  // namespace qm::log
