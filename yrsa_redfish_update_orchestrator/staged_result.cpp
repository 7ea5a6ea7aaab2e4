/*
 * Carries the outcome of a Redfish update from a library status number to an XML result document.
 * The number becomes a RedfishUpdateStatus, set_status_messages stamps that status's wording and
 * codes on the device rows, and write_svm_execution_xml turns the rows into a file. The stamping
 * has to come before the writing, because the writer takes message and failure_code as it finds
 * them and chooses the shape of a row's output by failure_code. The debug_text methods give
 * readable forms of the statuses and of the orchestrator's errors.
 */
#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include <system_error>

namespace parcelon {

// The raw number is kept only in the default case: 0xE00D becomes UpdateJobScheduled, while 0xE00E
// has no case and becomes Other with 57358. RedfishUpdateFail does not come from any library
// number.
RedfishUpdateStatus RedfishUpdateStatus::from_library_status(int32_t status) {
    switch (status) {
    case 0: return Kind::Success;
    case 0xE00D: return Kind::UpdateJobScheduled;
    case 88: return Kind::UpdateUserIntervention;
    case 2: return Kind::UpdateRebootPending;
    case 0xE009: return Kind::UpdateJobFailed;
    case 0xE008: return Kind::UpdateJobNotComplete;
    default: return other(status);
    }
}

std::string RedfishUpdateStatus::debug_text() const {
    switch (kind_) {
    case Kind::Success: return "Success";
    case Kind::UpdateJobScheduled: return "UpdateJobScheduled";
    case Kind::UpdateUserIntervention: return "UpdateUserIntervention";
    case Kind::UpdateRebootPending: return "UpdateRebootPending";
    case Kind::UpdateJobFailed: return "UpdateJobFailed";
    case Kind::UpdateJobNotComplete: return "UpdateJobNotComplete";
    case Kind::RedfishUpdateFail: return "RedfishUpdateFail";
    case Kind::Other: return "Other(" + std::to_string(other_status_) + ")";
    }
    // Reached only when kind_ holds a value that none of the cases names. The switch has no
    // default, so a compiler that warns about unhandled enumerators can point at a kind added
    // without a text.
    return "Other(" + std::to_string(other_status_) + ")";
}

// Only the kinds that carry a cause print text, quoted so that quotation marks inside it stay
// distinguishable. Text set on the two Missing kinds is dropped.
std::string RedfishOrchestratorError::debug_text() const {
    switch (kind) {
    case Kind::MissingPayload: return "MissingPayload";
    case Kind::MissingPackageXmlArtifacts: return "MissingPackageXmlArtifacts";
    case Kind::ZipCreationFailed: return "ZipCreationFailed(" + debug_quote(text) + ")";
    case Kind::ParsePackageXmlFailed: return "ParsePackageXmlFailed(" + debug_quote(text) + ")";
    case Kind::RedfishBackendFailed: return "RedfishBackendFailed(" + debug_quote(text) + ")";
    case Kind::WriteUpdateXmlFailed: return "WriteUpdateXmlFailed(" + debug_quote(text) + ")";
    }
    return "RedfishOrchestratorError";
}

// Overwrites the message and both codes of each row with one shared outcome. The two pending
// outcomes keep failure_code at 0 and differ through status_code 2 and 3, so their rows are still
// written as devices.
void set_status_messages(std::vector<StagedDeviceResult>& rows, const RedfishUpdateStatus& status) {
    using Kind = RedfishUpdateStatus::Kind;
    // Failure is the starting point, so a kind without a case below, such as UpdateJobNotComplete
    // or Other, counts as failed.
    const char* message = "The Operation failed";
    uint32_t status_code = 4;
    uint32_t failure_code = 4;
    switch (status.kind()) {
    case Kind::Success:
    case Kind::UpdateJobScheduled:
        message = "The Operation was successful";
        status_code = failure_code = 0;
        break;
    case Kind::UpdateUserIntervention:
        message = "The Operation was successful. Virtual AC pending";
        status_code = 2;
        failure_code = 0;
        break;
    case Kind::UpdateRebootPending:
        message = "The Operation was successful. Server reboot pending";
        status_code = 3;
        failure_code = 0;
        break;
    default:
        break;
    }
    for (auto& row : rows) {
        row.message = message;
        row.status_code = status_code;
        row.failure_code = failure_code;
    }
}

// The one escaping routine of the result documents, which also keeps control characters and broken UTF-8 from
// making the document unreadable.
std::string xml_escape(std::string_view text) { return XmlEscape(text); }

namespace {

// The leading space lets calls be chained directly after an element name or another attribute.
// Only the value is escaped, so name must already be a valid XML name.
std::string attribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "=\"" + xml_escape(value) + "\"";
}

std::string status_element(bool result, uint32_t id, const std::string& message) {
    return std::string("<SPStatus result = \"") + (result ? "true" : "false") + "\" ><Message id=\"" +
           std::to_string(id) + "\" >" + xml_escape(message) + "</Message></SPStatus>";
}

}  // namespace

// Returns nullopt on success and the system's error text when the file cannot be written. The
// whole document is built in memory first, in row order.
std::optional<std::string> write_svm_execution_xml(const std::vector<StagedDeviceResult>& rows,
                                                   const std::string& path) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SVMExecution lang=\"en\">";
    // No rows still gives a document with a failed status, so a reader does not take an empty
    // result for success.
    if (rows.empty()) xml += "<SPStatus result = \"false\" ><Message id=\"1\" >No devices found</Message></SPStatus>";
    bool reboot = false;
    for (const auto& row : rows) {
        // Collected before the failure check, so a failed row that needs a reboot still leads to
        // RebootRequired.
        reboot = reboot || row.reboot_required;
        // A failed row loses its device details: only message_id and message are written, directly
        // under the root element.
        if (row.failure_code != 0) {
            xml += status_element(false, row.message_id, row.message);
            continue;
        }
        xml += "<Device";
        // With PCI identifiers present, component_id is left out; a device carries one
        // identification or the other.
        if (row.pci_ids) {
            xml += attribute("vendorID", row.pci_ids->vendorID) + attribute("deviceID", row.pci_ids->deviceID) +
                   attribute("subVendorID", row.pci_ids->subVendorID) +
                   attribute("subDeviceID", row.pci_ids->subDeviceID);
        } else {
            xml += attribute("componentID", row.component_id);
        }
        xml += attribute("display", row.device_display) + attribute("enum", row.device_enum) + ">";
        xml += "<Application" + attribute("componentType", row.component_type) + attribute("version", row.version) +
               attribute("display", row.application_display) + ">" +
               status_element(true, row.message_id, row.message) + "</Application></Device>";
    }
    if (reboot) xml += "<RebootRequired>1</RebootRequired>";
    xml += "</SVMExecution>";
    if (int error = sysio::write_file(path, xml, 0666)) return std::generic_category().message(error);
    return std::nullopt;
}

}  // namespace parcelon
