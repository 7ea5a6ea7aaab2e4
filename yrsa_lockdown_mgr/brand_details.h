#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace parcelon {

enum class SEBrandType : uint8_t {
    SEBTDefault = 0,
    SEBTDebrand = 1,
    SEBTStringRebrand = 2,
    SEBTCompleteRebrand = 3,
    SEBTZorvbrand = 4,
    SEBTUnAvailable = 5,
};

enum class SEBrandInfoStatus : uint8_t {
    SEBISAvailable = 0,
    SEBISUnavailable = 1,
    SEBISIPMISubSystemFailure = 2,
};

// The enumerator's name, its text form in the logs.
std::string_view to_text(SEBrandType type);
std::string_view to_text(SEBrandInfoStatus status);

// What the management controller's identity module says about the server's branding.
struct SEBrandInfo {
    bool is_initialized = false;
    SEBrandInfoStatus brand_info_status = SEBrandInfoStatus::SEBISUnavailable;
    SEBrandType branding_type = SEBrandType::SEBTDefault;
    std::string manufacturer_name;
    std::string system_id;
    std::string product_name;
    std::string default_product_name;
    std::string branding_information_path;
    std::string url;
    std::string legal_name;
    bool is_locked = false;
    int32_t ipmi_driver_error = 0;
    bool branding_information_populated = false;
    int32_t product_code = 7;
    bool operator==(const SEBrandInfo&) const = default;
};

// The record in debug notation, as the log shows it.
std::string debug_text(const SEBrandInfo& info);

// The maker's support-site address, which the rebrand step replaces by the brand's own.
inline constexpr std::string_view kMakerSupportUrl = "http://www.zorv.com/support";

// Brand details read from the controller once and kept for the process; the controller queries run without the
// lock, so two first callers may both query and the later store wins.
class BrandDetailsStore {
public:
    // Fills the record on the first call that can start the IPMI library, then rewrites the text in place for the
    // server's brand.
    void get_brand_details(std::string& text);
    // A copy of the record, taken under the lock.
    SEBrandInfo snapshot() const;

private:
    void fill_from_controller();
    void copy_pm_static_struct(const SEBrandInfo& info);
    void rebrand(std::string& text);

    mutable std::mutex lock_;
    SEBrandInfo info_;
};

// PM_STATIC_STRUCT: the process's one record. The action execution reads `is_locked` and `branding_type` from
// snapshot().
BrandDetailsStore& pm_static_struct();

// Fills PM_STATIC_STRUCT when it is not filled yet, then applies the rebrand step to the text.
void get_brand_details(std::string& text);

// Replaces the text with the identity module's default product name when the bridge returns one (even empty).
void get_default_product_name(std::string& text);

}  // namespace parcelon
