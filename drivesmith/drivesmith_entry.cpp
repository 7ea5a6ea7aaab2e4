#include "drivesmith/drivesmith_entry.h"

#include "drivesmith/command_line_parser.h"
#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/module_log.h"

#include <exception>
#include <string>

int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers) {
    // Before any driver loads a vendor library, which may start threads of its own.
    InstallFlashSignalHandlers();
    try {
        CCommandLineParser parser;
        if (!parser.parseCLI(argc, argv)) return 1;

        if (parser.isDebug()) {
            CLogger::GetInstance()->Initialize(parser.getDebugFilename());
            ModuleLog("Logger initialized");
        }

        std::string outputFileName;
        if (!parser.getOutputFileName().empty()) {
            outputFileName = parser.getOutputFileName();
            ModuleLog("Output file name =" + outputFileName);
        }

        // The inventory finishes completely (document written, driver gone) before the update driver exists.
        if (parser.isInventory()) {
            std::unique_ptr<IDeviceInventory> inventory = drivers.CreateInventory(outputFileName);
            if (inventory) {
                ModuleLog("INFO: Inventory started");
                inventory->GetInventory();
                ModuleLog("INFO: Inventory completed");
            } else {
                ModuleLog("ERROR: No inventory driver in this build; no inventory document is written");
            }
        }

        if (parser.isUpdate()) {
            std::unique_ptr<IDeviceExecution> update = drivers.CreateUpdate(outputFileName);
            if (update) {
                ModuleLog("INFO: Update started");
                update->Update();
                ModuleLog("INFO: Update completed");
            } else {
                ModuleLog("ERROR: No update driver in this build; no update document is written");
            }
        }
    } catch (const std::exception& e) {
        // The package runner learns of failures from the result documents alone; an aborted run is not a
        // rejected command line.
        ModuleLog(std::string("ERROR: Drivesmith run aborted: ") + e.what());
    } catch (...) {
        ModuleLog("ERROR: Drivesmith run aborted by an unknown error");
    }
    // A stop that came during a drive's flash waited until that drive's result was written and the drivers' end
    // steps ran; the module now ends on it, so that the package runner sees the run interrupted.
    if (const int signal = RecordedFlashStop(); signal != 0) {
        ModuleLog("INFO: Drivesmith ends on signal " + std::to_string(signal) + " received during a drive's flash");
        CLogger::GetInstance()->CloseHandle();
        EndOnSignal(signal);
        // Not reached unless the signal could not end the process; never a status that reads as success.
        return 128 + signal;
    }
    return 0;
}
