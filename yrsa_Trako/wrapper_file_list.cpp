// The rollback wrapper's file list: package.xml and the payload walk, and the path operations. Members of
// UpdRollbackWrapper.
#include "yrsa_Trako/wrapper_file_list.h"

#include "yrsa_Trako/trako_debug_log.h"
#include "yrsa_Trako/upd_rollback_messages.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The folder a single payload file is named in: "." for a bare name.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void UpdRollbackWrapper::addToList(FileList& list, std::string source, std::string destination, exmlMode mode) {
    KOBAL_LOG("addToList source: " + source + " destination: " + destination);
    list.push_back(new fDetails{std::move(source), std::move(destination), mode});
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
    if (!singleFile) return addPayloadFolder(sourcePath, destinationDirectory, list, resolvedPath(sourcePath));

    // Judged as the folder walk judges an entry, the folder the file is named in standing for the payload folder:
    // a link is copied as the file it leads to, and only when that lies inside the folder.
    const EntryStatus status = entryStatus(sourcePath);
    if (!status.found) {
        KOBAL_LOG(statError + sourcePath + payload);
        return kNoPayloadStat;
    }
    std::string linkedFile;
    if (status.linked) {
        linkedFile = resolvedPath(sourcePath);
        if (!isInside(linkedFile, resolvedPath(folderOf(sourcePath)))) {
            // The payload cannot be staged without it: refused, not skipped.
            KOBAL_LOG("Refusing " + sourcePath + ": it links outside the payload folder");
            return kNoPayloadStat;
        }
    }
    // What the copy reads for the file: the file a link leads to, else the path as named (`named`).
    const auto copied = [&](const std::string& named) { return linkedFile.empty() ? named : linkedFile; };

    if (isAbsolutePath(sourcePath)) {
        addToList(list, copied(sourcePath), join(destinationDirectory, getFileNameFromPath(sourcePath)),
                  XML_MODE_FILECOPY);
        return 0;
    }
    if (m_rollbackMethod == kRollbackMethodOlder) {
        const std::string fileName = getFileNameFromPath(sourcePath);
        std::string dir = getDirectoryFromPath(sourcePath);
        if (dir.empty()) {
            addToList(list, copied(sourcePath), join(destinationDirectory, fileName), XML_MODE_FILECOPY);
            return 0;
        }
        dir = replaceWith(dir, "./", "");
        const std::string sub = stripBaseFolder(dir);
        if (!sub.empty() && sub != PAYLOAD_FOLDER_PATH) {
            addToList(list, "", join(destinationDirectory, sub), XML_MODE_DIRMAKE);
            addToList(list, copied(sourcePath), join(join(destinationDirectory, sub), fileName), XML_MODE_FILECOPY);
        } else {
            addToList(list, copied(sourcePath), join(destinationDirectory, fileName), XML_MODE_FILECOPY);
        }
        return 0;
    }
    if (m_rollbackMethod == kRollbackMethodSingleCommand) {
        KOBAL_LOG("Rollback Update Method is Single_IPMI_HOH");
        KOBAL_LOG("src file name  : " + sourcePath);
        std::string dir = getDirectoryFromPath(sourcePath);
        KOBAL_LOG("dirFile after getDirectoryFromPath: " + dir);
        if (!dir.empty()) {
            dir = replaceWith(dir, "./", "");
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
            const std::string path = replaceWith(sourcePath, "./", "");
            const std::string rel = getBaseFolder(path) == PAYLOAD_FOLDER_PATH ? stripBaseFolder(path) : path;
            addToList(list, copied(path), join(destinationDirectory, rel), XML_MODE_FILECOPY);
        }
        return 0;
    }
    return 0;
}

int UpdRollbackWrapper::addPayloadFolder(const std::string& sourcePath, const std::string& destinationDirectory,
                                         FileList& list, const std::string& root) {
    std::vector<std::string> names;
    if (!readNames(sourcePath, names) || names.size() < 3) {
        KOBAL_LOG(noPayload);
        return kNoPayloadFiles;
    }
    for (const std::string& name : names) {
        const std::string path = join(sourcePath, name);
        // A dangling link fails like any entry that cannot be stat'ed.
        const EntryStatus status = entryStatus(path);
        if (!status.found) {
            KOBAL_LOG(statError + name + payload);
            return kNoPayloadStat;
        }
        if (S_ISDIR(status.info.st_mode)) {
            if (name == "." || name == "..") continue;
            if (status.linked) {
                KOBAL_LOG("Skipping " + path + ": a linked folder is not walked");
                continue;
            }
            const std::string destination = join(destinationDirectory, name);
            addToList(list, "", destination, XML_MODE_DIRMAKE);
            if (const int result = addPayloadFolder(path, destination, list, root); result != 0) return result;
        } else if (!status.linked) {
            addToList(list, path, join(destinationDirectory, name), XML_MODE_FILECOPY);
        } else if (const std::string linked = resolvedPath(path); isInside(linked, root)) {
            // Copied as the file it leads to: the copy opens no link.
            addToList(list, linked, join(destinationDirectory, name), XML_MODE_FILECOPY);
        } else {
            KOBAL_LOG("Skipping " + path + ": it links outside the payload folder");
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
