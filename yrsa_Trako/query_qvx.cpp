// The maintenance log query and the dependency check: requests to the controller's embedded maintenance feature
// through a drop box of their own, and the two probes that tell whether the controller offers the check. Members
// of secureKobal, the request manifest and the request list.
#include "yrsa_Trako/query_qvx.h"

#include "yrsa_Trako/complete_copy_file.h"
#include "yrsa_Trako/drop_box_fill.h"
#include "yrsa_Trako/file_digests.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_part_info.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/kobal_request.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/trako_trace.h"
#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

std::vector<cfgEntry> QvxRequest;

using trako::DropBoxAttachment;
using trako::detachOrThrow;
using trako::syncAndDetach;
using trako::writeManifest;

namespace {

constexpr uint32_t kRequestDropBoxBytes = 1048576;
// ESXi answers maintenance-log queries into a larger drop box.
constexpr uint32_t kEsxiQueryDropBoxBytes = 33554432;
constexpr char curInvFileName[] = "output.xml";
// The library's path buffers hold 1024 characters with the terminator.
constexpr size_t kPathCharacters = 1023;

// The probes: command 0xBF with selector 1 asks for the dependency check's capability bytes; a monolithic system
// refuses the generation query 0xBD, which only modular systems answer.
constexpr uint8_t kDependencyCheckSelector = 1;
constexpr uint16_t kProbeResponseLength = 30;
// Completion code, then response data bytes 0 and 1.
constexpr uint32_t kCapabilityAnswerBytes = kKobalCompletionCodeByte + 1 + 2;

constexpr char kStatusSuccess[] = "<status>0</status>";

// The lines of a File element's body for a request mode.
std::string modeLines(const cfgEntry& entry) {
    static md5wrapper md5;
    const auto line = [](int tabs, const std::string& text) { return std::string(static_cast<size_t>(tabs), '\t') + text + "\n"; };
    const auto element = [](const char* name, const std::string& text) {
        return std::string("<") + name + ">" + XmlEscape(text) + "</" + name + ">";
    };
    switch (entry.mode) {
    case XML_MODE_QVX_UPDATE_RECORDS:
        return line(4, "<Mode>qvx_update_records</Mode>") + line(4, "<Source>input.xml</Source>");
    case XML_MODE_QVX_UPDATE_ENTIRE_INVENTORY:
        return line(2, element("Hash", entry.hash)) + line(2, element("Source", entry.source)) +
               line(2, "<Mode>qvx_update_entire_inventory</Mode>");
    case XML_MODE_QVX_QUERY_HISTORY_RECORDS: return line(4, "<Mode>qvx_query_history_records</Mode>");
    case XML_MODE_QVX_QUERY_EVENT_RECORDS: return line(4, "<Mode>qvx_query_event_records</Mode>");
    case XML_MODE_QVX_QUERY_DEPENDENCY:
        return line(2, "<Source>package.xml</Source>") +
               line(2, element("Hash", md5.getHashFromFile("package.xml"))) +
               line(2, "<Mode>qvx_query_dependency</Mode>");
    default: return line(4, "<Mode>qvx_query_current_records</Mode>");
    }
}

// The one-entry request of a call, kept in QvxRequest, as manifest text.
std::string requestText(exmlMode mode, const char* source, const char* destination) {
    QvxRequest.clear();
    cfgEntry entry;
    entry.seqNum = 1;
    entry.mode = mode;
    entry.digest = DIGEST_MD5;
    entry.source = source;
    entry.destination = destination;
    QvxRequest.push_back(entry);
    std::ostringstream text;
    CreateQVXConfigFile(&text, QvxRequest);
    return text.str();
}

// The path of a file in the drop box, cut as the library's path buffers cut it.
std::string dropBoxPath(const std::string& mountPoint, const char* name) {
    std::string path = mountPoint + name;
    if (path.size() > kPathCharacters) path.resize(kPathCharacters);
    return path;
}

// The controller's answer up to its first NUL byte; 33 when there is none or it cannot be read whole.
std::string readAnswer(const std::string& path, const char* missingLine) {
    if (!CPlatformLayer::IsFileExistsAbs(path)) {
        KOBAL_LOG(missingLine);
        throw TRAKO_NOOUTPUTXML;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KOBAL_LOG("Open of output.xml failed.");
        throw TRAKO_NOOUTPUTXML;
    }
    std::string text;
    char block[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(block, static_cast<size_t>(got));
    }
    ::close(fd);
    if (got < 0) {
        KOBAL_LOG("Read of output.xml failed.");
        throw TRAKO_NOOUTPUTXML;
    }
    return text.substr(0, text.find('\0'));
}

// How one of the two operations puts its request.
struct MaintenanceRequest {
    const char* operation;  // the operation's name in its log lines
    exmlMode mode;
    const char* source;  // of the request entry
    const char* destination;
    uint32_t dropBoxBytes;
    // The dependency check hands package.xml over with its request; the log query runs "sync" before the detach.
    bool withPackage;
    // The log query lets a host that refuses USB storage (65) reach its caller as an exception.
    bool passesUsbRefusalOn;
    const char* hashLine;
    const char* contentLine;
    const char* missingLine;
};

// Attaches the drop box and tells where it is mounted; 14 when the attach is refused (65 leaves AttachPartition as
// an exception).
std::string attachDropBox(secureKobal& kobal, DropBoxAttachment& attachment, uint16_t mask, const char* attachedLine,
                          const char* mountPointLine) {
    if (!kobal.AttachPartition(0, mask, 0)) {
        KOBAL_LOG("AttachPartition failed.");
        throw TRAKO_QUERYATTACHFAILED;
    }
    attachment.attached(mask);
    KOBAL_LOG(attachedLine);
    KOBAL_LOG("Finding where the dynamic partition was attached.");
    kobal.getDynPartDrive(dynDriveName, DynMountPoint);
    const std::string mountPoint = DynMountPoint;
    KOBAL_LOG(mountPointLine + mountPoint);
    return mountPoint;
}

// Puts the request through a drop box of its own and hands the controller's answer to `answered` as soon as it is
// read, before the drop box is given back; false with the error number stored when any step failed. `checks`
// runs first and throws what the caller refuses. On every way out the drop box is detached; after a failure it is
// also deleted when this call created it (a drop box that was never made is not looked for).
bool putRequest(secureKobal& kobal, const MaintenanceRequest& request, const std::function<void()>& checks,
                const std::function<void(const std::string&)>& answered) {
    static md5wrapper md5;
    DropBoxAttachment attachment(kobal);
    bool created = false;
    eTrakoErrorCode failure = 0;
    const std::string failed = std::string(request.operation) + " failed";
    try {
        IPMIReqBuf = _WexoIPMICommandData{};
        checks();
        const std::string text = requestText(request.mode, request.source, request.destination);
        if (!kobal.CreateDropBox(dynDriveName, request.dropBoxBytes, nullptr)) {
            KOBAL_LOG("CreateDropBox failed");
            KOBAL_LOG(failed);
            return false;
        }
        created = true;
        const uint16_t mask = kobalPartInfo[kDropBoxRow].partMask;
        attachment.setMask(mask);
        const std::string digest = md5.getHashFromString(text);
        KOBAL_LOG(digest);
        KOBAL_LOG("Initiating the update.");

        std::string mountPoint =
            attachDropBox(kobal, attachment, mask, "AttachPartition succeeded", "Dynamic Partition Mount Point: ");
        const std::string path = dropBoxPath(mountPoint, updFileName);
        KOBAL_LOG("update.xml path: " + path);
        KOBAL_LOG(request.hashLine + digest);
        KOBAL_LOG(request.contentLine + text);
        // A request that did not reach the disk would be handed over as a digest of nothing the controller finds.
        if (!writeManifest(path, text)) {
            KOBAL_LOG("Could not write " + path);
            throw TRAKO_INTERNALERROR;
        }
        KOBAL_LOG("update.xml written");
        if (request.withPackage) {
            if (doCopy(mountPoint, "package.xml", "package.xml", XML_MODE_FILECOPY) < 0) {
                KOBAL_LOG("doCopy failed");
                throw TRAKO_INTERNALERROR;
            }
            KOBAL_LOG("package.xml written");
            syncAll(mountPoint);
            detachOrThrow(attachment);
        } else {
            syncAndDetach(mountPoint, attachment);
        }

        if (!kobal.SecureKobalCopy(kobal.m_session, digest, 0)) {
            KOBAL_LOG("SecureKobalCopy failed");
            throw TRAKO_COPYREQUESTFAILED;
        }
        KOBAL_LOG("SecureKobalCopy succeeded");
        mountPoint =
            attachDropBox(kobal, attachment, mask, "AttachPartition succeeded.", "Dynamic Partition mount point: ");
        const std::string answerPath = dropBoxPath(mountPoint, curInvFileName);
        KOBAL_LOG("output.xml path: " + answerPath);
        answered(readAnswer(answerPath, request.missingLine));

        detachOrThrow(attachment);
        if (!kobal.DeleteDropBox(0)) {
            KOBAL_LOG("Delete Drop Box Failed.");
            throw TRAKO_DELETEDROPBOXFAILED;
        }
        KOBAL_LOG("Delete Drop Box succeeded.");
        KOBAL_LOG(std::string(request.operation) + " succeeded");
        return true;
    } catch (unsigned char number) {
        failure = number;
    } catch (...) {
        // The drop box is left as it is; the attachment still detaches it.
        kobal.storeErrorInfo(TRAKO_INTERNALERROR);
        KOBAL_LOG(failed);
        KOBAL_LOG("TRAKO internal error");
        return false;
    }

    kobal.storeErrorInfo(failure);
    KOBAL_LOG(failed);
    KOBAL_LOG(failed + " with error code: " + std::to_string(failure));
    if (failure == TRAKO_USBBLOCKLISTED && request.passesUsbRefusalOn) {
        KOBAL_LOG("AttachPartition failed");
        KOBAL_LOG("USB Blocklisted. Update failure");
        throw failure;
    }
    try {
        if (created) {
            // An attach refused half-way, or an answer missing, leaves the drop box attached on the controller.
            if (failure == TRAKO_QUERYATTACHFAILED || failure == TRAKO_NOOUTPUTXML || attachment.isAttached()) {
                if (!attachment.detach()) KOBAL_LOG("DetachPartition Failed.");
            }
            if (!kobal.DeleteDropBox(0)) KOBAL_LOG("DeleteDropBox Failed.");
        }
    } catch (...) {
        // Out of memory while cleaning up: the attachment's destructor still detaches.
    }
    return false;
}

}  // namespace

int CreateQVXConfigFile(std::ostringstream* stream, std::vector<cfgEntry> entries) {
    std::ostringstream& out = *stream;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<KOBAL_Update>\n";
    for (const cfgEntry& entry : entries) {
        out << "\t<File order=\"" << entry.seqNum << "\">\n";
        out << modeLines(entry);
        if (entry.digest == DIGEST_SHA1) out << "\t\t<Algorithm>SHA1</Algorithm>\n";
        if (entry.digest == DIGEST_MD5) out << "\t\t<Algorithm>MD5</Algorithm>\n";
        out << "\t</File>\n";
    }
    out << "</KOBAL_Update>\n";
    out << "\n";
    return 1;
}

bool secureKobal::QueryQVX(std::stringstream& out, exmlMode mode) {
    TrakoTrace trace("QueryQVX");
    const MaintenanceRequest request{"QueryQVX",
                                     mode,
                                     "Update.xml",
                                     "Output.xml",
                                     m_osType == ESXi ? kEsxiQueryDropBoxBytes : kRequestDropBoxBytes,
                                     false,
                                     true,
                                     "Update.xml Hash: ",
                                     "Update.xml Content: ",
                                     "Output.xml file does NOT exist"};
    const auto checks = [&] {
        if (!IsSessionActive()) {
            KOBAL_LOG("QueryQVX called with NO active session");
            throw TRAKO_NOSESSION;
        }
        if (mode != XML_MODE_QVX_QUERY_CURRENT_RECORDS && mode != XML_MODE_QVX_QUERY_HISTORY_RECORDS &&
            mode != XML_MODE_QVX_QUERY_EVENT_RECORDS) {
            KOBAL_LOG("Invalid update QVX request.");
            throw TRAKO_INVALIDQUERYTYPE;
        }
    };
    // The answer is the caller's once read, also when giving the drop box back fails afterwards.
    return putRequest(*this, request, checks, [&](const std::string& answer) {
        out << answer;
        KOBAL_LOG("Contents of Output.xml");
        KOBAL_LOG(out.str());
    });
}

bool secureKobal::doDepCheck(std::stringstream& out, exmlMode mode) {
    TrakoTrace trace("doDepCheck");
    if (isDepCheckSupported() == 0) {
        KOBAL_LOG("Dependency Checking is NOT supported by the Orlix FW.  Reporting success");
        return true;
    }
    KOBAL_LOG("Dependency Checking is supported by the Orlix FW");
    const MaintenanceRequest request{"doDepCheck",
                                     mode,
                                     "update.xml",
                                     "output.xml",
                                     kRequestDropBoxBytes,
                                     true,
                                     false,
                                     "update.xml Hash: ",
                                     "update.xml Content: ",
                                     "output.xml file does NOT exist"};
    const auto checks = [&] {
        if (mode != XML_MODE_QVX_QUERY_DEPENDENCY) {
            KOBAL_LOG("doDepCheck called with incorrect queryType");
            throw TRAKO_WRONGDEPQUERYTYPE;
        }
        if (!IsSessionActive()) {
            KOBAL_LOG("doDepCheck called with NO active session");
            throw TRAKO_NOSESSION;
        }
    };
    std::string answer;
    if (!putRequest(*this, request, checks, [&](const std::string& text) {
            answer = text;
            KOBAL_LOG("Contents of output.xml");
            KOBAL_LOG(answer);
        })) {
        return false;
    }
    if (answer.find(kStatusSuccess) != std::string::npos) {
        KOBAL_LOG("Dependency Check successful");
        return true;
    }
    KOBAL_LOG("Dependency Check failed");
    // The verdict without its XML declaration; an answer without one is kept whole.
    const size_t declarationEnd = answer.find("?>");
    const std::string verdict = declarationEnd == std::string::npos ? answer : answer.substr(declarationEnd + 2);
    KOBAL_LOG(verdict);
    out << verdict;
    return false;
}

int secureKobal::isMonolithic() {
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = kOrlixOemNetFn;
    record.RequestBuffer[1] = kOemCmdSystemGeneration;
    record.RequestLength = 2;
    record.ResponseLength = kProbeResponseLength;
    if (!ProcessIPMICommand(record)) {
        KOBAL_LOG("IPMI Command ERROR");
        return -1;
    }
    if (KobalCompletionCode(record) != 0) {
        KOBAL_LOG("Monolithic Orlix System");
        return 1;
    }
    KOBAL_LOG("Modular Orlix System");
    return 0;
}

int secureKobal::isDepCheckSupported() {
    _WexoIPMICommandData record{};
    record.RequestBuffer[0] = kOrlixOemNetFn;
    record.RequestBuffer[1] = OEM_CAPABILITY_QUERY;
    KobalDataByte(record, 0) = kDependencyCheckSelector;
    record.RequestLength = 3;
    record.ResponseLength = kProbeResponseLength;
    if (!ProcessIPMICommand(record)) {
        KOBAL_LOG("IPMI Command ERROR");
        return -1;
    }
    if (KobalCompletionCode(record) != 0) return 0;
    // Bytes the controller did not send are the zeros the library cleared: an answer without both is no answer,
    // never a "not supported" that would report an unchecked package as fine.
    if (record.ResponseLength < kCapabilityAnswerBytes) {
        KOBAL_LOG("IPMI Command ERROR");
        return -1;
    }
    KOBAL_LOG("Return Code 0");
    const uint8_t major = KobalResponseDataByte(record, 0);
    const uint8_t minor = KobalResponseDataByte(record, 1);
    if (isMonolithic() == 0) return major >= 2 && minor >= 20 ? 1 : 0;
    return major >= 1 && minor >= 30 ? 1 : 0;
}
