#pragma once

#include <string>

namespace parcelon {

// What the front end keeps for one run: filled when the package is read and the payload extracted.
struct RunController {
    std::string extraction_folder;
};

}  // namespace parcelon
