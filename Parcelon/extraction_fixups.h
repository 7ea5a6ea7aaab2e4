#pragma once

#include <string>

namespace parcelon {

// Moves every entry of folder/subfolder up into the folder, replacing files of the same name and merging folders
// of the same name. Symbolic links are moved as links, never followed; a subfolder that is itself a link is no
// subfolder, and nothing is moved out of the folder it leads to. Failures are logged and passed over; the
// subfolder itself stays (empty when every move succeeded).
void correct_dir_structure(const std::string& folder, const std::string& subfolder);

// Gives the owner the execute bit on the folder and on every file and folder below it. Symbolic links are passed
// over: no mode is changed through a link and no link is walked into. Returns false when every entry got the bit,
// true when a step failed (the walk stops at the first failure).
bool add_execute_permission(const std::string& folder);

}  // namespace parcelon
