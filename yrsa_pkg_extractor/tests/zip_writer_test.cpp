// The ZIP writer: what independent readers see of its archives, and the exact bytes of its records.
#include "yrsa_pkg_extractor/zip_writer.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <random>

using namespace zpkg_test;
using parcelon::zip::ZipMemberInfo;
using parcelon::zip::ZipWriter;

namespace {

// Builds the number from the highest byte down. The cast to unsigned char matters where char is
// signed: a byte such as 0x80 would otherwise widen to a negative value and set all the bits above
// it.
uint32_t get32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
uint16_t get16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Such data hardly
// compress, which exercises Deflate differently from the short texts.
std::string random_bytes(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Writes the members behind `prefix` into one file and returns its path.
std::string write_archive(const ScratchDir& scratch, const std::string& prefix,
                          const std::vector<std::pair<ZipMemberInfo, std::string>>& members) {
    std::string path = scratch / "out.zip";
    write_file(path, prefix);
    // A fresh descriptor starts at offset 0, so without O_APPEND the first record would overwrite
    // the prefix.
    sysio::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(fd);
    // The writer is told how many bytes already precede it, so that the offsets it records count
    // from the start of the file.
    ZipWriter writer(fd.get(), prefix.size());
    std::string error;
    for (const auto& [info, data] : members) {
        // The trailing slash decides which call is made. A name must not be empty here, because
        // `back()` on an empty string is undefined.
        bool ok = info.name.back() == '/' ? writer.add_folder(info, error) : writer.add_file(info, data, error);
        EXPECT_TRUE(ok) << error;
    }
    EXPECT_TRUE(writer.finish(error)) << error;
    return path;
}

// Lists the members in central-directory order, so the tests can address them by index. Reading a
// member through `zipfile` also checks its CRC, and a mismatch ends the script with a non-zero
// exit code.
const char* const kPythonDump = R"(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    data = z.read(i)
    out.append({"name": i.filename, "method": i.compress_type, "system": i.create_system,
                "version": i.create_version, "attr": i.external_attr, "flags": i.flag_bits,
                "extra": len(i.extra), "date": list(i.date_time), "offset": i.header_offset,
                "sha": hashlib.sha256(data).hexdigest(), "size": len(data)})
print(json.dumps(out))
)";

// A failed script is recorded with its error output first; parsing its empty output then throws,
// which ends the test.
nlohmann::json python_dump(const std::string& archive) {
    auto r = sysio::spawn({zpkg_test::python3(), "-c", kPythonDump, archive});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return nlohmann::json::parse(r.out);
}

// Takes the digest from a separate program, whose output starts with 64 hex digits followed by the
// file name. The input file is overwritten on each call.
std::string sha256_of(const std::string& data, const ScratchDir& scratch) {
    write_file(scratch / "sha.in", data);
    auto r = sysio::spawn({"sha256sum", scratch / "sha.in"});
    return r.out.substr(0, 64);
}

// The fields of `tm` count years from 1900 and months from 0, so June 2021 becomes 121 and 5. With
// `tm_isdst` at -1, `mktime` works out itself whether summer time applies, which keeps the hour as
// given.
time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return ::mktime(&tm);
}

}  // namespace

TEST(ZipWriter, PythonReadsEveryMemberWithItsModeTimeAndBytes) {
    ScratchDir scratch;
    const std::string prefix = "#!/not/really/an/executable\n" + std::string(1000, '\0');
    const std::string big = random_bytes(300000);
    // ZIP times count in steps of two seconds, so an even second is needed for the time to come
    // back unchanged.
    const time_t t = local_time(2021, 6, 15, 10, 20, 30);
    std::string path = write_archive(
        scratch, prefix,
        {{{.name = "dir/", .mtime = t, .unix_mode = 040755, .data_descriptor = true}, ""},
         {{.name = "dir/run.sh", .mtime = t, .unix_mode = 0100750}, "#!/bin/sh\necho hi\n"},
         {{.name = "empty", .mtime = t}, ""},
         {{.name = "big.bin", .mtime = 0}, big}});
    auto dump = python_dump(path);
    ASSERT_EQ(dump.size(), 4u);
    EXPECT_EQ(dump[0]["name"], "dir/");
    // The Unix mode fills the upper 16 bits of the external attributes. The exact comparison also
    // demands that the lower half, the MS-DOS attributes, stays zero even for a folder.
    EXPECT_EQ(dump[0]["attr"], 040755u << 16);
    EXPECT_EQ(dump[0]["system"], 3);
    // Flag value 8 is bit 3: CRC and sizes follow the data in a descriptor. It was requested for
    // this folder only, so the file after it shows 0.
    EXPECT_EQ(dump[0]["flags"], 8);
    EXPECT_EQ(dump[0]["offset"], prefix.size());
    EXPECT_EQ(dump[1]["attr"], 0100750u << 16);
    EXPECT_EQ(dump[1]["sha"], sha256_of("#!/bin/sh\necho hi\n", scratch));
    EXPECT_EQ(dump[1]["date"], nlohmann::json({2021, 6, 15, 10, 20, 30}));
    EXPECT_EQ(dump[1]["flags"], 0);
    // Without a mode: made on MS-DOS, version 2.0, no attributes.
    EXPECT_EQ(dump[2]["system"], 0);
    EXPECT_EQ(dump[2]["version"], 20);
    EXPECT_EQ(dump[2]["attr"], 0);
    EXPECT_EQ(dump[2]["size"], 0);
    EXPECT_EQ(dump[3]["sha"], sha256_of(big, scratch));
    // Times before 1980 cannot be written: the earliest MS-DOS date stands in.
    EXPECT_EQ(dump[3]["date"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
    for (const auto& m : dump) {
        // Method 8 is Deflate, expected for folders and empty files too, where storing would also
        // have been possible.
        EXPECT_EQ(m["method"], 8) << m["name"];
        EXPECT_EQ(m["extra"], 0) << m["name"];
    }
    auto test = sysio::spawn({"unzip", "-t", path});
    // Exit code 0 rules out warnings as well as errors: unzip ends with 1 when it can read the
    // archive but finds something odd, such as unaccounted bytes before it.
    EXPECT_EQ(test.exit_code(), 0) << test.out << test.err;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
    EXPECT_EQ(test.out.find("extra bytes"), std::string::npos) << test.out;
}

TEST(ZipWriter, RecordsAreLaidOutByteForByte) {
    ScratchDir scratch;
    const std::string prefix = "PREFIX";
    std::string path = write_archive(scratch, prefix,
                                     {{{.name = "f/", .data_descriptor = true}, ""}, {{.name = "e"}, ""}});
    const std::string b = read_file(path);
    // Folder: local header with CRC and sizes left at zero, the empty Deflate stream, then the data descriptor.
    size_t at = prefix.size();
    EXPECT_EQ(get32(b, at), 0x04034b50u);
    EXPECT_EQ(get16(b, at + 4), 20);
    EXPECT_EQ(get16(b, at + 6), 8);
    EXPECT_EQ(get16(b, at + 8), 8);
    EXPECT_EQ(get32(b, at + 14), 0u);
    EXPECT_EQ(get32(b, at + 18), 0u);
    EXPECT_EQ(get32(b, at + 22), 0u);
    EXPECT_EQ(get16(b, at + 28), 0);
    EXPECT_EQ(b.substr(at + 30, 2), "f/");
    // The length is given explicitly because the stream contains a NUL byte, at which a plain
    // literal would end after one byte.
    EXPECT_EQ(b.substr(at + 32, 2), std::string("\x03\x00", 2));
    // The descriptor carries its optional signature and takes 16 bytes: signature, CRC, compressed
    // size 2 and original size 0. The folder member is therefore 30 + 2 + 2 + 16 = 50 bytes long.
    EXPECT_EQ(get32(b, at + 34), 0x08074b50u);
    EXPECT_EQ(get32(b, at + 38), 0u);
    EXPECT_EQ(get32(b, at + 42), 2u);
    EXPECT_EQ(get32(b, at + 46), 0u);
    // Empty file: sizes in the local header and the same two-byte stream.
    at += 50;
    EXPECT_EQ(get16(b, at + 6), 0);
    EXPECT_EQ(get32(b, at + 18), 2u);
    EXPECT_EQ(b.substr(at + 31, 2), std::string("\x03\x00", 2));
    // The end record is the last 22 bytes and places the central directory right behind the data.
    const size_t end = b.size() - 22;
    EXPECT_EQ(get32(b, end), 0x06054b50u);
    EXPECT_EQ(get16(b, end + 10), 2);
    // The second member starts at 6 + 50 = 56 and takes 30 + 1 + 2 = 33 bytes without a
    // descriptor, so the directory starts at 89.
    EXPECT_EQ(get32(b, end + 16), at + 33);
    EXPECT_EQ(get16(b, end + 20), 0);
    EXPECT_EQ(get32(b, end + 12), end - (at + 33));
}

TEST(ZipWriter, RefusesMisuse) {
    ScratchDir scratch;
    write_file(scratch / "x.zip", "");
    sysio::UniqueFd fd(::open((scratch / "x.zip").c_str(), O_WRONLY | O_CLOEXEC));
    ZipWriter writer(fd.get(), 0);
    std::string error;
    EXPECT_FALSE(writer.add_folder({.name = "no-slash"}, error));
    EXPECT_EQ(error, "folder name must end in \"/\": no-slash");
    EXPECT_FALSE(writer.add_file({.name = ""}, "x", error));
    // The two refused calls must not spoil the writer: it can still be finished, here as an
    // archive without members.
    ASSERT_TRUE(writer.finish(error)) << error;
    EXPECT_FALSE(writer.add_file({.name = "late"}, "x", error));
    EXPECT_EQ(error, "the archive is already finished");
    // Finishing is allowed once; a second call must fail and not append another directory.
    EXPECT_FALSE(writer.finish(error));

    // A descriptor that cannot be written to reports the system's reason.
    sysio::UniqueFd read_only(::open((scratch / "x.zip").c_str(), O_RDONLY | O_CLOEXEC));
    ZipWriter bad(read_only.get(), 0);
    EXPECT_FALSE(bad.add_file({.name = "a"}, "data", error));
    EXPECT_EQ(error, "Bad file descriptor");
}
