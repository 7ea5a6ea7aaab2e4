#pragma once

#include <string>
#include <vector>

namespace parcelon {

// The members of a payload folder in archive order: below each folder, its entries sorted by name (byte order),
// a folder ("name/") followed at once by everything in it. Fails on anything but regular files and folders (a
// symbolic link included) and on names that are not printable ASCII or hold a backslash.
bool list_payload_members(const std::string& payload_dir, std::vector<std::string>& members, std::string& error);

// Writes `output`: the bytes of `executable` followed by a payload archive of every file and folder below
// `payload_dir`, laid out as the package executable reads it (Deflate members, folder entries with a data
// descriptor, version made by 20 with no Unix attributes, no extra fields, offsets from the file's first byte).
// The output replaces any file at its path only once it is complete; it gets mode 0755.
bool build_package(const std::string& executable, const std::string& payload_dir, const std::string& output,
                   std::string& error);

}  // namespace parcelon
