#pragma once

#include <string>

namespace parcelon {

// Moves every entry of folder/subfolder up into the folder, replacing files of the same name and merging folders
// of the same name. Symbolic links are moved as links, never followed; a subfolder that is itself a link is no
// subfolder, and nothing is moved out of the folder it leads to. A link that the move has made lead out of the
// folder is removed (see remove_links_leading_out). Failures are logged and passed over; the subfolder itself
// stays (empty when every move succeeded).
void correct_dir_structure(const std::string& folder, const std::string& subfolder);

// Removes every symbolic link of the folder's tree that leads out of the folder, by the extraction's own rule,
// each with a debug log line under `step`'s name. For the steps that move extracted entries up a level: a relative
// link that stayed inside where it was extracted can lead out from its new place ("l64/x" -> "../a" becomes "x"
// -> "../a"), and a link passing through a moved one's name can too. Links that stay inside are left as they are.
void remove_links_leading_out(const std::string& folder, const std::string& step);

// Gives the owner the execute bit on the folder and on every file and folder below it. Symbolic links are passed
// over: no mode is changed through a link and no link is walked into. Returns false when every entry got the bit,
// true when a step failed (the walk stops at the first failure).
bool add_execute_permission(const std::string& folder);

}  // namespace parcelon
