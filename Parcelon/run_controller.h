#pragma once

#include "yrsa_context_evaluator/package_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace parcelon {

// What the front end keeps for one run: built by parse_package_xml, owned by the flow and handed by reference to
// every step.
struct RunController {
    // The payload files that the payload relocation lists; the rollback steps read them.
    std::vector<std::string> payload_files;
    // The temporary folder holding the extracted payload; empty until pre_install_check sets it.
    std::string extraction_folder;
    // The package description read from the payload; the default model when it could not be read.
    PackageModel package;
    // The whole text of PIEInfo.txt; empty when it could not be read.
    std::string pieinfo_text;
    // Set once the payload has been extracted and prepared: later pre_install_check calls do nothing.
    bool extraction_done = false;
};

// Builds the record from package.xml and PIEInfo.txt, read straight from the payload archive of the running
// package (from the working folder in a debug build). Always leaves a complete record.
void parse_package_xml(RunController& controller);

}  // namespace parcelon
