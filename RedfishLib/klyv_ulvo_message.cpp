/*
 * Turns a failure kind or a Redfish response body into one Ulvo message document and replaces the
 * message file with it. A kind goes through FailureRecordFor to a single entry, and a body goes
 * through EntriesFromBody to a list of entries. Both paths then share BuildDocument and
 * WriteDocument. The file is the only thing that outlasts a call, and a document that could not be
 * built still removes the old one. AddUlvoMessagesOrEmpty chooses between the two paths by whether
 * the body is empty.
 */
#include "RedfishLib/klyv_ulvo_message.h"

#include "RedfishLib/klyv_redfish_utils.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

// One row of the table below. The row number is the KlyvUlvoFailureKind value, so rows must stay
// in the order of the enum: row 5 is the text for kUlvoEmptyRedfishResponse.
struct KindText {
    const char* message;
    const char* resolution;
};

// Texts by kind, as the runner's report shows them (the double blanks of kinds 2 and 7 included).
constexpr KindText kKindTexts[] = {
    {"Unknown error.", "Retry the operation or consult logs."},
    {"Unknown error.", "Retry the operation or consult logs."},
    {"Unable  to enable USB NIC interface.", "Verify  USB NIC connection, re-enable the interface."},
    {"Unable to perform requested operation because Orlix is not ready.",
     "Wait for Orlix initialization to complete."},
    {"BMC is not ready to perform the requested operation.", "Wait for BMC to become ready, then retry."},
    {"Unable to receive Redfish response because the service returned an empty response.",
     "Verify that the Redfish service is running and reachable."},
    {"IPMI command failed.", "Check IPMI connectivity/credentials and retry."},
    {"Unable to upload the package to Orlix because the upload operation did not complete.",
     "Please  ensure Orlix is reachable, then try again."},
    {"USBNet is not enabled. Unable to establish a USB network connection.",
     "Please enable USBNet in the device settings then try again."},
    {"Unable to allocate memory during the operation", "Close other applications to free memory and retry."},
    {"Unable to parse the JSON response from the Redfish service.",
     "Verify the Redfish service is functioning correctly and retry."},
    {"Unable to complete firmware update job because the job did not succeed.",
     "Check the job status on the BMC and retry the update."},
    {"Unable to determine firmware update job status because the operation exceeded the time limit.",
     "Check the job status on the BMC and retry the update."},
    {"Unable to retrieve BMC type or system generation information.", "Verify IPMI connectivity and retry."},
    {"Unable to complete firmware rollback operation because the operation did not succeed.",
     "Check BMC status and retry the rollback operation."},
    {"Unable to locate required Redfish service URL.",
     "Verify that the Redfish service is running and supports the requested operation."},
    {"Unable to initialize IPMI feature because the feature is not available.",
     "Verify that the IPMI driver is installed and the BMC is accessible."},
};
// Follows the table's length: 17 rows give 16, the value of kUlvoIpmiUnavailable. A kind added to
// the enum without a row would fall outside this limit and read as kUlvoUnknown.
constexpr int32_t kLastKind = static_cast<int32_t>(std::size(kKindTexts)) - 1;

// One message as it goes into the document, all of it text. The entries below are filled by
// position, so changing the order of these fields would silently move texts to other members.
struct Entry {
    std::string messageId;
    std::string message;
    std::string severity;
    std::string deviceName;
    std::string resolution;
};

// A member's text when it is a JSON string, else empty. Names are looked up ignoring letter case.
std::string StringMember(const cJSON* object, const char* name) {
    const cJSON* member = cJSON_GetObjectItem(object, name);
    // A missing member arrives here as null, for which cJSON_IsString is false, so absent members
    // and those of another type leave the same way.
    if (!cJSON_IsString(member) || member->valuestring == nullptr) return {};
    return member->valuestring;
}

bool IsNonEmptyString(const cJSON* object, const char* name) { return !StringMember(object, name).empty(); }

// The first spelling when it is a non-empty text, else the second when it is a text, else empty.
std::string EitherSpelling(const cJSON* object, const char* first, const char* second) {
    if (IsNonEmptyString(object, first)) return StringMember(object, first);
    return StringMember(object, second);
}

// Reads one object of the plain form. Only the severity has a default, the other texts stay empty
// when missing: {"Message": "x"} gives message "x", severity "Critical" and three empty fields.
Entry Normalised(const cJSON* object) {
    Entry e;
    e.messageId = EitherSpelling(object, "messageId", "MessageId");
    e.message = EitherSpelling(object, "message", "Message");
    e.severity = EitherSpelling(object, "severity", "Severity");
    if (e.severity.empty()) e.severity = "Critical";
    e.deviceName = EitherSpelling(object, "deviceName", "devicename");
    e.resolution = EitherSpelling(object, "resolution", "Resolution");
    return e;
}

// The first element of an array member when it is an object.
const cJSON* FirstObjectOf(const cJSON* array) {
    if (!cJSON_IsArray(array)) return nullptr;
    // An empty array yields null here, and cJSON_IsObject turns that into the null result as well.
    const cJSON* first = cJSON_GetArrayItem(array, 0);
    return cJSON_IsObject(first) ? first : nullptr;
}

// The entries a Redfish error body stands for, in the first form that fits.
std::vector<Entry> EntriesFromBody(const std::string& body) {
    const char* end = nullptr;
    // Trailing bytes after the value make the body "not JSON" as well.
    JsonPtr root(cJSON_ParseWithOpts(body.c_str(), &end, /*require_null_terminated=*/true));
    // The parse failure is reported as an entry of its own, with messageId "10". The same kind
    // sent through AddUlvoMessage would carry "1", because that path writes the error flag instead
    // of the kind.
    if (!root) {
        const KindText& t = kKindTexts[kUlvoJsonParseFailed];
        return {{"10", t.message, "Critical", "", t.resolution}};
    }
    const cJSON* body_json = root.get();

    // Standard error form.
    const cJSON* error = cJSON_GetObjectItem(body_json, "error");
    // Needs an extended info array whose first element is an object; later elements are not read.
    // An error object without one falls through to the forms below.
    if (cJSON_IsObject(error)) {
        if (const cJSON* x = FirstObjectOf(cJSON_GetObjectItem(error, "@Message.ExtendedInfo"))) {
            Entry e;
            e.messageId = StringMember(x, "MessageId");
            // The general text of the error object stands in when the extended info has no message
            // of its own. A missing severity becomes "Info" in this form, whereas the other forms
            // use "Critical".
            e.message = IsNonEmptyString(x, "Message") ? StringMember(x, "Message") : StringMember(error, "message");
            e.severity = IsNonEmptyString(x, "Severity") ? StringMember(x, "Severity") : "Info";
            e.resolution = StringMember(x, "Resolution");
            return {e};
        }
    }

    const std::string taskStatus = StringMember(body_json, "TaskStatus");
    // The task status serves as the severity of the next two forms: "TaskStatus": "Warning" gives
    // severity "Warning", and a body without it gives "Critical".
    const std::string severity = taskStatus.empty() ? "Critical" : taskStatus;
    const std::string name = StringMember(body_json, "Name");

    // Task form.
    if (const cJSON* m = FirstObjectOf(cJSON_GetObjectItem(body_json, "Messages"))) {
        return {{StringMember(m, "MessageId"), StringMember(m, "Message"), severity, name, ""}};
    }

    // The maker's own form.
    const cJSON* oem = cJSON_GetObjectItem(body_json, "Oem");
    if (cJSON_IsObject(oem)) {
        const cJSON* o = cJSON_GetObjectItem(oem, "Zorv");
        // The object's presence decides, not its content: without MessageId and Message the entry
        // has empty texts, and the plain form is not tried.
        if (cJSON_IsObject(o)) return {{StringMember(o, "MessageId"), StringMember(o, "Message"), severity, name, ""}};
    }

    // Plain form.
    std::vector<Entry> entries;
    // The one form that can give several entries, one for each element. An empty array gives none,
    // and the document is then written with an empty message list.
    if (cJSON_IsArray(body_json)) {
        const cJSON* element = nullptr;
        cJSON_ArrayForEach(element, body_json) entries.push_back(Normalised(element));
    } else {
        entries.push_back(Normalised(body_json));
    }
    return entries;
}

// False means that cJSON could not add the member, which BuildDocument treats as a failure of the
// whole document.
bool AddText(cJSON* object, const char* name, const std::string& value) {
    return cJSON_AddStringToObject(object, name, value.c_str()) != nullptr;
}

// The document: {"ulvoMessage": [{"name": "", "timestamp": ..., "message": [entries]}]}; null when memory ran out.
JsonPtr BuildDocument(const std::vector<Entry>& entries) {
    // The root owns whatever is attached to it. Each node is attached as soon as it is created, so
    // an early return frees the whole tree through this pointer.
    JsonPtr root(cJSON_CreateObject());
    if (!root) return nullptr;
    cJSON* list = cJSON_AddArrayToObject(root.get(), "ulvoMessage");
    if (list == nullptr) return nullptr;
    cJSON* payload = cJSON_CreateObject();
    if (payload == nullptr || !cJSON_AddItemToArray(list, payload)) {
        // A payload that was not attached has no owner yet and must be deleted by hand;
        // cJSON_Delete ignores null.
        cJSON_Delete(payload);
        return nullptr;
    }
    if (!AddText(payload, "name", "") ||
        !AddText(payload, "timestamp", KlyvUlvoMessage::FormatTimestamp(std::chrono::system_clock::now())))
        return nullptr;
    cJSON* messages = cJSON_AddArrayToObject(payload, "message");
    if (messages == nullptr) return nullptr;
    for (const Entry& e : entries) {
        cJSON* item = cJSON_CreateObject();
        if (item == nullptr || !cJSON_AddItemToArray(messages, item)) {
            // As with the payload, an item that did not reach the list is not freed with the root.
            cJSON_Delete(item);
            return nullptr;
        }
        if (!AddText(item, "messageId", e.messageId) || !AddText(item, "message", e.message) ||
            !AddText(item, "severity", e.severity) || !AddText(item, "deviceName", e.deviceName) ||
            !AddText(item, "resolution", e.resolution))
            return nullptr;
    }
    return root;
}

void WriteDocument(const cJSON* document) {
    // The old file goes first: a document that cannot be printed leaves no stale message behind.
    ::unlink(kRedfishUlvoMessageFile);
    if (document == nullptr) return;
    std::unique_ptr<char, CJsonTextDeleter> text(cJSON_Print(document));
    if (!text) return;
    // The log line may be cut to the log's message room, but the file below is written from the
    // full text.
    KLYV_LOG("Ulvo message to be written to %s: %s", kRedfishUlvoMessageFile, text.get());
    // Written beside and renamed into place: the runner reads either no file or a whole one.
    sysio::write_file_atomic(kRedfishUlvoMessageFile, std::string_view(text.get()), 0644);
}

}  // namespace

KlyvUlvoFailureRecord KlyvUlvoMessage::FailureRecordFor(int32_t kind) {
    KlyvUlvoFailureRecord record;
    // Negative kinds and those above the last row take row 1, so the table is not read out of
    // bounds: both -1 and 99 give the unknown error text.
    const int32_t row = (kind < 0 || kind > kLastKind) ? kUlvoUnknown : kind;
    // Tests the kind that was passed in, not the row. Kind 0 alone gives flag 0 and severity
    // "Info"; kind 99 gives flag 1 and "Critical". Rows 0 and 1 hold the same texts, so these two
    // fields are what tells them apart.
    record.errorFlag = kind == kUlvoUnknownInfo ? 0 : 1;
    record.message = kKindTexts[row].message;
    record.resolution = kKindTexts[row].resolution;
    record.severity = kind == kUlvoUnknownInfo ? "Info" : "Critical";
    return record;
}

void KlyvUlvoMessage::AddUlvoMessage(int32_t kind) {
    const KlyvUlvoFailureRecord record = FailureRecordFor(kind);
    // Kind 5, for example, becomes messageId "1", severity "Critical" and the texts of row 5. The
    // device name stays empty, since FailureRecordFor does not set it.
    const Entry entry{std::to_string(record.errorFlag), record.message, record.severity, record.deviceName,
                      record.resolution};
    JsonPtr document = BuildDocument({entry});
    WriteDocument(document.get());
}

void KlyvUlvoMessage::AddUlvoMessagesFromResponse(const std::string& body) {
    JsonPtr document = BuildDocument(EntriesFromBody(body));
    WriteDocument(document.get());
}

std::string KlyvUlvoMessage::FormatTimestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the milliseconds between 0 and 999 for times before
    // 1970 too: 250 ms before the epoch gives second -1 and 750 ms.
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto millis = duration_cast<milliseconds>(when - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm utc{};
    char stamp[64] = {};
    if (::gmtime_r(&t, &utc) == nullptr || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc) == 0)
        return {};
    char out[96] = {};
    // The padding keeps the fraction three digits wide, so 7 ms after the epoch reads
    // "1970-01-01T00:00:00.007Z".
    std::snprintf(out, sizeof out, "%s.%03dZ", stamp, static_cast<int>(millis));
    return out;
}

void KlyvUlvoMessage::AddUlvoMessagesOrEmpty(const std::string& body, const char* where) {
    if (!body.empty()) {
        KLYV_LOG("%s Add Ulvo - payload", where);
        AddUlvoMessagesFromResponse(body);
    } else {
        KLYV_LOG("%s Add Ulvo - EMPTY_RESPONSE", where);
        AddUlvoMessage(kUlvoEmptyRedfishResponse);
    }
}
