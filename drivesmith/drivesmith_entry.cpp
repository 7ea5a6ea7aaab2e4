#include "drivesmith/drivesmith_entry.h"

#include "drivesmith/command_line_parser.h"
#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/inherited_descriptors.h"
#include "drivesmith/module_log.h"
#include "drivesmith/nvme_common_utils.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/stop_signal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// Why the module could not make itself known to its package, in words for its log and its last line.
std::string unannounced_text(int error) {
    if (error == ECANCELED) return "its package's run is over";
    const char* folder = std::getenv(sysio::kMainProcessFolderName);
    return std::string(folder != nullptr ? folder : "") + ": " + std::strerror(error);
}

// The last line of the log of a run that ends on a stop: when the stop came decides what the run still did.
std::string stop_line(int signal) {
    const std::string head = "INFO: Drivesmith ends on signal " + std::to_string(signal) + " received ";
    if (StopCameDuringAFlash()) return head + "during a drive's flash";
    if (FlashBegun()) return head + "after the flashing began; the drives handled are reported";
    return head + "before any drive's flash; no drive was touched";
}

}  // namespace

int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers) {
    // Before any driver loads a vendor library, which may start threads, or programs, of its own. A SIGCHLD ignored
    // by whoever started the module would lose the status of every program it and its libraries run: a failed
    // install script would pass for an installed component.
    sysio::take_child_statuses();
    InstallFlashSignalHandlers();
    // The package watches the module's own end, wherever a start script runs it (in the background, under timeout or
    // setsid): its document is whole then and its end steps (the component's removal) are done. A module its package
    // does not watch touches no drive: nobody would wait for it, nor report what it did, and a later run could flash
    // the same drive beside it (its package's run may be over already, or its folder full).
    std::vector<std::string> mode;
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "-i") == 0) mode.emplace_back("inventory");
        if (argv[i] != nullptr && std::strcmp(argv[i], "-u") == 0) mode.emplace_back("update");
    }
    const int unannounced = sysio::announce_main_process(mode);
    TakeBrokenPipesAsWriteErrors();
    KeepInheritedDescriptorsFromPrograms();
    int status = 0;
    bool refused = false;
    try {
        CCommandLineParser parser;
        if (!parser.parseCLI(argc, argv)) {
            status = 1;
        } else {
            if (parser.isDebug()) {
                CLogger::GetInstance()->Initialize(parser.getDebugFilename());
                ModuleLog("Logger initialized");
            }
            const bool touches_drives = parser.isInventory() || parser.isUpdate();
            if (unannounced != 0 && touches_drives) {
                ModuleLog("ERROR: Drivesmith could not make itself known to the package (" +
                          unannounced_text(unannounced) + "); no drive is touched");
                refused = true;
                status = 1;
            }

            std::string outputFileName;
            if (!parser.getOutputFileName().empty()) {
                outputFileName = parser.getOutputFileName();
                ModuleLog("Output file name =" + outputFileName);
            }

            // The inventory finishes completely (document written, driver gone) before the update driver exists.
            if (!refused && parser.isInventory() && !SkipForStop("the inventory")) {
                std::unique_ptr<IDeviceInventory> inventory = drivers.CreateInventory(outputFileName);
                if (inventory) {
                    ModuleLog("INFO: Inventory started");
                    inventory->GetInventory();
                    ModuleLog("INFO: Inventory completed");
                } else {
                    ModuleLog("ERROR: No inventory driver in this build; no inventory document is written");
                }
            }

            if (!refused && parser.isUpdate() && !SkipForStop("the update")) {
                std::unique_ptr<IDeviceExecution> update = drivers.CreateUpdate(outputFileName);
                if (update) {
                    ModuleLog("INFO: Update started");
                    update->Update();
                    ModuleLog("INFO: Update completed");
                } else {
                    ModuleLog("ERROR: No update driver in this build; no update document is written");
                }
            }
        }
    } catch (const std::exception& e) {
        // The package runner learns of failures from the result documents alone; an aborted run is not a
        // rejected command line.
        ModuleLog(std::string("ERROR: Drivesmith run aborted: ") + e.what());
    } catch (...) {
        ModuleLog("ERROR: Drivesmith run aborted by an unknown error");
    }
    // The drivers are gone, so their end steps ran (document written when a drive was flashed, rollback copy,
    // the hardware-access component removed). A result document that could not be written is the run's failure,
    // told to the package runner in one line on standard error, its last, and by the exit status.
    std::string last_line;
    if (const std::string failure = TakeResultDocumentFailure(); !failure.empty()) {
        status = 1;
        last_line = "Drivesmith: the result document could not be written: " + failure + "\n";
    } else if (refused) {
        last_line = "Drivesmith: could not make itself known to the package (" + unannounced_text(unannounced) +
                    "); no drive was touched\n";
    }
    // One write, and no end for the module when the runner has gone (SIGPIPE is taken as a write error).
    if (!last_line.empty()) (void)!::write(STDERR_FILENO, last_line.data(), last_line.size());
    // A stop recorded on the way now ends the module, so that the package runner sees the run interrupted.
    if (const int signal = RecordedStop(); signal != 0) {
        ModuleLog(stop_line(signal));
        CLogger::GetInstance()->CloseHandle();
        EndOnSignal(signal);
        // Not reached unless the signal could not end the process; never a status that reads as success.
        return 128 + signal;
    }
    return status;
}
