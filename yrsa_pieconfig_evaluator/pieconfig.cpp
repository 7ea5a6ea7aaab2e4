/*
 * Turns the text of PIEConfig.xml into a PieConfig record in one pass over XML events. The text is
 * checked for UTF-8 and stripped of byte order marks first. The parser then gathers attributes at
 * start tags and texts at end tags into half-built records, and moves a record to its slot when
 * its own element closes. Some of that state outlives the element that set it, so the order of
 * elements can affect the result.
 */
#include "yrsa_pieconfig_evaluator/pieconfig.h"

#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_common_utility/xml_reader.h"

namespace parcelon {

namespace {

// Text that does not parse counts as 0, so a bad number never fails the document: "-5" and "x"
// give 0, "+30" gives 30.
uint64_t number_or_zero(const std::string& value) { return parse_strict_u64(value).value_or(0); }

// Copies the stretches between marks into a new string. For "l", mark, "x" the hit is at 1, so "l"
// is copied, the search resumes at 4 and the tail "x" follows after the loop.
void remove_all_utf8_marks(std::string& text) {
    static const std::string kMark = "\xEF\xBB\xBF";
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t hit; (hit = text.find(kMark, start)) != std::string::npos; start = hit + kMark.size())
        out.append(text, start, hit - start);
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// Holds the state of one document. run() moves the result out at the end, so a parser is good for
// a single run.
class PieConfigParser {
public:
    std::optional<PieConfig> run(const std::string& text) {
        // The record's own default is false, which is kept for the empty record; a document has to
        // say "0" to switch copying off.
        config_.copy_required = true;
        XmlReader reader(text, {.log_errors = false});
        for (;;) {
            switch (reader.next()) {
            case XmlEvent::StartElement:
                on_start(reader.name(), reader.attributes());
                break;
            case XmlEvent::Text:
                current_text_ = reader.text();
                break;
            case XmlEvent::EndElement:
                // By now the closing element is no longer the open one, so open_element() names
                // its parent, which on_end needs to tell the Command and Output variants apart.
                on_end(reader.name(), reader.open_element());
                break;
            case XmlEvent::CData:
                break;
            case XmlEvent::EndOfDocument:
                return std::move(config_);
            case XmlEvent::Error:
                // Whatever was gathered before the error is dropped; callers never see a
                // half-filled record.
                return std::nullopt;
            }
        }
    }

private:
    void on_start(const std::string& name, const XmlAttributes& attributes) {
        if (name == "Plugin") {
            for (const auto& a : attributes) {
                // Attributes other than description and timeout all land in plugin_type, whatever
                // their name, and the last one wins.
                if (a.name == "description") plugin_.description = a.value;
                else if (a.name == "timeout") plugin_.timeout = number_or_zero(a.value);
                else plugin_.plugin_type = number_or_zero(a.value);
            }
        } else if (name == "Message") {
            // A Message without an id keeps the id of the one before it.
            for (const auto& a : attributes)
                if (a.name == "id") message_.id = parse_strict_u32(a.value).value_or(0);
        } else if (name == "Feature") {
            for (const auto& a : attributes)
                if (a.name == "name") feature_.name = a.value;
        } else if (name == "commandLine") {
            for (const auto& a : attributes) {
                if (a.name == "value") command_line_.value = a.value;
                else command_line_.extra = a.value;
            }
        }
    }

    void on_end(const std::string& name, std::string_view parent) {
        if (name == "Startfile") {
            plugin_.startfile = current_text_;
        } else if (name == "OperatingSystem") {
            config_.operating_system = current_text_;
        } else if (name == "CopyRequired") {
            // Exact comparison: "00", "false" or " 0" leave the value true.
            if (current_text_ == "0") config_.copy_required = false;
        } else if (name == "RebootRequired") {
            if (current_text_ == "1") config_.reboot_required = true;
        } else if (name == "RedfishRollbackRequired") {
            if (current_text_ == "1") config_.redfish_rollback_required = true;
        } else if (name == "Command") {
            if (parent == "CliToStdout") plugin_.cli_to_stdout = current_text_;
            else if (parent == "CliforceToStdout") plugin_.cliforce_to_stdout = current_text_;
            else pending_.command = current_text_;
        } else if (name == "Output") {
            // A Command without its Output stays pending until an Output closes, in this plug-in or a later one.
            pending_.output = current_text_;
            if (parent == "CliToFile") plugin_.cli_to_file = pending_;
            else if (parent == "CliforceToFile") plugin_.cliforce_to_file = pending_;
            // Cleared under any parent, so a command is paired with at most one Output.
            pending_ = {};
        } else if (name == "Module") {
            plugin_.modules.push_back(current_text_);
        } else if (name == "Message") {
            message_.text = current_text_;
            plugin_.messages.push_back(message_);
        } else if (name == "Plugin") {
            // The slot is chosen while the description is still there, before the move. The whole
            // slot is replaced, so a second plug-in for the same slot does not merge with the
            // first.
            PieConfigPlugin& slot = plugin_slot(plugin_.description);
            slot = std::move(plugin_);
            plugin_ = {};
        } else if (name == "commandLine") {
            feature_.command_line = std::move(command_line_);
            command_line_ = {};
        } else if (name == "Feature") {
            // Features with an unknown name have no slot and are dropped; feature_ is reset either
            // way, so nothing leaks into the next one.
            if (PieConfigFeature* slot = feature_slot(feature_.name)) *slot = std::move(feature_);
            feature_ = {};
        }
    }

    PieConfigPlugin& plugin_slot(const std::string& description) {
        if (description == "Inventory") return config_.inventory_plugin;
        if (description == "UnInstall") return config_.uninstall_plugin;
        if (description == "PreInstall") return config_.pre_install_plugin;
        if (description == "PostInstall") return config_.post_install_plugin;
        // Names match exactly, case and blanks included; anything else, even a missing
        // description, means the execution slot.
        return config_.execution_plugin;
    }

    PieConfigFeature* feature_slot(const std::string& name) {
        if (name == "ExtractDrivers") return &config_.extract_drivers;
        if (name == "InstallDriversOnly") return &config_.install_drivers_only;
        if (name == "InstallPath") return &config_.install_path;
        if (name == "DisableForceUpdate") return &config_.disable_force_update;
        if (name == "SelectiveUpdate") return &config_.selective_update;
        if (name == "UnInstallSupported") return &config_.uninstall_supported;
        return nullptr;
    }

    PieConfig config_;
    std::string current_text_;  // never cleared: an element without text of its own sees the last text read
    PieConfigPlugin plugin_;
    CliCommand pending_;
    PieConfigMessage message_;
    PieConfigFeature feature_;
    PieConfigCommandLine command_line_;
};

}  // namespace

std::optional<PieConfig> parse_pieconfig_text(std::string text) {
    // Emptied text has no root element, so the reader reports an error and the caller gets
    // nothing, as for malformed XML.
    if (!is_valid_utf8(text)) text.clear();
    remove_all_utf8_marks(text);
    return PieConfigParser().run(text);
}

std::optional<PieConfig> parse_pieconfig(const std::string& folder) {
    std::string bytes;
    if (sysio::read_file(folder + "/PIEConfig.xml", bytes) != 0) return std::nullopt;
    return parse_pieconfig_text(std::move(bytes));
}

}  // namespace parcelon
