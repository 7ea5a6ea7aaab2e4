/*
 * Carries out whole-file and directory operations: copying, moving, renaming, deleting, listing,
 * making unique names and fetching by command. Most methods check their paths first and then use
 * system calls, while downloads and one form of directory copy go through the command runner in
 * force. The meaning of the result differs between methods: copying and moving a file return true
 * on success, but listing and downloading return true on failure. The unique-name methods return a
 * WexoFile without a path when they fail. Checks made before a call can be outdated, so creation
 * relies on exclusive system calls where an existing file must survive.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_file_util.h"

#include "yrsa_YrsaBaseUtils/wexo/wexo_fs_detail.h"

#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// How often a fresh random name is drawn when the one before was taken.
constexpr int kUniqueNameAttempts = 64;

std::string utf8(const WexoString& text) { return text.GetUTF8String(); }

WexoString from_utf8(const std::string& text) { return WexoString::FromUTF8(text); }

// Numbers in the range the C library's rand() gives, drawn from the system's random source, so that names made
// in the same second (or by two processes) differ.
uint32_t random_number() {
    // One generator per thread, seeded on first use, so no lock is needed.
    static thread_local std::mt19937 generator{std::random_device{}()};
    // Keeps the low 31 bits, which gives 0 to 2147483647.
    return generator() & 0x7fffffffu;
}

// Joins hexadecimal groups without padding, so the length varies but stays within 36 characters. A
// masked group lies in 4000 to 4fff; the one made with % 0x3fff lies in 8000 to bffe.
std::string unique_directory_name() {
    uint32_t r1 = random_number(), r2 = random_number(), r3 = random_number();
    uint32_t r4 = random_number(), r5 = random_number(), r6 = random_number();
    char name[80];
    std::snprintf(name, sizeof name, "%x-%x-%x-%x-%x%x", r6, (r5 & 0xfff) | 0x4000, (r4 & 0xfff) | 0x4000,
                  (r3 % 0x3fff) + 0x8000, r2, (r1 & 0xfff) | 0x4000);
    return name;
}

// Device and inode together identify a file, so two different paths, or hard links, to the same
// file are recognised.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Sends the whole source into the target; false when the transfer stopped short.
bool transfer(int from, int to, off_t size) {
    off_t offset = 0;
    while (offset < size) {
        // One call may send less than asked, and Linux caps it at just under 2 GiB, so a 5 GB file
        // takes at least three rounds. sendfile moves offset forward itself, which is what ends
        // the loop.
        ssize_t sent = ::sendfile(to, from, &offset, static_cast<size_t>(size - offset));
        if (sent < 0) {
            // A signal interrupted the call before anything was sent; offset is unchanged, so the
            // same piece is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (sent == 0) break;  // the source shrank meanwhile: it has been copied as it now is
    }
    return true;
}

}  // namespace

WexoString WexoFileUtil::GetSeparator() { return WexoString("/"); }

// With an empty list, the reserved-name check in WexoFile::HasValidPath rejects nothing.
std::vector<WexoString> WexoFileUtil::GetReservedNames() { return {}; }

// Contains the separator itself, so callers must test single names and not whole paths.
std::vector<WexoString> WexoFileUtil::GetIllegalCharacters() {
    return {WexoString("\\"), WexoString("/"),  WexoString("?"), WexoString("*"),
            WexoString("<"),  WexoString("\""), WexoString(">"), WexoString("|")};
}

// Resolves the link Linux keeps for the running process. Without the name, "/opt/x/app" gives
// "/opt/x"; an unreadable link gives "".
WexoString WexoFileUtil::GetCurrentExecutablePath(bool withName) {
    std::string target;
    if (!sysio::read_link("/proc/self/exe", target)) return WexoString();
    if (!withName) {
        size_t last = target.rfind('/');
        if (last != std::string::npos) target.resize(last);
    }
    return from_utf8(target);
}

// Drops one trailing backslash before asking the system. Links are followed, so a link to a folder
// counts, and an empty path gives false.
bool WexoFileUtil::IsDirectory(const WexoString& path) {
    std::string text = utf8(path);
    if (!text.empty() && text.back() == '\\') text.pop_back();
    struct stat info {};
    return ::stat(text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Nothing to delete gives true. Without removeItself the entries are removed one level deep and
// the result is false even if some of them stayed.
bool WexoFileUtil::DeleteDirectory(WexoFile& directory, bool removeItself) {
    WexoString path = directory.GetPath();
    if (path.empty() || !IsDirectory(path)) return true;
    std::string text = utf8(path);
    // remove() takes a folder only when it is empty, and true here means that it failed.
    if (removeItself) return std::remove(text.c_str()) != 0;
    wexo_detail::DirHandle dir = wexo_detail::open_directory(text);
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (wexo_detail::is_dot_entry(entry->d_name)) continue;
        // remove() takes files, links (not what they point at) and empty folders; anything else stays.
        std::remove((text + "/" + entry->d_name).c_str());
    }
    return false;
}

WexoFile WexoFileUtil::CreateUniqueDirectory(const WexoString& parent, const WexoString& prefix) {
    if (parent.empty() || !IsDirectory(parent)) return WexoFile();
    const std::string base = utf8(parent) + "/" + utf8(prefix);
    for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
        std::string path = base + unique_directory_name();
        // mkdir tests for the name and makes the folder in one step, so two processes can't both
        // get the same one.
        if (::mkdir(path.c_str(), 0775) == 0) return WexoFile(from_utf8(path));
        // Only a taken name is worth another draw; a full disk or missing permission would fail
        // the same way each time.
        if (errno != EEXIST) break;
    }
    return WexoFile();
}

WexoFile WexoFileUtil::CreateUniqueTemporaryDirectory() {
    return CreateUniqueDirectory(WexoString("/tmp"), WexoString());
}

WexoFile WexoFileUtil::GetSystemTempDirectory() { return WexoFile(WexoString("/tmp")); }

// Renames within the same folder. An existing file of the new name is replaced, as rename() does,
// and the passed object keeps its old path.
bool WexoFileUtil::RenameFile(WexoFile& file, const WexoString& newName) {
    WexoString path = file.GetPath();
    if (path.empty() || newName.empty() || IsDirectory(path) || !file.Exists()) return false;
    if (!WexoFile(newName).IsValidName()) return false;
    std::string to = utf8(file.GetParentPath(false)) + "/" + utf8(newName);
    return std::rename(utf8(path).c_str(), to.c_str()) == 0;
}

bool WexoFileUtil::MakeCopyOfFile(const WexoFile& source, const WexoFile& target, bool keepExisting) {
    WexoString from = source.GetPath();
    WexoString to = target.GetPath();
    if (from.empty() || to.empty() || IsDirectory(from) || IsDirectory(to) || !source.Exists()) return false;
    // An early exit; O_EXCL below also covers a file that appears after this check.
    if (keepExisting && target.Exists()) return false;

    sysio::UniqueFd in(::open(utf8(from).c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    struct stat inInfo {};
    if (::fstat(in.get(), &inInfo) != 0) return false;
    struct stat outInfo {};
    // Opening the source itself as the target would empty it before a single byte was copied.
    if (::stat(utf8(to).c_str(), &outInfo) == 0 && same_file(inInfo, outInfo)) return true;

    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (keepExisting ? O_EXCL : 0);
    sysio::UniqueFd out(::open(utf8(to).c_str(), flags, 0644));
    if (!out) return false;
    // The size was taken when the source was opened, so bytes appended later are not copied. A
    // failed transfer leaves what was already written in the target.
    return transfer(in.get(), out.get(), inInfo.st_size);
}

// Copies first and deletes the source only after the copy succeeded, which also works between file
// systems. The moved file is a new one with its own mode and times. If only the deletion fails,
// the result is false and both files exist.
bool WexoFileUtil::MoveFile(const WexoFile& source, const WexoFile& target, bool keepExisting) {
    struct stat a {}, b {};
    if (source.HasPath() && target.HasPath() && ::stat(utf8(source.GetPath()).c_str(), &a) == 0 &&
        ::stat(utf8(target.GetPath()).c_str(), &b) == 0 && same_file(a, b) && !S_ISDIR(a.st_mode)) {
        // Already where it should be: deleting the "source" now would lose the file.
        return !keepExisting;
    }
    if (!MakeCopyOfFile(source, target, keepExisting)) return false;
    WexoFile original(source);
    return original.Delete();
}

WexoFile WexoFileUtil::CreateUniqueFile(const WexoString& directory, const WexoString& prefix,
                                        const WexoString& extension) {
    if (directory.empty() || !IsDirectory(directory)) return WexoFile();
    WexoString name = prefix + "XXXXXX." + extension;
    // Comparing with GetName refuses a separator in the prefix or extension: "a/b" as prefix
    // leaves only "bXXXXXX." and the extension, which differs from the full name.
    if (!WexoFile(name).IsValidName() || name != WexoFile(name).GetName()) return WexoFile();
    // Made in place and exclusively: the random part is chosen by the C library until it names no existing file.
    std::string suffix = "." + utf8(extension);
    std::string path = utf8(directory) + "/" + utf8(name);
    // The C library overwrites the six X in place, so path holds the real name afterwards. It
    // finds them through the suffix length, which includes the dot: 4 for "txt".
    int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return WexoFile();
    ::close(fd);
    return WexoFile(from_utf8(path));
}

WexoFile WexoFileUtil::CreateUniqueTemporaryFile(const WexoString& prefix, const WexoString& extension) {
    return CreateUniqueFile(WexoString("/tmp"), prefix, extension);
}

// Appends to names without clearing it, in the order the system lists the entries. True means that
// the directory could not be read.
bool WexoFileUtil::GetFileNamesInDirectory(const WexoString& directory, const WexoString& prefix,
                                           const WexoString& suffix, const WexoString& extension,
                                           std::vector<WexoString>& names, bool fullPaths) {
    if (directory.empty()) return true;
    std::string folder = utf8(directory);
    wexo_detail::DirHandle dir = wexo_detail::open_directory(folder);
    if (!dir) return true;

    const bool everything = prefix.empty() && suffix.empty() && extension.empty();
    // Without an extension the pattern is held against the base name: "log" and "1" give "log*1",
    // which matches "log_1.txt". With extension "txt" it becomes "log*1.txt" and is held against
    // the whole name.
    const bool byBaseName = extension.empty() && !everything;
    std::string pattern = utf8(prefix) + "*" + utf8(suffix);
    if (!byBaseName && !everything) pattern += "." + utf8(extension);

    while (const dirent* entry = ::readdir(dir.get())) {
        // Links to folders are not followed by this test, so they are listed like files.
        if (wexo_detail::is_dot_entry(entry->d_name) || wexo_detail::entry_is_directory(dir.get(), *entry)) continue;
        std::string name = entry->d_name;
        if (!everything) {
            std::string subject = byBaseName ? utf8(WexoFile(from_utf8(name)).GetBaseName()) : name;
            // Letter case is ignored. Wildcards inside the prefix, suffix or extension keep their
            // meaning, since these are put into the pattern as they are.
            if (::fnmatch(pattern.c_str(), subject.c_str(), FNM_CASEFOLD) != 0) continue;
        }
        names.push_back(from_utf8(fullPaths ? folder + "/" + name : name));
    }
    return false;
}

// True means failure. A directory as target takes the file name from the address; any other target
// gives folder and name itself.
bool WexoFileUtil::GetFile(const WexoString& address, const WexoFile& target) {
    std::string folder;
    std::string name;
    if (IsDirectory(target.GetPath())) {
        folder = utf8(target.GetPath());
        std::string url = utf8(address);
        // Takes the part after the last "/"; an address that ends in "/" leaves no name and is
        // refused below.
        name = url.substr(url.rfind('/') == std::string::npos ? 0 : url.rfind('/') + 1);
    } else {
        if (!target.ParentExists()) return true;
        folder = utf8(target.GetParentPath(false));
        name = utf8(target.GetName());
    }
    if (name.empty()) return true;
    const std::string destination = folder + "/" + name;
    WexoFile existing(from_utf8(destination));
    if (existing.Exists() && !existing.Delete()) return true;

    // wget writes an "-O" file relative to the working folder whatever "-P" says, so the file is named with its
    // folder. The address goes after "--" so that it can never be read as an option.
    int status = CurrentCommandRunner().RunProgram({"wget", "-P", folder, "-O", destination, "--", utf8(address)});
    // The exit code means something only if the program ended by itself; one killed by a signal
    // counts as failed.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Copies the entries of one existing directory into another. Refused paths give false; once
// copying starts the result is true, and failures of single entries are not reported. The command
// form descends into subfolders but skips hidden entries at the top, while the direct form takes
// hidden ones but stays at one level.
bool WexoFileUtil::CopyDirectory(const WexoFile& source, const WexoFile& target, bool byCommand,
                                 bool refuseExisting) {
    WexoString from = source.GetPath();
    WexoString to = target.GetPath();
    if (from.empty() || to.empty() || !IsDirectory(from) || !IsDirectory(to)) return false;
    if (refuseExisting) return false;
    if (from == to) return false;

    std::string sourceText = utf8(from);
    std::string targetText = utf8(to);
    wexo_detail::DirHandle dir = wexo_detail::open_directory(sourceText);
    if (!dir) return true;

    if (byCommand) {
        // The entries a shell's "source/*" would name: not hidden, in sorted order; each path is one argument.
        std::vector<std::string> entries;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (entry->d_name[0] != '.') entries.push_back(sourceText + "/" + entry->d_name);
        }
        // Without entries cp would be given only a target and fail.
        if (entries.empty()) return true;
        std::sort(entries.begin(), entries.end());
        std::vector<std::string> argv{"cp", "-R", "--"};
        argv.insert(argv.end(), entries.begin(), entries.end());
        argv.push_back(targetText);
        CurrentCommandRunner().RunProgram(argv);
        return true;
    }

    while (const dirent* entry = ::readdir(dir.get())) {
        if (wexo_detail::is_dot_entry(entry->d_name)) continue;
        std::string name = entry->d_name;
        if (wexo_detail::entry_is_directory(dir.get(), *entry)) {
            // Subfolders are made, not filled; an existing one is fine, as with "mkdir -p".
            ::mkdir((targetText + "/" + name).c_str(), 0777);
        } else {
            // Replaces an existing target file. A link to a file is copied as that file's content;
            // a link to a folder is refused by MakeCopyOfFile and so left out.
            MakeCopyOfFile(WexoFile(from_utf8(sourceText + "/" + name)), WexoFile(from_utf8(targetText + "/" + name)),
                           false);
        }
    }
    return true;
}
