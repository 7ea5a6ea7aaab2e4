#pragma once

// The rollback wrapper's file list: what one copy method copies, in order, before the entries go to the copy list
// (copy_list.h). The operations that build it are members of UpdRollbackWrapper (upd_rollback_wrapper.h).

#include "yrsa_Trako/copy_list.h"

#include <string>
#include <vector>

// One entry of the file list.
struct fDetails {
    std::string source;       // empty for a directory to make
    std::string destination;  // path on the staging storage; empty for a directory to delete
    exmlMode mode = XML_MODE_FILECOPY;
    // A payload file's: the folder it was judged from (the payload folder, or the resolved one for a file a link
    // leads to), which the copy opens it from folder by folder (cfgEntry::sourceFolder); empty for anything else.
    JudgedFolder sourceFolder;
};

// The file list: owned entries in insertion order, the order in which they reach the copy list.
using FileList = std::vector<fDetails*>;

inline constexpr char kov022_lower[] = "kov022";
inline constexpr char NDir[] = "current";
inline constexpr char N_1Dir[] = "previous";
inline constexpr char pkgFile[] = "package.xml";
inline constexpr char strPkgSignFile[] = "package.xml.sign";
inline constexpr char fileSeparator[] = "/";
inline constexpr char PAYLOAD_FOLDER_PATH[] = "payload";

// Staging error numbers of the list builders.
inline constexpr int kNoPackageXmlStat = 85;
inline constexpr int kNoPayloadStat = 86;
inline constexpr int kNoPayloadFiles = 87;
