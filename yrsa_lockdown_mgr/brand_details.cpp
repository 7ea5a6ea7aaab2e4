/*
 * Reads the server's branding record from the management controller, keeps it behind a mutex, and
 * rewrites texts so that the maker's names give way to the brand's. A request first makes sure
 * that a record is stored and then rewrites its text from whatever record is there. The bridge
 * queries fill a local record between the start and the release of the IPMI library, and the
 * result is published in one assignment under the lock. When the library does not start, nothing
 * is stored: the default record leaves the text alone and the next request tries again.
 */
#include "yrsa_lockdown_mgr/brand_details.h"

#include "yrsa_YrsaBaseUtils/smbios/smbios_identity.h"
#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_wexoipmi/ipmi_brand_details.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace parcelon {

namespace {

// The default argument is evaluated at the call site, so the log shows the caller's location and
// not this wrapper's.
void debug(const std::string& text, const std::source_location& location = std::source_location::current()) {
    log_message(text, LogKind::DebugOnly, location);
}

// A lock that cannot be taken is reported with the error's text; the caller skips the step that needed it.
std::unique_lock<std::mutex> acquire(std::mutex& lock, std::string& error) {
    // Locking a std::mutex may throw std::system_error. The empty unique_lock returned then tests
    // false, which is what callers check before they touch the record.
    try {
        return std::unique_lock<std::mutex>(lock);
    } catch (const std::system_error& e) {
        error = e.what();
        return {};
    }
}

// Bridge texts are byte strings that the bridge owns; they are copied as UTF-8.
std::optional<std::string> bridge_text(const char* text) {
    if (text == nullptr) return std::nullopt;
    return utf8_lossy(text);
}

// One pass over the input, so the ampersand of an entity just written is not escaped again: A&B
// becomes A&amp;B. Line feeds and carriage returns become character references because an XML
// parser would turn the raw characters in an attribute value into blanks.
std::string escape_attribute_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default: out += c;
        }
    }
    return out;
}

// The result grows in a separate string and the search resumes behind each hit in the old text, so
// inserted text is not searched again. Replacing "Zorv" by "Zorvian" therefore ends after one
// step, although the new text contains the old.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern would match at the start without moving on, and the loop would not end.
    if (from.empty()) return;
    std::string out;
    size_t start = 0;
    for (size_t hit; (hit = text.find(from, start)) != std::string::npos; start = hit + from.size()) {
        out.append(text, start, hit - start);
        out.append(to);
    }
    // A hit moves start to at least the pattern's length, so 0 means that nothing matched and the
    // text can stay as it is.
    if (start == 0) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

// The bridge hands the usual SMBIOS text "Zorv Inc." over as "Zorv " with a trailing blank; either form is the
// maker itself, whose servers need no rebranding.
bool names_the_maker(std::string_view manufacturer) {
    auto end = manufacturer.find_last_not_of(" \t");
    return end != std::string_view::npos && manufacturer.substr(0, end + 1) == "Zorv";
}

// Step (b): the branded product name decides whether the identity module's data is usable.
void read_product_name(SEBrandInfo& info) {
    std::optional<std::string> name = bridge_text(GetProductName());
    if (name) debug("product name is " + *name);
    // Both branches set the status, so this step overrides a failure that read_default_name
    // recorded before it. A string rebrand without a default name but with product name "Acme Box"
    // ends as SEBISAvailable.
    if (name && !name->empty()) {
        info.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
        info.product_name = *name;
        debug("PM String Rebrand or Complete Rebrand Mode: Product Name is " + *name);
    } else {
        info.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
    }
}

// Step (a).
void read_default_name(SEBrandInfo& info) {
    std::string name;
    // A null from the bridge leaves the local string empty, so null and empty both count as
    // failure. A usable name does not touch the status; the caller has to provide it.
    get_default_product_name(name);
    if (!name.empty()) info.default_product_name = name;
    else info.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
}

}  // namespace

std::string_view to_text(SEBrandType type) {
    switch (type) {
    case SEBrandType::SEBTDefault: return "SEBTDefault";
    case SEBrandType::SEBTDebrand: return "SEBTDebrand";
    case SEBrandType::SEBTStringRebrand: return "SEBTStringRebrand";
    case SEBrandType::SEBTCompleteRebrand: return "SEBTCompleteRebrand";
    case SEBrandType::SEBTZorvbrand: return "SEBTZorvbrand";
    case SEBrandType::SEBTUnAvailable: return "SEBTUnAvailable";
    }
    // Reached for a value outside the enumerators, which a cast can produce.
    return "SEBTUnAvailable";
}

std::string_view to_text(SEBrandInfoStatus status) {
    switch (status) {
    case SEBrandInfoStatus::SEBISAvailable: return "SEBISAvailable";
    case SEBrandInfoStatus::SEBISUnavailable: return "SEBISUnavailable";
    case SEBrandInfoStatus::SEBISIPMISubSystemFailure: return "SEBISIPMISubSystemFailure";
    }
    return "SEBISUnavailable";
}

std::string debug_text(const SEBrandInfo& i) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return std::string("SEBrandInfo { is_initialized: ") + flag(i.is_initialized) +
           ", brand_info_status: " + std::string(to_text(i.brand_info_status)) +
           ", branding_type: " + std::string(to_text(i.branding_type)) +
           ", manufacturer_name: " + debug_quote(i.manufacturer_name) + ", system_id: " + debug_quote(i.system_id) +
           ", product_name: " + debug_quote(i.product_name) +
           ", default_product_name: " + debug_quote(i.default_product_name) +
           ", branding_information_path: " + debug_quote(i.branding_information_path) +
           ", url: " + debug_quote(i.url) + ", legal_name: " + debug_quote(i.legal_name) +
           ", is_locked: " + flag(i.is_locked) + ", ipmi_driver_error: " + std::to_string(i.ipmi_driver_error) +
           ", branding_information_populated: " + flag(i.branding_information_populated) +
           ", product_code: " + std::to_string(i.product_code) + " }";
}

void BrandDetailsStore::get_brand_details(std::string& text) {
    fill_from_controller();
    rebrand(text);
}

SEBrandInfo BrandDetailsStore::snapshot() const {
    // The returned copy is made before the guard is released, so a reader cannot see a record half
    // written by copy_pm_static_struct.
    std::lock_guard guard(lock_);
    return info_;
}

void BrandDetailsStore::fill_from_controller() {
    {
        // This block limits the guard's life. The lock must be free again before
        // copy_pm_static_struct takes it further down, since a std::mutex cannot be locked twice
        // by the same thread.
        std::string error;
        auto guard = acquire(lock_, error);
        if (!guard) {
            debug("get_brand_details: failed to acquire lock: " + error);
            return;
        }
        if (info_.is_initialized) {
            debug("PM data available.");
            return;
        }
    }
    // The controller queries run without the lock: they can take seconds and readers must not wait on them.
    SEBrandInfo info;
    if (!InitIPMILibrary()) {
        debug("Unable to load the WexoIPMI Library. Returning NULL");
        ReleaseIPMILibrary();
        return;
    }
    const int32_t status = GetPMStatus();
    // Bit 0 alone decides: a value of 3 means locked, 2 does not. The flag is read for all
    // statuses, even when there is no branding.
    info.is_locked = (getlockdownstatus().locked & 0x1) != 0;
    // Negative statuses read as large unsigned values and fall into the failure row with everything above 4.
    const uint32_t kind = std::min<uint32_t>(static_cast<uint32_t>(status), 5);
    switch (kind) {
    case 0:
        info.brand_info_status = SEBrandInfoStatus::SEBISUnavailable;
        info.branding_type = SEBrandType::SEBTDefault;
        break;
    case 1:
        // Set before read_default_name, which can only lower it to a failure; the other order
        // would hide a missing name.
        info.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
        info.branding_type = SEBrandType::SEBTDebrand;
        read_default_name(info);
        debug("PM Debrand Mode: Default Product Name is " + info.default_product_name);
        break;
    case 2:
        // No status is set here, because read_product_name decides it and must run last.
        info.branding_type = SEBrandType::SEBTStringRebrand;
        read_default_name(info);
        read_product_name(info);
        debug("PM String Rebrand Mode: ");
        break;
    case 3:
        info.branding_type = SEBrandType::SEBTCompleteRebrand;
        read_default_name(info);
        read_product_name(info);
        debug("PM Complete Rebrand Mode: ");
        break;
    case 4:
        info.brand_info_status = SEBrandInfoStatus::SEBISAvailable;
        info.branding_type = SEBrandType::SEBTZorvbrand;
        break;
    default:
        info.brand_info_status = SEBrandInfoStatus::SEBISIPMISubSystemFailure;
        info.branding_type = SEBrandType::SEBTDefault;
        debug("PM Default ERROR PATH");
        break;
    }
    // A failed status (5) still asks for manufacturer and system id; without an identity module
    // both stay empty.
    if (kind != 0) {
        if (auto name = bridge_text(get_system_manufacturer())) {
            debug("manufacturer name is " + *name);
            if (!name->empty()) {
                info.manufacturer_name = *name;
                debug("PM Manufacturer Name: " + *name);
            }
        }
        if (auto id = bridge_text(GetDefaultSystemID())) {
            debug("Default system id is " + *id);
            if (!id->empty()) {
                info.system_id = *id;
                debug("Default system id: " + *id);
            }
        }
    }
    // The record holds its own copies of the bridge's texts by now, so it does not depend on the
    // library staying loaded.
    ReleaseIPMILibrary();
    copy_pm_static_struct(info);
}

void BrandDetailsStore::copy_pm_static_struct(const SEBrandInfo& info) {
    std::string error;
    auto guard = acquire(lock_, error);
    if (!guard) {
        debug("copy_pm_static_struct: failed to acquire lock: " + error);
        return;
    }
    info_ = info;
    // The flag is set on the stored record whatever the status was. A failure status is therefore
    // kept too, and later calls do not ask the controller again.
    info_.is_initialized = true;
    debug(debug_text(info_));
}

void BrandDetailsStore::rebrand(std::string& text) {
    std::string error;
    auto guard = acquire(lock_, error);
    if (!guard) {
        debug("Failed to lock PM_STATIC_STRUCT: " + error);
        return;
    }
    // SEBTDefault covers a missing module, a failed status and a record not filled yet. For the
    // other types the manufacturer's name decides.
    if (info_.branding_type == SEBrandType::SEBTDefault || names_the_maker(info_.manufacturer_name)) {
        debug("Default PM or no Identity Module installed, no need to process anything.");
        return;
    }
    const std::string manufacturer = escape_attribute_text(info_.manufacturer_name);
    const std::string legal_name = escape_attribute_text(info_.legal_name);
    const std::string url = escape_attribute_text(info_.url);
    // Without a manufacturer, "Zorv" is deleted further down, which would leave a sentence
    // starting with " recommends". These two phrases must be replaced while they are still whole.
    if (manufacturer.empty()) {
        replace_all(text, "zorvVersion", "Version");
        replace_all(text, "Zorv recommends", "The service provider recommends");
    }
    // The long form goes before the bare name; otherwise "Zorv, Inc." would become the
    // manufacturer followed by ", Inc.". An empty legal name or address deletes its phrase.
    replace_all(text, "Zorv, Inc.", legal_name);
    replace_all(text, kMakerSupportUrl, url);
    replace_all(text, "Zorv", manufacturer);
    // The blanks around a family name stay: "Zorv Varnak R770" ends with two blanks before R770.
    for (std::string_view family : {"Varnak", "Halvern", "Drenmark", "Sylvane"}) replace_all(text, family, "");
}

BrandDetailsStore& pm_static_struct() {
    // Built on the first call; the language guarantees a single construction even when several
    // threads arrive together.
    static BrandDetailsStore store;
    return store;
}

void get_brand_details(std::string& text) { pm_static_struct().get_brand_details(text); }

void get_default_product_name(std::string& text) {
    // Does not start the IPMI library itself; fill_from_controller calls it while the library is
    // up.
    if (auto name = bridge_text(GetDefaultProductName())) {
        text = *name;
        debug("default product name is " + text);
    }
}

}  // namespace parcelon
