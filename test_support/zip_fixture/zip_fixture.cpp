#include "test_support/zip_fixture/zip_fixture.h"

#include "test_support/fs_helpers.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_pkg_extractor/zip_writer.h"

#include <stdexcept>

namespace zpkg_test {

namespace {

void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

}  // namespace

std::string crafted_zip(const std::vector<CraftedMember>& members, uint64_t start_offset) {
    std::string body, cd;
    for (const auto& m : members) {
        std::string compressed;
        uint32_t crc = 0;
        std::string error;
        if (!parcelon::zip::deflate_raw(m.data, compressed, crc, error)) throw std::runtime_error(error);
        if (!m.deflate) compressed = m.data;
        if (m.damage_data && !compressed.empty()) compressed[compressed.size() / 2] ^= 0x55;
        const uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
        const uint32_t usize = m.declared_size.value_or(static_cast<uint32_t>(m.data.size()));
        const uint32_t crc_written = m.crc.value_or(crc);
        const uint16_t made_by = m.unix_mode ? (3 << 8) | 20 : 20;
        const uint32_t offset = static_cast<uint32_t>(start_offset + body.size());
        put32(body, 0x04034b50);
        put16(body, 20);
        put16(body, m.flags);
        put16(body, method);
        put16(body, 0);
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
    write_file(output, image + crafted_zip(members, image.size()), 0755);
}

void pack(const std::string& executable, const std::string& payload_dir, const std::string& output) {
    auto r = sysio::spawn({std::string(kBinDir) + "/parcelon-pack", executable, payload_dir, output});
    if (r.exit_code() != 0) throw std::runtime_error("parcelon-pack failed: " + r.err);
}

std::string probe_path() { return std::string(kBinDir) + "/parcelon_probe"; }

}  // namespace zpkg_test
