#pragma once

#include "drivesmith/storelib_records.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The module's only door to the storelib libraries. The top byte of the controller id in each command picks the
// library variant that serves the controller; a variant is loaded from the working folder (the package's
// extraction folder) on its first command, initialised, and kept until the talker is destroyed, which exits and
// unloads every loaded variant. A variant whose entry lets an exception out is used no further in the run, by this
// talker or any other, and never unloaded (library_entry.h): its commands then fail with 32770. Everything it logs
// goes to the module's debug log.
class QulmStoreLibTalker {
public:
    // The variants, in the order the talker keeps them.
    enum Variant { kDefault = 0, kIR, kIR2, kIR3, kIT, kVariantCount };

    QulmStoreLibTalker();
    ~QulmStoreLibTalker();
    QulmStoreLibTalker(const QulmStoreLibTalker&) = delete;
    QulmStoreLibTalker& operator=(const QulmStoreLibTalker&) = delete;

    // Sends the record to the variant its controller id selects, loading and initialising it first when needed.
    // The record's controller id keeps its top four bits cleared afterwards, whatever the outcome. Returns the
    // library's code, the failed initialisation's code, or 32770 when the variant cannot be made ready.
    uint32_t ProcessLibCommand(_SL_LIB_CMD_PARAM_T* record);

    // Builds the record from fields and sends it. `reference`, when not null, supplies the 8 reference bytes.
    uint32_t ProcessLibCommand(uint8_t cmdType, uint8_t cmd, uint32_t ctrlId, const void* reference, void* data,
                               uint32_t dataSize, uint8_t cmdArg);

    // The field form with the reference {device id, six zero bytes}; an argument of 255 is sent as 0.
    uint32_t doProcessLibCommand(uint32_t cmdType, uint32_t cmd, uint32_t ctrlId, uint16_t deviceId, void* data,
                                 uint32_t dataSize, uint8_t cmdArg);

    // Sends SL_INIT_LIB, with the extended application configuration enabled, to the variant chosen by the
    // command in progress; the library fills the list.
    uint32_t InitializeLibrary(_SL_CTRL_LIST_T* list);

    // Sends the exit command to every loaded variant and unloads them; removes the utilities package when this
    // run installed it. Safe to call more than once.
    void ExitLibrary();

    // Runs the package's utilities installation script; true when the script had to install the package (it
    // then leaves "rpm_rc" in the working folder), so that this run removes it again at exit.
    bool installStorelibLibUtils();

    // Settles the operating-system code once (see m_iOSCode); false when no ESX or ESXi host was recognised.
    bool getLinuxOSVer();

    void setDowngrade(bool downgrade) { m_bDowngrade = downgrade; }
    bool getDowngrade() const { return m_bDowngrade; }

    // One SCSI command through the pass-through block. `dataLength` bytes at `data` are sent (direction 1 or 3)
    // and in every case the block's data area is copied back into them. Returns 3 when the block cannot be
    // built or the library fails, otherwise the SCSI status (0 good); the 32 sense bytes go to `sense`.
    uint32_t SCSIPassThrough(uint32_t ctrlId, uint16_t deviceId, const uint8_t* cdb, uint8_t cdbLength, uint8_t* data,
                             int32_t dataLength, uint8_t (&sense)[storelib::passthru::kSenseSize],
                             uint8_t direction);
    // The same with the sense data written to the log: the library's code when it fails, else the SCSI status.
    uint32_t SCSIPassThrough(uint32_t ctrlId, uint16_t deviceId, const uint8_t* cdb, uint8_t cdbLength, uint8_t* data,
                             int32_t dataLength, uint8_t direction);

    // RECEIVE DIAGNOSTIC RESULTS of one page: on status 0 `page` holds the 256 bytes read, otherwise it is empty.
    uint32_t ReceiveDiagnosticResult(uint32_t ctrlId, uint16_t deviceId, uint8_t pageCode, std::vector<uint8_t>& page);
    // SEND DIAGNOSTIC with the given parameter list.
    uint32_t SendDiagnosticCommand(uint32_t ctrlId, uint16_t deviceId, const uint8_t* parameters, uint16_t length);

    // Operating-system codes.
    static constexpr int32_t kOSUnknown = -1, kOSEsx3 = 6, kOSEsx4 = 8, kOSEsxi = 14;
    int32_t osCode() const { return m_iOSCode; }

private:
    static Variant variantOf(uint32_t ctrlId);
    // Opens the variant's library file; null when none of its names opens. The name tried last is kept.
    void* openVariant(Variant variant);
    // Whether a file of the variant let an exception out earlier in the run (library_entry.h).
    static bool variantOutOfUse(Variant variant);
    // The variant's entry with the record; an exception out of it is its failure (32770), and the variant's library
    // is used no further.
    uint32_t enter(Variant variant, _SL_LIB_CMD_PARAM_T* record);

    PFN_ProcessLibCommand m_pCurrentEntry = nullptr;
    Variant m_currentVariant = kDefault;
    std::array<std::string, kVariantCount> m_names{};  // the file each variant was loaded from
    std::array<PFN_ProcessLibCommand, kVariantCount> m_pEntries{};
    std::array<void*, kVariantCount> m_pHandles{};
    bool m_bDowngrade = false;
    bool m_NeedRemoveUtilsRpm = false;
    // -1 not yet determined; 6 ESX 3; 8 ESX 4; 14 ESXi. Only ESX 4 and ESXi take the "ESX/" library forms.
    int32_t m_iOSCode = kOSUnknown;
};
