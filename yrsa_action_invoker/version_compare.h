#pragma once

#include <cstdint>
#include <string>

namespace parcelon {

// The package's one comparison of version texts, installed text first, package (or required) text second:
// 0 when the texts are identical, 1 when the installed version is older, -1 otherwise (newer, or equal part by part
// but written differently: "1.2" against "1.2.0" is -1, so such a pair is never taken for the same version).
// The texts are split at ".", "_" and "-"; parts made of digits compare as numbers, other parts byte by byte.
int8_t version_compare(const std::string& installed, const std::string& package);

}  // namespace parcelon
