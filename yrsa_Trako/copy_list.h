#pragma once

// The copy list: what the staging library will put into the controller's staging storage, one entry per
// operation, in the order the controller carries them out. The secureKobal object holds one list between
// StartCopyFile and EndCopyFile.

#include <sys/types.h>

#include <cstdint>
#include <string>

// The operation of an entry; the manifest's Mode element names it.
enum exmlMode : int32_t {
    XML_MODE_FILECOPY = 1,
    XML_MODE_DIRCOPY = 2,
    XML_MODE_FILEMOVE = 3,
    XML_MODE_DIRMOVE = 4,
    XML_MODE_FILEDELETE = 5,
    XML_MODE_DIRDELETE = 6,
    XML_MODE_FILEAPPEND = 7,
    XML_MODE_DIRMAKE = 8,
    XML_MODE_SSIB = 9,
    // Requests to the embedded maintenance feature, with manifest texts of their own (query_qvx.h).
    XML_MODE_QVX_UPDATE_RECORDS = 10,
    XML_MODE_QVX_UPDATE_ENTIRE_INVENTORY = 11,
    XML_MODE_QVX_QUERY_CURRENT_RECORDS = 12,
    XML_MODE_QVX_QUERY_HISTORY_RECORDS = 13,
    XML_MODE_QVX_QUERY_EVENT_RECORDS = 14,
    XML_MODE_QVX_QUERY_DEPENDENCY = 15,
    XML_MODE_SIGNEDUNZIP = 16,
};

// The digest algorithm an entry's manifest element names.
enum digestType : int32_t {
    DIGEST_SHA1 = 0,
    DIGEST_MD5 = 1,
    DIGEST_SHA256 = 2,
    DIGEST_SIGNATURE = 3,  // the controller verifies the package by its signature file
};

// The folder a payload file was judged from (the payload folder as named, or its resolved path for a file a link
// inside it leads to) and which folder that was at the judgement. The copy opens the source from there, the folder
// itself, every folder below it and the file without following a link, and only while the folder is still the one
// judged (its device and inode): neither it nor a folder below it swapped after the judgement brings in other
// bytes. An empty path: the source's own path is opened as it is (its last name through no link).
struct JudgedFolder {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

struct cfgEntry {
    int32_t seqNum = 0;
    exmlMode mode = XML_MODE_FILECOPY;
    digestType digest = DIGEST_MD5;
    uint64_t size = 0;        // bytes the entry puts into the drop box
    int64_t readOffset = 0;   // bytes of the source already written into chunks
    uint16_t partIndex = 0;   // partition-table row named by the destination's first component; 0 for none
    uint16_t splitState = 0;  // bits 0-5 chunking state, bits 6-15 number of the next chunk
    std::string source;
    std::string destination;
    std::string hash;         // lower-case hexadecimal digest of the source, or empty
    bool omitDestination = false;
    // A payload file's: the folder it was judged from, which the copy opens it from.
    JudgedFolder sourceFolder;
};

// The margin every drop-box size carries: 1 MiB.
inline constexpr uint64_t eps = 1048576;

// The partition number a destination path's first component gives when read as a decimal number (strtol's rules:
// 22/x gives 22, kov022/x gives 0); 0 for an empty path.
int GetPartNum(std::string path);
