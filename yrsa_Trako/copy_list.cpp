// The copy list: opening and closing it, adding operations, and the drop-box size its file copies need. Members of
// secureKobal, and GetPartNum.
#include "yrsa_Trako/copy_list.h"

#include "yrsa_Trako/file_digests.h"
#include "yrsa_Trako/secure_kobal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace {

// Where the single-command method's signed archive is checked against: the package's own description.
constexpr char kPackageXml[] = "package.xml";
constexpr char kSignatureSuffix[] = ".sig";

// The smallest drop box, and the step its size is rounded up to.
constexpr uint64_t kSmallestPayload = 65536;
constexpr uint64_t kPayloadStep = 32768;
// What a signed archive needs beside its own bytes: room to unpack.
constexpr uint64_t kSignedUnzipMargin = 4 * eps;

// Modes whose entry copies, moves or unpacks something and so needs a source and a destination.
bool needsPaths(exmlMode mode) {
    switch (mode) {
    case XML_MODE_FILECOPY:
    case XML_MODE_DIRCOPY:
    case XML_MODE_FILEMOVE:
    case XML_MODE_DIRMOVE:
    case XML_MODE_FILEAPPEND:
    case XML_MODE_SIGNEDUNZIP: return true;
    default: return false;
    }
}

// The size of a file; nullopt when its status cannot be read or it is a link, which neither the digests nor the
// copy open: what a link names can change between the list and the copy.
std::optional<uint64_t> statSize(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(status.st_size);
}

// The partition-table row a path's first component names ("kov022/..." gives 22; "/..." none).
uint16_t indexFrom(const std::string& path) { return secureKobal::getPartIndex(path.substr(0, path.find('/'))); }

md5wrapper& md5Calculator() {
    static md5wrapper calculator;
    return calculator;
}

// The MD5 of a source the list will carry; throws 8 when it cannot be read, so no entry carries "-1".
std::string md5Of(const std::string& path) {
    std::string hash = md5Calculator().getHashFromFile(path);
    if (hash == "-1") throw TRAKO_SOURCEUNREADABLE;
    return hash;
}

std::string sha256Of(const std::string& path) {
    CSHA sha;
    char text[65] = {};
    try {
        sha.CalculateSHA256(path, true, text);
    } catch (const std::string& failure) {
        KOBAL_LOG(failure);
        throw TRAKO_SOURCEUNREADABLE;
    }
    return text;
}

}  // namespace

int GetPartNum(std::string path) {
    if (path.empty()) return 0;
    const std::string first = path.substr(0, path.find('/'));
    return static_cast<int>(std::strtol(first.c_str(), nullptr, 10));
}

bool secureKobal::StartCopyFile() {
    if (m_bCopyStarted != 0) {
        storeErrorInfo(TRAKO_COPYALREADYSTARTED);
        KOBAL_LOG("l_state != 0");
        return false;
    }
    m_cfgList.clear();
    m_bCopyStarted = 1;
    m_nextSeqNum = 1;
    m_bCompIdRead = 0;
    return true;
}

bool secureKobal::EndCopyFile() {
    m_bCopyStarted = 0;
    return true;
}

bool secureKobal::AddFile(std::string source, std::string destination, exmlMode mode, digestType digest,
                          JudgedFolder sourceFolder) {
    return runOperation(false, {.failed = ""}, [&] {
        if (source.empty() && needsPaths(mode)) throw TRAKO_NOSOURCEPATH;
        if (destination.empty() && needsPaths(mode)) throw TRAKO_NODESTPATH;
        if (m_bCopyStarted == 0) throw TRAKO_COPYNOTSTARTED;
        const auto same = [&](const cfgEntry& e) { return e.source == source && e.destination == destination; };
        if (std::any_of(m_cfgList.begin(), m_cfgList.end(), same)) return true;

        cfgEntry entry;
        const auto sourceSize = [&] {
            std::optional<uint64_t> size = statSize(source);
            if (!size) throw TRAKO_SOURCEUNREADABLE;
            return *size;
        };
        switch (mode) {
        case XML_MODE_FILECOPY:
            entry.source = source;
            entry.sourceFolder = std::move(sourceFolder);
            entry.destination = destination;
            entry.partIndex = indexFrom(destination);
            entry.size = sourceSize();
            if (digest == DIGEST_SHA256) entry.hash = sha256Of(source);
            if (digest == DIGEST_MD5) entry.hash = md5Of(source);
            break;
        case XML_MODE_FILEMOVE:
        case XML_MODE_DIRMOVE:
            entry.source = source;
            entry.destination = destination;
            entry.partIndex = indexFrom(source);
            break;
        case XML_MODE_FILEDELETE:
        case XML_MODE_DIRMAKE:
            entry.destination = destination;
            entry.partIndex = indexFrom(destination);
            break;
        case XML_MODE_DIRDELETE:
            entry.source = source;
            entry.partIndex = indexFrom(source);
            break;
        case XML_MODE_FILEAPPEND:
            entry.source = source;
            entry.destination = destination;
            entry.partIndex = indexFrom(destination);
            entry.size = sourceSize();
            entry.hash = md5Of(source);
            break;
        case XML_MODE_SSIB:
            entry.source = source;
            entry.size = sourceSize();
            entry.hash = md5Of(source);
            break;
        case XML_MODE_SIGNEDUNZIP: {
            const std::optional<uint64_t> archive = statSize(source);
            const std::optional<uint64_t> signature = statSize(source + kSignatureSuffix);
            const std::optional<uint64_t> description = statSize(kPackageXml);
            if (!archive) throw TRAKO_SOURCEUNREADABLE;
            if (!signature) throw TRAKO_NOSIGNATUREFILE;
            if (!description) throw TRAKO_NOPACKAGEXML;
            entry.source = source;
            entry.destination = destination;
            entry.partIndex = indexFrom(destination);
            entry.size = *archive + *signature + *description;
            break;
        }
        default:
            // Directory copies and the maintenance requests carry no paths in the list.
            break;
        }
        entry.seqNum = m_nextSeqNum++;
        entry.mode = mode;
        entry.digest = digest == DIGEST_SHA256 ? DIGEST_SHA256 : DIGEST_MD5;
        entry.omitDestination = digest == DIGEST_SHA256;
        m_cfgList.push_back(std::move(entry));
        return true;
    });
}

bool secureKobal::AddFile(std::string source, std::string destination, bool /*unused*/) {
    return runOperation(false, {.failed = ""}, [&] {
        if (source.empty()) throw TRAKO_NOSOURCEPATH;
        if (destination.empty()) throw TRAKO_NODESTPATH;
        if (m_bCopyStarted == 0) throw TRAKO_COPYNOTSTARTED;
        const auto same = [&](const cfgEntry& e) { return e.source == source && e.destination == destination; };
        if (std::any_of(m_cfgList.begin(), m_cfgList.end(), same)) return true;
        const std::optional<uint64_t> size = statSize(source);
        if (!size) throw TRAKO_SOURCEUNREADABLE;

        cfgEntry entry;
        entry.hash = md5Of(source);
        entry.seqNum = ++m_nextSeqNum;
        entry.mode = XML_MODE_FILECOPY;
        entry.digest = DIGEST_MD5;
        entry.size = *size;
        entry.partIndex = static_cast<uint16_t>(GetPartNum(destination));
        entry.source = std::move(source);
        entry.destination = std::move(destination);
        m_cfgList.push_back(std::move(entry));
        return true;
    });
}

void secureKobal::CalculateAndAdjustPayloadSize(uint64_t& size) {
    for (const cfgEntry& entry : m_cfgList) {
        if (entry.mode == XML_MODE_FILECOPY || entry.mode == XML_MODE_SIGNEDUNZIP) size += entry.size;
    }
    if (size < kSmallestPayload) {
        size = kSmallestPayload;
    } else if (size % kPayloadStep != 0) {
        size += kPayloadStep - size % kPayloadStep;
    }
    size += eps;
    if (!m_cfgList.empty() && m_cfgList.front().mode == XML_MODE_SIGNEDUNZIP) size += kSignedUnzipMargin;
}
