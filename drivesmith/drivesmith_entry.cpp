#include "drivesmith/drivesmith_entry.h"

#include "drivesmith/command_line_parser.h"
#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/inherited_descriptors.h"
#include "drivesmith/library_entry.h"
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

// What the parsed command line asks the module to do, as its record tells the package: its work words, none for a
// version check, the usage, or a command line it rejected.
std::vector<std::string> mode_of(const CCommandLineParser& parser, bool parsed) {
    std::vector<std::string> mode;
    if (!parsed) return mode;
    if (parser.isInventory()) mode.emplace_back("inventory");
    if (parser.isUpdate()) mode.emplace_back("update");
    return mode;
}

// The module's own end, the last fact of its record: the package tells it from a crash by it, whoever reaps the
// module. Outside a package nothing is written.
void record_end(int wait_status) {
    if (const int error = sysio::record_main_fact(sysio::main_end_line(wait_status)); error != 0) {
        ModuleLog(std::string("ERROR: Drivesmith could not record its end for the package: ") + std::strerror(error));
    }
}

}  // namespace

int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers) {
    // Before any driver loads a vendor library, which may start threads, or programs, of its own. A SIGCHLD ignored
    // by whoever started the module would lose the status of every program it and its libraries run: a failed
    // install script would pass for an installed component.
    sysio::take_child_statuses();
    InstallFlashSignalHandlers();
    // Before the command line, whose usage text may go to a package that has gone.
    TakeBrokenPipesAsWriteErrors();
    KeepInheritedDescriptorsFromPrograms();
    // The command line first (it touches no drive and starts nothing): the module's record names what it was asked to
    // do, so that the package tells the update it runs from an earlier version check or inventory of its start script.
    CCommandLineParser parser;
    bool parsed = false;
    bool aborted = false;
    try {
        parsed = parser.parseCLI(argc, argv);
    } catch (const std::exception& e) {
        aborted = true;
        ModuleLog(std::string("ERROR: Drivesmith run aborted: ") + e.what());
    } catch (...) {
        aborted = true;
        ModuleLog("ERROR: Drivesmith run aborted by an unknown error");
    }
    // The package watches the module's own end, wherever a start script runs it (in the background, under timeout or
    // setsid): its document is whole then and its end steps (the component's removal) are done. A module its package
    // does not watch touches no drive: nobody would wait for it, nor report what it did, and a later run could flash
    // the same drive beside it (its package's run may be over already, or its folder full).
    const std::string output = parsed && !aborted ? parser.getOutputFileName() : std::string();
    const int unannounced = sysio::announce_main_process(
        mode_of(parser, parsed && !aborted), output.empty() ? std::nullopt : std::optional<std::string>(output));
    int status = 0;
    bool refused = false;
    try {
        if (aborted) {
            // As an error on the way would end it: the package learns of the run from its documents.
        } else if (!parsed) {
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
    // A library that let an exception out failed the run (library_entry.h); the drives that took their image before
    // are in the document all the same. Said before a lost document, whose line stays the last.
    if (AnyLibraryFailed()) {
        status = 1;
        last_line = LibraryFailureLine();
    }
    if (const std::string failure = TakeResultDocumentFailure(); !failure.empty()) {
        status = 1;
        last_line += "Drivesmith: the result document could not be written: " + failure + "\n";
    } else if (refused) {
        last_line = "Drivesmith: could not make itself known to the package (" + unannounced_text(unannounced) +
                    "); no drive was touched\n";
    }
    // One write, and no end for the module when the runner has gone (SIGPIPE is taken as a write error).
    if (!last_line.empty()) (void)!::write(STDERR_FILENO, last_line.data(), last_line.size());
    // A stop recorded on the way now ends the module, so that the package runner sees the run interrupted.
    if (const int signal = RecordedStop(); signal != 0) {
        ModuleLog(stop_line(signal));
        record_end(signal);
        CLogger::GetInstance()->CloseHandle();
        EndOnSignal(signal);
        // Not reached unless the signal could not end the process; never a status that reads as success.
        return 128 + signal;
    }
    record_end(status << 8);
    return status;
}
