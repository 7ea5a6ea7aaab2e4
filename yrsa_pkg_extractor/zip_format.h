/*
 * Signatures, fixed record sizes and flag bits for matching raw archive bytes, with helpers that
 * build or split integers byte by byte, so host byte order and alignment don't matter.
 */
#pragma once

// Record layouts shared by the ZIP reader and writer (little-endian fields throughout).
#include <cstdint>
#include <string>
#include <string_view>

namespace parcelon::zip::format {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr uint32_t kEndRecordSignature = 0x06054b50;
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kEndRecordSize = 22;
inline constexpr size_t kZip64LocatorSize = 20;
// The length field has 16 bits, so the end record starts within the last 22 + 65535 = 65557 bytes.
inline constexpr size_t kMaxCommentSize = 0xffff;

inline constexpr uint16_t kFlagEncrypted = 1u << 0;
inline constexpr uint16_t kFlagDataDescriptor = 1u << 3;
inline constexpr uint16_t kFlagStrongEncryption = 1u << 6;
inline constexpr uint16_t kFlagUtf8Name = 1u << 11;
inline constexpr uint16_t kFlagMaskedHeaders = 1u << 13;

// Version 2.0: Deflate and folders.
inline constexpr uint16_t kVersion20 = 20;

// No bounds check: the caller must have two readable bytes at `p`.
inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
    // Widened before shifting: as an int, a top byte of 0x80 or more would overflow at << 24.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
// Low half first: 0x04034b50 is appended as 50 4b 03 04.
inline void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xffff));
    put16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace parcelon::zip::format
