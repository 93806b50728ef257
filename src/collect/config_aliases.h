// Configuration settings the server lists twice: under their current name and
// under an old alias ("replicaof" and "slaveof"), always with the same value. The
// configuration collector keeps the current name only, so one change is one
// event and the uploaded set holds each setting once.
#pragma once

#include <map>
#include <string>

namespace qm::collect {

// Drops every alias whose current name is in `settings` too. An alias alone (a
// server older than its current name) stays as it is.
void DropSettingAliases(std::map<std::string, std::string>& settings);

}  // namespace qm::collect
