#pragma once

#include "yrsa_YrsaBaseUtils/wexo/wexo_file.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_string.h"

#include <vector>

// Static file and directory utilities. Nothing here starts a shell: every path goes to a system call or, where a
// host tool does the work, into its own argument through the platform layer's command runner.
class WexoFileUtil {
public:
    static WexoString GetSeparator();
    static std::vector<WexoString> GetReservedNames();
    // \ / ? * < " > |
    static std::vector<WexoString> GetIllegalCharacters();

    // The running program's path, or its folder (without a trailing "/") when withName is false; empty when the
    // link cannot be read.
    static WexoString GetCurrentExecutablePath(bool withName);
    // A trailing backslash is ignored.
    static bool IsDirectory(const WexoString& path);

    // True (nothing done) for an empty path or one that is not a directory. With removeItself the (empty)
    // directory is removed and the result is true when that FAILED. Otherwise the directory's files and empty
    // subdirectories are removed and the result is false.
    static bool DeleteDirectory(WexoFile& directory, bool removeItself);

    // Makes parent + "/" + prefix + a random name of the form "%x-%x-%x-%x-%x%x" (mode 0775); the name is drawn
    // afresh until it is free, so two calls never share one. An empty path when the parent is no directory or
    // nothing could be made.
    static WexoFile CreateUniqueDirectory(const WexoString& parent, const WexoString& prefix);
    static WexoFile CreateUniqueTemporaryDirectory();
    static WexoFile GetSystemTempDirectory();

    // Renames the file within its folder; the WexoFile keeps its old path.
    static bool RenameFile(WexoFile& file, const WexoString& newName);
    // Copies the content of source into target (created 0644 when missing, emptied when present). False when a
    // path is empty or a directory, the source is missing, keepExisting meets an existing target, or the copy
    // did not complete. Copying a file onto itself changes nothing and succeeds.
    static bool MakeCopyOfFile(const WexoFile& source, const WexoFile& target, bool keepExisting);
    // Copy, then delete the source; the source stays unless the copy completed.
    static bool MoveFile(const WexoFile& source, const WexoFile& target, bool keepExisting);

    // Makes directory + "/" + prefix + six random characters + "." + extension, created exclusively so that no
    // two calls share a name. An empty path when the directory is no directory or nothing could be made.
    static WexoFile CreateUniqueFile(const WexoString& directory, const WexoString& prefix,
                                     const WexoString& extension);
    static WexoFile CreateUniqueTemporaryFile(const WexoString& prefix, const WexoString& extension);

    // Appends the non-directory entries whose names match (case-blind wildcard: prefix*suffix against the base
    // name when no extension is given, prefix*suffix.extension against the whole name otherwise, everything when
    // all three are empty) in listing order, as full paths or bare names. Returns true when the directory could
    // not be listed, false otherwise.
    static bool GetFileNamesInDirectory(const WexoString& directory, const WexoString& prefix,
                                        const WexoString& suffix, const WexoString& extension,
                                        std::vector<WexoString>& names, bool fullPaths);

    // Downloads the address with wget into target (a folder, keeping the address's file name, or a file path).
    // Returns false when the download succeeded and true on any failure.
    static bool GetFile(const WexoString& address, const WexoFile& target);

    // Copies the source folder's entries into the existing target folder. byCommand copies every entry whose name
    // does not start with "." recursively with "cp -R"; otherwise files are copied one level deep and
    // subfolders are made empty. refuseExisting always refuses, since the target must exist.
    static bool CopyDirectory(const WexoFile& source, const WexoFile& target, bool byCommand, bool refuseExisting);
};
