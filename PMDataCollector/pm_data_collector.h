#pragma once

// The update-control data collector: what the management controller's identity module (PM) says about updates,
// read over IPMI and from the module's directory for consumer mode 7 (qulm) in the controller's staging storage.
//
// A staging session (selector 3 to selector 4 of ProcessCommand) makes the controller expose its staging USB disk;
// the collector finds and mounts it (usb_device.h), copies the consumer's directory into a private folder made for
// the run and reads QulmCtrl.xml from the copy. Everything it prints goes to the standard error stream.
//
// Response positions count the network function as byte 0, the command as byte 1 and the completion code as
// byte 2.

#include <cstddef>
#include <cstdint>

// The collector's command record.
struct PMCommandBuffer {
    uint32_t length;         // meaningful bytes in data
    uint8_t data[256];       // copied from a response, not terminated
    int32_t consumer_mode;   // 1-8
    uint8_t session_handle[2];  // low byte first
};

// What CollectPMData found; heap-allocated, owned by the caller (FreePMCollectorResult). Texts are separately
// allocated (malloc) NUL-terminated copies, or null.
struct PMCollectorResult {
    int32_t status;         // 0 data collected, 1 no identity-module data, -1 failure
    int32_t branding_type;  // identity-module kind 0-4
    char* product_name;
    char* default_product_name;
    char* branding_information_path;  // the folder holding the copy of the consumer's directory
    char* error_text;
    uint8_t is_locked;
    char* manufacturer_name;
};

// The four permission bits; 1 unless QulmCtrl.xml explicitly said NO. Process-wide, changed only by
// ReadUpdateControlFile.
struct UpdateControlFlags {
    uint8_t allow_updates = 1;       // bit 0
    uint8_t allow_bios_update = 1;   // bit 1
    uint8_t allow_orlix_update = 1;  // bit 2
    uint8_t allow_qoro_update = 1;   // bit 3
};
UpdateControlFlags& CollectorUpdateControlFlags();

// Selectors of ProcessCommand.
inline constexpr unsigned kSelectorPMStatus = 0;
inline constexpr unsigned kSelectorBrandName = 1;
inline constexpr unsigned kSelectorDefaultBrandName = 2;
inline constexpr unsigned kSelectorBeginSecureUpdate = 3;
inline constexpr unsigned kSelectorEndSecureUpdate = 4;
inline constexpr unsigned kSelectorLockdown = 6;

// Bytes of the source and destination buffers of the copy.
inline constexpr size_t kPMPathBufferSize = 260;
// The consumer whose directory holds QulmCtrl.xml.
inline constexpr int kQulmConsumerMode = 7;
// Prefix of the private folder a run copies into.
inline constexpr const char* kCopyTargetPrefix = "/tmp/zorv.";

// Collects the identity module's data for a consumer mode into a new result stored through `result`; 1 when the
// IPMI library failed to initialise, a status outside 0-4 came with an error text, or the brand name came back
// empty; otherwise 0.
int CollectPMData(int consumerMode, PMCollectorResult** result);
// One request by selector: the completion code (0 or 2) on success, otherwise the failure status (a completion
// code, 1 when no usable response arrived, or -1 for an unknown selector). Selector 6 returns 1 when the system
// is locked down, else 0.
int ProcessCommand(unsigned selector, PMCommandBuffer* buffer);
// Updates the flags from "<directory>/qulm/QulmCtrl.xml"; a missing file leaves them unchanged.
void ReadUpdateControlFile(const char* directory);
// Makes the run's private copy target for the current consumer mode (into `destination`), mounts the staging disk
// and copies the consumer's directory; 1 when it was copied, else 0.
int CopyPMFiles(char* source, char* destination);
// The mount-and-copy part of CopyPMFiles: 1 when a copy of the consumer's directory succeeded, 0 when the disk
// could not be mounted or every copy attempt failed.
int CopyFromStagingDevice(char* source, const char* destination);
bool InitCollectorIPMI();
int ReleaseCollectorIPMI();
// The callers of selectors 0, 1 and 2; the texts they create (malloc) are the caller's.
int QueryPMStatus(char** errorText);
int QueryBrandName(char** name, char** errorText);
int QueryDefaultBrandName(char** name, char** errorText);
const char* GetManufacturerName();

// Not called by the package.
bool QueryLockdown();
int RunStagingCopy(int unused, char** destination, char** errorText);
int ReleasePMCollectorTexts(PMCollectorResult* result);
int CreatePMCollectorResult(int unused, PMCollectorResult** result);
char* CopyBoundedText(char* destination, const char* source, size_t count);
char* CutAtFirstBlank(char* text);

// Frees a result and every text it holds (null: nothing).
void FreePMCollectorResult(PMCollectorResult* result);
// Removes the private folder the last copy went into, with everything in it.
void RemoveCollectorCopyTarget();
