// The entry point of one variant of the stand-in, exported under the name that variant's callers look up
// (STORELIB_STANDIN_ENTRY); everything else of the library is storelib_standin.cpp, built once for all variants.
#include <cstdint>

#ifndef STORELIB_STANDIN_ENTRY
#error "STORELIB_STANDIN_ENTRY must name the exported entry point"
#endif

uint32_t storelib_standin_call(void* param);

extern "C" __attribute__((visibility("default"))) uint32_t STORELIB_STANDIN_ENTRY(void* param) {
    return storelib_standin_call(param);
}
