#pragma once

#include "yrsa_action_invoker/document_load.h"
#include "yrsa_common_utility/xml_reader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon {

// One Message of an SPStatus element.
struct StatusMessage {
    int16_t id = 0;    // the decimal id attribute; 0 when absent or not a 16-bit decimal
    std::string text;  // its character text; empty until text is seen (CDATA and white space are not taken)
    bool operator==(const StatusMessage&) const = default;
};

// One SPStatus element with its Message children. The owner chooses the default of `result`: false for an update
// result, true for an inventory (a document without SPStatus is a successful inventory).
struct SpStatusInfo {
    bool result = false;
    std::vector<StatusMessage> messages;
    bool operator==(const SpStatusInfo&) const = default;
};

struct UpdateApplication {
    std::string component_type;
    std::string version;
    std::string display;
    std::string package_version;  // version of Application/Package
    SpStatusInfo sp_status;
    bool operator==(const UpdateApplication&) const = default;
};

// One Device directly under the root. The identifier texts are kept exactly as written (the inventory reader, by
// contrast, normalises them).
struct UpdateResultDevice {
    int16_t component_id = 0;
    std::string vendor_id;
    std::string device_id;
    std::string subsystem_device_id;
    std::string subsystem_vendor_id;
    std::string display;
    std::string enum_id;
    UpdateApplication application;  // a second Application of the device writes into the same record
    bool operator==(const UpdateResultDevice&) const = default;
};

// The update result document (update.xml, or the Output.xml of a pass-through run) as the action execution reads
// it. A plain value: a copy is a deep copy.
struct UpdateResultModel {
    std::string lang;
    std::vector<UpdateResultDevice> devices;  // document order
    SpStatusInfo sp_status;                   // the top-level SPStatus
    bool reboot_required = false;             // RebootRequired holds exactly "1"
    // The reading ended on a fault (a module that died half-way through its document, say): what was read is kept,
    // but the document is no account of a finished update.
    bool ended_in_fault = false;
    bool operator==(const UpdateResultModel&) const = default;
};

// Reads the update result document at the path. Only a file that cannot be opened is a failure. The bytes are read
// as UTF-8; when the reader fails on its very first event (UTF-16 text, say), the file is read again as UTF-16
// behind a byte-order mark (FE FF big-endian, anything else little-endian; a trailing odd byte is dropped and an
// unpaired surrogate becomes U+FFFD). A fault in the document logs "Error: " + the reader's description in the
// debug log and the model holds what was read before it, marked `ended_in_fault`.
DocumentLoad<UpdateResultModel> load_update_xml(const std::string& path);

// Builds the model from the reader's events up to the end of the SVMExecution element, the end of the document or
// the first fault (logged as above). Never fails.
UpdateResultModel read_update_xml(XmlReader& reader);

// Sets `result` from the SPStatus attribute `result`: true for exactly "true", false for any other value; without
// the attribute the flag keeps its value.
void read_sp_status_result(SpStatusInfo& status, const XmlAttributes& attributes);

// Appends a message with the id of the Message attributes and an empty text.
void append_status_message(SpStatusInfo& status, const XmlAttributes& attributes);

// Signed decimal of the result documents: an optional "+" or "-", then one or more digits and nothing else,
// within [min, max]; nullopt otherwise.
std::optional<int64_t> parse_signed_decimal(std::string_view text, int64_t min, int64_t max);

// The 16-bit form of the ids: 0 for anything parse_signed_decimal does not take.
int16_t parse_decimal_i16(std::string_view text);

}  // namespace parcelon
