#pragma once

#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_time.h"

#include <cstdint>

// The error-code out-parameter of MakeDirectory and Create; neither writes it.
enum WexoErrorCodeEnum {
    WexoNoError = 0,
    WexoGeneralError = 1,
};

// One file-system path and the operations on it. A plain value: nothing is opened or cached, every query goes to
// the file system when it is made. Paths reach the system as UTF-8.
class WexoFile {
public:
    enum WexoFileTimeEnum {
        WexoFileCreationTime = 0,
        WexoFileLastAccessTime = 1,
        WexoFileLastWriteTime = 2,
    };
    enum WexoFileBoolEnum {
        WexoFileReadOnly = 1,
        WexoFileHidden = 2,
        WexoFileSystem = 4,
        WexoFileArchive = 8,
    };
    enum WexoFileAccessModeEnum {
        WexoFileAccessRead = 1,
        WexoFileAccessWrite = 2,
        WexoFileAccessReadWrite = 3,
    };
    enum WexoFileShareModeEnum {
        WexoFileShareNone = 0,
        WexoFileShareRead = 1,
        WexoFileShareWrite = 2,
    };

    WexoFile() = default;
    WexoFile(const WexoString& path) : mPath(path) {}
    WexoFile(const WexoFile&) = default;
    WexoFile& operator=(const WexoFile&) = default;
    virtual ~WexoFile() = default;

    // Same UTF-16 units, case counting.
    bool operator==(const WexoFile& other) const { return mPath == other.mPath; }
    bool operator!=(const WexoFile& other) const { return !(*this == other); }

    bool HasPath() const { return !mPath.empty(); }
    WexoString GetPath() const { return mPath; }
    int SetPath(const WexoString& path) {
        mPath = path;
        return 0;
    }
    void ResolvePathAliases() {}
    int ResolveAlias() { return 0; }

    // stat succeeds (a directory counts).
    bool Exists() const;
    // File times and flags are not kept on this platform.
    WexoTime GetTime(WexoFileTimeEnum) const { return WexoTime(); }
    bool SetTime(WexoFileTimeEnum, const WexoTime&) { return false; }
    bool GetBool(WexoFileBoolEnum) const { return false; }
    // Changes nothing; true only for an existing path and the archive flag.
    bool SetBool(WexoFileBoolEnum flag, bool value);
    bool IsOpen() const { return false; }
    bool CanOpen(WexoFileAccessModeEnum, WexoFileShareModeEnum) const { return false; }

    // Updates the times of an existing file that is not a directory (never creates one). True whenever the file
    // qualified, whatever the outcome.
    bool Touch();
    // Bytes of a file; entries (other than "." and "..") of a directory; 0 when unknown.
    uint64_t GetSize() const;
    bool IsEmpty() const;
    // Removes a file. For a directory it removes the directory's entries (not the directory) and returns false.
    bool Delete();

    // No component holds an illegal character (see WexoFileUtil::GetIllegalCharacters).
    bool HasValidPath() const;

    // Text before the last "/" (with it when keepSeparator); without a "/" the whole path (or "" when
    // keepSeparator).
    WexoString GetParentPath(bool keepSeparator = false) const;
    // Text after the last "/", ignoring one trailing "/": "/a/b/" gives "b", "/" gives "".
    WexoString GetName() const;
    // Text after the last "/" up to its last ".": "b.tar.gz" gives "b.tar", ".profile" gives "".
    WexoString GetBaseName() const;
    // Text of the name after its last ".".
    WexoString GetExtension() const;

    // Replace the name where it stands (a trailing "/" is kept).
    bool SetName(const WexoString& name);
    // Adds "/" + name; false for a name IsPermissableFileName rejects.
    bool AppendName(const WexoString& name);
    // Cuts the name, the "/" before it and a trailing "/": "/a/b/" gives "/a".
    bool RemoveName();
    // Replaces a non-empty extension, or appends "." + extension.
    bool SetExtension(const WexoString& extension);

    bool IsValidName() const;
    // Whether the folder that holds the name exists; the working folder holds a bare name and "/" holds a name
    // directly under the root.
    bool ParentExists() const;

    // Makes the directory (mode 0775), with allLevels every missing level of it. False when the path already is
    // a directory.
    bool MakeDirectory(bool allLevels, WexoErrorCodeEnum* error = nullptr);
    // Makes the file. With makeParents missing folders are made first and an existing file is emptied; without
    // it an existing file is refused and left as it is.
    bool Create(bool makeParents, WexoErrorCodeEnum* error = nullptr);

private:
    WexoString mPath;
};
