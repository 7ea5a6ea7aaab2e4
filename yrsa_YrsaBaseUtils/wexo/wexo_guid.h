#pragma once

#include <cstdint>
#include <string>

// A 16-byte identifier: a 32-bit part, two 16-bit parts and eight bytes; a new value is all zero.
class WexoGUID {
public:
    WexoGUID() = default;
    WexoGUID(const WexoGUID&) = default;
    WexoGUID& operator=(const WexoGUID&) = default;

    // A fresh random (version 4) identifier.
    static WexoGUID Generate();

    bool operator==(const WexoGUID& other) const;
    bool operator!=(const WexoGUID& other) const { return !(*this == other); }
    // Ordered part by part, most significant first (the 32-bit part, the 16-bit parts, then the bytes), each
    // compared as an unsigned number.
    bool operator<(const WexoGUID& other) const;
    bool operator>(const WexoGUID& other) const { return other < *this; }

    // The usual text form, lower-case: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
    std::string ToString() const;

    uint32_t Data1 = 0;
    uint16_t Data2 = 0;
    uint16_t Data3 = 0;
    uint8_t Data4[8] = {};
};
