/*
 * Builds 16-byte identifiers from random UUID bytes and splits them into parts that compare as
 * unsigned numbers and print in the order the bytes were generated.
 */
#include "yrsa_YrsaBaseUtils/wexo/wexo_guid.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>
#include <tuple>

namespace {

// The tuple holds references, so g must outlive it. Comparing two tuples stops at the first
// unequal part, which gives operator< its order.
auto parts_of(const WexoGUID& g) {
    return std::tie(g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                    g.Data4[5], g.Data4[6], g.Data4[7]);
}

}  // namespace

WexoGUID WexoGUID::Generate() {
    uuid_t raw;
    uuid_generate_random(raw);
    WexoGUID g;
    // The text form of a UUID reads its first three fields as big-endian numbers.
    g.Data1 = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) | raw[3];
    g.Data2 = static_cast<uint16_t>((raw[4] << 8) | raw[5]);
    g.Data3 = static_cast<uint16_t>((raw[6] << 8) | raw[7]);
    std::memcpy(g.Data4, raw + 8, sizeof g.Data4);
    return g;
}

bool WexoGUID::operator==(const WexoGUID& other) const { return parts_of(*this) == parts_of(other); }

bool WexoGUID::operator<(const WexoGUID& other) const { return parts_of(*this) < parts_of(other); }

std::string WexoGUID::ToString() const {
    // The text takes 32 digits, 4 hyphens and a terminator, 37 bytes in all.
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Data1, Data2, Data3,
                  Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
    return text;
}
