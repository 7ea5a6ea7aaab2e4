/*
 * Implements path editing and file-system queries on one stored UTF-16 path. The editing methods
 * work on the text alone and find the name through a shared span that ignores one trailing
 * separator; the others convert the path to UTF-8 for each system call. Directory work leans on
 * WexoFileUtil, which in turn calls back into this class, so a change to a return value here
 * reaches both. Since nothing is cached, an answer can be outdated by the time the next call acts
 * on it.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_file.h"

#include "yrsa_YrsaBaseUtils/wexo/wexo_file_util.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_fs_detail.h"

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

using wexo_detail::kSeparator;

namespace wexo_detail {

// Gives a null handle on failure. After fdopendir succeeds the stream owns the descriptor, so it
// is closed by hand only when that call fails.
DirHandle open_directory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return DirHandle(dir);
}

// Some file systems don't fill in d_type, so the entry is then looked up itself. Links are not
// followed in either case: a link to a folder is not a directory here.
bool entry_is_directory(DIR* dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(info.st_mode);
}

}  // namespace wexo_detail

namespace {

// Where the name of a path lies: [begin, end), end before one trailing separator.
struct NameSpan {
    size_t begin = 0;
    size_t end = 0;
};

// For "/a/b/" the end is 4 and the separator before it is at 2, which gives [3, 4), the "b".
NameSpan name_span(const std::u16string& path) {
    NameSpan span;
    if (path.empty()) return span;
    span.end = path.back() == kSeparator ? path.size() - 1 : path.size();
    // The path is "/" alone: its name is empty, and end - 1 below would wrap around.
    if (span.end == 0) return span;
    size_t last = path.rfind(kSeparator, span.end - 1);
    span.begin = last == std::u16string::npos ? 0 : last + 1;
    return span;
}

// Follows links, so a link whose target is gone counts as missing.
bool stat_path(const WexoString& path, struct stat& info) { return ::stat(path.GetUTF8String().c_str(), &info) == 0; }

bool holds_illegal_character(const std::u16string& text) {
    for (const WexoString& bad : WexoFileUtil::GetIllegalCharacters()) {
        if (text.find(bad) != std::u16string::npos) return true;
    }
    return false;
}

}  // namespace

bool WexoFile::Exists() const {
    if (mPath.empty()) return false;
    struct stat info {};
    return stat_path(mPath, info);
}

bool WexoFile::SetBool(WexoFileBoolEnum flag, bool) { return Exists() && flag == WexoFileArchive; }

bool WexoFile::Touch() {
    if (mPath.empty() || !Exists() || WexoFileUtil::IsDirectory(mPath)) return false;
    // What "touch -c" does, without handing the path to a command: both times to now, never creating.
    ::utimensat(AT_FDCWD, mPath.GetUTF8String().c_str(), nullptr, 0);
    return true;
}

uint64_t WexoFile::GetSize() const {
    if (mPath.empty()) return 0;
    if (WexoFileUtil::IsDirectory(mPath)) {
        wexo_detail::DirHandle dir = wexo_detail::open_directory(mPath.GetUTF8String());
        if (!dir) return 0;
        uint64_t count = 0;
        while (const dirent* entry = ::readdir(dir.get())) {
            if (!wexo_detail::is_dot_entry(entry->d_name)) ++count;
        }
        return count;
    }
    struct stat info {};
    if (!stat_path(mPath, info)) return 0;
    return static_cast<uint64_t>(info.st_size);
}

// Builds on GetSize, so a path that can't be examined has size 0 and counts as empty.
bool WexoFile::IsEmpty() const {
    if (mPath.empty()) return false;
    return GetSize() == 0;
}

bool WexoFile::Delete() {
    if (mPath.empty()) return false;
    // Also reached by a path that doesn't exist; remove() then fails and the result is false.
    if (!WexoFileUtil::IsDirectory(mPath)) return std::remove(mPath.GetUTF8String().c_str()) == 0;
    WexoFile copy(*this);
    WexoFileUtil::DeleteDirectory(copy, false);
    return false;
}

// Checks the text between separators piece by piece, because "/" is itself in the illegal list.
// Empty pieces, as in "/a" or "a//b", pass.
bool WexoFile::HasValidPath() const {
    if (mPath.empty()) return false;
    const std::vector<WexoString> reserved = WexoFileUtil::GetReservedNames();
    size_t from = 0;
    for (;;) {
        size_t at = mPath.find(kSeparator, from);
        std::u16string component = mPath.substr(from, at == std::u16string::npos ? std::u16string::npos : at - from);
        if (holds_illegal_character(component)) return false;
        for (const WexoString& name : reserved) {
            if (component == name) return false;
        }
        if (at == std::u16string::npos) return true;
        from = at + 1;
    }
}

// Unlike GetName, this doesn't skip a trailing separator: "/a/b/" gives "/a/b". For "/a" the
// result is "" without the separator and "/" with it.
WexoString WexoFile::GetParentPath(bool keepSeparator) const {
    if (mPath.empty()) return WexoString();
    size_t last = mPath.rfind(kSeparator);
    if (last == std::u16string::npos) return keepSeparator ? WexoString() : mPath;
    return WexoString(mPath.substr(0, keepSeparator ? last + 1 : last));
}

WexoString WexoFile::GetName() const {
    NameSpan span = name_span(mPath);
    return WexoString(mPath.substr(span.begin, span.end - span.begin));
}

// Starts from the very last separator, so "/a/b/" gives "" although GetName gives "b".
WexoString WexoFile::GetBaseName() const {
    if (mPath.empty()) return WexoString();
    size_t last = mPath.rfind(kSeparator);
    std::u16string name = mPath.substr(last == std::u16string::npos ? 0 : last + 1);
    size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos) name.resize(dot);
    return WexoString(name);
}

WexoString WexoFile::GetExtension() const {
    WexoString name = GetName();
    size_t dot = name.rfind(u'.');
    if (dot == std::u16string::npos) return WexoString();
    return WexoString(name.substr(dot + 1));
}

// Refuses a path without a name, such as "" or "/". The new name's characters are not checked
// here, which AppendName does.
bool WexoFile::SetName(const WexoString& name) {
    if (name.empty()) return false;
    NameSpan span = name_span(mPath);
    if (span.end == span.begin) return false;
    mPath.replace(span.begin, span.end - span.begin, name);
    return true;
}

bool WexoFile::AppendName(const WexoString& name) {
    if (name.empty() || mPath.empty() || !name.IsPermissableFileName()) return false;
    if (mPath.back() != kSeparator) mPath.push_back(kSeparator);
    mPath.append(name);
    return true;
}

bool WexoFile::RemoveName() {
    if (mPath.empty()) return false;
    // A bare name has no folder part to fall back to, so it stays as it is and the call still
    // succeeds.
    if (mPath.find(kSeparator) == std::u16string::npos) return true;
    std::u16string rest = mPath;
    if (rest.back() == kSeparator) rest.pop_back();
    size_t last = rest.rfind(kSeparator);
    rest.resize(last == std::u16string::npos ? 0 : last);
    mPath = WexoString(rest);
    return true;
}

bool WexoFile::SetExtension(const WexoString& extension) {
    if (extension.empty()) return false;
    NameSpan span = name_span(mPath);
    // The dot is sought in the name only, so one in a folder name is left alone: "/a.d/b" with
    // "log" becomes "/a.d/b.log".
    std::u16string name = mPath.substr(span.begin, span.end - span.begin);
    size_t dot = name.rfind(u'.');
    if (dot != std::u16string::npos && dot + 1 < name.size()) {
        // For "/a/b.txt/" the name starts at 3 and its dot is at 1, so the three units from 5 are
        // replaced and the trailing separator stays.
        size_t at = span.begin + dot + 1;
        mPath.replace(at, span.end - at, extension);
    } else {
        mPath.insert(span.end, u"." + static_cast<const std::u16string&>(extension));
    }
    return true;
}

bool WexoFile::IsValidName() const {
    if (mPath.empty()) return false;
    WexoString name = GetName();
    return !name.empty() && !holds_illegal_character(name);
}

bool WexoFile::ParentExists() const {
    if (mPath.empty()) return false;
    WexoString name = GetName();
    if (name.empty()) return false;
    WexoString parent;
    if (mPath.find(kSeparator) == std::u16string::npos) {
        parent = WexoString(".");
    } else if (mPath.size() > name.size() + 1) {
        // Taking off the name and one more unit gives "/a" for "/a/b" and "/a/" for "/a/b/"; stat
        // accepts both forms.
        parent = WexoString(mPath.substr(0, mPath.size() - name.size() - 1));
    } else {
        parent = WexoString("/");
    }
    struct stat info {};
    return stat_path(parent, info);
}

bool WexoFile::MakeDirectory(bool allLevels, WexoErrorCodeEnum*) {
    if (mPath.empty() || WexoFileUtil::IsDirectory(mPath)) return false;
    if (!allLevels) {
        if (!ParentExists()) return false;
        return ::mkdir(mPath.GetUTF8String().c_str(), 0775) == 0;
    }
    // Collects the levels from the top down, since a folder can be made only inside an existing
    // one: "/a/b/c" gives "/", "/a/", "/a/b/" and then the whole path.
    std::vector<WexoString> levels;
    for (size_t at = mPath.find(kSeparator); at != std::u16string::npos; at = mPath.find(kSeparator, at + 1)) {
        levels.emplace_back(mPath.substr(0, at + 1));
    }
    if (levels.empty() || levels.back().size() != mPath.size()) levels.push_back(mPath);
    for (const WexoString& level : levels) {
        // A drive designation ("c:/") names no folder to make.
        bool drive = level.size() >= 2 && level[level.size() - 1] == kSeparator && level[level.size() - 2] == u':';
        if (drive || WexoFileUtil::IsDirectory(level)) continue;
        // Stops at the first failure; levels made before it stay.
        if (::mkdir(level.GetUTF8String().c_str(), 0775) != 0) return false;
    }
    return true;
}

bool WexoFile::Create(bool makeParents, WexoErrorCodeEnum*) {
    if (mPath.empty()) return false;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (makeParents) {
        // The result isn't needed here: if the folders could not be made, the open below fails and
        // reports it.
        if (!ParentExists()) WexoFile(GetParentPath(false)).MakeDirectory(true);
        flags |= O_TRUNC;
    } else {
        if (!ParentExists()) return false;
        // Exclusive, so that a file appearing meanwhile is left untouched as well.
        flags |= O_EXCL;
    }
    // Opening is what makes the file; the descriptor is closed again on return. The process's
    // umask may narrow the mode.
    sysio::UniqueFd fd(::open(mPath.GetUTF8String().c_str(), flags, 0666));
    return fd.valid();
}
