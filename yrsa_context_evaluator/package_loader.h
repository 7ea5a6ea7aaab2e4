#pragma once

#include "yrsa_context_evaluator/package_model.h"

#include <string>
#include <string_view>

namespace parcelon {

struct PackageXmlLoad {
    PackageModel model;
    std::string error;  // why the file could not be read; empty when the model was read
    bool ok() const { return error.empty(); }
};

// Reads package.xml as stored in the payload (UTF-16 behind a byte-order mark: FE FF big-endian, anything else
// little-endian), rebrands its text for the server and parses it. A file that cannot be opened, is shorter than
// its byte-order mark, has an odd number of bytes or holds an unpaired surrogate is an error; nothing is logged
// here, the callers log it. A text that is not a package description gives a model with is_populated false.
PackageXmlLoad read_package_xml(const std::string& path);

// Rebrands a copy of the package description's text (already UTF-8) and parses it.
PackageModel parse_package_xml_text(std::string_view text);

}  // namespace parcelon
