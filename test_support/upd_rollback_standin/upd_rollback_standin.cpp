/*
 * Replaces the bodies of the wrapper classes with ones that note each call in a process-wide
 * journal and answer from a process-wide script. A test resets both, fills in the script, runs the
 * driver and then reads the journal. Neither object is locked, so calls and inspection must not
 * overlap between threads.
 */
#include "test_support/upd_rollback_standin/upd_rollback_standin.h"

#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace upd_rollback_standin {

Script& script() {
    static Script s;
    return s;
}

Journal& journal() {
    static Journal j;
    return j;
}

// The live count goes back to 0 as well, so a wrapper that outlives a reset takes it to -1 when it
// is destroyed.
void reset() {
    script() = Script{};
    journal() = Journal{};
}

}  // namespace upd_rollback_standin

using upd_rollback_standin::journal;
using upd_rollback_standin::script;

secureKobal::secureKobal() = default;
secureKobal::~secureKobal() = default;

int32_t secureKobal::regPowerCycle() {
    journal().calls.push_back("regPowerCycle");
    return script().regPowerCycleResult;
}

UpdRollbackWrapper::UpdRollbackWrapper() {
    journal().calls.push_back("construct");
    // Presence decides, not the value: a scripted 0 throws too. No destructor runs after a
    // throwing constructor, so the live count may rise only below this line.
    if (script().constructorThrows) throw static_cast<unsigned char>(*script().constructorThrows);
    ++journal().liveObjects;
}

UpdRollbackWrapper::~UpdRollbackWrapper() {
    journal().calls.push_back("destroy");
    --journal().liveObjects;
}

int32_t UpdRollbackWrapper::doRollbackAndUpdate(std::vector<std::string> payloadFiles, const char* componentType,
                                                const char* imageFilePath, bool useProcessDir,
                                                std::string& errorText, bool applyUpdate, bool packagePathGiven,
                                                std::string packagePath) {
    journal().calls.push_back("doRollbackAndUpdate");
    upd_rollback_standin::RollbackCall call;
    call.payloadFiles = std::move(payloadFiles);
    if (componentType) call.componentType = componentType;
    if (imageFilePath) call.imageFilePath = imageFilePath;
    call.useProcessDir = useProcessDir;
    // The incoming text must be copied here, before the script's text replaces it below.
    call.errorTextIn = errorText;
    call.applyUpdate = applyUpdate;
    call.packagePathGiven = packagePathGiven;
    call.packagePath = std::move(packagePath);
    call.workingFolder = std::filesystem::current_path().string();
    journal().rollbackCalls.push_back(std::move(call));

    // As the library does, before any check: the package runner's rollback command looks for this file.
    int fd = ::open("rollback_attempt.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);

    // On this path the call is already journaled, but errorText keeps what the caller passed.
    if (script().doRollbackAndUpdateThrows) throw static_cast<unsigned char>(*script().doRollbackAndUpdateThrows);
    errorText = script().errorTextOut;
    return script().doRollbackAndUpdateResult;
}
