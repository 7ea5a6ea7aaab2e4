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

// A member compressed with LZMA (method 14) as zip tools store it: version and property-size header, the five
// property bytes, then raw LZMA data ending with an end marker (general-purpose bit 1 set). The data are `data`
// repeated `repeat` times, compressed with a 1 MiB dictionary; the header then names `dictionary`, which a decoder
// must allocate whatever the data need.
CraftedMember lzma_member(const std::string& name, const std::string& data, uint32_t dictionary, uint64_t repeat = 1);

// A member compressed with XZ (method 95): a whole .xz stream of `data` repeated `repeat` times, its LZMA2 filter
// naming the dictionary of `dictionary_code` (the format's one-byte code: 32 is 256 MiB, 33 is 384 MiB, 40 is
// 4 GiB - 1).
CraftedMember xz_member(const std::string& name, const std::string& data, uint8_t dictionary_code,
                        uint64_t repeat = 1);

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
