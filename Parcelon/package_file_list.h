#pragma once

#include <string>

namespace parcelon {

// Writes to the debug log the SHA-256 digest of folder/"temp.exe" (the upload archive of a Redfish staging) and
// of the uncompressed content of each of its members, so the run's log records what was uploaded. A missing file
// gives one line; every failure is one line. Changes no file; a link at the path is not followed.
void list_package_files(const std::string& folder);

}  // namespace parcelon
