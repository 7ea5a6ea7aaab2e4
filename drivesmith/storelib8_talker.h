#pragma once

#include "drivesmith/storelib8_records.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

// The module's only door to the storelib8 library. It loads the library from the working folder, owns the record
// of the command being built, fills the record's header and descriptors and hands it to the library. It knows
// nothing of controllers, drives or frames: the SL8 command utilities decide what a command carries and read the
// answer out of the held record, which stays until the next command replaces it.
class CUnifiedSL8Talker {
public:
    CUnifiedSL8Talker();
    // Writes the exit command's lines (no command is sent to the library), closes the library and releases the
    // held record; never throws.
    ~CUnifiedSL8Talker();
    CUnifiedSL8Talker(const CUnifiedSL8Talker&) = delete;
    CUnifiedSL8Talker& operator=(const CUnifiedSL8Talker&) = delete;

    // Loads the named library from the working folder; true when its entry point is resolved (also when it
    // already was).
    bool InitilizeUSL(std::string libraryFileName);
    // 0, or 0x10000001 when the library cannot be opened or lacks ProcessLibCommand8.
    uint32_t loadLibraryHelper();

    // Sends SL8_INIT_LIB; the library fills the caller's list. Returns the library's code, or 0x10000001 when
    // the record cannot be allocated.
    uint32_t ExecuteUSL8InitCmd(_SL8_CTRL_LIST_T* list);

    // Replaces the held record by a zeroed one for `dataBuffers` descriptors with this header; 0x1000000C (and no
    // record) when it cannot be allocated.
    uint32_t PopulateSL8Command(uint32_t ctrlId, uint32_t dataBuffers, uint8_t cmdFlags, uint16_t cmd);
    // Writes element `index` of the caller's array and copies it into descriptor `index` of the held record. The
    // record is left alone when the index lies beyond its descriptors.
    void PopulateDataBuffer(_SL8_DATA_BUF_T* buffers, uint32_t index, uint64_t address, uint32_t length,
                            uint32_t direction);
    // Passes the record to the library; 1 when no entry point is resolved (nothing is sent); 0x10000001 when the
    // library let an exception out, now or earlier in the run: it is used no further, by this talker or any other,
    // and never unloaded (library_entry.h).
    uint32_t ProcessLibCommand8(_SL8_LIB_CMD_PARAM_T* record);
    void ReleaseSl8CommandData();

    uint32_t ExecuteUSL8ExitCmd();
    void unLoadLibraryHelper();
    void FinalizeUSL();

    // The held record (null when none) and its status block as the library left it.
    _SL8_LIB_CMD_PARAM_T* commandRecord() const { return m_pCommand; }
    const uint8_t* statusBlock() const { return m_pCommand ? m_pCommand->status.bytes : nullptr; }

private:
    // The record lives in a byte buffer of 1488 + 24 × n bytes; m_pCommand points at its fixed part.
    std::unique_ptr<uint8_t[]> m_recordBytes;
    _SL8_LIB_CMD_PARAM_T* m_pCommand = nullptr;
    uint32_t m_dataBuffers = 0;
    PFN_ProcessLibCommand8 m_pProcessLibCommand8 = nullptr;
    void* m_hLibrary = nullptr;
    std::string m_strLibraryPath;
    std::string m_strLibraryName;  // the path without its repeated slashes
};

// InitilizeUSL with that name.
bool loadStorlib8(CUnifiedSL8Talker& talker, std::string libraryFileName);

// The log sink the Ravox 12 adapter hands to every SL8 command utility: writes the stream's text as one debug line
// of the module log under the adapter's source file, and empties the stream.
void callBackLogger(std::ostringstream& stream);
