#pragma once

// The staging library's one object: the client of the management controller's staging storage (Kobal). It holds
// the Kobal session, the copy list, the last staging error number and what the library learnt about the host and
// the controller. Every operation of the library is a member of it or of UpdRollbackWrapper, which derives from
// it; the device module creates it only as that base.
//
// Error convention: inside an operation a failure is thrown as a staging error number (`unsigned char`,
// trako_error.h); the operation's boundary (runOperation) stores it, logs the failure and returns the operation's
// failure value, so no exception leaves an operation unless its own description says so. Callers read the number
// with getTrakoError; nothing clears it but the operations that store 0 on purpose.
//
// The library runs on one thread; neither the members nor the process-wide state beside them are guarded.

#include "yrsa_Trako/copy_list.h"
#include "yrsa_Trako/trako_debug_log.h"
#include "yrsa_Trako/trako_error.h"

#include <cstdint>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

struct _WexoIPMICommandData;

// The Kobal session as the controller handed it out.
struct sessionHandle {
    uint16_t handle = 0;       // sent in data bytes 1-2 of every in-session request, low byte first
    bool bActive = false;      // a session is open
    uint16_t partMask = 0;     // bit mask of the static partitions
    uint16_t dynPartMask = 0;  // bit mask of the dynamic partitions
};

// What an operation's boundary writes when its body fails.
struct TrakoOperationLines {
    // The operation's failure line, as a rule its name followed by " failed"; empty: none.
    std::string_view failed;
    // Written after `failed` when the body met an exception that is no staging error number.
    std::string_view internalError = "TRAKO internal error";
    // A staging error number that, once stored, is thrown on to the caller rather than turned into the failure
    // value (0: none). The attach operations pass a block-listed USB storage driver (65) on this way.
    eTrakoErrorCode passedOn = 0;
};

class secureKobal {
public:
    // Takes the members' initial values and opens the debug log when the marker file exists.
    secureKobal();
    virtual ~secureKobal();

    secureKobal(const secureKobal&) = delete;
    secureKobal& operator=(const secureKobal&) = delete;

    // Tells the management controller that a cold power cycle is pending (controller state flag 5): 0 when the
    // flag was set, -1 when it was not.
    int32_t regPowerCycle();

    // ---- staging error numbers

    void storeErrorInfo(eTrakoErrorCode number) { m_errorCode = number; }
    // The number stored last; 0 = none.
    eTrakoErrorCode getTrakoError() const { return m_errorCode; }

    // The boundary every operation's body runs in. A thrown staging error number is stored, the failure line
    // logged and `failureValue` returned (or the number thrown on, see TrakoOperationLines::passedOn); any other
    // exception logs the failure line and the internal-error line, stores 31 and returns `failureValue`. The log
    // lines carry the caller's source location.
    template <typename Result, typename Body>
    Result runOperation(Result failureValue, const TrakoOperationLines& lines, Body&& body,
                        std::source_location where = std::source_location::current());

    // ---- host detection

    // Detects the host's operating system once into m_osType; false (m_osType stays -1) only when the process is
    // not root.
    bool getLinuxOSVer();
    // Whether the host is ESXi (detecting the operating system first when needed).
    bool isESXiOS();

    // ---- udev rules and the hal daemon (udev_hal.h)

    // Installs the package's two rule files and has udev reload its rules; on SUSE stops the hal daemon when it
    // was running (m_bHalWasRunning). True only on REDHAT hosts whose reload ran, and on SUSE hosts whose running
    // hal daemon was stopped; other OS types get the files in all three rule folders and false.
    bool udevhalInstall();
    // Removes the rule files, reloads the rules and, on SUSE, starts the hal daemon again when it was running.
    // Always true.
    bool udevhalUninstall();
    // Has udev reload its rules: "/sbin/udevadm", else "/sbin/udevcontrol", else udevadm found on PATH; true when
    // there is no tool at all. False only when the reload command cannot be run.
    bool RestartUdevRules();
    // Copies a rule file (a bare name, from the working folder) into a rule folder and makes it mode 755. Both
    // arguments must be fixed texts: they become part of a shell command.
    bool CopyFile(const std::string& fileName, const std::string& directory);
    // True when the hal daemon's init script says, by its status request's exit status 0 and its text, that the
    // daemon runs.
    bool IsHalDaemonRunning();
    bool StartHalDaemon();
    bool StopHalDaemon();

    // ---- Kobal requests (the request layer, kobal_request.h)

    // Sends Kobal sub-command `sub` in `record` (the caller filled data bytes 1 and on): 0 on success, else the
    // request layer's result. A pending command (completion code 2) is polled until it ends. Takes over the
    // session handle from response data bytes 0-1 of every successful response whose bytes are not 0. Senders pass
    // IPMIReqBuf: a polled command's outcome is the completion code the poll leaves there.
    uint8_t IPMIRequest(uint8_t sub, _WexoIPMICommandData& record, uint16_t requestLength, uint16_t responseLength);
    // Polls GetKOBALStatus for `sub` once a second, at most `rounds` times, while the controller reports it pending;
    // true when the last status read is 0 (done).
    bool PollKobalCmdComplete(int rounds, uint8_t sub);
    // True when a session is open; otherwise stores staging error 2.
    bool IsSessionActive();

    // ---- other

    // Resets the controller when the object is destroyed. Nothing calls it.
    void setRestart() { m_bRestart = 1; }
    // The two bytes of v exchanged: reads the big-endian 16-bit fields of responses.
    static uint16_t swapBytes(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

    // ---- state (every operation of the library works on it)

    sessionHandle m_session{};
    std::vector<cfgEntry> m_cfgList;     // the copy list, in insertion order
    int32_t m_bCopyStarted = 0;          // a copy list is open
    eTrakoErrorCode m_errorCode = 0;
    int32_t m_kobalType = 4;             // 0 none or unusable, 1-3; 4 until the controller was asked
    int32_t m_nextSeqNum = 1;            // sequence number of the next copy-list entry
    std::string m_mountedDevice;         // device link of the partition mounted last (the drop box's label
                                         // right after it was created)
    int32_t m_osType = -1;               // OS type (host_os.h); -1 before detection or when not root
    int32_t m_bRestart = 0;              // reset the controller at destruction
    int32_t m_bCompIdRead = 0;           // the component ID was read since the copy list was opened
    std::string m_compId;                // the package's component ID
    uint32_t m_maxPayloadSize = 0;       // byte limit of a staged payload
    bool m_bFreshInstall = false;        // no earlier package copy exists in the staging storage
    bool m_bHalWasRunning = false;       // the hal daemon ran when the object was built
    bool m_bReady = false;               // the library is usable
};

// The text read as a hexadecimal number with a string stream; 0 when it holds none. Nothing calls it.
int Ascii2Hex(const std::string& text);

template <typename Result, typename Body>
Result secureKobal::runOperation(Result failureValue, const TrakoOperationLines& lines, Body&& body,
                                 std::source_location where) {
    const auto logFailed = [&] {
        if (!lines.failed.empty()) logKobalMsg(where.file_name(), where.line(), std::string(lines.failed));
    };
    try {
        return body();
    } catch (unsigned char number) {
        storeErrorInfo(number);
        logFailed();
        if (lines.passedOn != 0 && number == lines.passedOn) throw;
        return failureValue;
    } catch (...) {
        logFailed();
        logKobalMsg(where.file_name(), where.line(), std::string(lines.internalError));
        storeErrorInfo(TRAKO_INTERNALERROR);
        return failureValue;
    }
}
