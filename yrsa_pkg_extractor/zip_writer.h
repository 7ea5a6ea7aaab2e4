#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon::zip {

// How one member is described in the archive.
struct ZipMemberInfo {
    std::string name;  // "/" separates folders; a folder's name ends in "/"
    time_t mtime = 0;  // written as MS-DOS local date and time (1980-01-01 00:00 at the earliest)
    // Type and permission bits (e.g. S_IFREG | 0644). With a mode the member is marked as made on Unix; without
    // one it is marked as made on MS-DOS (version made by 20) with external attributes 0.
    std::optional<uint32_t> unix_mode;
    // Sizes and CRC follow the data in a data descriptor instead of standing in the local header.
    bool data_descriptor = false;
};

// Writes a ZIP archive of Deflate members, without extra fields, comments or ZIP64 records, to a file descriptor
// (not owned). Offsets in the archive count from the first byte of the file: `start_offset` is the number of bytes
// the file already holds before the archive (an executable that the archive is appended to), 0 for a plain archive.
// The writer appends at the descriptor's current position, which must be `start_offset`.
class ZipWriter {
public:
    ZipWriter(int fd, uint64_t start_offset) : fd_(fd), offset_(start_offset) {}

    // Adds a file member compressed with Deflate; false with the reason on failure.
    bool add_file(const ZipMemberInfo& info, std::string_view data, std::string& error);
    // Adds a folder member (its name must end in "/"), stored as Deflate of no bytes.
    bool add_folder(const ZipMemberInfo& info, std::string& error);
    // Writes the central directory and the end record. No member can be added afterwards.
    bool finish(std::string& error);

    // Bytes written so far, start offset included.
    uint64_t offset() const { return offset_; }

private:
    struct Central {
        std::string name;
        uint16_t version_made_by;
        uint16_t flags;
        uint16_t dos_time;
        uint16_t dos_date;
        uint32_t crc;
        uint32_t compressed_size;
        uint32_t uncompressed_size;
        uint32_t external_attributes;
        uint32_t local_header_offset;
    };

    bool add_member(const ZipMemberInfo& info, std::string_view data, std::string& error);
    bool write_bytes(std::string_view bytes, std::string& error);

    int fd_;
    uint64_t offset_;
    std::vector<Central> members_;
    bool finished_ = false;
};

// Raw Deflate of the bytes with their CRC-32, encoded by libarchive.
bool deflate_raw(std::string_view data, std::string& compressed, uint32_t& crc, std::string& error);

}  // namespace parcelon::zip
