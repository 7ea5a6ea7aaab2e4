#pragma once

#include <string>

namespace parcelon {

// A model read from a document file, or why the file could not be read. A document that is not well formed is
// not such a failure: its model holds what was read before the fault.
template <typename Model>
struct DocumentLoad {
    Model model;
    std::string error;  // the system's text for the failed open or read; empty when the model was read
    bool ok() const { return error.empty(); }
};

}  // namespace parcelon
