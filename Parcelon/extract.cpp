#include "Parcelon/extract.h"

namespace parcelon {

// The payload archive reader is not part of this build yet; until it is, the run does not refuse on space.
bool check_space_compatibility() { return true; }

}  // namespace parcelon
