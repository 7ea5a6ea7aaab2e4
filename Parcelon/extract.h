#pragma once

namespace parcelon {

// True when the file system holding the temporary folders has room for the payload and the run's own needs.
bool check_space_compatibility();

}  // namespace parcelon
