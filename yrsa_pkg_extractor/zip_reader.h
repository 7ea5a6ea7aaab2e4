#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon::zip {

// Compression methods whose members can be read.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodBzip2 = 12;
inline constexpr uint16_t kMethodLzma = 14;
inline constexpr uint16_t kMethodZstd = 93;
inline constexpr uint16_t kMethodXz = 95;

// The largest dictionary an LZMA or XZ member may ask its decoder for. The member's own header sets it, and the
// decoder allocates it before the first byte comes out: a 200-byte member could otherwise ask for 4 GiB. Zip tools
// and Python's zipfile use at most 64 MiB.
inline constexpr uint64_t kMaxLzmaDictionary = 256ull * 1024 * 1024;

// Host system in the high byte of "version made by" whose external attributes carry a Unix mode.
inline constexpr uint8_t kHostUnix = 3;

// One member as the central directory describes it.
struct ZipEntry {
    std::string name;  // the stored bytes, unchanged: any byte may occur, NUL included
    uint16_t version_made_by = 0;
    uint16_t version_needed = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t external_attributes = 0;
    uint32_t local_header_offset = 0;  // from the first byte of the file

    // A name ending in "/" or "\" marks a folder.
    bool is_directory() const;
    // Type and permission bits, when the member was made on a Unix host and carries any.
    std::optional<uint32_t> unix_mode() const;
    bool is_symlink() const;
};

class ZipMemberReader;

// The central directory of a ZIP archive at the end of a file. The archive is found by scanning back from the end
// of the file for the end-of-central-directory record; every offset counts from the file's first byte, so an
// archive appended to an executable is read in place. Error texts start with "invalid Zip archive: " or
// "unsupported Zip archive: ", or are the operating system's text of an input/output error.
class ZipArchive {
public:
    // Reads the end record and the whole central directory of the file open on `fd`. The descriptor is not owned:
    // it must stay open while the archive and its member readers are in use.
    static std::optional<ZipArchive> open(int fd, std::string& error);

    // Members in central-directory order.
    const std::vector<ZipEntry>& entries() const { return entries_; }
    // The member whose stored name is exactly `name` (case-sensitive).
    std::optional<size_t> find(std::string_view name) const;
    // Checks the member's local header, method and bounds and opens its data for reading; null with the reason
    // otherwise.
    std::unique_ptr<ZipMemberReader> open_member(size_t index, std::string& error) const;
    // Offset of the central directory: member data must lie before it.
    uint64_t central_directory_offset() const { return cd_offset_; }

private:
    ZipArchive(int fd, uint64_t cd_offset, std::vector<ZipEntry> entries)
        : fd_(fd), cd_offset_(cd_offset), entries_(std::move(entries)) {}

    int fd_;
    uint64_t cd_offset_;
    std::vector<ZipEntry> entries_;
};

// Decompressed data of one member. The data are checked against the member's CRC-32 and its declared size: a
// member that inflates beyond the size the central directory declares is an error, so the declared sizes bound
// what an extraction writes. An LZMA or XZ member whose dictionary is larger than kMaxLzmaDictionary is refused
// with an error naming it, before its decoder takes the memory.
class ZipMemberReader {
public:
    ~ZipMemberReader();
    ZipMemberReader(const ZipMemberReader&) = delete;
    ZipMemberReader& operator=(const ZipMemberReader&) = delete;

    // Up to `size` bytes; 0 at the end of the member; -1 on an error (see error()).
    ptrdiff_t read(char* buffer, size_t size);
    // Reads the rest of the member, appending to `out`; false on an error.
    bool read_all(std::string& out);
    const std::string& error() const { return error_; }

    // Where libarchive's reads of the member come from (defined with the reader).
    struct Source;
    // The liblzma decoder of an LZMA or XZ member (defined with the reader).
    struct LzmaCodec;

private:
    friend class ZipArchive;
    ZipMemberReader(std::unique_ptr<Source> source, void* archive, uint64_t declared_size);

    std::unique_ptr<Source> source_;
    void* archive_;  // struct archive*: libarchive decodes the member; null for LZMA and XZ
    std::unique_ptr<LzmaCodec> lzma_;
    uint64_t declared_size_;
    uint64_t delivered_ = 0;
    bool at_end_ = false;
    std::string error_;
};

}  // namespace parcelon::zip
