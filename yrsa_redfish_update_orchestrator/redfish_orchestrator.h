#pragma once

// The package executable's side of the Redfish hand-over, and the one header through which the runner reaches the
// Redfish component: the USB NIC and update-permission functions of the library (RedfishLib/redfish_ffi.h,
// included here), the typed layer over the library's staging entry points (NativeRedfishBackend), the outcome of
// the controller-side install, the staged result rows with their messages and result document, and the upload
// archive's two operations.
//
// Everything declared here is built in this module except the library's entry points, which are bound when the
// program is linked (see RedfishLib/redfish_ffi.h): the Redfish library in the package, a scripted stand-in in
// tests.

#include "RedfishLib/redfish_ffi.h"
#include "yrsa_pkg_extractor/zip_writer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace parcelon {

// Outcome of the controller-side install. `Other` carries the library's status as it came.
class RedfishUpdateStatus {
public:
    enum class Kind : uint8_t {
        Success,
        UpdateJobScheduled,
        UpdateUserIntervention,
        UpdateRebootPending,
        UpdateJobFailed,
        UpdateJobNotComplete,
        RedfishUpdateFail,  // never produced by from_library_status
        Other,
    };

    constexpr RedfishUpdateStatus(Kind kind = Kind::Success) : kind_(kind) {}
    static constexpr RedfishUpdateStatus other(int32_t status) { return RedfishUpdateStatus(Kind::Other, status); }
    // 0 Success, 0xE00D UpdateJobScheduled, 88 UpdateUserIntervention, 2 UpdateRebootPending, 0xE009
    // UpdateJobFailed, 0xE008 UpdateJobNotComplete, any other status Other carrying it.
    static RedfishUpdateStatus from_library_status(int32_t status);

    Kind kind() const { return kind_; }
    // The carried status for Other, the variant's index for every other variant.
    int32_t code() const { return kind_ == Kind::Other ? other_status_ : static_cast<int32_t>(kind_); }
    // The variant's name; Other is followed by its status in parentheses: "Other(57358)".
    std::string debug_text() const;
    bool operator==(const RedfishUpdateStatus&) const = default;

private:
    constexpr RedfishUpdateStatus(Kind kind, int32_t other_status) : kind_(kind), other_status_(other_status) {}
    Kind kind_;
    int32_t other_status_ = 0;
};

// The controller's end of the USB network link, as enable_usbnic brought it up.
struct UsbNicEndpoint {
    std::string nic_address;  // the controller's address on the link
    std::string inf;          // the host's network interface of the link
    int32_t port = 0;         // the controller's HTTPS port
    bool operator==(const UsbNicEndpoint&) const = default;
};

struct RedfishInstallResult {
    std::string message;     // the last job message the controller reported (may be empty), at most 255 bytes
    std::string message_id;  // its identifier (may be empty), at most 255 bytes
    RedfishUpdateStatus status;
    bool operator==(const RedfishInstallResult&) const = default;
};

// The four PCI identifiers of a staged device, as package.xml writes them.
struct StagedPciIds {
    std::string vendorID;
    std::string deviceID;
    std::string subVendorID;
    std::string subDeviceID;
    bool operator==(const StagedPciIds&) const = default;
};

// One device handed to the Redfish staging: built by the execution action, given its message and codes by
// set_status_messages, written by write_svm_execution_xml.
struct StagedDeviceResult {
    std::string component_id;  // the inventory device's componentID in decimal
    std::string component_type;
    std::string version;
    std::string device_display;
    std::string application_display;
    std::string device_enum;
    std::string message;
    std::optional<StagedPciIds> pci_ids;
    uint32_t message_id = 0;    // the Message id of the row, failed or not
    uint32_t failure_code = 0;  // 0 unless the outcome is a failure
    uint32_t status_code = 0;   // 0, 2, 3 or 4 by the install's outcome
    bool reboot_required = false;
    bool operator==(const StagedDeviceResult&) const = default;
};

// Why a staging run ended before the install gave its outcome.
struct RedfishOrchestratorError {
    enum class Kind : uint8_t {
        MissingPayload,              // the payload folder is missing
        MissingPackageXmlArtifacts,  // package.xml or package.xml.sign is missing
        ZipCreationFailed,           // the upload archive could not be created or written
        ParsePackageXmlFailed,       // package.xml could not be read again after the install
        RedfishBackendFailed,        // a NativeRedfishBackend step failed
        WriteUpdateXmlFailed,        // the result document could not be written
    };
    Kind kind;
    std::string text;  // the error text of the kinds that carry one, else empty

    // The kind's name, followed by its text quoted in parentheses when it carries one:
    // ZipCreationFailed("Duplicate filename").
    std::string debug_text() const;
    bool operator==(const RedfishOrchestratorError&) const = default;
};

// A step's value, or the text of why it failed.
template <typename T>
struct BackendResult {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
    static BackendResult success(T v) { return {std::move(v), {}}; }
    static BackendResult failure(std::string text) { return {std::nullopt, std::move(text)}; }
};
using BackendStatus = BackendResult<std::monostate>;

// The typed layer over the library's staging entry points. It holds no state: the library keeps it behind the
// entry points. Each step logs its name to the debug log; a failed step logs its error text and returns it:
// "redfish_ffi_<entry point> failed rc=<status>". A text argument holding a NUL byte is refused before any call
// ("Invalid log path: ...", "Invalid zip path: ...", "Invalid nic address: ...", "Invalid interface name: ...").
// The runner's order: initialize, create_usbnic_interface, enable_usbnic, create_oauth, install_package, then
// disable_usbnic once enable_usbnic was tried and finalize once initialize succeeded.
class NativeRedfishBackend {
public:
    BackendStatus initialize(const std::string& log_path);
    BackendStatus create_usbnic_interface();
    BackendResult<UsbNicEndpoint> enable_usbnic();
    BackendStatus create_oauth();
    // Fails only on a NUL byte in a text: every status of the library becomes a RedfishInstallResult.
    BackendResult<RedfishInstallResult> install_package(const std::string& zip_path, const UsbNicEndpoint& endpoint);
    BackendStatus disable_usbnic();
    BackendStatus finalize();
};

// Gives every row the message and codes of the install's one outcome: Success and UpdateJobScheduled "The
// Operation was successful" (status 0); UpdateUserIntervention "The Operation was successful. Virtual AC pending"
// (status 2); UpdateRebootPending "The Operation was successful. Server reboot pending" (status 3); every other
// outcome "The Operation failed" with status and failure code 4.
void set_status_messages(std::vector<StagedDeviceResult>& rows, const RedfishUpdateStatus& status);

// Escapes the five characters XML reserves ("&" first, so an entity already in the text is escaped again), for
// the staged result document's attribute values and message texts.
std::string xml_escape(std::string_view text);

// Writes the staged result document (an SVMExecution document, on one line) to the path, created or truncated
// with mode 0666 before the umask. nullopt on success, else the error text.
std::optional<std::string> write_svm_execution_xml(const std::vector<StagedDeviceResult>& rows,
                                                   const std::string& path);

// Builds the upload archive at `archive_path` (created or truncated) from the extraction folder: "package.xml",
// "package.xml.sign", "package.xml.mldsa87.sign" when it exists, then every file of its "payload" folder as
// "payload/<relative path>". A missing payload folder is MissingPayload, a missing package.xml or
// package.xml.sign MissingPackageXmlArtifacts; either is found before the archive file is touched. The first
// failure ends the building, and an archive left half-written is removed.
std::optional<RedfishOrchestratorError> build_upload_archive(const std::string& extraction_folder,
                                                             const std::string& archive_path);

// Adds the file as one member of the upload archive under the entry name (backslashes become "/"): Deflate,
// Unix mode 0100644, the current time. A file that cannot be read, or a member that cannot be written, is
// ZipCreationFailed with the reason.
std::optional<RedfishOrchestratorError> zip_add_file(zip::ZipWriter& writer, const std::string& source_path,
                                                     const std::string& entry_name);

// Adds every regular file below `folder`, depth first in the order the file system lists them, as "payload/" +
// its path relative to `base_folder`. A symbolic link is followed only to a file inside `base_folder` (and carried
// under its own name), so the archive never carries a file from elsewhere. The first failure ends the walk and is
// returned.
std::optional<RedfishOrchestratorError> zip_add_dir(zip::ZipWriter& writer, const std::string& base_folder,
                                                    const std::string& folder);

}  // namespace parcelon
