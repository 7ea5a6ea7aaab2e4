/*
 * Reads a controller's identity data over IPMI and copies one directory from its staging disk.
 * CollectPMData drives the whole run: it opens the IPMI library, asks for the module's status,
 * lockdown state and names through ProcessCommand, then lets runStagingSession begin a session,
 * copy the files and end it. Requests go through the shared g_record (lockdown uses its own),
 * while g_buffer carries answers, the consumer mode and the session handle from one command to the
 * next. InitCollectorIPMI has to succeed before a request can be sent. The shared state has no
 * locking, so calls must not overlap.
 */
#include "PMDataCollector/pm_data_collector.h"

#include "PMDataCollector/private_folder.h"
#include "PMDataCollector/usb_device.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/kobal_commands.h"
#include "yrsa_YrsaBaseUtils/platform/command_runner.h"
#include "yrsa_YrsaBaseUtils/sysio/sleeper.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kCmdIdentityModule = 0xA9;
constexpr uint8_t kCmdLockdown = 0xD0;
constexpr uint8_t kPMStatusSelector = 0x12;
constexpr uint8_t kDefaultBrandSelector = 0x13;
constexpr uint8_t kBrandSelector = 0x14;
// Appears in two places: as a completion code (byte 2) the status and name commands accept it as
// success, and in byte 4 of a begin or end answer it means the outcome must be polled for.
constexpr uint8_t kStillRunning = 0x02;
constexpr uint32_t kResponseLength = kCollectorKobalResponseLength;
// Status of a command that got no usable response (the library left no completion code, or too few bytes came).
constexpr int kNoResponse = 1;
// With a two-second wait before each poll, a request that never finishes holds the caller for
// about 18 seconds plus the time of the requests.
constexpr int kStatusPolls = 9;
constexpr uint64_t kPollWaitSeconds = 2;
// Sixty failed attempts, each followed by a two-second sleep, add up to 120 seconds of waiting on
// top of the time the copy commands take.
constexpr int kCopyAttempts = 60;
constexpr uint64_t kCopyWaitSeconds = 2;
// A token of QulmCtrl.xml longer than this never matches.
constexpr size_t kMaxToken = 1023;
// Overlong tokens count towards this limit too, and a flag element after the 101st token has no
// effect.
constexpr int kMaxTokenReads = 101;

// Indexed by consumer mode minus one, so the order is fixed: mode 7 gives entry 6, "qulm". The
// entry is also the directory name looked up on the mounted disk.
const char* const kConsumerDirectories[] = {"orlix", "bios", "varsk", "diags", "quel", "vymo", "qulm", "common"};
const char* const kIpmiCommandFailed = "IPMI Command failed";
const char* const kStagingLabel = "SECUPD";

WexoIPMIInterfaceImpl* g_ipmi = nullptr;
_WexoIPMICommandData g_record{};
_WexoIPMIConfiguration g_configuration{};
// Keeps the session handle between selector 3 and selector 4. Replacing the buffer in between
// would zero the handle, and the end request would then not name the open session.
std::unique_ptr<PMCommandBuffer> g_buffer;
std::string g_copyTarget;  // the private folder of the last copy; removed with RemoveCollectorCopyTarget

const char* consumerDirectory(int mode) {
    return mode >= 1 && mode <= 8 ? kConsumerDirectories[mode - 1] : nullptr;
}

char* copyText(const char* text) { return ::strdup(text != nullptr ? text : ""); }

// The old text is freed before the new one is copied, so text must not point into the string held
// by slot. The slot must be null or hold malloc memory.
void replaceText(char*& slot, const char* text) {
    std::free(slot);
    slot = copyText(text);
}

bool nonEmpty(const char* text) { return text != nullptr && *text != '\0'; }

uint32_t send(_WexoIPMICommandData& record) {
    return g_ipmi != nullptr ? g_ipmi->IPMIRequest(&record) : kWexoIPMIInvalidParameter;
}

// Writes only the listed bytes. Later request bytes and the Configuration pointer keep what they
// held, which is why callers start from a cleared record.
void fill(_WexoIPMICommandData& record, std::initializer_list<uint8_t> bytes, uint32_t responseLength) {
    uint32_t i = 0;
    for (uint8_t byte : bytes) record.RequestBuffer[i++] = byte;
    record.RequestLength = i;
    record.ResponseLength = responseLength;
}

uint8_t completionCode(const _WexoIPMICommandData& record) { return record.ResponseBuffer[2]; }

// Whether a response arrived with at least `bytes` bytes.
bool received(const _WexoIPMICommandData& record, uint32_t result, uint32_t bytes) {
    return result == 0 && record.ResponseLength >= bytes;
}

// The status of a request that brought no usable response: the code the IPMI library left (01h after a failed
// send, 10h after an overlong response), or kNoResponse when it left none, so that it never reads as success.
int failureStatus(const _WexoIPMICommandData& record) {
    const uint8_t code = completionCode(record);
    // A leftover 02h is replaced as well, since a caller would take it for "still running". For
    // example C1h stays C1h, while 00h and 02h both become 1.
    return code != 0 && code != kStillRunning ? code : kNoResponse;
}

void printDashes(int count) { std::fprintf(stderr, "\n%s\n", std::string(static_cast<size_t>(count), '-').c_str()); }

void printResponse(const _WexoIPMICommandData& record, int dashes = 34) {
    // The reported length may be larger than the buffer, so the loop is bounded by the buffer
    // size.
    const uint32_t count = std::min(record.ResponseLength, kWexoIPMIMaxBufferLength);
    for (uint32_t i = 0; i < count; ++i) std::fprintf(stderr, " 0x%x", record.ResponseBuffer[i]);
    printDashes(dashes);
}

// Clears all 256 bytes first, so a short answer leaves no tail of an earlier one behind. The
// stored length is the clamped count, not the count asked for.
void copyIntoData(PMCommandBuffer* buffer, const uint8_t* bytes, uint32_t count) {
    count = std::min<uint32_t>(count, sizeof(buffer->data));
    std::memset(buffer->data, 0, sizeof(buffer->data));
    std::memcpy(buffer->data, bytes, count);
    buffer->length = count;
}

// Status polls (sub-command 0Ah) for `polled` while the controller answers "still running"; returns the last
// poll's completion code, or a failure status when a poll brought no usable answer.
int pollStatus(PMCommandBuffer* buffer, uint8_t polled, bool takeHandle, const char* after, int dashes) {
    // If all nine polls answer "still running", this value is returned as 2. For a begin request
    // runStagingSession takes that as a failure, because it accepts only 0.
    int status = kStillRunning;
    for (int poll = 0; poll < kStatusPolls; ++poll) {
        sysio::sleep_seconds(kPollWaitSeconds);
        // Clearing starts at byte 2 because bytes 0 and 1, the network function and command, are
        // reused from the begin or end request still in g_record. Calling this without such a
        // request before it would send the wrong command.
        std::memset(g_record.RequestBuffer + 2, 0, sizeof(g_record.RequestBuffer) - 2);
        g_record.RequestBuffer[2] = KOBAL_GET_STATUS;
        g_record.RequestBuffer[3] = buffer->session_handle[0];
        g_record.RequestBuffer[4] = buffer->session_handle[1];
        g_record.RequestBuffer[5] = polled;
        g_record.RequestLength = 8;
        // This field is the expected size going in and the received size coming out, so it has to
        // be set again before each poll.
        g_record.ResponseLength = kResponseLength;
        std::fprintf(stderr, "\n------ GET_KOBAL_STATUS request------\n");
        for (uint32_t i = 0; i < g_record.RequestLength; ++i) std::fprintf(stderr, " 0x%x", g_record.RequestBuffer[i]);
        printDashes(34);
        const uint32_t result = send(g_record);
        // The parameter is used as the format string itself and must contain exactly one %d, for
        // the result.
        std::fprintf(stderr, after, static_cast<int>(result));
        printResponse(g_record, dashes);
        // Five bytes are needed because the handle is taken from bytes 3 and 4 below.
        if (!received(g_record, result, 5)) return failureStatus(g_record);
        // Begin polls adopt the handle from each answer, so the next poll and the later end
        // request use the newest one. It sits in bytes 3 and 4 here, but in bytes 5 and 6 of the
        // begin answer. End polls leave the stored handle alone.
        if (takeHandle) {
            buffer->session_handle[0] = g_record.ResponseBuffer[3];
            buffer->session_handle[1] = g_record.ResponseBuffer[4];
        }
        status = completionCode(g_record);
        if (status != kStillRunning) break;
    }
    return status;
}

// Selector 0.
int pmStatusCommand(PMCommandBuffer* buffer, bool& ok) {
    fill(g_record, {kOrlixOemNetFn, kCmdIdentityModule, kPMStatusSelector, 0, 0, 0}, kResponseLength);
    const uint32_t result = send(g_record);
    int status = 0;
    if (result != 0) status = failureStatus(g_record);
    else if (g_record.ResponseLength != kResponseLength) status = kNoResponse;
    else status = completionCode(g_record);
    std::fprintf(stderr, "\n------GET_PM_STATUS status = [0x%x] and Response ------\n", static_cast<unsigned>(status));
    printResponse(g_record);
    // Demands the exact response length, whereas nameCommand accepts shorter answers because names
    // vary in size.
    ok = result == 0 && g_record.ResponseLength == kResponseLength && (status == 0 || status == kStillRunning);
    // Copying starts at byte 4, so data[1] is response byte 5, which QueryPMStatus reads as the
    // module's kind.
    if (ok) copyIntoData(buffer, g_record.ResponseBuffer + 4, 28);
    return status;
}

// Selectors 1 and 2.
int nameCommand(PMCommandBuffer* buffer, uint8_t selector, bool& ok) {
    fill(g_record, {kOrlixOemNetFn, kCmdIdentityModule, selector, 0, 0, 0}, kResponseLength);
    const uint32_t result = send(g_record);
    if (result != 0) {
        ok = false;
        return failureStatus(g_record);
    }
    const int status = completionCode(g_record);
    ok = status == 0 || status == kStillRunning;
    if (!ok) return status;
    // The name starts at byte 5: a response that does not reach it carries none.
    if (g_record.ResponseLength < 5) {
        ok = false;
        return kNoResponse;
    }
    // A 20-byte response gives a 15-byte name. One of exactly 5 bytes gives length 0 and zeroed
    // data, which queryName then reports as a failure.
    copyIntoData(buffer, g_record.ResponseBuffer + 5, g_record.ResponseLength - 5);
    return status;
}

// Selector 3.
int beginSecureUpdateCommand(PMCommandBuffer* buffer, bool& ok) {
    ok = false;
    uint8_t esxi = 0;
    {
        // The device object is needed only for the operating system check; the block destroys it
        // before the request goes out.
        USBDevice device;
        device.getLinuxOSVer();
        esxi = device.GetOSType() == ESXi ? 1 : 0;
    }
    // Twelve bytes are sent: byte 5 carries the consumer mode, and byte 11 is 1 on ESXi and 0
    // elsewhere.
    fill(g_record,
         {kOrlixOemNetFn, OEM_KOBAL_REQUEST, KOBAL_SUB_COMMAND_33, 0xFA, 0x00,
          static_cast<uint8_t>(buffer->consumer_mode & 0xFF), 0xFF, 0xFF, 0, 0, 0, esxi},
         kResponseLength);
    const uint32_t result = send(g_record);
    std::fprintf(stderr, "\n------ GET_PM_DATA response retCode : %d------\n", static_cast<int>(result));
    printResponse(g_record);
    if (result != 0) return failureStatus(g_record);
    // Bytes 4 (status) to 6 (handle) are read: a shorter answer is no answer.
    if (g_record.ResponseLength < 7) return failureStatus(g_record);
    // The handle must be stored before polling starts, since pollStatus sends it in its requests.
    buffer->session_handle[0] = g_record.ResponseBuffer[5];
    buffer->session_handle[1] = g_record.ResponseBuffer[6];
    // Byte 4 decides whether to poll. Only when it does not say "still running" does the
    // completion code in byte 2 become the result.
    if (g_record.ResponseBuffer[4] == kStillRunning) {
        return pollStatus(buffer, KOBAL_SUB_COMMAND_33, true,
                          "\n------ GET_KOBAL_STATUS for GET_KOBAL_STATUS response retCode : %d------\n", 34);
    }
    const int status = completionCode(g_record);
    if (status != 0 && status != kStillRunning) return status;
    copyIntoData(buffer, g_record.ResponseBuffer, g_record.ResponseLength);
    ok = true;
    return status;
}

// Selector 4.
int endSecureUpdateCommand(PMCommandBuffer* buffer) {
    g_record.Configuration = &g_configuration;
    fill(g_record,
         {kOrlixOemNetFn, OEM_KOBAL_REQUEST, KOBAL_END_SECURE_UPDATE, buffer->session_handle[0],
          buffer->session_handle[1], 0, 0, 0, 0},
         kResponseLength);
    uint32_t result = send(g_record);
    std::fprintf(stderr, "\n------ END_SECURE_UPDATE response retCode : %d------\n", static_cast<int>(result));
    printResponse(g_record);
    if (received(g_record, result, 5) && g_record.ResponseBuffer[4] == kStillRunning) {
        pollStatus(buffer, KOBAL_END_SECURE_UPDATE, false,
                   "\n------ GET_KOBAL_STATUS for END_SECURE_UPDATE response retCode : %d------\n", 33);
    }
    std::fprintf(stderr, "DEBUG:EndSecureUpdate handle: 0x%x 0x%x status: 0x%x\n", buffer->session_handle[0],
                 buffer->session_handle[1], completionCode(g_record));

    // The end and its polls have left their bytes in the record, so it is cleared before the
    // session request is built.
    g_record = _WexoIPMICommandData{};
    fill(g_record,
         {kOrlixOemNetFn, OEM_KOBAL_REQUEST, KOBAL_END_SESSION, buffer->session_handle[0], buffer->session_handle[1],
          0, 0},
         kResponseLength);
    result = send(g_record);
    std::fprintf(stderr, "\n------ END_KOBAL SESSION response retCode : %d------\n", static_cast<int>(result));
    printResponse(g_record);
    std::fprintf(stderr, "DEBUG:EndSession Status:%ld\n", static_cast<long>(completionCode(g_record)));
    // The result is 0 whatever the two requests answered; their outcome shows only in the printed
    // lines.
    return 0;
}

// Selector 6, on a record of its own.
int lockdownCommand() {
    _WexoIPMICommandData record{};
    fill(record, {kOrlixOemNetFn, kCmdLockdown, 0x01, 0x29, 0x08, 0, 0, 0}, kResponseLength);
    const uint32_t result = send(record);
    // Eleven bytes are needed because the lock state is in byte 10. A failed or short request
    // gives 0, the same value as an unlocked system.
    return received(record, result, 11) && completionCode(record) == 0 && record.ResponseBuffer[10] != 0 ? 1 : 0;
}

// Destroys the previous buffer, so pointers obtained from currentBuffer earlier become invalid,
// and the handle starts again at zero.
void newBuffer(int consumerMode) {
    g_buffer = std::make_unique<PMCommandBuffer>();
    std::memset(g_buffer.get(), 0, sizeof(PMCommandBuffer));
    g_buffer->consumer_mode = consumerMode;
}

// The collector's current buffer; a query made before any collection gets one for the update-control consumer.
PMCommandBuffer* currentBuffer() {
    if (!g_buffer) newBuffer(kQulmConsumerMode);
    return g_buffer.get();
}

int queryName(unsigned selector, char** name, char** errorText) {
    const int r = ProcessCommand(selector, currentBuffer());
    // Stricter than nameCommand: completion code 2 passes there but counts as a failure here, as
    // does a name whose first byte is zero.
    if (r == 0 && g_buffer->data[0] != 0) {
        // The bytes carry no guaranteed terminator, so the search for the end stops at the
        // received length.
        const size_t length = ::strnlen(reinterpret_cast<const char*>(g_buffer->data),
                                        std::min<size_t>(g_buffer->length, sizeof(g_buffer->data)));
        replaceText(*name, std::string(reinterpret_cast<const char*>(g_buffer->data), length).c_str());
        return 1;
    }
    // On failure the name becomes an empty string rather than null, so callers test it with
    // nonEmpty. Both texts belong to the caller.
    replaceText(*name, "");
    replaceText(*errorText, kIpmiCommandFailed);
    return 0;
}

// Makes the destination folder of a copy: a new private folder for this run, with the consumer's path inside.
std::string makeCopyTarget(int mode) {
    // Only one target is remembered at a time, so the previous one has to go before its path is
    // overwritten.
    RemoveCollectorCopyTarget();
    g_copyTarget = MakePrivateFolder(kCopyTargetPrefix);
    if (g_copyTarget.empty()) return {};
    std::string destination = g_copyTarget;
    // Mode 6 gets <folder>/vymo/customization and the other modes <folder>/qulm. Levels are made
    // one by one because mkdir does not create missing parents.
    for (const char* part : mode == 6 ? std::vector<const char*>{"vymo", "customization"}
                                      : std::vector<const char*>{"qulm"}) {
        destination += std::string("/") + part;
        // On failure g_copyTarget stays set, so a later RemoveCollectorCopyTarget still deletes
        // the partly built folder.
        if (::mkdir(destination.c_str(), 0700) != 0) return {};
    }
    return destination;
}

// Callers act only on Copied and treat the other three alike; the reason for a failure reaches
// them through the error text, which is set for BeginFailed alone.
enum class StagingOutcome { Unusable, BeginFailed, CopyFailed, Copied };

// The staging session: udev rules, begin, copy, end, clean-up.
StagingOutcome runStagingSession(char* source, char* destination, char** pendingError) {
    USBDevice device;
    if (!device.IsUsable()) {
        std::fprintf(stderr, "USB arbitrator service is running. Please stop it.\n");
        return StagingOutcome::Unusable;
    }
    device.getLinuxOSVer();
    device.InstallUdevRules();
    // Both 2 and error codes stop the session here. No end request is sent in that case, but the
    // udev rules are taken out again.
    if (ProcessCommand(kSelectorBeginSecureUpdate, currentBuffer()) != 0) {
        replaceText(*pendingError, kIpmiCommandFailed);
        device.UninstallUdevRules();
        return StagingOutcome::BeginFailed;
    }
    const int copied = CopyPMFiles(source, destination);
    if (copied == 0) std::fprintf(stderr, "Error during copy PM files\n");
    // Sent even when the copy failed, so that the controller's session does not stay open. Its
    // result is not used.
    ProcessCommand(kSelectorEndSecureUpdate, currentBuffer());
    // CopyFromStagingDevice works with a USBDevice of its own, so this object has not been given
    // the label yet when the clean-up starts.
    device.SetLabel(kStagingLabel);
    device.CleanMountedPartition();
    device.UninstallUdevRules();
    return copied != 0 ? StagingOutcome::Copied : StagingOutcome::CopyFailed;
}

// Reads the next whitespace-delimited token as "%s\n" would, but keeps at most kMaxToken characters: `overlong`
// tells that more were dropped. False when nothing could be read.
bool readToken(std::FILE* file, std::string& token, bool& overlong, bool& atEnd) {
    token.clear();
    overlong = false;
    int c = 0;
    while ((c = std::fgetc(file)) != EOF && std::isspace(c)) {
    }
    while (c != EOF && !std::isspace(c)) {
        // Characters past the limit are still consumed, so the rest of a long token is not
        // mistaken for a new one.
        if (token.size() < kMaxToken) token.push_back(static_cast<char>(c));
        else overlong = true;
        c = std::fgetc(file);
    }
    while (c != EOF && std::isspace(c)) c = std::fgetc(file);
    // Hands back the first character of the next token. With "a b" the first call returns "a" and
    // puts "b" back; the second returns "b" with atEnd set, so the last token is still processed
    // before the caller's loop stops.
    if (c != EOF) std::ungetc(c, file);
    atEnd = c == EOF;
    return !token.empty();
}

}  // namespace

// The flags live as long as the process and are not reset between runs, so a run that reads no
// file reports the values left by the one before.
UpdateControlFlags& CollectorUpdateControlFlags() {
    static UpdateControlFlags flags;
    return flags;
}

bool InitCollectorIPMI() {
    g_configuration = kWexoIPMIApplicationDefaultConfiguration;
    // An existing object is initialised again rather than replaced. It is also kept when
    // Initialize fails, so the next call or ReleaseCollectorIPMI picks it up.
    if (g_ipmi == nullptr) g_ipmi = new WexoIPMIInterfaceImpl();
    if (g_ipmi->Initialize(&g_configuration) == 0) return true;
    std::fprintf(stderr, "Wexo IPMI Intialization Failed\n");
    return false;
}

// May be called repeatedly, as a null pointer is accepted. Afterwards send refuses requests until
// InitCollectorIPMI runs again.
int ReleaseCollectorIPMI() {
    if (g_ipmi == nullptr) return 1;
    g_ipmi->Release();
    delete g_ipmi;
    g_ipmi = nullptr;
    return 1;
}

int ProcessCommand(unsigned selector, PMCommandBuffer* buffer) {
    // Each command starts from an empty record, so neither request bytes nor a completion code of
    // the previous one can leak into its result.
    g_record = _WexoIPMICommandData{};
    bool ok = false;
    int status = -1;
    switch (selector) {
    case kSelectorPMStatus: status = pmStatusCommand(buffer, ok); break;
    case kSelectorBrandName: status = nameCommand(buffer, kBrandSelector, ok); break;
    case kSelectorDefaultBrandName: status = nameCommand(buffer, kDefaultBrandSelector, ok); break;
    case kSelectorBeginSecureUpdate: status = beginSecureUpdateCommand(buffer, ok); break;
    // This and the lockdown selector return directly because their values are not completion
    // codes, so the failure message below does not apply to them.
    case kSelectorEndSecureUpdate: return endSecureUpdateCommand(buffer);
    case kSelectorLockdown: return lockdownCommand();
    default: break;
    }
    if (!ok) {
        std::fprintf(stderr, "In ProcessCommand: IPMI command: %u failed: status: %ld\n", selector,
                     static_cast<long>(status));
    }
    return status;
}

int QueryPMStatus(char** errorText) {
    const int r = ProcessCommand(kSelectorPMStatus, currentBuffer());
    int status = 0;
    if (r == 0) {
        // The byte is read as signed: FFh becomes -1 and takes the default branch in
        // CollectPMData, like other values outside 0 to 4.
        status = static_cast<int8_t>(g_buffer->data[1]);
    } else if (r == 1 || r == 3 || r == 0xC1 || r == 0xC3) {
        // These codes are read as "no identity data" rather than as an error. Code 1 includes an
        // answer of the wrong length, so CollectPMData then reports status 1 and skips staging.
        status = 0;
    } else if (r == 5) {
        // Code 5 gives -1 without an error text, and that makes CollectPMData return 0. The branch
        // below sets a text, which makes it return 1; "still running" (2) ends up there too.
        status = -1;
    } else {
        status = -1;
        replaceText(*errorText, kIpmiCommandFailed);
    }
    std::fprintf(stderr, "pmStatus = [%d]\n", status);
    return status;
}

int QueryBrandName(char** name, char** errorText) { return queryName(kSelectorBrandName, name, errorText); }

int QueryDefaultBrandName(char** name, char** errorText) {
    return queryName(kSelectorDefaultBrandName, name, errorText);
}

const char* GetManufacturerName() { return ""; }

bool QueryLockdown() { return ProcessCommand(kSelectorLockdown, currentBuffer()) != 0; }

int CollectPMData(int consumerMode, PMCollectorResult** out) {
    newBuffer(consumerMode);
    // Zeroed memory makes the text pointers null, which replaceText and FreePMCollectorResult rely
    // on. If the allocation fails, *out is left untouched, so the caller should set it to null
    // beforehand.
    auto* result = static_cast<PMCollectorResult*>(std::calloc(1, sizeof(PMCollectorResult)));
    if (result == nullptr) return 1;
    *out = result;
    if (!InitCollectorIPMI()) {
        result->status = -1;
        result->branding_type = 1;
        result->error_text = copyText("Wexo IPMI Library Initialization failed");
        return 1;
    }

    char* pendingError = nullptr;
    char* name = nullptr;
    char* defaultName = nullptr;
    int r = 0;
    const int pm = QueryPMStatus(&pendingError);
    result->is_locked = ProcessCommand(kSelectorLockdown, g_buffer.get()) != 0 ? 1 : 0;

    // Stays true even when a name query fails: status becomes -1, but the files are still fetched.
    // Only kind 0 and the default branch turn it off.
    bool staging = true;
    switch (pm) {
    case 0:
        result->status = 1;
        result->branding_type = 0;
        staging = false;
        break;
    case 1:
        result->status = 0;
        result->branding_type = 1;
        if (QueryDefaultBrandName(&defaultName, &pendingError)) {
            if (nonEmpty(defaultName)) replaceText(result->default_product_name, defaultName);
        } else {
            result->status = -1;
            if (nonEmpty(pendingError)) replaceText(result->error_text, pendingError);
            std::fprintf(stderr, "unable to get default brand name\n");
        }
        r = 0;
        break;
    case 2:
    case 3:
    case 4:
        if (!QueryBrandName(&name, &pendingError)) {
            result->status = -1;
            // Kind 4 is kept on failure, while 2 and 3 fall back to 1.
            result->branding_type = pm == 4 ? 4 : 1;
            if (nonEmpty(pendingError)) replaceText(result->error_text, pendingError);
            std::fprintf(stderr, "unable to get brand name\n");
            r = 0;
        } else {
            if (nonEmpty(name)) {
                replaceText(result->product_name, name);
                r = 0;
            } else {
                std::fprintf(stderr, "brandname is null or empty\n");
                r = 1;
            }
            if (QueryDefaultBrandName(&defaultName, &pendingError)) {
                if (nonEmpty(defaultName)) replaceText(result->default_product_name, defaultName);
                result->status = 0;
                result->branding_type = pm;
            } else {
                result->status = -1;
                result->branding_type = pm == 4 ? 4 : 1;
                if (nonEmpty(pendingError)) replaceText(result->error_text, pendingError);
                std::fprintf(stderr, "unable to retrieve default brand name\n");
            }
        }
        break;
    default:
        result->status = -1;
        result->branding_type = 0;
        r = 0;
        if (nonEmpty(pendingError)) {
            replaceText(result->error_text, pendingError);
            r = 1;
        }
        std::fprintf(stderr, "IPMI command error. Setting PM mode to DEFAULT\n");
        staging = false;
        break;
    }
    // Errors from the queries have already been copied into the result. Clearing the text here
    // means that whatever is found after staging comes from staging.
    std::free(pendingError);
    pendingError = nullptr;

    if (!staging) {
        std::fprintf(stderr, "unable to retrieve pm data\n");
        ReleaseCollectorIPMI();
        std::free(name);
        std::free(defaultName);
        return r;
    }

    char destination[kPMPathBufferSize] = {};
    char source[kPMPathBufferSize] = {};
    const StagingOutcome outcome = runStagingSession(source, destination, &pendingError);
    // The destination can be filled in although the copy failed, so the outcome is checked as well
    // as the path.
    if (outcome == StagingOutcome::Copied && destination[0] != '\0') {
        replaceText(result->branding_information_path, destination);
    } else {
        // Nothing is recorded, so nothing will read the copy target: it goes now.
        RemoveCollectorCopyTarget();
        // Kind 3 needs the copied files; without them the result is lowered to kind 2. The other
        // kinds keep their value.
        if (pm == 3) {
            result->branding_type = 2;
            std::fprintf(stderr, "Making StringRebrand Eventhough it is completed rebrand because we could not able "
                                 "to get PM images from Orlix\n");
        }
        if (nonEmpty(pendingError)) {
            replaceText(result->error_text, pendingError);
            std::fprintf(stderr, "Error %s\n", pendingError);
        }
        std::fprintf(stderr, "unable to retrieve pm data\n");
    }
    if (pm != 1) {
        const char* manufacturer = GetManufacturerName();
        std::fprintf(stderr, "Getting manufacturername %s %llu \n", manufacturer,
                     static_cast<unsigned long long>(std::strlen(manufacturer)));
        replaceText(result->manufacturer_name, manufacturer);
    }
    ReleaseCollectorIPMI();
    std::free(name);
    std::free(defaultName);
    std::free(pendingError);
    return r;
}

int CopyPMFiles(char* source, char* destination) {
    // Without a buffer the mode is 0, which has no directory, so the function stops before
    // creating a folder.
    const int mode = g_buffer ? g_buffer->consumer_mode : 0;
    if (consumerDirectory(mode) == nullptr) {
        std::fprintf(stderr, "DEBUG: no directory for consumer mode %d\n", mode);
        return 0;
    }
    const std::string target = makeCopyTarget(mode);
    std::snprintf(destination, kPMPathBufferSize, "%s", target.c_str());
    std::fprintf(stderr, "DEBUG: command mkdir %s rc:%d\n", destination, target.empty() ? 1 : 0);
    // snprintf cuts a path of 260 characters or more, so such a path is refused; 259 characters
    // plus the terminator still fit.
    if (target.empty() || target.size() >= kPMPathBufferSize) return 0;
    return CopyFromStagingDevice(source, destination);
}

int CopyFromStagingDevice(char* source, const char* destination) {
    const char* directory = consumerDirectory(g_buffer ? g_buffer->consumer_mode : 0);
    if (directory == nullptr) return 0;
    USBDevice device;
    device.SetSGUnavailable(device.isSGDriverLoaded() ? 0 : 1);
    device.SetLabel(kStagingLabel);
    if (!device.getDevicePath()) {
        std::fprintf(stderr, "Unable to mount SECUPD\n");
        return 0;
    }
    std::snprintf(source, kPMPathBufferSize, "%s/%s", device.GetMountPoint().c_str(), directory);
    std::fprintf(stderr, "DEBUG: copy command cp -r %s %s \n", source, destination);
    // Checked right before copying, so that files go only into a folder that passes the test at
    // that moment. The disk is already mounted here, so this exit has to unmount it.
    if (!IsPrivateFolder(destination)) {
        std::fprintf(stderr, "%s is not a private folder: not copying there\n", destination);
        device.UnmountDevice();
        return 0;
    }
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        std::string ignored;
        // The destination exists already, so cp -r places the source directory inside it. For mode
        // 7 the file ends up in <folder>/qulm/qulm/QulmCtrl.xml, which is why
        // ReadUpdateControlFile adds "/qulm" to the recorded path.
        const int status = CurrentCommandRunner().RunProgramOutput({"cp", "-r", source, destination}, ignored);
        if (status == 0) {
            copied = true;
            break;
        }
        std::fprintf(stderr, "Waiting for PM mount %d\n", status);
        sysio::sleep_seconds(kCopyWaitSeconds);
    }
    device.UnmountDevice();
    // Without a copy the target is an empty folder: recording it would pass off "nothing read" as data collected.
    return copied ? 1 : 0;
}

void ReadUpdateControlFile(const char* directory) {
    if (directory == nullptr) return;
    const std::string path = std::string(directory) + "/qulm/QulmCtrl.xml";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return;
    // Pairs the two spellings of an element with a pointer to the flag it controls, so a new flag
    // needs only another table row.
    struct Element {
        const char* yes;
        const char* no;
        uint8_t UpdateControlFlags::*flag;
    };
    static const Element kElements[] = {
        {"<ALLOW_UPDATES>YES</ALLOW_UPDATES>", "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", &UpdateControlFlags::allow_updates},
        {"<ALLOW_BIOS_UPDATE>YES</ALLOW_BIOS_UPDATE>", "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE>",
         &UpdateControlFlags::allow_bios_update},
        {"<ALLOW_ORLIX_UPDATE>YES</ALLOW_ORLIX_UPDATE>", "<ALLOW_ORLIX_UPDATE>NO</ALLOW_ORLIX_UPDATE>",
         &UpdateControlFlags::allow_orlix_update},
        {"<ALLOW_QORO_UPDATE>YES</ALLOW_QORO_UPDATE>", "<ALLOW_QORO_UPDATE>NO</ALLOW_QORO_UPDATE>",
         &UpdateControlFlags::allow_qoro_update},
    };
    UpdateControlFlags& flags = CollectorUpdateControlFlags();
    std::string token;
    bool atEnd = std::feof(file) != 0;
    for (int attempt = 0; attempt < kMaxTokenReads && !atEnd; ++attempt) {
        bool overlong = false;
        if (!readToken(file, token, overlong, atEnd) || overlong) continue;
        // Makes the comparison ignore case: "<allow_updates>no</allow_updates>" matches its row.
        // An element with blanks inside is split into several tokens and does not match.
        std::transform(token.begin(), token.end(), token.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // One token changes at most one flag, that of the first matching row. If an element occurs
        // again in a later token, the later value wins.
        for (const Element& element : kElements) {
            if (token.find(element.yes) != std::string::npos) {
                flags.*element.flag = 1;
                break;
            }
            if (token.find(element.no) != std::string::npos) {
                flags.*element.flag = 0;
                break;
            }
        }
    }
    std::fclose(file);
}

// The path recorded in a result lies inside this folder, so reading from it has to be finished
// before this call.
void RemoveCollectorCopyTarget() {
    if (g_copyTarget.empty()) return;
    // Only the folder this run made, and only while it is still that folder (never a link put in its place).
    if (IsPrivateFolder(g_copyTarget)) {
        std::error_code ignored;
        std::filesystem::remove_all(g_copyTarget, ignored);
    }
    // The path is forgotten even if nothing was deleted, which makes a second call do nothing.
    g_copyTarget.clear();
}

int RunStagingCopy(int /*unused*/, char** destination, char** errorText) {
    // Creates a buffer for mode 7 if there is none yet; otherwise the existing consumer mode
    // decides what is copied. The IPMI library must already be initialised.
    currentBuffer();
    auto* buffer = static_cast<char*>(std::calloc(kPMPathBufferSize, 1));
    if (buffer == nullptr) return 0;
    char source[kPMPathBufferSize] = {};
    // The caller's old string is freed and replaced before the session runs, so it is gone even if
    // the copy fails. *destination must therefore be null or malloc memory.
    if (destination != nullptr) {
        std::free(*destination);
        *destination = buffer;
    }
    char* pending = nullptr;
    const StagingOutcome outcome = runStagingSession(source, buffer, &pending);
    if (pending != nullptr && errorText != nullptr) replaceText(*errorText, pending);
    std::free(pending);
    // Without a destination argument nobody else owns the buffer, so it is freed here.
    if (destination == nullptr) std::free(buffer);
    return outcome == StagingOutcome::Copied ? 1 : 0;
}

// Frees three of the five texts; the default product name and manufacturer name stay valid until
// FreePMCollectorResult. Setting the pointers to null allows a repeated call.
int ReleasePMCollectorTexts(PMCollectorResult* result) {
    if (result == nullptr) return 0;
    for (char** text : {&result->product_name, &result->branding_information_path, &result->error_text}) {
        std::free(*text);
        *text = nullptr;
    }
    return 0;
}

// Returns 0 on success and 1 when memory runs out, in which case *result is not written.
int CreatePMCollectorResult(int /*unused*/, PMCollectorResult** result) {
    auto* created = static_cast<PMCollectorResult*>(std::calloc(1, sizeof(PMCollectorResult)));
    if (created == nullptr) return 1;
    created->branding_type = 1;
    *result = created;
    return 0;
}

void FreePMCollectorResult(PMCollectorResult* result) {
    if (result == nullptr) return;
    ReleasePMCollectorTexts(result);
    std::free(result->default_product_name);
    std::free(result->manufacturer_name);
    std::free(result);
}

// The destination needs count + 1 bytes. The extra zero guarantees a terminator, which strncpy
// omits for long sources: "abcdef" with count 4 gives "abcd".
char* CopyBoundedText(char* destination, const char* source, size_t count) {
    std::memset(destination, 0, count + 1);
    std::strncpy(destination, source, count);
    return destination;
}

// Changes the text in place and returns the position of the cut, or null if there was no space.
// For "ab cd" the text becomes "ab" and the result points at index 2, with "cd" still following
// it. Tabs are not treated as blanks.
char* CutAtFirstBlank(char* text) {
    char* blank = std::strchr(text, ' ');
    if (blank != nullptr) *blank = '\0';
    return blank;
}
