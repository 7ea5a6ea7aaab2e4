#pragma once

#include <cstdint>

namespace parcelon {

// The whole run of the package executable, from finding its own file to the exit status.
uint8_t run_main(int argc, char** argv);

}  // namespace parcelon
