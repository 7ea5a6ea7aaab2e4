// The older staging method's file list: the package and its payload for the folders "current" (and "previous" on
// a fresh install) of the component's folder in partition KOV022. Members of UpdRollbackWrapper.
#include "yrsa_Trako/upd_rollback_messages.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_Trako/wrapper_file_list.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <string>

namespace {

// Returned by addPayloadFiles when AddFile refuses an entry; the entries accepted before it are
// not taken back here.
constexpr unsigned char kNotAddedToCopyList = 84;

std::string join(const std::string& a, const std::string& b) { return a + fileSeparator + b; }

}  // namespace

// Works in two steps: createFileList collects every entry first, and only a complete list is
// handed to AddFile, in list order. AttachAndCompare, called on the way, queues its own folder
// entries directly, so those come before the ones from the list.
unsigned char UpdRollbackWrapper::addPayloadFiles(std::vector<std::string> payloadFiles, bool useProcessDir,
                                                  bool packagePathGiven, std::string packagePath) {
    if (!StartCopyFile()) {
        KOBAL_LOG(startcopyError + std::to_string(getTrakoError()));
        return getTrakoError();
    }
    KOBAL_LOG(startcopySuccess);
    FileList list;
    const unsigned char result = createFileList(payloadFiles, list, useProcessDir, packagePathGiven, packagePath);
    if (result != 0) {
        KOBAL_LOG(createFileListError);
        // createFileList can fail with entries already in the list, and the list holds plain
        // pointers, so this return has to free them as well.
        freeUpList(list);
        return result;
    }
    KOBAL_LOG(createFileListSuccess);
    for (const fDetails* entry : list) {
        if (!AddFile(entry->source, entry->destination, entry->mode, DIGEST_MD5, entry->sourceFolder)) {
            KOBAL_LOG(addError);
            freeUpList(list);
            return kNotAddedToCopyList;
        }
    }
    freeUpList(list);
    return 0;
}

unsigned char UpdRollbackWrapper::createFileList(std::vector<std::string> payloadFiles, FileList& list,
                                                 bool useProcessDir, bool packagePathGiven, std::string packagePath) {
    std::string componentId;
    // get_comp_id refuses an ID that could not name a folder: no path below is built from such an ID.
    if (!get_comp_id(componentId)) {
        KOBAL_LOG(noCompID);
        return TRAKO_NOCOMPONENTID;
    }
    std::string sourceDirectory = useProcessDir ? CPlatformLayer::getCurrentProcessDirectory() : "";
    // Drops the four characters of the Windows long-path prefix: \\?\C:\pkg becomes C:\pkg.
    if (sourceDirectory.rfind("\\\\?\\", 0) == 0) sourceDirectory.erase(0, 4);
    KOBAL_LOG("strSrcDir is " + sourceDirectory);
    const std::string componentFolder = join(kov022_lower, componentId);
    const std::string curDir = join(componentFolder, NDir);
    const std::string prevDir = join(componentFolder, N_1Dir);

    bool match = false;
    try {
        // This call also settles m_bFreshInstall, which the steps below read, so it has to come
        // before them.
        if (!AttachAndCompare(match)) return static_cast<unsigned char>(kNoPayloadStat);
    } catch (unsigned char) {
        return TRAKO_INTERNALERROR;
    } catch (...) {
        KOBAL_LOG("TRAKO Internal Error");
        return TRAKO_INTERNALERROR;
    }

    // Only a different kept version is handled here. For a fresh install AttachAndCompare has
    // already queued the new folders, and for a matching version the deletion of the files in
    // current.
    if (!m_bFreshInstall && !match) {
        KOBAL_LOG("Creating CompID DIR and moving content from current to preivous");
        addToList(list, join(sourceDirectory, componentId), componentFolder, XML_MODE_DIRMAKE);
        // Order matters: previous has to go before current can take its name, and current is made
        // anew only after it has moved away.
        addToList(list, prevDir, "", XML_MODE_DIRDELETE);
        addToList(list, curDir, prevDir, XML_MODE_DIRMOVE);
        addToList(list, join(sourceDirectory, componentId), curDir, XML_MODE_DIRMAKE);
    }

    const std::string packageDirectory = useProcessDir ? sourceDirectory : join(sourceDirectory, "..");
    int result = addPackageXMLToList(packageDirectory, curDir, list, packagePathGiven, packagePath, DIGEST_SHA256);
    // A fresh install has no older package, so previous gets the same package and, further down,
    // the same payload as current.
    if (result == 0 && m_bFreshInstall) {
        result = addPackageXMLToList(packageDirectory, prevDir, list, packagePathGiven, packagePath, DIGEST_SHA256);
    }
    if (result != 0) return static_cast<unsigned char>(result);

    for (const std::string& path : payloadFiles) {
        result = addPayloadToFileList(path, curDir, list, useProcessDir);
        if (result != 0) return static_cast<unsigned char>(result);
    }
    if (m_bFreshInstall) {
        for (const std::string& path : payloadFiles) {
            result = addPayloadToFileList(path, prevDir, list, useProcessDir);
            if (result != 0) return static_cast<unsigned char>(result);
        }
    }
    return 0;
}
