/*
 * Builds a ZIP archive front to back on a file descriptor, without ever seeking. Each member is
 * compressed whole in memory, then its local header, data and optional data descriptor are
 * written, and a Central record is kept in members_. finish() turns those records into the central
 * directory and the end record, after which further calls to add or finish are refused. offset_
 * moves with the bytes that reach the descriptor and so supplies each local header's offset and
 * the directory's own. Limits are checked before the bytes concerned are written, because the
 * 16-bit and 32-bit fields have no ZIP64 fallback.
 */
#include "yrsa_pkg_extractor/zip_writer.h"

#include "yrsa_pkg_extractor/zip_format.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace parcelon::zip {

using namespace format;

namespace {

// The largest value a 32-bit size or offset field can hold; the checks against it keep the
// narrowing casts in written records lossless.
constexpr uint64_t kMaxOffset = 0xffffffffu;

// libarchive calls this with each block of output; `client` is the string given to
// archive_write_open. Returning the full size reports the block as consumed, since a smaller count
// would make libarchive offer the rest again.
la_ssize_t collect_output(struct archive*, void* client, const void* buffer, size_t size) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
}

// Packs local time into two 16-bit fields: hour, minute and half seconds, then years since 1980,
// month and day. For 2024-03-15 13:45:31 the time is 13<<11 | 45<<5 | 15 = 0x6DAF and the date
// 44<<9 | 3<<5 | 15 = 0x586F; the odd second is lost.
void to_dos_time(time_t t, uint16_t& dos_time, uint16_t& dos_date) {
    struct tm tm {};
    // tm_year counts from 1900, so 80 is 1980. A time that cannot be converted gets the same
    // earliest date.
    if (!::localtime_r(&t, &tm) || tm.tm_year < 80) {
        dos_time = 0;
        dos_date = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    // The year has seven bits, so 1980 + 127 = 2107 is the last one that fits. Without the clamp
    // 2108 would give 128<<9, which the 16-bit cast cuts to year 0.
    if (tm.tm_year > 207) tm = {.tm_sec = 58, .tm_min = 59, .tm_hour = 23, .tm_mday = 31, .tm_mon = 11, .tm_year = 207};
    dos_time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    dos_date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool name_is_ascii(std::string_view name) {
    // The bytes are read as unsigned char because a signed char would never compare as 0x80 or
    // more.
    for (unsigned char c : name)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

// libarchive has no raw Deflate encoder of its own, but its gzip filter is one wrapped in a fixed 10-byte header
// (no name, no extra field) and an 8-byte trailer holding the CRC-32 and the length: the raw stream is what lies
// between them.
bool deflate_raw(std::string_view data, std::string& compressed, uint32_t& crc, std::string& error) {
    std::string out;
    struct archive* a = archive_write_new();
    if (!a) {
        error = std::strerror(ENOMEM);
        return false;
    }
    struct archive_entry* entry = archive_entry_new();
    // The chain stops at the first failure, including a null entry. A last-block size of 1 turns
    // off padding, which would otherwise follow the gzip trailer and break the reads counted from
    // the end of `out`.
    bool ok = entry && archive_write_add_filter_gzip(a) == ARCHIVE_OK &&
              archive_write_set_format_raw(a) == ARCHIVE_OK && archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
              archive_write_open(a, &out, nullptr, collect_output, nullptr) == ARCHIVE_OK;
    if (ok) {
        archive_entry_set_pathname(entry, "m");
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
        ok = archive_write_header(a, entry) == ARCHIVE_OK;
    }
    size_t done = 0;
    while (ok && done < data.size()) {
        // Each call offers at most 1 MiB and the loop resumes after the bytes accepted. Empty data
        // skip the loop and still yield a valid stream at close.
        la_ssize_t n = archive_write_data(a, data.data() + done, std::min<size_t>(data.size() - done, 1 << 20));
        // Zero counts as a failure too, since `done` would not advance and the loop would not end.
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    // Closing flushes the encoder and writes the trailer, so `out` is complete only after this.
    if (ok) ok = archive_write_close(a) == ARCHIVE_OK;
    // The error text belongs to the archive object and must be copied before archive_write_free.
    if (!ok) error = std::string("Deflate failed: ") + (archive_error_string(a) ? archive_error_string(a) : "unknown error");
    if (entry) archive_entry_free(entry);
    archive_write_free(a);
    if (!ok) return false;

    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    // 18 is the 10-byte header plus the 8-byte trailer. A zero flag byte proves that no optional
    // field lengthens the header, and the trailer's last four bytes must repeat the input length.
    if (out.size() < 18 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || p[3] != 0 ||
        get32(p + out.size() - 4) != static_cast<uint32_t>(data.size())) {
        error = "Deflate failed: unexpected gzip framing";
        return false;
    }
    crc = get32(p + out.size() - 8);
    // Skips the header and drops the trailer: 20 bytes of gzip output leave 2 bytes of raw stream.
    compressed.assign(out, 10, out.size() - 18);
    return true;
}

bool ZipWriter::write_bytes(std::string_view bytes, std::string& error) {
    // A short write is continued with the remaining bytes. offset_ grows by what was really
    // written, so after an error it still counts the part that reached the file.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            // An interrupted call has written nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
        offset_ += static_cast<uint64_t>(n);
    }
    return true;
}

bool ZipWriter::add_member(const ZipMemberInfo& info, std::string_view data, std::string& error) {
    if (finished_) {
        error = "the archive is already finished";
        return false;
    }
    if (info.name.empty() || info.name.size() > 0xffff) {
        error = "member name must hold 1 to 65535 bytes";
        return false;
    }
    if (members_.size() >= 0xffff) {
        error = "too many members for a ZIP archive without ZIP64 records";
        return false;
    }
    if (data.size() > kMaxOffset || offset_ > kMaxOffset) {
        error = "archive too large for a ZIP archive without ZIP64 records";
        return false;
    }
    std::string compressed;
    uint32_t crc = 0;
    if (!deflate_raw(data, compressed, crc, error)) return false;

    Central c{};
    c.name = info.name;
    // With a mode the high byte names the Unix host, giving 3<<8 | 20 = 788; readers interpret the
    // external attributes by that byte.
    c.version_made_by = info.unix_mode ? static_cast<uint16_t>((kHostUnix << 8) | kVersion20) : kVersion20;
    // The name is stored unconverted, so one with bytes of 0x80 or more must already be UTF-8 for
    // the flag to hold.
    c.flags = static_cast<uint16_t>((info.data_descriptor ? kFlagDataDescriptor : 0) |
                                    (name_is_ascii(info.name) ? 0 : kFlagUtf8Name));
    to_dos_time(info.mtime, c.dos_time, c.dos_date);
    c.crc = crc;
    c.compressed_size = static_cast<uint32_t>(compressed.size());
    c.uncompressed_size = static_cast<uint32_t>(data.size());
    // The Unix mode occupies the upper 16 bits: 0100644 (0x81A4) becomes 0x81A40000.
    c.external_attributes = info.unix_mode ? (*info.unix_mode << 16) : 0;
    // Taken before the header is written, while offset_ still points at the member's first byte.
    c.local_header_offset = static_cast<uint32_t>(offset_);
    // The 16 bytes are the data descriptor, counted even when the member has none. The sum is
    // 64-bit and cannot wrap, and a refusal here leaves the file untouched.
    if (offset_ + kLocalHeaderSize + info.name.size() + compressed.size() + 16 > kMaxOffset) {
        error = "archive too large for a ZIP archive without ZIP64 records";
        return false;
    }

    std::string h;
    put32(h, kLocalHeaderSignature);
    put16(h, kVersion20);
    put16(h, c.flags);
    put16(h, kMethodDeflate);
    put16(h, c.dos_time);
    put16(h, c.dos_date);
    // With a data descriptor the local header leaves CRC and sizes at zero.
    put32(h, info.data_descriptor ? 0 : c.crc);
    put32(h, info.data_descriptor ? 0 : c.compressed_size);
    put32(h, info.data_descriptor ? 0 : c.uncompressed_size);
    put16(h, static_cast<uint16_t>(info.name.size()));
    put16(h, 0);
    h += info.name;
    if (!write_bytes(h, error) || !write_bytes(compressed, error)) return false;
    if (info.data_descriptor) {
        std::string d;
        put32(d, kDataDescriptorSignature);
        put32(d, c.crc);
        put32(d, c.compressed_size);
        put32(d, c.uncompressed_size);
        if (!write_bytes(d, error)) return false;
    }
    // Recorded only after every write succeeded, so the central directory never lists a member
    // that was cut short.
    members_.push_back(std::move(c));
    return true;
}

bool ZipWriter::add_file(const ZipMemberInfo& info, std::string_view data, std::string& error) {
    return add_member(info, data, error);
}

bool ZipWriter::add_folder(const ZipMemberInfo& info, std::string& error) {
    // The empty test comes first because back() needs at least one character.
    if (info.name.empty() || info.name.back() != '/') {
        error = "folder name must end in \"/\": " + info.name;
        return false;
    }
    return add_member(info, {}, error);
}

bool ZipWriter::finish(std::string& error) {
    if (finished_) {
        error = "the archive is already finished";
        return false;
    }
    // Saved before the directory is written, since write_bytes moves offset_ and the end record
    // needs the directory's start.
    const uint64_t cd_offset = offset_;
    std::string cd;
    for (const Central& c : members_) {
        put32(cd, kCentralHeaderSignature);
        put16(cd, c.version_made_by);
        put16(cd, kVersion20);
        put16(cd, c.flags);
        put16(cd, kMethodDeflate);
        put16(cd, c.dos_time);
        put16(cd, c.dos_date);
        // The real CRC and sizes stand here even for a member whose local header holds zeros.
        put32(cd, c.crc);
        put32(cd, c.compressed_size);
        put32(cd, c.uncompressed_size);
        put16(cd, static_cast<uint16_t>(c.name.size()));
        put16(cd, 0);  // extra field
        put16(cd, 0);  // comment
        put16(cd, 0);  // disk
        put16(cd, 0);  // internal attributes
        put32(cd, c.external_attributes);
        put32(cd, c.local_header_offset);
        cd += c.name;
    }
    if (cd_offset + cd.size() > kMaxOffset) {
        error = "archive too large for a ZIP archive without ZIP64 records";
        return false;
    }
    std::string end;
    put32(end, kEndRecordSignature);
    put16(end, 0);
    put16(end, 0);
    // The count appears twice, for this disk and for the whole archive; they are equal because the
    // archive is a single file.
    put16(end, static_cast<uint16_t>(members_.size()));
    put16(end, static_cast<uint16_t>(members_.size()));
    put32(end, static_cast<uint32_t>(cd.size()));
    put32(end, static_cast<uint32_t>(cd_offset));
    put16(end, 0);
    if (!write_bytes(cd, error) || !write_bytes(end, error)) return false;
    // Set only after both writes succeeded.
    finished_ = true;
    return true;
}

}  // namespace parcelon::zip
