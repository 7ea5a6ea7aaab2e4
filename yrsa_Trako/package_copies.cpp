// The current and previous package copies in partition KOV022: what the copy list must do to make room for the
// new package, from what the partition holds for the component. Members of secureKobal; nothing is copied here.
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/package_versions.h"
#include "yrsa_Trako/secure_kobal.h"

#include <string>
#include <vector>

using namespace package_versions;

namespace {

// Detaches KOV022 on every way out of the operation that attached it, exceptions included. The operation asks for
// the detach itself and fails when it did not happen: a detach held back leaves the partition mounted and attached,
// and the copy must not go on as if the controller had it back.
class Kov022Attachment {
public:
    explicit Kov022Attachment(secureKobal& kobal) : kobal_(kobal) {}
    ~Kov022Attachment() {
        if (detached_) return;
        try {
            detach();
        } catch (...) {
            // The detach stores its own error number; nothing else may leave a destructor.
        }
    }
    Kov022Attachment(const Kov022Attachment&) = delete;
    Kov022Attachment& operator=(const Kov022Attachment&) = delete;

    // False when the partition was not detached (its error number stored).
    bool detach() {
        // Set before the call, so that a detach that fails or throws is not tried a second time by
        // the destructor.
        detached_ = true;
        return kobal_.DetachKobalPartition(std::string(kov022_upper));
    }

private:
    secureKobal& kobal_;
    bool detached_ = false;
};

// Attaches KOV022 by name: false (logged) when the attach failed or threw.
bool attachKov022(secureKobal& kobal) {
    KOBAL_LOG("Attaching KOV022 and getting mount point");
    try {
        if (!kobal.AttachKobalPartition(std::string(kov022_upper))) {
            KOBAL_LOG("AttachKobalParition Failed");
            return false;
        }
    } catch (...) {
        KOBAL_LOG("TRAKO internal error");
        return false;
    }
    return true;
}

// The first AddNFile call's look at the attached partition: the folder entries its case calls for.
bool prepareFolders(secureKobal& k) {
    std::string mountPoint;
    k.getPartDrive(kov022_upper, &mountPoint);
    std::vector<std::string> names;
    if (!k.system_specific_list_dir(mountPoint, names)) return false;
    const std::string componentFolder = std::string(kov022_lower) + "/" + k.m_compId;
    if (!string_in_list(k.m_compId, names)) {
        KOBAL_LOG("Component ID dir not there, add it and Current");
        // MakeFreshInstall refuses to work while this flag is off, so it is set first. The
        // component folder is queued ahead of the two folders inside it.
        k.m_bFreshInstall = true;
        return k.AddFile("", componentFolder, XML_MODE_DIRMAKE, DIGEST_MD5) && k.MakeFreshInstall();
    }
    KOBAL_LOG("Component ID dir already there");
    // The listing clears names before filling it and turns backslashes into slashes, so a path
    // joined with backslashes also works on a host that knows only slashes.
    if (!k.system_specific_list_dir(mountPoint + "\\" + k.m_compId, names)) return false;
    // The answer comes back in m_bFreshInstall; the return value is true in either case and tells
    // nothing.
    k.IsFreshInstall("", names, k.m_bFreshInstall);
    if (k.m_bFreshInstall) {
        if (!k.MakeFreshInstall()) {
            KOBAL_LOG("MakeFreshInstall Failed");
            return false;
        }
        return true;
    }
    bool match = false;
    // match stays false when the kept current folder has no package description, so such a folder
    // takes the path of a different version.
    if (!k.compareVendorVersion(mountPoint, match)) {
        KOBAL_LOG("CompareVendorVersion Failed");
        return false;
    }
    if (match) {
        KOBAL_LOG("Vendor Version Matched");
        if (!k.ReplaceCurrentFolder(mountPoint)) {
            KOBAL_LOG("ReplaceCurrentFolder Failed");
            return false;
        }
        return true;
    }
    // A different version: the current copy becomes the previous one.
    if (!k.system_specific_list_dir(mountPoint + "\\" + k.m_compId, names)) return false;
    std::vector<std::string> inside;
    if (string_in_list(previous, names)) {
        KOBAL_LOG("Previous dir already there, delete all files");
        if (!k.system_specific_list_dir(mountPoint + "\\" + k.m_compId + "\\" + previous, inside)) return false;
        // Previous is emptied entry by entry, and these deletions are queued before the moves
        // below, so the moved files do not meet older ones of the same name.
        for (const std::string& n : inside) {
            if (!k.AddFile("", componentFolder + "/" + previous + "/" + n, XML_MODE_FILEDELETE, DIGEST_MD5)) {
                return false;
            }
        }
    } else {
        KOBAL_LOG("Previous dir not there, make it");
        if (!k.AddFile("", componentFolder + "/" + previous, XML_MODE_DIRMAKE, DIGEST_MD5)) return false;
    }
    if (!k.system_specific_list_dir(mountPoint + "\\" + k.m_compId, names)) return false;
    if (string_in_list(current, names)) {
        KOBAL_LOG("Current dir already there, move files to Previous");
        if (!k.system_specific_list_dir(mountPoint + "\\" + k.m_compId + "\\" + current, inside)) return false;
        for (const std::string& n : inside) {
            // For component 104 a file fw.bin goes from 104/current to 104/previous under the same
            // name. The current folder itself stays, which is why no entry to make it follows.
            if (!k.AddFile(componentFolder + "/" + current + "/" + n, componentFolder + "/" + previous + "/" + n,
                         XML_MODE_FILEMOVE, DIGEST_MD5)) {
                return false;
            }
        }
        return true;
    }
    KOBAL_LOG("Current dir not there, make it");
    return k.AddFile("", componentFolder + "/" + current, XML_MODE_DIRMAKE, DIGEST_MD5);
}

}  // namespace

// Returns true when the partition was attached, examined and detached again; the comparison's
// outcome is in match, which stays false on a fresh install. Folder entries are queued along the
// way, except for a differing version: then createFileList queues the exchange of the folders.
bool secureKobal::AttachAndCompare(bool& match) {
    match = false;
    // The helpers below build their paths from m_compId, so the member has to be filled before
    // they run.
    if (!get_comp_id(m_compId)) {
        KOBAL_LOG("Get Component ID failed");
        return false;
    }
    if (!attachKov022(*this)) return false;
    Kov022Attachment attachment(*this);
    const bool compared = runOperation(false, {}, [&] {
        std::string mountPoint;
        if (!getPartDrive(kov022_upper, &mountPoint)) {
            KOBAL_LOG("GetPartDrive Failed");
            return false;
        }
        std::vector<std::string> names;
        if (!system_specific_list_dir(mountPoint, names)) {
            KOBAL_LOG("Listing files from Mount Point Failed");
            return false;
        }
        const std::string componentFolder = std::string(kov022_lower) + "/" + m_compId;
        if (!string_in_list(m_compId, names)) {
            KOBAL_LOG("Component ID Dir not there, so make it");
            m_bFreshInstall = true;
            return AddFile("", componentFolder, XML_MODE_DIRMAKE, DIGEST_MD5) && MakeFreshInstall();
        }
        KOBAL_LOG("Component ID dir already there");
        if (!system_specific_list_dir(mountPoint + "\\" + m_compId, names)) {
            KOBAL_LOG("Listing files from MountPoint\\CompId Failed");
            return false;
        }
        IsFreshInstall("", names, m_bFreshInstall);
        if (m_bFreshInstall) {
            KOBAL_LOG("isFreshInstall is ON");
            if (!MakeFreshInstall()) {
                KOBAL_LOG("MakeFreshInstall Failed");
                return false;
            }
            return true;
        }
        if (!compareVendorVersion(mountPoint, match)) {
            KOBAL_LOG("CompareVendorVersion Failed");
            return false;
        }
        if (match && !ReplaceCurrentFolder(mountPoint)) {
            KOBAL_LOG("ReplaceCurrentFolder Failed");
            return false;
        }
        return true;
    });
    // The detach is asked for whatever the look at the partition brought, and success needs both.
    return attachment.detach() && compared;
}

// names is the listing of the component's folder. The install is fresh only when it holds neither
// current nor previous; one of the two is enough to make it an update. Names are compared exactly,
// case included.
bool secureKobal::IsFreshInstall(std::string /*unused*/, std::vector<std::string> names, bool& fresh) {
    fresh = false;
    if (string_in_list(current, names)) {
        KOBAL_LOG("Current dir present in Kobal");
        return true;
    }
    KOBAL_LOG("Current Folder not present in Kobal");
    if (string_in_list(previous, names)) {
        KOBAL_LOG("Preivous Folder present in Kobal");
    } else {
        KOBAL_LOG("Previous Folder not present in Kobal");
        fresh = true;
    }
    return true;
}

// Queues the two empty folders of a new component. The component folder must exist or be queued
// already, and the second entry is not tried when the first is refused.
bool secureKobal::MakeFreshInstall() {
    if (!m_bFreshInstall) {
        KOBAL_LOG("isFreshInstall is OFF");
        return false;
    }
    const std::string componentFolder = std::string(kov022_lower) + "/" + m_compId;
    return AddFile("", componentFolder + "/" + previous, XML_MODE_DIRMAKE, DIGEST_MD5) &&
           AddFile("", componentFolder + "/" + current, XML_MODE_DIRMAKE, DIGEST_MD5);
}

// Makes room for the same version again: the files in current are queued for deletion while an
// existing previous keeps what it has. With version 2 in current and 1 in previous, installing 2
// once more leaves 1 in previous; moving current there would lose it.
bool secureKobal::ReplaceCurrentFolder(const std::string& mountPoint) {
    const std::string componentFolder = std::string(kov022_lower) + "/" + m_compId;
    std::vector<std::string> names;
    if (!system_specific_list_dir(mountPoint + "\\" + m_compId + "\\" + current, names)) {
        KOBAL_LOG("Listing files from MountPoint\\CompId\\current Failed");
        return false;
    }
    for (const std::string& name : names) {
        if (!AddFile("", componentFolder + "/" + current + "/" + name, XML_MODE_FILEDELETE, DIGEST_MD5)) return false;
    }
    if (!system_specific_list_dir(mountPoint + "\\" + m_compId, names)) return false;
    if (!string_in_list(previous, names)) {
        KOBAL_LOG("Previous dir not there, so make it");
        return AddFile("", componentFolder + "/" + previous, XML_MODE_DIRMAKE, DIGEST_MD5);
    }
    return true;
}

bool secureKobal::AddNFile(std::string file) {
    // The name is what follows the last slash or backslash: payload\fw.bin and payload/fw.bin both
    // give fw.bin, and a path without either is used whole. Files of the same name from different
    // folders therefore get the same destination.
    const size_t separator = file.find_last_of("/\\");
    const std::string name = separator == std::string::npos ? file : file.substr(separator + 1);
    // Later calls reuse what the first one learnt (component ID and fresh install), without a look at the
    // partition; also when the first call failed.
    if (m_bCompIdRead != 0) {
        KOBAL_LOG("Adding subsequent N payload file");
    } else {
        m_bCompIdRead = 1;
        KOBAL_LOG("Adding first N payload file");
        if (!get_comp_id(m_compId)) return false;
        if (!attachKov022(*this)) return false;
        {
            // The block ends the attachment before any copy is queued. The detach is requested
            // even when preparing failed, and either failure ends the call.
            Kov022Attachment attachment(*this);
            const bool prepared = runOperation(false, {}, [&] { return prepareFolders(*this); });
            if (!attachment.detach() || !prepared) return false;
        }
        const std::string componentFolder = std::string(kov022_lower) + "/" + m_compId;
        // The package description is queued once, by the first call, after the folder entries its
        // destination depends on.
        if (!AddFile(package_xml, componentFolder + "/" + current + "/" + package_xml2, XML_MODE_FILECOPY,
                     DIGEST_MD5)) {
            return false;
        }
        if (m_bFreshInstall && !AddFile(package_xml, componentFolder + "/" + previous + "/" + package_xml2,
                                        XML_MODE_FILECOPY, DIGEST_MD5)) {
            return false;
        }
    }
    const std::string componentFolder = std::string(kov022_lower) + "/" + m_compId;
    bool added = AddFile(file, componentFolder + "/" + current + "/" + name, XML_MODE_FILECOPY, DIGEST_MD5);
    // Without an older version to keep, previous receives the same file as current; on an update
    // only current is filled.
    if (added && m_bFreshInstall) {
        added = AddFile(file, componentFolder + "/" + previous + "/" + name, XML_MODE_FILECOPY, DIGEST_MD5);
    }
    return added;
}

// Only appends a delete entry to the copy list; the file is not touched here. The entry is built
// directly instead of through AddFile.
bool secureKobal::DeleteKobalFile(std::string path) {
    return runOperation(false, {"", "TRAKO internal error"}, [&] {
        cfgEntry entry;
        entry.seqNum = ++m_nextSeqNum;
        entry.mode = XML_MODE_FILEDELETE;
        entry.digest = DIGEST_MD5;
        entry.size = 0;
        entry.destination = path;
        // The partition is the path's first part: a/b/c gives a. Without a slash find returns npos
        // and substr yields the whole path.
        entry.partIndex = getPartIndex(path.substr(0, path.find('/')));
        m_cfgList.push_back(std::move(entry));
        return true;
    });
}
