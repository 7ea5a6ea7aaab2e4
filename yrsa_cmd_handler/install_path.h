#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace parcelon {

// The command text that installs an application package into `install_path` (the --installpath= value): the
// command line of PIEConfig.xml's "InstallPath" feature with its first "$NAME$" pair replaced by the path.
// PIEConfig.xml is read from the working folder, which the callers have made the extraction folder. Nothing when
// the package is not an application package ("APAC"), PIEConfig.xml cannot be read, has no such feature or its
// command line holds no "$NAME$" pair; each case is logged to the debug log, nothing is printed.
std::optional<std::string> form_application_install_path(const std::string& component_type,
                                                          const std::string& install_path);

// True when folder/name exists (links followed; a broken link, a missing entry or no permission give false).
bool exists_in_folder(std::filesystem::path folder, const std::string& name);

}  // namespace parcelon
