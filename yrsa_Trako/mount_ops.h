#pragma once

// The staging library's mount boundary: the two system calls that mount a staging partition's FAT volume and
// unmount it, the kernel's mount table that says what is mounted where, the exclusive open of a disk's node that
// says whether anything still holds the disk, and the open of that node through which its volume label is read.
// Bound when the program is linked: yrsa_trako carries the kernel's mount(2), umount2(2), /proc/self/mountinfo and
// open(2) (mount_ops_linux.cpp); tests link
// test_support/kobal_disks, which mounts the simulated partition's backing folder in their private mount namespace
// instead, shows its mounts in the table as the kernel shows a FAT volume's and answers the exclusive open as the
// kernel does. The shipped library has no switch that could redirect it.
//
// The calls return 0 (a descriptor for `claim` and `open_for_label`) on success and -1 with errno set on failure, as
// the system calls do.

#include <charconv>
#include <istream>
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
    // Opens a disk's node read-only for exclusive use (open(2) with O_EXCL on a block device), close-on-exec: -1 with
    // EBUSY while anything holds the disk, in any mount namespace: a mount of it, a volume of it unmounted lazily
    // that a program still uses, another exclusive opener. While the descriptor stays open nothing can mount it.
    // Only the block device <major>:<minor> is opened, and no link is followed: a node that is anything else (moved
    // away and replaced, another disk's node, a character device, a link) gives -1 with ENOTBLK, without being
    // opened, so that the answer is that disk's.
    int (*claim)(const char* node, unsigned major, unsigned minor);
    // Opens the same node, judged as `claim` judges it, read-only, non-blocking and close-on-exec, but shared: to read
    // the disk's volume label, whoever else holds the disk. Its descriptor is closed at once, for as long as it is
    // open the host holds the disk.
    int (*open_for_label)(const char* node, unsigned major, unsigned minor);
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
// source super-options", the fields parted by single blanks, as the kernel writes them. The kernel escapes only the
// blank, the tab, the newline and the backslash inside a field: any other character (a carriage return among them)
// stays as it is, and a field may be empty (a source given as ""). Lines that do not have that shape (a device that
// is no two decimal numbers included) are left out.
inline std::vector<MountEntry> ParseMountInfo(std::istream& text) {
    const auto number = [](const std::string& field, size_t first, size_t last, auto& value) {
        const char* begin = field.data() + first;
        const char* end = field.data() + last;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        return begin != end && ec == std::errc() && ptr == end;
    };
    std::vector<MountEntry> entries;
    std::string line;
    while (std::getline(text, line)) {
        std::vector<std::string> fields;
        for (size_t at = 0;;) {
            const size_t blank = line.find(' ', at);
            fields.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
            if (blank == std::string::npos) break;
            at = blank + 1;
        }
        // The separator comes after the six fixed fields and any optional ones; the type and the source follow it.
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 2 >= fields.size()) continue;
        MountEntry entry;
        const std::string& devno = fields[2];
        const size_t colon = devno.find(':');
        if (!number(fields[0], 0, fields[0].size(), entry.id) || colon == std::string::npos ||
            !number(devno, 0, colon, entry.major) || !number(devno, colon + 1, devno.size(), entry.minor)) {
            continue;
        }
        entry.root = UnescapeMountField(fields[3]);
        entry.point = UnescapeMountField(fields[4]);
        entry.fstype = UnescapeMountField(fields[separator + 1]);
        entry.source = UnescapeMountField(fields[separator + 2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace trako
