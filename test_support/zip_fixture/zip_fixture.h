#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

// One member of a hand-made ZIP archive. Every field a hostile or damaged archive could get wrong can be set.
struct CraftedMember {
    std::string name;                       // stored bytes as given (NUL, "..", "/" all allowed)
    std::string data;                       // uncompressed content
    bool deflate = true;                    // Deflate, else stored
    std::optional<uint32_t> unix_mode;      // marks the member as made on Unix with these type and mode bits
    std::optional<uint32_t> declared_size;  // uncompressed size written instead of the real one
    std::optional<uint32_t> crc;            // CRC-32 written instead of the real one
    std::optional<uint16_t> method;         // method number written instead of the real one
    uint16_t flags = 0;
    bool damage_data = false;               // flips bits in the middle of the compressed data
};

// A ZIP archive of the members whose offsets count from `start_offset` (the bytes that will precede it).
std::string crafted_zip(const std::vector<CraftedMember>& members, uint64_t start_offset = 0);

// Writes `output`: the bytes of `executable` followed by crafted_zip(members) with offsets from byte 0.
void write_crafted_package(const std::string& executable, const std::vector<CraftedMember>& members,
                           const std::string& output);

// Runs the build's parcelon-pack; throws when it fails.
void pack(const std::string& executable, const std::string& payload_dir, const std::string& output);

// The probe executable in the bin folder.
std::string probe_path();

}  // namespace zpkg_test
