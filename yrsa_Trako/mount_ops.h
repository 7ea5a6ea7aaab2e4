#pragma once

// The staging library's mount boundary: the two system calls that mount a staging partition's FAT volume and
// unmount it, and the kernel's mount table that says what is mounted where. Bound when the program is linked:
// yrsa_trako carries the kernel's mount(2), umount2(2) and /proc/self/mountinfo (mount_ops_linux.cpp); tests link
// test_support/kobal_disks, which mounts the simulated partition's backing folder in their private mount namespace
// instead and shows its mounts in the table as the kernel shows a FAT volume's. The shipped library has no switch
// that could redirect it.
//
// The calls return 0 on success and -1 with errno set on failure, as the system calls do.

#include <charconv>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace trako {

// One line of the mount table.
struct MountEntry {
    int id = 0;           // the mount's ID
    unsigned major = 0;   // the device the mounted file system lies on (0:n for a file system of no device)
    unsigned minor = 0;
    std::string root;     // the folder of that file system the mount shows ("/" for all of it)
    std::string point;    // where it is mounted, as an absolute path of this mount namespace
    std::string fstype;   // the file-system type ("vfat")
    std::string source;   // the source the mount was made from (the device path given to mount(2))
};

struct MountOps {
    int (*mount)(const char* source, const char* target, const char* fstype, unsigned long flags, const void* data);
    int (*umount2)(const char* target, int flags);
    // The mount table in mount order (a later mount on the same point lies over an earlier one); empty when it
    // cannot be read.
    std::vector<MountEntry> (*table)();
};

const MountOps& mount_ops();

// Reverses the octal escapes of the mount table's fields ("\040" for a blank and the like).
inline std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4) {
            int value = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; ++k) {
                const char c = field[i + k];
                octal = octal && c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal && value <= 0xFF) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The entries of /proc/self/mountinfo text: "id parent major:minor root point options [optional fields] - type
// source super-options". Lines that do not have that shape (a device that is no two decimal numbers included) are
// left out.
inline std::vector<MountEntry> ParseMountInfo(std::istream& text) {
    std::vector<MountEntry> entries;
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        std::string parent, devno, root, point, options, field;
        if (!(fields >> entry.id >> parent >> devno >> root >> point >> options)) continue;
        const auto number = [](const char* first, const char* last, unsigned& value) {
            const auto [ptr, ec] = std::from_chars(first, last, value);
            return first != last && ec == std::errc() && ptr == last;
        };
        const size_t colon = devno.find(':');
        if (colon == std::string::npos || !number(devno.data(), devno.data() + colon, entry.major) ||
            !number(devno.data() + colon + 1, devno.data() + devno.size(), entry.minor)) {
            continue;
        }
        while (fields >> field && field != "-") {
        }
        std::string fstype, source;
        if (field != "-" || !(fields >> fstype >> source)) continue;
        entry.root = UnescapeMountField(root);
        entry.point = UnescapeMountField(point);
        entry.fstype = UnescapeMountField(fstype);
        entry.source = UnescapeMountField(source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace trako
