// parcelon-pack seen from outside: its command line, its refusals, and packages that other readers agree on.
#include "yrsa_pkg_extractor/package_builder.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

using namespace zpkg_test;

namespace {

const std::string kPack = std::string(kBinDir) + "/parcelon-pack";

// Runs the packer as a process of its own, so the tests see just its exit code and its two output
// streams.
sysio::SpawnResult run_pack(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kPack};
    argv.insert(argv.end(), args.begin(), args.end());
    return sysio::spawn(argv);
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every run. Such
// bytes hardly compress, which exercises deflate on data it cannot shrink.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// A payload folder shaped like the shipped one: files at the top, nested folders, an empty folder and file.
std::string make_payload(const ScratchDir& scratch) {
    const std::string p = scratch.mkdir("payload");
    write_file(p + "/00-secupd-zorv.rules", "SUBSYSTEM==\"usb\"\n");
    write_file(p + "/donotmovepayload", "");
    write_file(p + "/Version.txt", "Version 1.0\n");
    write_file(p + "/package.xml", "\xff\xfe<\0?\0x\0m\0l\0", 0644);
    // No file lies in l32, so it has to be made explicitly; it proves that an empty folder gets a
    // member of its own.
    std::filesystem::create_directories(p + "/l32");
    // 200000 incompressible bytes exceed a 64 KiB buffer several times over, so the data has to
    // pass through in pieces.
    write_file(p + "/l64/Drivesmith", random_bytes(200000, 1), 0755);
    write_file(p + "/l64/zarn/funcs/quenta-uninstall.sh", "#!/bin/sh\nexit 0\n");
    write_file(p + "/l64/updaterollback/UpdRollBack", random_bytes(5000, 2));
    // The opposite extreme: one byte repeated 300000 times shrinks to a tiny fraction of its size.
    write_file(p + "/payload/image.bin", std::string(300000, '\xa5'));
    write_file(p + "/PIEConfig.xml", "<PIEConfig/>\n");
    return p;
}

// z.read() decompresses the member and checks its CRC, so a digest in the dump also means that
// Python accepted the data. zipfile adds any shift it detects to header_offset, so the offset
// shown is the real place in the file.
const char* const kPythonEntryDump = R"(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = []
for i in z.infolist():
    out.append({"name": i.filename, "method": i.compress_type, "system": i.create_system,
                "version": i.create_version, "attr": i.external_attr, "flags": i.flag_bits,
                "extra": len(i.extra), "offset": i.header_offset,
                "sha": hashlib.sha256(z.read(i)).hexdigest()})
print(json.dumps(out))
)";

// sha256sum prints the digest before the file name; 256 bits at four bits a digit make 64
// characters.
std::string sha256_file(const std::string& path) { return sysio::spawn({"sha256sum", path}).out.substr(0, 64); }

}  // namespace

// One package is built, then a single expected list is held against the folder listing, the
// project's reader, Info-ZIP and Python. A disagreement therefore shows which side differs.
TEST(PackageBuilder, IndependentReadersSeeTheSameMembersInTheSameOrder) {
    ScratchDir scratch;
    const std::string payload = make_payload(scratch);
    const std::string out = scratch / "PKG.BIN";
    auto r = run_pack({probe_path(), payload, out});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, "");
    // The package starts with an executable and is meant to be run, so the packer has to set the
    // execute bits itself.
    EXPECT_EQ(mode_of(out), 0755u);

    std::vector<std::string> listed;
    std::string error;
    ASSERT_TRUE(parcelon::list_payload_members(payload, listed, error)) << error;
    // The order is by byte value: digits, then capitals, then small letters, so "PIEConfig.xml"
    // precedes "donotmovepayload". A folder's name ends in a slash and comes before everything
    // inside it.
    const std::vector<std::string> expected = {
        "00-secupd-zorv.rules", "PIEConfig.xml", "Version.txt", "donotmovepayload", "l32/", "l64/",
        "l64/Drivesmith", "l64/updaterollback/", "l64/updaterollback/UpdRollBack", "l64/zarn/", "l64/zarn/funcs/",
        "l64/zarn/funcs/quenta-uninstall.sh", "package.xml", "payload/", "payload/image.bin"};
    EXPECT_EQ(listed, expected);

    // Our own reader.
    sysio::UniqueFd fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
    auto archive = parcelon::zip::ZipArchive::open(fd.get(), error);
    ASSERT_TRUE(archive) << error;
    std::vector<std::string> ours;
    for (const auto& e : archive->entries()) ours.push_back(e.name);
    EXPECT_EQ(ours, expected);

    // Info-ZIP.
    auto zipinfo = sysio::spawn({"zipinfo", "-1", out});
    EXPECT_EQ(lines_of(zipinfo.out), expected) << zipinfo.err;
    auto unzip_list = sysio::spawn({"unzip", "-Z1", out});
    EXPECT_EQ(lines_of(unzip_list.out), expected);
    // The -t option decompresses every member and compares its CRC without writing files.
    auto test = sysio::spawn({"unzip", "-t", out});
    EXPECT_EQ(test.exit_code(), 0) << test.out << test.err;
    // A reader that had to correct the offsets would say so.
    EXPECT_EQ(test.out.find("extra bytes"), std::string::npos) << test.out;
    EXPECT_EQ(test.err, "");

    // Python: every member with the bytes of its file, laid out as the package executable expects.
    auto py = sysio::spawn({zpkg_test::python3(), "-c", kPythonEntryDump, out});
    ASSERT_EQ(py.exit_code(), 0) << py.err;
    auto dump = nlohmann::json::parse(py.out);
    ASSERT_EQ(dump.size(), expected.size());
    const auto image_size = std::filesystem::file_size(probe_path());
    // The first local header begins at the byte right after the executable, with no padding
    // between them.
    EXPECT_EQ(dump[0]["offset"], image_size);
    for (size_t i = 0; i < dump.size(); ++i) {
        const auto& m = dump[i];
        const std::string name = m["name"];
        SCOPED_TRACE(name);
        EXPECT_EQ(name, expected[i]);
        // Method 8 is deflate, and folders carry it too although they have no content.
        EXPECT_EQ(m["method"], 8);
        EXPECT_EQ(m["system"], 0);
        EXPECT_EQ(m["version"], 20);
        // With system 0 and no external attributes, the members record no Unix mode.
        EXPECT_EQ(m["attr"], 0);
        EXPECT_EQ(m["extra"], 0);
        const bool folder = name.back() == '/';
        // Bit 3, value 8, says that sizes and CRC follow the data in a descriptor. Just the folder
        // members have it set.
        EXPECT_EQ(m["flags"], folder ? 8 : 0);
        if (!folder) {
            EXPECT_EQ(m["sha"], sha256_file(payload + "/" + name));
        }
    }

    // The executable comes first, unchanged; the end record closes the file.
    const std::string bytes = read_file(out);
    EXPECT_EQ(bytes.substr(0, image_size), read_file(probe_path()));
    // The end record is 22 bytes long when it has no comment. Finding its signature exactly 22
    // bytes before the end shows that neither a comment nor stray bytes follow.
    EXPECT_EQ(bytes.substr(bytes.size() - 22, 4), "PK\x05\x06");
}

TEST(PackageBuilder, UsageText) {
    auto help = run_pack({"--help"});
    EXPECT_EQ(help.exit_code(), 0);
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(help.out.rfind("Usage: parcelon-pack EXECUTABLE PAYLOAD_FOLDER OUTPUT\n", 0), 0u) << help.out;
    EXPECT_EQ(run_pack({"-h"}).out, help.out);

    // None, two and four arguments lie on both sides of the three that are required.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"one", "two"},
                      std::vector<std::string>{"a", "b", "c", "d"}}) {
        auto r = run_pack(args);
        EXPECT_EQ(r.exit_code(), 2);
        EXPECT_EQ(r.out, "");
        // A wrong call puts the complaint and the full help text on standard error and leaves
        // standard output empty; exit code 2 sets it apart from a refusal, which gives 1.
        EXPECT_EQ(r.err, "parcelon-pack: expected EXECUTABLE PAYLOAD_FOLDER OUTPUT\n\n" + help.out);
    }
}

TEST(PackageBuilder, RefusesWhatItCannotPackAndLeavesNoOutput) {
    struct Case {
        const char* what;
        // Null when the common payload is enough. A failed ASSERT inside such a function leaves
        // that function alone, not the test.
        std::function<void(const ScratchDir&)> setup;
        std::string exe, payload, output;  // "@" stands for the scratch folder
        std::string error;                 // the line after "parcelon-pack: "
    };
    // The setup of the last case captures this by reference, so it has to outlive the list.
    const std::string probe = probe_path();
    std::vector<Case> cases = {
        {"missing executable", nullptr, "@/nothing", "@/payload", "@/out/PKG.BIN",
         "@/nothing: No such file or directory"},
        {"executable that is a folder", nullptr, "@/payload", "@/payload", "@/out/PKG.BIN",
         "@/payload: not a regular file"},
        // Opening a pipe for reading waits for a writer: judged as it is opened, it is refused at once.
        {"executable that is a named pipe",
         [](const ScratchDir& s) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0600), 0); }, "@/pipe", "@/payload",
         "@/out/PKG.BIN", "@/pipe: not a regular file"},
        {"payload not a folder", [](const ScratchDir& s) { write_file(s / "flat", "x"); }, probe, "@/flat",
         "@/out/PKG.BIN", "@/flat: not a folder"},
        {"symbolic link in the payload",
         [](const ScratchDir& s) { std::filesystem::create_symlink("/etc/hostname", s / "payload/link"); }, probe,
         "@/payload", "@/out/PKG.BIN", "@/payload/link: only regular files and folders can go into a payload"},
        {"name that is not plain ASCII", [](const ScratchDir& s) { write_file(s / "payload/caf\xc3\xa9", "x"); },
         probe, "@/payload", "@/out/PKG.BIN",
         "@/payload/caf\xc3\xa9: member names must be printable ASCII without a backslash"},
        {"output inside the payload", nullptr, probe, "@/payload", "@/payload/sub/PKG.BIN",
         "@/payload/sub/PKG.BIN: the package must not be written inside the payload folder"},
        {"output folder missing", nullptr, probe, "@/payload", "@/nowhere/PKG.BIN",
         "@/nowhere: No such file or directory"},
        {"executable that already carries a payload",
         [&](const ScratchDir& s) { pack(probe, s / "payload", s / "first.bin"); }, "@/first.bin", "@/payload",
         "@/out/PKG.BIN", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        // This also creates payload/sub, so the case that writes its output there is refused for
        // the place, not for a missing folder.
        write_file(scratch / "payload/sub/file.txt", "content");
        scratch.mkdir("out");
        if (c.setup) c.setup(scratch);
        // Replaces the first "@" alone, which suffices as no string holds two. With a scratch
        // folder /tmp/s, "@/out/PKG.BIN" becomes "/tmp/s/out/PKG.BIN"; the probe's path passes
        // through unchanged.
        auto fill = [&](std::string s) {
            if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, scratch.path());
            return s;
        };
        auto r = run_pack({fill(c.exe), fill(c.payload), fill(c.output)});
        EXPECT_EQ(r.exit_code(), 1);
        if (!c.error.empty()) {
            EXPECT_EQ(r.err, "parcelon-pack: " + fill(c.error) + "\n");
        } else {
            // The case with an empty error text is matched by a fragment, leaving the rest of its
            // message open.
            EXPECT_NE(r.err.find("bytes behind its ELF image (is it a package already?)"), std::string::npos) << r.err;
        }
        // The folder must be empty, not merely without PKG.BIN, so a temporary file left behind
        // fails the test too.
        EXPECT_TRUE(std::filesystem::is_empty(scratch / "out"));
        EXPECT_FALSE(exists(scratch / "payload/sub/PKG.BIN"));
    }
}

// The second run has to put the new payload in place of the first, not append to it or refuse
// because the output exists.
TEST(PackageBuilder, ReplacesAnExistingOutput) {
    ScratchDir scratch;
    write_file(scratch / "payload/a.txt", "first");
    pack(probe_path(), scratch / "payload", scratch / "PKG.BIN");
    write_file(scratch / "payload/a.txt", "second");
    pack(probe_path(), scratch / "payload", scratch / "PKG.BIN");
    auto r = sysio::spawn({"unzip", "-p", scratch / "PKG.BIN", "a.txt"});
    EXPECT_EQ(r.out, "second");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(scratch.path())) names.push_back(e.path().filename());
    // directory_iterator promises no order. The full listing is compared so that a leftover work
    // file beside the package would show.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PKG.BIN", "payload"}));
}
