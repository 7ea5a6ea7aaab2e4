/*
 * Builds ZIP archives field by field, so that tests can make headers that disagree with the data
 * they describe. The LZMA and XZ builders compress their input and return a member holding
 * finished bytes plus the CRC and size of the uncompressed data. crafted_zip lays members out as
 * an archive, and write_crafted_package appends that archive to an executable. pack instead runs
 * the packing tool on a folder. Failures surface as std::runtime_error.
 */
#include "test_support/zip_fixture/zip_fixture.h"

#include "test_support/fs_helpers.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_pkg_extractor/zip_writer.h"

#include <lzma.h>

#include <stdexcept>

namespace zpkg_test {

namespace {

// ZIP fields are little-endian. Higher bits are cut off silently, so 0x12345 is written as 45 23.
void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// Runs `data` repeated `repeat` times through an initialised encoder and returns everything it writes.
std::string encode(lzma_stream& stream, const std::string& data, uint64_t repeat, uint32_t& crc) {
    std::string out;
    std::string buffer(1 << 16, '\0');
    crc = 0;
    // One round more than repeat: the extra round feeds no input and only finishes the stream.
    // Large members can thus be made without holding their uncompressed data in memory.
    for (uint64_t round = 0; round <= repeat; ++round) {
        const bool last = round == repeat;
        if (!last) {
            stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
            stream.avail_in = data.size();
            // Carried from round to round, so the result covers the whole uncompressed stream, not
            // one copy of the data.
            crc = lzma_crc32(stream.next_in, data.size(), crc);
        }
        for (;;) {
            stream.next_out = reinterpret_cast<uint8_t*>(buffer.data());
            stream.avail_out = buffer.size();
            const lzma_ret r = lzma_code(&stream, last ? LZMA_FINISH : LZMA_RUN);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
            if (r == LZMA_STREAM_END) break;
            if (r != LZMA_OK) throw std::runtime_error("lzma encoder failed: " + std::to_string(r));
            // While running, a round ends once its input is consumed; the finishing round ends
            // only at LZMA_STREAM_END.
            if (!last && stream.avail_in == 0) break;
        }
    }
    // Releases the encoder the caller initialised, so callers must not use the stream afterwards.
    lzma_end(&stream);
    return out;
}

// The data are already compressed, so deflate is off and crafted_zip copies them as they are. The
// explicit method, CRC and size then replace the values it would derive from the compressed bytes.
CraftedMember compressed_member(const std::string& name, std::string compressed, uint16_t method, uint32_t crc,
                                uint64_t size) {
    if (size > 0xffffffffu) throw std::runtime_error("member too large for a ZIP without ZIP64");
    return {.name = name,
            .data = std::move(compressed),
            .deflate = false,
            .declared_size = static_cast<uint32_t>(size),
            .crc = crc,
            .method = method};
}

}  // namespace

CraftedMember lzma_member(const std::string& name, const std::string& data, uint32_t dictionary, uint64_t repeat) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    // The encoder works with 1 MiB whatever the dictionary argument says; that argument goes only
    // into the member's header, so a test can declare any size.
    options.dict_size = 1 << 20;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) throw std::runtime_error("lzma_raw_encoder failed");
    uint32_t crc = 0;
    const std::string raw = encode(stream, data, repeat, crc);
    std::string header;
    header += '\x09';  // the version zip tools write: 9.20
    header += '\x14';
    // Length of the properties that follow: one packed byte and the four-byte dictionary size.
    put16(header, 5);
    // Preset 0 has pb 2, lp 0 and lc 3, which gives (2 * 5 + 0) * 9 + 3 = 93, or 0x5d.
    header += static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc);
    put32(header, dictionary);
    CraftedMember m = compressed_member(name, header + raw, 14, crc, data.size() * repeat);
    m.flags = 0x02;  // the data end with an end marker
    return m;
}

CraftedMember xz_member(const std::string& name, const std::string& data, uint8_t dictionary_code, uint64_t repeat) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&stream, 0, LZMA_CHECK_CRC64) != LZMA_OK) throw std::runtime_error("lzma_easy_encoder failed");
    uint32_t crc = 0;
    std::string xz = encode(stream, data, repeat, crc);
    // The first block header follows the 12-byte stream header: its size byte, its flags, the sizes the flags
    // announce, then the LZMA2 filter (id 0x21, one property byte) and, last, the header's own CRC-32.
    auto* h = reinterpret_cast<uint8_t*>(xz.data()) + 12;
    // The size byte counts four-byte units less one: a value of 2 means 12 bytes, with the CRC in
    // bytes 8 to 11.
    const size_t header_size = (h[0] + 1u) * 4;
    size_t at = 2;
    auto skip_number = [&] {
        // These numbers have variable length; a set top bit means another byte follows.
        while (h[at++] & 0x80) {
        }
    };
    if (h[1] & 0x40) skip_number();
    if (h[1] & 0x80) skip_number();
    if (h[at] != 0x21 || h[at + 1] != 1) throw std::runtime_error("unexpected xz block header");
    h[at + 2] = dictionary_code;
    // The dictionary byte is covered by this CRC, so it has to be recomputed or a decoder would
    // reject the header before looking at the dictionary size. The header keeps its length, so the
    // rest of the stream stays valid.
    const uint32_t header_crc = lzma_crc32(h, header_size - 4, 0);
    for (int i = 0; i < 4; ++i) h[header_size - 4 + i] = static_cast<uint8_t>(header_crc >> (8 * i));
    return compressed_member(name, xz, 95, crc, data.size() * repeat);
}

std::string crafted_zip(const std::vector<CraftedMember>& members, uint64_t start_offset) {
    std::string body, cd;
    for (const auto& m : members) {
        std::string compressed;
        uint32_t crc = 0;
        std::string error;
        // Run for stored members too, because it also supplies the CRC.
        if (!parcelon::zip::deflate_raw(m.data, compressed, crc, error)) throw std::runtime_error(error);
        if (!m.deflate) compressed = m.data;
        // Done after the CRC is taken, so the damaged data no longer match it. The length is
        // unchanged.
        if (m.damage_data && !compressed.empty()) compressed[compressed.size() / 2] ^= 0x55;
        const uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
        const uint32_t usize = m.declared_size.value_or(static_cast<uint32_t>(m.data.size()));
        const uint32_t crc_written = m.crc.value_or(crc);
        // The upper byte 3 marks Unix as the host system, which tells readers to look for a file
        // mode in the external attributes.
        const uint16_t made_by = m.unix_mode ? (3 << 8) | 20 : 20;
        // Must be taken before the local header is appended. With start_offset 1000 the first
        // member is recorded at 1000, counted from the start of the final file.
        const uint32_t offset = static_cast<uint32_t>(start_offset + body.size());
        put32(body, 0x04034b50);
        put16(body, 20);
        put16(body, m.flags);
        put16(body, method);
        put16(body, 0);
        // Month 1 and day 1 in the packed date, since zero is valid for neither.
        put16(body, (1 << 5) | 1);
        put32(body, crc_written);
        put32(body, static_cast<uint32_t>(compressed.size()));
        put32(body, usize);
        put16(body, static_cast<uint32_t>(m.name.size()));
        put16(body, 0);
        body += m.name + compressed;

        put32(cd, 0x02014b50);
        put16(cd, made_by);
        put16(cd, 20);
        put16(cd, m.flags);
        put16(cd, method);
        put16(cd, 0);
        put16(cd, (1 << 5) | 1);
        put32(cd, crc_written);
        put32(cd, static_cast<uint32_t>(compressed.size()));
        put32(cd, usize);
        put16(cd, static_cast<uint32_t>(m.name.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        // The mode sits in the upper 16 bits: 0755 (0x1ed) becomes 0x01ed0000.
        put32(cd, m.unix_mode ? *m.unix_mode << 16 : 0);
        put32(cd, offset);
        cd += m.name;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<uint32_t>(members.size()));
    put16(end, static_cast<uint32_t>(members.size()));
    put32(end, static_cast<uint32_t>(cd.size()));
    put32(end, static_cast<uint32_t>(start_offset + body.size()));
    put16(end, 0);
    return body + cd + end;
}

void write_crafted_package(const std::string& executable, const std::vector<CraftedMember>& members,
                           const std::string& output) {
    std::string image = read_file(executable);
    // Passing the image size as start offset makes the archive's offsets count from the start of
    // the combined file.
    write_file(output, image + crafted_zip(members, image.size()), 0755);
}

void pack(const std::string& executable, const std::string& payload_dir, const std::string& output) {
    auto r = sysio::spawn({std::string(kBinDir) + "/parcelon-pack", executable, payload_dir, output});
    if (r.exit_code() != 0) throw std::runtime_error("parcelon-pack failed: " + r.err);
}

std::string probe_path() { return std::string(kBinDir) + "/parcelon_probe"; }

}  // namespace zpkg_test
