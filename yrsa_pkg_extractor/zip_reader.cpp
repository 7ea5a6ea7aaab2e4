#include "yrsa_pkg_extractor/zip_reader.h"

#include "yrsa_common_utility/debug_notation.h"
#include "yrsa_pkg_extractor/zip_format.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace parcelon::zip {

using namespace format;

namespace {

const char* const kInvalid = "invalid Zip archive: ";
const char* const kUnsupported = "unsupported Zip archive: ";

// 0 when all `size` bytes were read; the errno of a failed read; -1 when the file ends first.
int pread_exact(int fd, void* buffer, size_t size, uint64_t offset) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

std::string read_error_text(int status) {
    return status > 0 ? std::string(std::strerror(status)) : std::string(kInvalid) + "Unexpected end of file";
}

bool method_supported(uint16_t method) {
    switch (method) {
    case kMethodStored:
    case kMethodDeflate:
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodZstd:
    case kMethodXz: return true;
    default: return false;
    }
}

}  // namespace

bool ZipEntry::is_directory() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

std::optional<uint32_t> ZipEntry::unix_mode() const {
    uint32_t mode = external_attributes >> 16;
    if ((version_made_by >> 8) != kHostUnix || mode == 0) return std::nullopt;
    return mode;
}

bool ZipEntry::is_symlink() const {
    auto mode = unix_mode();
    return mode && S_ISLNK(*mode);
}

std::optional<ZipArchive> ZipArchive::open(int fd, std::string& error) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || file_size < kEndRecordSize) {
        error = std::string(kInvalid) + "Could not find central directory end";
        return std::nullopt;
    }

    // The end record is the last record of the file, followed only by its comment.
    const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndRecordSize + kMaxCommentSize));
    const uint64_t tail_offset = file_size - tail_size;
    std::string tail(tail_size, '\0');
    if (int status = pread_exact(fd, tail.data(), tail_size, tail_offset)) {
        error = read_error_text(status);
        return std::nullopt;
    }
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<size_t> end_at;
    for (size_t i = tail_size - kEndRecordSize + 1; i-- > 0;) {
        if (get32(t + i) == kEndRecordSignature && i + kEndRecordSize + get16(t + i + 20) == tail_size) {
            end_at = i;
            break;
        }
    }
    if (!end_at) {
        error = std::string(kInvalid) + "Could not find central directory end";
        return std::nullopt;
    }
    const unsigned char* end = t + *end_at;
    const uint64_t end_offset = tail_offset + *end_at;
    const uint16_t disk = get16(end + 4), cd_disk = get16(end + 6);
    const uint16_t entries_here = get16(end + 8), entries_total = get16(end + 10);
    const uint32_t cd_size = get32(end + 12), cd_offset = get32(end + 16);

    if (end_offset >= kZip64LocatorSize) {
        unsigned char locator[4];
        if (pread_exact(fd, locator, sizeof locator, end_offset - kZip64LocatorSize) == 0 &&
            get32(locator) == kZip64LocatorSignature) {
            error = std::string(kUnsupported) + "ZIP64 archives are not supported";
            return std::nullopt;
        }
    }
    if (disk != 0 || cd_disk != 0 || entries_here != entries_total) {
        error = std::string(kUnsupported) + "Support for multi-disk files is not implemented";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(cd_offset) + cd_size > end_offset) {
        error = std::string(kInvalid) + "Central directory lies outside the file";
        return std::nullopt;
    }
    if (static_cast<uint64_t>(entries_total) * kCentralHeaderSize > cd_size) {
        error = std::string(kInvalid) + "Central directory is shorter than its entry count";
        return std::nullopt;
    }

    std::string cd(cd_size, '\0');
    if (int status = pread_exact(fd, cd.data(), cd_size, cd_offset)) {
        error = read_error_text(status);
        return std::nullopt;
    }
    const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
    std::vector<ZipEntry> entries;
    entries.reserve(entries_total);
    size_t pos = 0;
    for (uint16_t i = 0; i < entries_total; ++i) {
        if (cd_size - pos < kCentralHeaderSize || get32(c + pos) != kCentralHeaderSignature) {
            error = std::string(kInvalid) + "Invalid central directory header";
            return std::nullopt;
        }
        const unsigned char* h = c + pos;
        const size_t name_len = get16(h + 28), extra_len = get16(h + 30), comment_len = get16(h + 32);
        if (cd_size - pos - kCentralHeaderSize < name_len + extra_len + comment_len) {
            error = std::string(kInvalid) + "Invalid central directory header";
            return std::nullopt;
        }
        ZipEntry e;
        e.version_made_by = get16(h + 4);
        e.version_needed = get16(h + 6);
        e.flags = get16(h + 8);
        e.method = get16(h + 10);
        e.dos_time = get16(h + 12);
        e.dos_date = get16(h + 14);
        e.crc32 = get32(h + 16);
        e.compressed_size = get32(h + 20);
        e.uncompressed_size = get32(h + 24);
        if (get16(h + 34) != 0) {
            error = std::string(kUnsupported) + "Support for multi-disk files is not implemented";
            return std::nullopt;
        }
        e.external_attributes = get32(h + 38);
        e.local_header_offset = get32(h + 42);
        e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
        if (e.compressed_size == 0xffffffffu || e.uncompressed_size == 0xffffffffu ||
            e.local_header_offset == 0xffffffffu) {
            error = std::string(kUnsupported) + "ZIP64 archives are not supported";
            return std::nullopt;
        }
        entries.push_back(std::move(e));
        pos += kCentralHeaderSize + name_len + extra_len + comment_len;
    }
    return ZipArchive(fd, cd_offset, std::move(entries));
}

std::optional<size_t> ZipArchive::find(std::string_view name) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].name == name) return i;
    }
    return std::nullopt;
}

// The bytes libarchive reads for one member: a local header of our own making, then the member's compressed data
// read in place from the file. Handing libarchive one member at a time keeps the order, the names and the bounds
// of every read in the central directory's hands (libarchive's own seekable reader walks members in file order
// and cuts names at a NUL byte), while libarchive still does all the decoding and the CRC check.
struct ZipMemberReader::Source {
    int fd = -1;
    std::string header;
    uint64_t data_offset = 0;
    uint64_t data_size = 0;
    uint64_t position = 0;  // within header + data
    int io_error = 0;
    std::string buffer = std::string(64 * 1024, '\0');
};

struct ZipMemberReader::LzmaCodec {
    LzmaCodec() = default;
    LzmaCodec(const LzmaCodec&) = delete;
    LzmaCodec& operator=(const LzmaCodec&) = delete;
    ~LzmaCodec() { lzma_end(&stream); }

    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_options_lzma options{};
    std::string name;  // the member's, for the error texts
    uint32_t expected_crc = 0;
    uint32_t crc = 0;
    bool input_done = false;
    bool finished = false;
};

namespace {

// The dictionary of a member is the one number in its header that sizes the decoder's memory.
std::string dictionary_too_large(const std::string& name) {
    return std::string(kUnsupported) + "the dictionary of " + debug_quote(name) + " is larger than " +
           std::to_string(kMaxLzmaDictionary / (1024 * 1024)) + " MiB";
}

// The memory limit of an XZ member's decoder: what liblzma itself counts for a block whose LZMA2 filter states the
// largest dictionary taken, with room for the filters that may precede LZMA2 in a block (branch converters, delta:
// a few KiB each). The next dictionary an XZ stream can state is 384 MiB, 128 MiB more: the limit admits exactly the
// stated dictionaries up to kMaxLzmaDictionary, as the bound on an LZMA member's header does.
uint64_t xz_memory_limit() {
    constexpr uint64_t kRoomForOtherFilters = 1024 * 1024;
    lzma_options_lzma largest;
    lzma_lzma_preset(&largest, 0);
    largest.dict_size = static_cast<uint32_t>(kMaxLzmaDictionary);
    const lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &largest}, {LZMA_VLI_UNKNOWN, nullptr}};
    const uint64_t needed = lzma_raw_decoder_memusage(chain);
    return (needed == UINT64_MAX ? kMaxLzmaDictionary : needed) + kRoomForOtherFilters;
}

// Sets up the decoder of an LZMA (method 14) or XZ (method 95) member whose data `source` reads; null with the
// reason otherwise. An LZMA member's data start with a 4-byte version and size header and its 5 property bytes,
// which the decoder gets as options; an XZ member's data are a whole .xz stream.
std::unique_ptr<ZipMemberReader::LzmaCodec> start_lzma(const ZipEntry& e, ZipMemberReader::Source& source,
                                                       std::string& error) {
    auto codec = std::make_unique<ZipMemberReader::LzmaCodec>();
    codec->name = e.name;
    codec->expected_crc = e.crc32;
    lzma_ret started;
    if (e.method == kMethodXz) {
        // liblzma refuses a block whose decoder would need more memory, before taking it.
        static const uint64_t limit = xz_memory_limit();
        started = lzma_stream_decoder(&codec->stream, limit, 0);
    } else {
        unsigned char header[9];
        if (source.data_size < sizeof header) {
            error = std::string(kInvalid) + "Truncated LZMA header";
            return nullptr;
        }
        if (int status = pread_exact(source.fd, header, sizeof header, source.data_offset)) {
            error = read_error_text(status);
            return nullptr;
        }
        unsigned properties = header[4];
        if (get16(header + 2) != 5 || properties >= 9 * 5 * 5) {
            error = std::string(kInvalid) + "Invalid LZMA properties";
            return nullptr;
        }
        const uint32_t dictionary = get32(header + 5);
        if (dictionary > kMaxLzmaDictionary) {
            error = dictionary_too_large(e.name);
            return nullptr;
        }
        lzma_options_lzma& o = codec->options;
        o.dict_size = dictionary;
        o.lc = properties % 9;
        o.lp = (properties / 9) % 5;
        o.pb = properties / 45;
        // The size the central directory declares ends the data; an end marker after it is allowed too (zip
        // tools set general-purpose bit 1 when they write one).
        o.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        o.ext_size_low = e.uncompressed_size;
        o.ext_size_high = 0;
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
        started = lzma_raw_decoder(&codec->stream, filters);
        source.data_offset += sizeof header;
        source.data_size -= sizeof header;
    }
    if (started != LZMA_OK) {
        error = started == LZMA_MEM_ERROR ? std::strerror(ENOMEM) : std::string(kInvalid) + "Invalid LZMA properties";
        return nullptr;
    }
    return codec;
}

// Up to `size` decoded bytes of an LZMA or XZ member; 0 at its end; -1 with the reason in `error`.
ptrdiff_t decode_lzma(ZipMemberReader::LzmaCodec& c, ZipMemberReader::Source& s, char* out, size_t size,
                      std::string& error) {
    if (c.finished) return 0;
    c.stream.next_out = reinterpret_cast<uint8_t*>(out);
    c.stream.avail_out = size;
    while (c.stream.avail_out == size && !c.finished) {
        if (c.stream.avail_in == 0 && !c.input_done) {
            const uint64_t left = s.data_size - s.position;
            if (left == 0) {
                c.input_done = true;
            } else {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(s.buffer.size(), left));
                if (int status = pread_exact(s.fd, s.buffer.data(), want, s.data_offset + s.position)) {
                    error = read_error_text(status);
                    return -1;
                }
                s.position += want;
                c.stream.next_in = reinterpret_cast<const uint8_t*>(s.buffer.data());
                c.stream.avail_in = want;
            }
        }
        switch (lzma_code(&c.stream, c.input_done ? LZMA_FINISH : LZMA_RUN)) {
        case LZMA_OK: break;
        case LZMA_STREAM_END: c.finished = true; break;
        case LZMA_MEMLIMIT_ERROR: error = dictionary_too_large(c.name); return -1;
        case LZMA_MEM_ERROR: error = std::strerror(ENOMEM); return -1;
        case LZMA_BUF_ERROR: error = std::string(kInvalid) + "Unexpected end of file"; return -1;
        default: error = std::string(kInvalid) + "Damaged LZMA data"; return -1;
        }
    }
    const size_t produced = size - c.stream.avail_out;
    c.crc = lzma_crc32(reinterpret_cast<const uint8_t*>(out), produced, c.crc);
    return static_cast<ptrdiff_t>(produced);
}

la_ssize_t read_member_bytes(struct archive* a, void* client, const void** out) {
    auto* s = static_cast<ZipMemberReader::Source*>(client);
    if (s->position < s->header.size()) {
        *out = s->header.data() + s->position;
        size_t n = s->header.size() - static_cast<size_t>(s->position);
        s->position += n;
        return static_cast<la_ssize_t>(n);
    }
    uint64_t done = s->position - s->header.size();
    if (done >= s->data_size) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(s->buffer.size(), s->data_size - done));
    ssize_t n;
    do {
        n = ::pread(s->fd, s->buffer.data(), want, static_cast<off_t>(s->data_offset + done));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        s->io_error = errno;
        archive_set_error(a, errno, "%s", std::strerror(errno));
        return -1;
    }
    s->position += static_cast<uint64_t>(n);
    *out = s->buffer.data();
    return n;
}

}  // namespace

std::unique_ptr<ZipMemberReader> ZipArchive::open_member(size_t index, std::string& error) const {
    if (index >= entries_.size()) {
        error = "specified file not found in archive";
        return nullptr;
    }
    const ZipEntry& e = entries_[index];
    if (e.flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedHeaders)) {
        error = std::string(kUnsupported) + "Encrypted files are not supported";
        return nullptr;
    }
    if (!method_supported(e.method)) {
        error = std::string(kUnsupported) + "Compression method not supported";
        return nullptr;
    }
    if (static_cast<uint64_t>(e.local_header_offset) + kLocalHeaderSize > cd_offset_) {
        error = std::string(kInvalid) + "Invalid local file header";
        return nullptr;
    }
    unsigned char local[kLocalHeaderSize];
    if (int status = pread_exact(fd_, local, sizeof local, e.local_header_offset)) {
        error = read_error_text(status);
        return nullptr;
    }
    if (get32(local) != kLocalHeaderSignature) {
        error = std::string(kInvalid) + "Invalid local file header";
        return nullptr;
    }
    const uint64_t data_offset =
        static_cast<uint64_t>(e.local_header_offset) + kLocalHeaderSize + get16(local + 26) + get16(local + 28);
    if (data_offset + e.compressed_size > cd_offset_) {
        error = std::string(kInvalid) + "Member data runs into the central directory";
        return nullptr;
    }

    auto source = std::make_unique<ZipMemberReader::Source>();
    source->fd = fd_;
    source->data_offset = data_offset;
    source->data_size = e.compressed_size;
    if (e.method == kMethodLzma || e.method == kMethodXz) {
        auto codec = start_lzma(e, *source, error);
        if (!codec) return nullptr;
        std::unique_ptr<ZipMemberReader> reader(new ZipMemberReader(std::move(source), nullptr, e.uncompressed_size));
        reader->lzma_ = std::move(codec);
        return reader;
    }
    // Sizes and CRC come from the central directory, so the data descriptor flag is dropped; the Deflate and LZMA
    // option bits are kept. The name is a placeholder: libarchive never sees a member's real name.
    std::string& h = source->header;
    put32(h, kLocalHeaderSignature);
    put16(h, e.version_needed);
    put16(h, static_cast<uint16_t>(e.flags & 0x0006));
    put16(h, e.method);
    put16(h, e.dos_time);
    put16(h, e.dos_date);
    put32(h, e.crc32);
    put32(h, e.compressed_size);
    put32(h, e.uncompressed_size);
    put16(h, 1);
    put16(h, 0);
    h += 'm';

    struct archive* a = archive_read_new();
    if (!a) {
        error = std::strerror(ENOMEM);
        return nullptr;
    }
    archive_read_support_format_zip_streamable(a);
    struct archive_entry* entry = nullptr;
    if (archive_read_open(a, source.get(), nullptr, read_member_bytes, nullptr) != ARCHIVE_OK ||
        archive_read_next_header(a, &entry) < ARCHIVE_WARN) {
        error = source->io_error ? std::string(std::strerror(source->io_error))
                                 : std::string(kInvalid) + (archive_error_string(a) ? archive_error_string(a) : "");
        archive_read_free(a);
        return nullptr;
    }
    return std::unique_ptr<ZipMemberReader>(new ZipMemberReader(std::move(source), a, e.uncompressed_size));
}

ZipMemberReader::ZipMemberReader(std::unique_ptr<Source> source, void* archive, uint64_t declared_size)
    : source_(std::move(source)), archive_(archive), declared_size_(declared_size) {}

ZipMemberReader::~ZipMemberReader() {
    if (archive_) archive_read_free(static_cast<struct archive*>(archive_));
}

ptrdiff_t ZipMemberReader::read(char* buffer, size_t size) {
    if (!error_.empty()) return -1;
    if (at_end_ || size == 0) return 0;
    ptrdiff_t n;
    if (lzma_) {
        // Never more than one byte past the declared size: that byte is enough to show the excess.
        const uint64_t room = declared_size_ - delivered_ + 1;
        n = decode_lzma(*lzma_, *source_, buffer, static_cast<size_t>(std::min<uint64_t>(size, room)), error_);
        if (n < 0) return -1;
    } else {
        auto* a = static_cast<struct archive*>(archive_);
        n = archive_read_data(a, buffer, size);
        if (n < 0) {
            error_ = source_->io_error ? std::string(std::strerror(source_->io_error))
                                       : std::string(kInvalid) + (archive_error_string(a) ? archive_error_string(a) : "");
            return -1;
        }
    }
    if (n == 0) {
        if (delivered_ != declared_size_) {
            error_ = std::string(kInvalid) + "Member data is shorter than its declared size";
            return -1;
        }
        if (lzma_ && lzma_->crc != lzma_->expected_crc) {
            error_ = std::string(kInvalid) + "Member data does not match its CRC-32";
            return -1;
        }
        at_end_ = true;
        return 0;
    }
    if (static_cast<uint64_t>(n) > declared_size_ - delivered_) {
        error_ = std::string(kInvalid) + "Member data is longer than its declared size";
        return -1;
    }
    delivered_ += static_cast<uint64_t>(n);
    return n;
}

bool ZipMemberReader::read_all(std::string& out) {
    char buffer[64 * 1024];
    for (;;) {
        ptrdiff_t n = read(buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace parcelon::zip
