#pragma once

#include <string>
#include <string_view>

namespace sysio {

// The program a shell started with this process's environment would run for a bare command name: the first
// executable regular file of that name in the absolute folders of PATH (the system's default search path when
// PATH is unset). Relative and empty PATH entries are passed over, so the answer never depends on the working
// folder. Empty when there is none, or when `name` is empty or holds a "/".
std::string find_on_path(std::string_view name);

}  // namespace sysio
