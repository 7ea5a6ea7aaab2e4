/*
 * Turns an update result document into an UpdateResultModel in a single forward pass. The load
 * function reads the file into memory and lets the first parser event decide between UTF-8 and
 * UTF-16; from then on a builder takes the events one by one and files attributes and text by the
 * element's full path. The current device and message are simply the last ones appended, so the
 * result depends on document order. Unknown elements are passed over, and a fault ends the pass
 * but keeps the model built so far.
 */
#include "yrsa_action_invoker/update_result_reader.h"

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace parcelon {

namespace {

// The paths must equal reader.path() in full, so an element of the same name at another depth is
// ignored. Each constant is built from ones above it, and they are initialised in the order
// written, so that order has to stay.
const std::string kRoot = "/SVMExecution";
const std::string kDevice = kRoot + "/Device";
const std::string kApplication = kDevice + "/Application";
const std::string kPackage = kApplication + "/Package";
const std::string kDeviceStatus = kApplication + "/SPStatus";
const std::string kDeviceMessage = kDeviceStatus + "/Message";
const std::string kStatus = kRoot + "/SPStatus";
const std::string kMessage = kStatus + "/Message";
const std::string kRebootRequired = kRoot + "/RebootRequired";

// Opens and reads the whole file. Only a failed open is an error: a read error after it ends the reading and the
// bytes read so far are used.
int read_document_bytes(const std::string& path, std::string& bytes) {
    // The caller reuses one buffer for both of its attempts; without this the second reading would
    // be appended to the first.
    bytes.clear();
    sysio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A read interrupted by a signal has delivered nothing and is repeated. End of file and
        // other errors both leave the loop on the next line.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

class UpdateResultBuilder {
public:
    // False once the reading ends.
    bool handle(XmlEvent event, const XmlReader& reader) {
        switch (event) {
        case XmlEvent::StartElement:
            start(reader.path(), reader.attributes());
            return true;
        case XmlEvent::EndElement:
            // Ending at the root's close tag means that whatever follows it is not parsed and
            // cannot set ended_in_fault.
            return reader.name() != "SVMExecution";
        case XmlEvent::Text:
            text(reader.path(), reader.text());
            return true;
        case XmlEvent::CData:
            return true;
        case XmlEvent::EndOfDocument:
            return false;
        case XmlEvent::Error:
            // The parser's own words are for the logs: the console shows the flow's lines, which say the update
            // failed. The model keeps what came before.
            log_message("Error: " + reader.error(), LogKind::DebugOnly);
            model.ended_in_fault = true;
            return false;
        }
        return true;
    }

    UpdateResultModel model;

private:
    UpdateApplication* application() {
        // Guards back(), which is undefined on an empty vector.
        return model.devices.empty() ? nullptr : &model.devices.back().application;
    }

    static StatusMessage* last_message(SpStatusInfo& status) {
        return status.messages.empty() ? nullptr : &status.messages.back();
    }

    void start(const std::string& path, const XmlAttributes& attributes) {
        if (path == kRoot) {
            for (const auto& a : attributes)
                if (a.name == "lang") model.lang = a.value;
        } else if (path == kDevice) {
            // The record is added before its attributes are looked at, so a Device without any
            // still becomes the one that later Application and SPStatus elements write to.
            UpdateResultDevice& d = model.devices.emplace_back();
            for (const auto& a : attributes) {
                if (a.name == "vendorID") d.vendor_id = a.value;
                else if (a.name == "deviceID") d.device_id = a.value;
                else if (a.name == "subDeviceID") d.subsystem_device_id = a.value;
                else if (a.name == "subVendorID") d.subsystem_vendor_id = a.value;
                else if (a.name == "display") d.display = a.value;
                else if (a.name == "componentID") d.component_id = parse_decimal_i16(a.value);
                else if (a.name == "enum") d.enum_id = a.value;
            }
        } else if (UpdateApplication* app = application(); app && path == kApplication) {
            // app, declared in the condition, stays in scope for the branches below. The two
            // top-level status branches do not test it, so they work in a document without
            // devices.
            for (const auto& a : attributes) {
                if (a.name == "componentType") app->component_type = a.value;
                else if (a.name == "version") app->version = a.value;
                else if (a.name == "display") app->display = a.value;
            }
        } else if (app && path == kPackage) {
            for (const auto& a : attributes)
                if (a.name == "version") app->package_version = a.value;
        } else if (app && path == kDeviceStatus) {
            read_sp_status_result(app->sp_status, attributes);
        } else if (app && path == kDeviceMessage) {
            append_status_message(app->sp_status, attributes);
        } else if (path == kStatus) {
            read_sp_status_result(model.sp_status, attributes);
        } else if (path == kMessage) {
            append_status_message(model.sp_status, attributes);
        }
    }

    void text(const std::string& path, const std::string& value) {
        if (path == kDeviceMessage) {
            UpdateApplication* app = application();
            // The text is assigned, not appended: if a message brings several Text events, the
            // last one stays.
            if (StatusMessage* m = app ? last_message(app->sp_status) : nullptr) m->text = value;
        } else if (path == kMessage) {
            if (StatusMessage* m = last_message(model.sp_status)) m->text = value;
        } else if (path == kRebootRequired) {
            // The module writes exactly "1"; anything else, even " 1" or "true", is no reboot.
            model.reboot_required = value == "1";
        }
    }
};

// The builder comes in by value so that a caller can hand over one that has already taken events.
UpdateResultModel read_events(XmlReader& reader, UpdateResultBuilder builder) {
    while (builder.handle(reader.next(), reader)) {
    }
    return std::move(builder.model);
}

}  // namespace

std::optional<int64_t> parse_signed_decimal(std::string_view text, int64_t min, int64_t max) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // The sign is removed by hand because from_chars accepts neither sign for an unsigned
        // type. That also refuses a second one: "+-5" leaves "-5", which fails below.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
    // from_chars stops at the first non-digit without an error, so the end must be checked as
    // well: "12x" is refused here. A number beyond 64 bits is refused through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative) {
        // Negating min directly would overflow for the lowest int64_t. With min -32768 this gives
        // 32767 + 1, so "-32768" is taken and "-32769" is not.
        if (magnitude > static_cast<uint64_t>(-(min + 1)) + 1) return std::nullopt;
        // A magnitude of 2^63 has no positive int64_t form, so one is taken off before the
        // negation and again after it. Zero is split off because 0 - 1 would wrap.
        return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
    }
    if (magnitude > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

int16_t parse_decimal_i16(std::string_view text) {
    // The range check makes the cast lossless; "40000" gives 0 and is not cut to 16 bits. Callers
    // cannot tell a refused id from a written 0.
    return static_cast<int16_t>(parse_signed_decimal(text, INT16_MIN, INT16_MAX).value_or(0));
}

void read_sp_status_result(SpStatusInfo& status, const XmlAttributes& attributes) {
    for (const auto& a : attributes)
        if (a.name == "result") status.result = parse_lenient_flag(a.value);
}

void append_status_message(SpStatusInfo& status, const XmlAttributes& attributes) {
    // Appended even when no id follows, since the next text goes to the last message and would
    // otherwise overwrite the previous one.
    StatusMessage& message = status.messages.emplace_back();
    for (const auto& a : attributes)
        if (a.name == "id") message.id = parse_decimal_i16(a.value);
}

UpdateResultModel read_update_xml(XmlReader& reader) { return read_events(reader, UpdateResultBuilder()); }

DocumentLoad<UpdateResultModel> load_update_xml(const std::string& path) {
    DocumentLoad<UpdateResultModel> load;
    std::string bytes;
    if (int err = read_document_bytes(path, bytes)) {
        load.error = std::generic_category().message(err);
        return load;
    }
    {
        // The faults are logged by the builder, once, not by the reader (which would log the UTF-8 attempt too).
        XmlReader reader(bytes, XmlReaderOptions{.log_errors = false});
        XmlEvent first = reader.next();
        // Only a fault on the first event leads to the UTF-16 attempt; a later one stays with the
        // UTF-8 model.
        if (first != XmlEvent::Error) {
            UpdateResultBuilder builder;
            // The reader has already moved past this event, so it must be handed on here, or a
            // root element arriving first would lose its lang attribute.
            if (!builder.handle(first, reader)) {
                load.model = std::move(builder.model);
                return load;
            }
            load.model = read_events(reader, std::move(builder));
            return load;
        }
    }
    // A document the UTF-8 reading cannot even start is taken for UTF-16 text, as Windows tools write it.
    if (int err = read_document_bytes(path, bytes)) {
        load.error = std::generic_category().message(err);
        return load;
    }
    Utf16Decoded decoded = decode_utf16_with_bom(bytes, false);
    XmlReader reader(decoded.text, XmlReaderOptions{.log_errors = false});
    // There is no further attempt: a file that is not XML in either encoding yields a model marked
    // ended_in_fault, with load.error left unset.
    load.model = read_update_xml(reader);
    return load;
}

}  // namespace parcelon
