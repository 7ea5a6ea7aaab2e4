#pragma once

// Scriptable stand-in for the staging library's UpdRollbackWrapper (yrsa_Trako/upd_rollback_wrapper.h). A test
// links it in place of the library, sets the script, runs the update driver and reads the journal.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace upd_rollback_standin {

struct Script {
    // Thrown (as unsigned char) by the wrapper's constructor instead of opening a session.
    std::optional<unsigned char> constructorThrows;
    int32_t regPowerCycleResult = 0;
    int32_t doRollbackAndUpdateResult = 0;
    // Thrown (as unsigned char) by doRollbackAndUpdate after it has recorded the call.
    std::optional<unsigned char> doRollbackAndUpdateThrows;
    // Put into the caller's error text by doRollbackAndUpdate.
    std::string errorTextOut;
};

// The arguments of one doRollbackAndUpdate call, as received.
struct RollbackCall {
    std::vector<std::string> payloadFiles;
    std::optional<std::string> componentType;  // nullopt: a null pointer was passed
    std::optional<std::string> imageFilePath;
    bool useProcessDir = false;
    std::string errorTextIn;
    bool applyUpdate = false;
    bool packagePathGiven = false;
    std::string packagePath;
    std::string workingFolder;  // the process's working folder during the call
};

struct Journal {
    // In order: "construct", "regPowerCycle", "doRollbackAndUpdate", "destroy".
    std::vector<std::string> calls;
    std::vector<RollbackCall> rollbackCalls;
    int liveObjects = 0;
};

Script& script();
Journal& journal();
// A fresh script and an empty journal.
void reset();

}  // namespace upd_rollback_standin
