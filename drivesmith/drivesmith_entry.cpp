#include "drivesmith/drivesmith_entry.h"

#include "drivesmith/command_line_parser.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <exception>
#include <source_location>

namespace {

// Every line names the caller's own source line.
void log(const std::string& message, const std::source_location& where = std::source_location::current()) {
    CLogger::GetInstance()->log(where.file_name(), where.line(), message);
}

}  // namespace

int RunDrivesmith(int argc, char* argv[], IDeviceDriverFactory& drivers) {
    try {
        CCommandLineParser parser;
        if (!parser.parseCLI(argc, argv)) return 1;

        if (parser.isDebug()) {
            CLogger::GetInstance()->Initialize(parser.getDebugFilename());
            log("Logger initialized");
        }

        std::string outputFileName;
        if (!parser.getOutputFileName().empty()) {
            outputFileName = parser.getOutputFileName();
            log("Output file name =" + outputFileName);
        }

        // The inventory finishes completely (document written, driver gone) before the update driver exists.
        if (parser.isInventory()) {
            std::unique_ptr<IDeviceInventory> inventory = drivers.CreateInventory(outputFileName);
            if (inventory) {
                log("INFO: Inventory started");
                inventory->GetInventory();
                log("INFO: Inventory completed");
            } else {
                log("ERROR: No inventory driver in this build; no inventory document is written");
            }
        }

        if (parser.isUpdate()) {
            std::unique_ptr<IDeviceExecution> update = drivers.CreateUpdate(outputFileName);
            if (update) {
                log("INFO: Update started");
                update->Update();
                log("INFO: Update completed");
            } else {
                log("ERROR: No update driver in this build; no update document is written");
            }
        }
    } catch (const std::exception& e) {
        // The package runner learns of failures from the result documents alone; an aborted run is not a
        // rejected command line.
        log(std::string("ERROR: Drivesmith run aborted: ") + e.what());
    } catch (...) {
        log("ERROR: Drivesmith run aborted by an unknown error");
    }
    return 0;
}
