/*
 * Builds validation.xml as text in memory and, alongside it, the message for the user. The system
 * check comes first, then the operating-system check, and a failure in either ends the work early
 * with a single failed verdict. Otherwise each applicable device gets its applications, a version
 * verdict and, in the returned texts only, notices about unmet dependencies. The state from
 * compare_state is worked out before the device loop, because it decides both the mismatch case
 * and the line breaks of some verdict texts. The root element must be closed before the text is
 * written to disk, and each of the three exits does so.
 */
#include "yrsa_action_invoker/validation_document.h"

#include "yrsa_YrsaBaseUtils/device/xml_escape.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_action_invoker/version_compare.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_logger/package_log.h"

#include <algorithm>
#include <vector>

namespace parcelon {

namespace {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The indented document: one start tag per line, two blanks per level, no line feed after the root's end tag.
class ValidationWriter {
public:
    // The line is started before the name is pushed, so the start tag is indented by the number of
    // its parents. Each call needs a matching close(), or the end tag is missing and all later
    // lines sit too deep.
    void open(const std::string& name, const Attributes& attributes = {}) {
        start_line();
        out_ += "<" + name + attribute_text(attributes) + ">";
        open_.push_back(name);
    }
    void empty(const std::string& name, const Attributes& attributes) {
        start_line();
        out_ += "<" + name + attribute_text(attributes) + " />";
    }
    void text_element(const std::string& name, const std::string& text) {
        start_line();
        out_ += "<" + name + ">" + element_text(text) + "</" + name + ">";
    }
    // Closes the innermost open element. The name is popped before the line starts, which puts the
    // end tag in the same column as its start tag. At least one element must be open, since back()
    // on an empty vector is undefined.
    void close() {
        const std::string name = open_.back();
        open_.pop_back();
        start_line();
        out_ += "</" + name + ">";
    }
    const std::string& text() const { return out_; }

private:
    // The line feed goes in front of each line, never behind it, which is why the text ends right
    // after the last tag. With two elements open the next line gets four blanks.
    void start_line() { out_ += "\n" + std::string(2 * open_.size(), ' '); }

    // Attributes come out in the order of the list, which is why it is a vector of pairs and not a
    // map. Values are escaped but names are written as they are, so names must be valid XML
    // already.
    static std::string attribute_text(const Attributes& attributes) {
        std::string text;
        for (const auto& [name, value] : attributes) text += " " + name + "=\"" + XmlEscape(value) + "\"";
        return text;
    }
    // Line feeds of a message stay as they are, so the text reads back unchanged.
    static std::string element_text(const std::string& text) {
        // Each piece between line feeds is escaped on its own and the feed is put back raw:
        // "a&b\nc" is handled as "a&b", a feed, then "c". The return adds the piece after the last
        // feed, which is the whole text when there is none.
        std::string out;
        size_t from = 0;
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
            out += XmlEscape(std::string_view(text).substr(from, at - from)) + "\n";
            from = at + 1;
        }
        return out + XmlEscape(std::string_view(text).substr(from));
    }

    // Has no line feed of its own, because start_line() puts one before the root element.
    std::string out_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    // Names of the elements still open, outermost first. Its size is the current indentation
    // depth.
    std::vector<std::string> open_;
};

void validation(ValidationWriter& doc, bool result, const std::string& type, const std::string& message) {
    doc.open("Validation", {{"result", result ? "true" : "false"}, {"type", type}});
    doc.text_element("Message", message);
    doc.close();
}

// "0x1234" -> "1234", "0x0a" -> "a", "0x0000" -> "".
std::string without_leading_zeros(const std::string& id) {
    // The argument is a set of characters, not a prefix: the search skips any leading run of '0'
    // and 'x'. An id without the prefix works as well, so "0a10" gives "a10".
    size_t at = id.find_first_not_of("0x");
    return at == std::string::npos ? std::string() : id.substr(at);
}

// The download text is kept apart from the message because the caller puts all messages into the
// details but only one download text behind them.
struct DependencyNotice {
    std::string message;
    std::string download_text;
};

// Type and result become attributes of the Validation element. The defaults, two empty texts and
// false, are what the caller gets when the device has no application of the package's type.
struct VersionVerdict {
    std::string type;
    std::string message;
    bool result = false;
};

// Checks each dependency against the whole inventory, not just the applicable device, since the
// required software may sit on another device. An installed version that is equal or newer gives
// no notice. One that is too old gives a notice for each matching application, and a dependency
// with no match gives one "not found" notice.
std::vector<DependencyNotice> dependency_notices(const ValidationContext& context, const ApplicableDevice& applicable) {
    std::vector<DependencyNotice> notices;
    auto walk = [&](const std::vector<DependencyInfo>& list, bool hard) {
        for (const DependencyInfo& d : list) {
            const std::string download = std::string(" DownloadPath: ") + kDependencyDownloadBase + d.path;
            bool found = false;
            for (const InventoryDevice& device : context.inventory.devices) {
                for (const InventoryApplication& app : device.applications) {
                    if (app.component_type != d.component_type || device.component_id != d.component_id) continue;
                    // Set before the version test, so that software which is present and recent
                    // enough is not reported as missing.
                    found = true;
                    // Only 1 means the installed version is older than the required one; 0 and -1
                    // both meet the requirement.
                    if (version_compare(app.version, d.version) != 1) continue;
                    std::string message =
                        hard ? "The Update process cannot proceed till the following requirements are met. \n"
                               "   Software Name: " + d.component_type + " \n   Current version: " +
                                   device.applications.front().version + " \n   Required version:  " + d.version
                             : "The prerequisite software version for this update was not found: \n"
                               "   Software Name: " + applicable.inventory_device.display +
                                   " \n   Current version: " + app.version + " \n   Required version: " + d.version;
                    notices.push_back({std::move(message), download});
                }
            }
            if (!found) {
                const std::string head = "The software to be updated was not found. Install the following software, "
                                         "and then retry the update. \n   Software Name: " + d.component_type;
                notices.push_back({head + (hard ? " \n   Required Version: " : "   Required Version: ") + d.version,
                                   download});
            }
        }
    };
    // The order matters to the caller, which shows the first notice to the user and takes the
    // download text from the last. Soft notices therefore lead when there are any, and hard ones
    // close the list.
    walk(applicable.package_device.soft_dependencies, false);
    walk(applicable.package_device.dependencies, true);
    return notices;
}

// Each matching application overwrites the verdict, so the last one decides, unless a differing
// revision type ends the loop early.
VersionVerdict version_verdict(const ValidationContext& context, const InventoryDevice& device, int8_t state) {
    const std::string& package_version = context.package.vendor_version;
    // The empty check guards v[0] here and also the [0] comparison below, which runs only when
    // both versions pass. "X01" against "A02" counts as a mismatch, while "A00" against "A02" goes
    // on to the normal comparison.
    auto revision = [](const std::string& v) { return !v.empty() && (v[0] == 'X' || v[0] == 'A'); };
    VersionVerdict verdict;
    for (const InventoryApplication& app : device.applications) {
        if (app.component_type != context.package.component_type) continue;
        if (revision(app.version) && revision(package_version) && app.version[0] != package_version[0]) {
            verdict = {"soft",
                       "Currently installed revision type " + app.version + " and Update Package revision type " +
                           package_version + " do not match.",
                       false};
            break;
        }
        // The installed version goes first, so 1 means the package is newer: "2.9" installed
        // against package "2.10" gives 1, because 9 is less than 10 as a number.
        const int8_t r = version_compare(app.version, package_version);
        // With compare state 1 the same and older texts keep a blank before each line feed.
        const std::string nl = state == 1 ? " \n" : "\n";
        const std::string names = nl + "   Software application name: " + app.display + nl +
                                  "   Package version: " + package_version + nl +
                                  "   Installed version: " + app.version;
        // An installed version of "0" is taken as nothing installed. This must be tested before
        // the general r == 1 branch, which would otherwise report a normal upgrade.
        if (r == 1 && app.version == "0") {
            verdict = {"install",
                       " No version of this Update Package is currently installed. \n   Software application name: " +
                           app.display + " \n   Package version: " + package_version,
                       true};
        } else if (r == 1) {
            verdict = {"info",
                       " The version of this Update Package is newer than the currently installed version. \n"
                       "   Software application name: " + app.display + " \n   Package version: " + package_version +
                           " \n   Installed version: " + app.version,
                       true};
        } else if (r == 0) {
            verdict = {"soft", "The version of this Update Package is the same as the currently installed version." + names,
                       false};
        } else {
            verdict = {"soft", "The version of this Update Package is older than the currently installed version." + names,
                       false};
        }
    }
    return verdict;
}

void write_file_text(const std::string& text) {
    // A document that cannot be written shows up when validate_package reads it back and logs the failure.
    (void)sysio::write_file("validation.xml", text);
}

}  // namespace

int8_t compare_state(const ValidationContext& context) {
    // Named from the package's side: newer counts the applications that the package would upgrade.
    size_t newer = 0, equal = 0, older = 0;
    for (const ApplicableDevice& applicable : context.applicable_devices) {
        for (const InventoryApplication& app : applicable.inventory_device.applications) {
            if (app.component_type != context.package.component_type) continue;
            switch (version_compare(app.version, context.package.vendor_version)) {
            case 1: ++newer; break;
            case 0: ++equal; break;
            default: ++older; break;
            }
        }
    }
    // The first match wins, so a single upgradable application gives 1 whatever the other counts
    // are. With newer 0, equal 2 and older 1 the result is 4.
    if (newer > 0) return 1;
    if (equal > 0 && older == 0) return 2;
    if (equal == 0 && older > 0) return 3;
    if (equal > 0 && older > 0) return 4;
    // Reached only when all three counts are zero, that is, when no application has the package's
    // type. create_validation_xml treats it as a mismatch.
    return -1;
}

std::pair<std::string, std::string> create_validation_xml(const ValidationContext& context) {
    log_message("Validation xml Creation", LogKind::DebugOnly);
    ValidationWriter doc;
    doc.open("SVMValidation", {{"lang", "en"}});
    doc.empty("System", {{"systemID", context.smbios.system_id}});

    if (!context.system_valid) {
        std::string displays;
        for (const Display& d : context.system_displays) {
            if (!displays.empty()) displays += ", ";
            displays += "Display { lang: " + debug_quote(d.lang) + ", cdata: " + debug_quote(d.cdata) + " }";
        }
        log_message("Product_name : " + context.smbios.product_name + ", Display list [" + displays + "]",
                    LogKind::DebugOnly);
        std::string text = "This Update Package is not compatible with your system.";
        // Without a product name the system and display lines are both left out. The system ID
        // lines further down do not depend on it.
        if (!context.smbios.product_name.empty()) {
            text += "\n\nYour system: " + context.smbios.product_name;
            if (!context.system_displays.empty()) {
                text += "\n\nSystem(s) supported by this package: ";
                std::vector<std::string> seen;
                for (const Display& d : context.system_displays) {
                    // Entries that differ only in language can carry the same text, so each text
                    // is listed once, in the order of its first appearance.
                    if (std::find(seen.begin(), seen.end(), d.cdata) != seen.end()) continue;
                    seen.push_back(d.cdata);
                    text += d.cdata + " ";
                }
            }
        }
        // The system ID decides, and it is what differs: a product name and the package's display texts may read
        // alike ("R760", "Server R760").
        std::vector<std::string> supported_ids;
        for (const BrandInfo& brand : context.package.supported_systems) {
            for (const ModelInfo& model : brand.models) {
                if (!model.system_id.empty() &&
                    std::find(supported_ids.begin(), supported_ids.end(), model.system_id) == supported_ids.end())
                    supported_ids.push_back(model.system_id);
            }
        }
        if (!supported_ids.empty()) {
            text += "\n\nYour system ID: " +
                    (context.smbios.system_id.empty() ? std::string("unknown") : context.smbios.system_id) +
                    "\n\nSystem ID(s) supported by this package:";
            for (const std::string& id : supported_ids) text += " " + id;
        }
        validation(doc, false, "qualification", text);
        // validation() has closed its own element, so this closes the root.
        doc.close();
        write_file_text(doc.text());
        // Both strings carry the same text here, as on the operating-system road, so the second
        // one is not about dependencies.
        return {text, text};
    }

    // Written before the operating-system verdict is looked at, so a failed check still lists the
    // valid systems the context holds.
    for (const OperatingSystemInfo& os : context.valid_operating_systems) {
        doc.empty("OperatingSystem", {{"buildNumber", os.build_number},
                                      {"spMinorVersion", os.sp_minor_version},
                                      {"spMajorVersion", os.sp_major_version},
                                      {"minorVersion", os.minor_version},
                                      {"majorVersion", os.major_version},
                                      {"osArch", os.os_arch},
                                      {"osVendor", os.os_vendor}});
    }

    if (!context.os_valid) {
        const std::string text = "This Update Package cannot be executed under the current operating system.";
        validation(doc, false, "qualification", text);
        doc.close();
        write_file_text(doc.text());
        return {text, text};
    }

    const int8_t state = compare_state(context);
    // The state covers all devices together, so a mismatch applies to every pass of the loop
    // below. A single application of the right type on any device is enough to avoid it.
    const bool mismatch = context.applicable_devices.empty() || state == -1;
    const std::string& package_version = context.package.vendor_version;
    std::string user_message;
    std::string dependency_details;
    std::vector<UpdateSummary> summaries;
    for (const ApplicableDevice& applicable : context.applicable_devices) {
        const InventoryDevice& device = applicable.inventory_device;
        UpdateSummary summary;
        summary.device_name =
            applicable.package_device.display.empty() ? std::string() : applicable.package_device.display.front().cdata;
        for (const InventoryApplication& app : device.applications) {
            if (app.component_type != context.package.component_type) continue;
            summary.application_name = app.display;
            summary.previous_version = app.version;
        }
        summary.new_version = package_version;
        // Stored before the mismatch branch can leave the pass, so that incompatible devices get a
        // summary too.
        summaries.push_back(std::move(summary));

        Attributes attributes{{"display", device.display}};
        // A nonzero component ID identifies the device alone. Otherwise the four PCI ids are
        // written without prefix and leading zeros, so "0x0a" appears as "a".
        if (device.component_id != 0) {
            attributes.emplace_back("componentID", std::to_string(device.component_id));
        } else {
            attributes.emplace_back("vendorID", without_leading_zeros(device.vendor_id));
            attributes.emplace_back("deviceID", without_leading_zeros(device.device_id));
            attributes.emplace_back("subVendorID", without_leading_zeros(device.subsystem_vendor_id));
            attributes.emplace_back("subDeviceID", without_leading_zeros(device.subsystem_device_id));
        }
        doc.open("Device", attributes);
        // Lists all applications of the device, whatever their component type, each with the
        // package version nested inside.
        for (const InventoryApplication& app : device.applications) {
            doc.open("Application", {{"display", app.display}, {"version", app.version},
                                     {"componentType", app.component_type}});
            doc.empty("Package", {{"version", package_version}});
            doc.close();
        }
        if (mismatch) {
            // Assigned rather than appended, so several mismatched devices still give the sentence
            // once.
            user_message = "This Update Package is not compatible with your system configuration..";
            validation(doc, false, "qualification", user_message);
            doc.close();
            continue;
        }
        // Notices do not change the verdict element; they reach only the two returned texts.
        const std::vector<DependencyNotice> notices = dependency_notices(context, applicable);
        const VersionVerdict verdict = version_verdict(context, device, state);
        validation(doc, verdict.result, verdict.type, verdict.message);
        if (!notices.empty()) {
            user_message += "\n" + verdict.message + "\n" + notices.front().message;
            // The details are rebuilt for each device with notices, so the returned ones belong to
            // the last such device. The user message, in contrast, grows with every device.
            dependency_details.clear();
            for (const DependencyNotice& notice : notices) dependency_details += notice.message + "\n";
            dependency_details += notices.back().download_text;
        } else {
            user_message = user_message.empty() ? verdict.message : user_message + "\n" + verdict.message;
        }
        doc.close();
    }
    // There may be no logger state, in which case the summaries are dropped. Only this road gets
    // here, so an early exit leaves the logger's earlier summaries as they were.
    if (LoggerState* logger = logger_state()) logger->update_summaries = std::move(summaries);
    // The small integer is promoted to int, so the element holds digits such as "4" or "-1" and
    // not a character.
    doc.text_element("TargetCompareState", std::to_string(state));
    doc.close();
    write_file_text(doc.text());
    return {user_message, dependency_details};
}

}  // namespace parcelon
