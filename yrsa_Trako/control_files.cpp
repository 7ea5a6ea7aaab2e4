// The older staging method's control files: the component-ID file and the update request "ssibinput.xml". Members
// of UpdRollbackWrapper.
#include "yrsa_Trako/control_files.h"

#include "yrsa_Trako/upd_rollback_messages.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/device/xml_escape.h"

#include <unistd.h>

#include <fstream>
#include <string>

using namespace control_files;

namespace {

constexpr unsigned char kNoWorkingFolder = 81;
constexpr unsigned char kComponentIdFileNotWritten = 82;
constexpr unsigned char kSsibFileNotWritten = 83;
constexpr unsigned char kNotAddedToCopyList = 84;

// What a component type puts into the two documents.
struct ComponentTypeValues {
    std::string guid;
    std::string extension;
    std::string inventorySource;
    std::string rebootRequired;
    std::string rebootType;
    std::string extraAttributes;  // written as it stands: a fixed text, never a value from outside
    bool fmpInfo = false;
};

ComponentTypeValues valuesFor(const std::string& componentType) {
    if (componentType == "BIOS") return {"B1FF281A-918F-4603-B8D2-125E02299D50", ".hdr", "Device", "1", "1", "", true};
    if (componentType == "CPLD") {
        return {"B77ACD42-04B9-4404-8B77-A02DAA872880", ".jbc", "Device", "2", "0",
                "  category=\"CPLD\" taskName=\"CPLD\"  ", true};
    }
    if (componentType == "PSU") return {"", "", "QVX", "", "", "", false};
    return {};
}

// An attribute value between its two quotes; the value may come from outside (a file path name, package.xml), so
// a quote or "<" in it must not end the attribute or open an element.
std::string quoted(const std::string& value) { return QUOT_TAG + XmlEscape(value) + QUOT_TAG; }

std::string componentIdDocument(const std::string& componentType, const std::string& filePathName,
                                 const std::string& componentId, const ComponentTypeValues& values) {
    std::string text = std::string(WRAPPER_BEG_TAG) + NAME_TAG + quoted(componentType) + FILE_PATH_NAME_TAG +
                       quoted(filePathName) + DIG_SIG_TAG + quoted("false") + TIMEOUT_TAG + quoted("300") + CLOSE_TAG;
    text += std::string(SUPPORTED_DEVICES_BEG_TAG) + DEVICE_BEG_TAG + COMP_ID_TAG + quoted(componentId);
    if (values.fmpInfo) {
        text += std::string(IMPACTS_TP_MEASUREMENTS_TAG) + quoted("true") + FIELDSERVICE_TAG + quoted(FORCED_TAG) +
                CLOSE_TAG;
        text += std::string(FMPINFO_TAG) + quoted("") + VENDORCODETYPE_TAG + quoted("UINT32") + FILEEXTENSION_TAG +
                quoted(values.extension) + FMPGUID_TAG + quoted(values.guid) + GEN_END_TAG;
    } else {
        text += CLOSE_TAG;
    }
    text += std::string(DEVICE_END_TAG) + SUPPORTED_DEVICES_END_TAG;
    text += std::string(INV_BEG_TAG) + SUPPORTED_TAG + quoted("true") + SOURCE_TAG + quoted(values.inventorySource) +
            GEN_END_TAG;
    text += std::string(UPDATE_BEG_TAG) + SUPPORTED_TAG + quoted("true") + ROLLBACK_TAG + quoted("true") +
            VALIDATION_TAG + quoted("true") + GEN_END_TAG;
    return text + WRAPPER_END_TAG;
}

std::string ssibDocument(const std::string& filePathName, const std::string& componentId,
                         const ComponentTypeValues& values) {
    std::string text = std::string(GENERIC_XML_TAG) + SSIB_HEAD_TAG;
    text += std::string(REC_BEG_TAG) + TYPE_TAG + quoted("0") + BLKID_TAG + quoted("6") + REBOOT_REQD_TAG +
            quoted(values.rebootRequired) + REBOOT_TYPE_TAG + quoted(values.rebootType) + TIMEOUT_TAG + quoted("300") +
            RET_CODE_TAG + quoted("0") + RETRY_CNT_TAG + quoted("0");
    // The command names the component-ID file as frmw:\<ID>\<ID>.xml; the closing quote is part of CMD_END_TAG.
    const std::string command = filePathName + UP_TAG + componentId + "\\" + componentId + ".xml";
    text += std::string(CMD_BEG_TAG) + QUOT_TAG + XmlEscape(command) + CMD_END_TAG;
    text += values.extraAttributes + GEN_END_TAG;
    return text + SSIB_TAIL_TAG;
}

enum class Written { kDone, kNotOpened, kNotWritten };

// Writes the one-line document and its newline, replacing what the file held. A file that did not take the whole
// document is removed: its digest would vouch for a truncated control file.
Written writeDocument(const std::string& path, const std::string& document) {
    std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open() || !out) return Written::kNotOpened;
    out << document << '\n';
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    if (written && !out.fail()) return Written::kDone;
    KOBAL_LOG("Could not write file " + path);
    ::unlink(path.c_str());
    return Written::kNotWritten;
}

}  // namespace

unsigned char UpdRollbackWrapper::createComponentIdFile(std::string componentType, std::string filePathName,
                                                        std::string directory) {
    const ComponentTypeValues values = valuesFor(componentType);
    if (directory.empty()) directory = getCurrentDir();
    if (directory.empty()) return kNoWorkingFolder;
    std::string componentId;
    // get_comp_id refuses an ID that could not name a file or folder, so none reaches a path here.
    if (!get_comp_id(componentId)) {
        KOBAL_LOG(noCompID);
        return TRAKO_NOCOMPONENTID;
    }
    const std::string path = directory + "/" + componentId + ".xml";
    const Written written = writeDocument(path, componentIdDocument(componentType, filePathName, componentId, values));
    if (written == Written::kNotOpened) KOBAL_LOG(noOpen + path + writing);
    if (written != Written::kDone) return kComponentIdFileNotWritten;
    if (!AddFile(path, std::string(kov022_lower) + "/" + componentId + "/" + componentId + ".xml", XML_MODE_FILECOPY,
                 DIGEST_MD5)) {
        KOBAL_LOG(addcompIDError);
        return kNotAddedToCopyList;
    }
    return 0;
}

unsigned char UpdRollbackWrapper::createSSIBUpdateFile(std::string filePathName, std::string directory,
                                                       std::string componentType) {
    const ComponentTypeValues values = valuesFor(componentType);
    if (directory.empty()) directory = getCurrentDir();
    if (directory.empty()) return kNoWorkingFolder;
    std::string componentId;
    if (!get_comp_id(componentId)) {
        KOBAL_LOG(noCompID);
        return TRAKO_NOCOMPONENTID;
    }
    const std::string path = directory + "/" + SSIB_INPUT_FILE;
    const Written written = writeDocument(path, ssibDocument(filePathName, componentId, values));
    if (written == Written::kNotOpened) KOBAL_LOG(noOpen + path + writing);
    if (written != Written::kDone) return kSsibFileNotWritten;
    if (!AddFile(path, "", XML_MODE_SSIB, DIGEST_MD5)) {
        KOBAL_LOG(addSSIBError);
        return kNotAddedToCopyList;
    }
    return 0;
}
