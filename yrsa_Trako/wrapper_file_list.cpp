// The rollback wrapper's file list: package.xml and the payload walk, and the path operations. Members of
// UpdRollbackWrapper.
#include "yrsa_Trako/wrapper_file_list.h"

#include "yrsa_Trako/trako_debug_log.h"
#include "yrsa_Trako/upd_rollback_messages.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

constexpr int kRollbackMethodOlder = 1;
constexpr int kRollbackMethodSingleCommand = 2;

std::string join(const std::string& a, const std::string& b) { return a + fileSeparator + b; }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The names in a folder in the order the directory read gives them, "." and ".." included; false when it cannot
// be read.
bool readNames(const std::string& folder, std::vector<std::string>& names) {
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir.get())) names.emplace_back(entry->d_name);
    return true;
}

// The path with every link resolved; empty when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool isInside(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path.rfind(prefix, 0) == 0;
}

// A payload entry judged without following it: whether it exists (a dangling link does not), whether it is a link
// and what it is (a link: what it leads to).
struct EntryStatus {
    bool found = false;
    bool linked = false;
    struct stat info {};
};

EntryStatus entryStatus(const std::string& path) {
    EntryStatus status;
    status.found = ::lstat(path.c_str(), &status.info) == 0;
    status.linked = status.found && S_ISLNK(status.info.st_mode);
    if (status.linked) status.found = ::stat(path.c_str(), &status.info) == 0;
    return status;
}

// How the payload is taken from the folder the caller names (its resolved path `root`), one entry at a time. The
// one rule for the folder walk and for the folders and the file of a path named on its own: a linked folder is
// never entered, a linked file is taken only as the file it leads to and only inside `root`, so that nothing
// outside the payload is staged and the copy opens no link.
struct PayloadEntry {
    enum Kind { kMissing, kFolder, kFile, kRefused };
    Kind kind = kMissing;
    std::string source;  // kFile: the path the copy reads
    std::string why;     // kRefused: the reason, for the log
};

PayloadEntry judgePayloadEntry(const std::string& path, const std::string& root) {
    const EntryStatus status = entryStatus(path);
    if (!status.found) return {PayloadEntry::kMissing, "", ""};
    if (S_ISDIR(status.info.st_mode)) {
        if (status.linked) return {PayloadEntry::kRefused, "", "a linked folder is not walked"};
        return {PayloadEntry::kFolder, path, ""};
    }
    if (!status.linked) return {PayloadEntry::kFile, path, ""};
    const std::string linked = resolvedPath(path);
    if (isInside(linked, root)) return {PayloadEntry::kFile, linked, ""};
    return {PayloadEntry::kRefused, "", "it links outside the payload folder"};
}

// The folder standing for the payload folder, as the copy will open it, with the identity it has now. The caller
// names it, so it is the payload's root, not an entry met inside it: when it is itself a link (a package whose
// payload folder links to the folder that holds the files), it is taken as the folder the link leads to now,
// resolved and recorded here, for the copy opens the folder it is given through no link. No identity when it cannot
// be examined, which no folder the copy opens matches.
JudgedFolder judgedTopFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {path};
    if (!S_ISLNK(info.st_mode)) return {path, info.st_dev, info.st_ino};
    const std::string resolved = resolvedPath(path);
    if (resolved.empty() || ::lstat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {path};
    KOBAL_LOG("The payload folder " + path + " is a link: taken from " + resolved);
    return {resolved, info.st_dev, info.st_ino};
}

// Whether two stat results name the same folder.
bool sameFolder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether a step of the path is "..".
bool hasClimbingStep(const std::string& path) {
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        if (path.compare(at, slash == std::string::npos ? std::string::npos : slash - at, "..") == 0) return true;
        if (slash == std::string::npos) return false;
        at = slash + 1;
    }
}

// A payload file named on its own, taken apart as the walk would meet it: the folder standing for the payload
// folder and the folders below it down to the file, each as a path to judge. A relative path is named from the
// working folder: its first folder stands for the payload folder ("." for a bare name). A full path is named the
// same way from the first folder on it that is the working folder (the device module names its payload file
// through it), so that it is judged exactly as the same path named from there; one that does not lead through the
// working folder is named from the root.
struct NamedPayloadPath {
    std::string payloadFolder;
    std::vector<std::string> folders;
    std::string below;    // the folders below the payload folder and the file, from the payload folder
    bool climbs = false;  // a ".." anywhere on it: out of the payload folder, which no walk goes
};

NamedPayloadPath namedPayloadPath(const std::string& path) {
    const bool full = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;  // the folders on the path, "." and empty names left out
    const size_t last = path.rfind('/');
    for (size_t at = 0; last != std::string::npos && at <= last;) {
        const size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    const std::string file = last == std::string::npos ? path : path.substr(last + 1);
    // The folder of the first `count` parts, as a path to judge.
    const auto folderOf = [&](size_t count) {
        std::string folder = full ? "/" : count == 0 ? "." : "";
        for (size_t i = 0; i < count; ++i) folder += (i == 0 ? "" : "/") + parts[i];
        return folder;
    };

    // The parts before `base` lead to the working folder; a folder reached by climbing is not taken for it, as the
    // climb may be what leads there.
    size_t base = 0;
    struct stat working {};
    if (full && ::stat(".", &working) == 0) {
        for (size_t count = 1; count <= parts.size() && parts[count - 1] != ".."; ++count) {
            struct stat folder {};
            if (::stat(folderOf(count).c_str(), &folder) == 0 && sameFolder(folder, working)) {
                base = count;
                break;
            }
        }
    }
    NamedPayloadPath named;
    // The parts before `base` hold none (the search above stops at the first); the step that stands for the
    // payload folder is judged as every step below it, for "<working folder>/../x" is as far out as "payload/../x".
    named.climbs = file == ".." || std::find(parts.begin(), parts.end(), "..") != parts.end();
    const size_t first = std::min(base + 1, parts.size());
    for (size_t i = first; i < parts.size(); ++i) named.below += parts[i] + "/";
    named.below += file;
    if (base == parts.size()) {
        named.payloadFolder = folderOf(base);
        return named;
    }
    named.payloadFolder = folderOf(base + 1);
    for (size_t count = base + 2; count <= parts.size(); ++count) named.folders.push_back(folderOf(count));
    return named;
}

// The path without its "." steps: a leading "./" and every "/./" step name the folder they stand in, and go.
// Dots inside a name are the name's ("x./a.bin", ".../a.bin"): taken away they would name another file. A last
// step "." stays, as a folder named "." is no file to copy; a relative path stays relative.
std::string withoutDotSteps(const std::string& path) {
    std::string out;
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        if (slash == std::string::npos) return out + path.substr(at);
        const std::string step = path.substr(at, slash - at);
        if (step != ".") out += step + "/";
        at = slash + 1;
        // ".//a" is "a", not the full path "/a".
        if (out.empty() && !path.empty() && path.front() != '/') {
            while (at < path.size() && path[at] == '/') ++at;
        }
    }
}

}  // namespace

void UpdRollbackWrapper::addToList(FileList& list, std::string source, std::string destination, exmlMode mode,
                                   JudgedFolder sourceFolder) {
    KOBAL_LOG("addToList source: " + source + " destination: " + destination);
    list.push_back(new fDetails{std::move(source), std::move(destination), mode, std::move(sourceFolder)});
}

void UpdRollbackWrapper::freeUpList(FileList& list) {
    for (fDetails*& entry : list) {
        delete entry;
        entry = nullptr;
    }
}

int UpdRollbackWrapper::addPackageXMLToList(std::string sourceDirectory, std::string destinationDirectory,
                                            FileList& list, bool packagePathGiven, std::string packagePath,
                                            digestType digest) {
    std::string path = packagePath;
    if (!packagePathGiven) {
        path = join(sourceDirectory, pkgFile);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            KOBAL_LOG(statError + path);
            return kNoPackageXmlStat;
        }
    }
    KOBAL_LOG("PackageXMLPath  " + path);
    addToList(list, path, join(destinationDirectory, pkgFile), XML_MODE_FILECOPY);
    if (digest == DIGEST_SIGNATURE) {
        KOBAL_LOG("Adding Package.xml Sign File to file list");
        addToList(list, path + ".sign", join(destinationDirectory, strPkgSignFile), XML_MODE_FILECOPY);
    }
    return 0;
}

int UpdRollbackWrapper::addPayloadToFileList(std::string sourcePath, std::string destinationDirectory,
                                             FileList& list, bool singleFile) {
    KOBAL_LOG("addPayloadToFileList source: " + sourcePath + " destination: " + destinationDirectory);
    if (!singleFile) {
        // The walk never climbs, and neither does the folder it starts from: "payload/../outside" is outside.
        if (hasClimbingStep(sourcePath)) {
            KOBAL_LOG("Refusing " + sourcePath + ": it leads out of the payload folder");
            return kNoPayloadStat;
        }
        // Which folder the top is, taken before the walk reads it; its resolved path names the same one. A top that
        // is a link is walked where it led at this moment, the folder the copy then opens.
        const JudgedFolder top = judgedTopFolder(sourcePath);
        return addPayloadFolder(top.path, destinationDirectory, list,
                                {top, {resolvedPath(top.path), top.device, top.inode}});
    }

    // Judged entry by entry as the folder walk judges what it meets, below the folder that stands for the payload
    // folder: the folders on the path first, then the file.
    const NamedPayloadPath onPath = namedPayloadPath(sourcePath);
    if (onPath.climbs) {
        KOBAL_LOG("Refusing " + sourcePath + ": it leads out of the payload folder");
        return kNoPayloadStat;
    }
    // Which folder the payload folder is, taken before anything below it is judged through it. One that is a link
    // is judged, and later opened, where it led at this moment: everything below it is judged through that folder.
    const JudgedFolder payloadFolder = judgedTopFolder(onPath.payloadFolder);
    const bool linkedTop = payloadFolder.path != onPath.payloadFolder;
    const std::string root = resolvedPath(payloadFolder.path);
    // The file as judged and read: as named, or the same path from where a linked payload folder led.
    const std::string judgedPath = linkedTop ? payloadFolder.path + fileSeparator + onPath.below : sourcePath;
    for (const std::string& named : onPath.folders) {
        const std::string folder =
            linkedTop ? payloadFolder.path + named.substr(onPath.payloadFolder.size()) : named;
        const PayloadEntry entry = judgePayloadEntry(folder, root);
        if (entry.kind == PayloadEntry::kRefused) {
            // The payload cannot be staged without the file: refused, not skipped.
            KOBAL_LOG("Refusing " + sourcePath + " (through " + folder + "): " + entry.why);
            return kNoPayloadStat;
        }
    }
    const PayloadEntry file = judgePayloadEntry(judgedPath, root);
    if (file.kind == PayloadEntry::kMissing) {
        KOBAL_LOG(statError + sourcePath + payload);
        return kNoPayloadStat;
    }
    if (file.kind == PayloadEntry::kRefused) {
        KOBAL_LOG("Refusing " + sourcePath + ": " + file.why);
        return kNoPayloadStat;
    }
    const std::string linkedFile = file.source != judgedPath ? file.source : std::string();
    // What the copy reads for the file: the file a link leads to, else the path as judged (`named`, the path as the
    // method spells it, where the payload folder is no link); and the folder it was judged from, which the copy
    // opens it from.
    const auto copied = [&](const std::string& named) {
        return !linkedFile.empty() ? linkedFile : linkedTop ? judgedPath : named;
    };
    const JudgedFolder judgedFrom{linkedFile.empty() ? payloadFolder.path : root, payloadFolder.device,
                                  payloadFolder.inode};
    const auto addFile = [&](const std::string& named, const std::string& destination) {
        addToList(list, copied(named), destination, XML_MODE_FILECOPY, judgedFrom);
    };

    if (isAbsolutePath(sourcePath)) {
        addFile(sourcePath, join(destinationDirectory, getFileNameFromPath(sourcePath)));
        return 0;
    }
    if (m_rollbackMethod == kRollbackMethodOlder) {
        const std::string fileName = getFileNameFromPath(sourcePath);
        std::string dir = getDirectoryFromPath(sourcePath);
        if (dir.empty()) {
            addFile(sourcePath, join(destinationDirectory, fileName));
            return 0;
        }
        dir = withoutDotSteps(dir);
        const std::string sub = stripBaseFolder(dir);
        if (!sub.empty() && sub != PAYLOAD_FOLDER_PATH) {
            addToList(list, "", join(destinationDirectory, sub), XML_MODE_DIRMAKE);
            addFile(sourcePath, join(join(destinationDirectory, sub), fileName));
        } else {
            addFile(sourcePath, join(destinationDirectory, fileName));
        }
        return 0;
    }
    if (m_rollbackMethod == kRollbackMethodSingleCommand) {
        KOBAL_LOG("Rollback Update Method is Single_IPMI_HOH");
        KOBAL_LOG("src file name  : " + sourcePath);
        std::string dir = getDirectoryFromPath(sourcePath);
        KOBAL_LOG("dirFile after getDirectoryFromPath: " + dir);
        if (!dir.empty()) {
            dir = withoutDotSteps(dir);
            if (getBaseFolder(dir) == PAYLOAD_FOLDER_PATH) {
                dir = stripBaseFolder(dir);
                KOBAL_LOG("dirFile After strpping base folder  : " + dir);
            }
            if (dir != PAYLOAD_FOLDER_PATH) {
                KOBAL_LOG("adding dirmake: " + join(destinationDirectory, dir));
                addToList(list, "", join(destinationDirectory, dir), XML_MODE_DIRMAKE);
            }
        }
        if (!sourcePath.empty()) {
            const std::string path = withoutDotSteps(sourcePath);
            const std::string rel = getBaseFolder(path) == PAYLOAD_FOLDER_PATH ? stripBaseFolder(path) : path;
            addFile(path, join(destinationDirectory, rel));
        }
        return 0;
    }
    return 0;
}

int UpdRollbackWrapper::addPayloadFolder(const std::string& sourcePath, const std::string& destinationDirectory,
                                         FileList& list, const WalkTop& top) {
    std::vector<std::string> names;
    if (!readNames(sourcePath, names) || names.size() < 3) {
        KOBAL_LOG(noPayload);
        return kNoPayloadFiles;
    }
    for (const std::string& name : names) {
        if (name == "." || name == "..") continue;
        const std::string path = join(sourcePath, name);
        const PayloadEntry entry = judgePayloadEntry(path, top.resolved.path);
        switch (entry.kind) {
        case PayloadEntry::kMissing:
            // A dangling link fails like any entry that cannot be stat'ed.
            KOBAL_LOG(statError + name + payload);
            return kNoPayloadStat;
        case PayloadEntry::kRefused: KOBAL_LOG("Skipping " + path + ": " + entry.why); break;
        case PayloadEntry::kFolder: {
            const std::string destination = join(destinationDirectory, name);
            addToList(list, "", destination, XML_MODE_DIRMAKE);
            if (const int result = addPayloadFolder(path, destination, list, top); result != 0) return result;
            break;
        }
        case PayloadEntry::kFile:
            // A linked file is taken as the file it leads to inside the resolved top, and opened from there.
            addToList(list, entry.source, join(destinationDirectory, name), XML_MODE_FILECOPY,
                      entry.source == path ? top.named : top.resolved);
            break;
        }
    }
    return 0;
}

std::string UpdRollbackWrapper::getDirectoryFromPath(std::string path) {
    if (path.empty()) return "";
    if (isSeparator(path.back())) return path.substr(0, path.size() - 1);
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? "" : path.substr(0, last);
}

std::string UpdRollbackWrapper::getFileNameFromPath(std::string path) {
    const size_t last = path.find_last_of("/\\");
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::string UpdRollbackWrapper::getCurrentDir() {
    char buffer[1024] = {};
    if (::getcwd(buffer, sizeof buffer) == nullptr) {
        KOBAL_LOG(currentDirError);
        return "";
    }
    return buffer;
}

std::string UpdRollbackWrapper::replaceWith(std::string text, std::string from, std::string to) {
    // Restarting at the beginning after each replacement also removes what a replacement brings together; a
    // replacement that holds what it replaces would never end that way, so the search then goes on after it.
    if (from.empty()) return text;
    const bool restart = to.find(from) == std::string::npos;
    for (size_t at = text.find(from); at != std::string::npos;) {
        text.replace(at, from.size(), to);
        at = text.find(from, restart ? 0 : at + to.size());
    }
    return text;
}

bool UpdRollbackWrapper::isAbsolutePath(std::string path) { return !path.empty() && path.front() == '/'; }

std::string UpdRollbackWrapper::getBaseFolder(std::string path) {
    size_t at = path.find('/');
    if (at == std::string::npos) at = path.find('\\');
    return at == std::string::npos ? "" : path.substr(0, at);
}

std::string UpdRollbackWrapper::stripBaseFolder(std::string path) {
    size_t at = path.find('/');
    if (at == std::string::npos) at = path.find('\\');
    return at == std::string::npos ? path : path.substr(at + 1);
}
