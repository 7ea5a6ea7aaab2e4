/*
 * Builds upload archives from small extraction folders in scratch directories and judges them
 * through outside tools, so the archive writer is never checked against its own reading of the
 * format. The fixture lays out the package files and an empty payload; a test adds or removes
 * files, builds, and then either compares the members read back or checks the error and what is
 * left at the archive's path. The last test drives the lower-level add functions on one writer
 * directly, where the order of adding, finishing and closing matters.
 */
#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

using namespace parcelon;
using zpkg_test::ScratchDir;

namespace {

using Error = RedfishOrchestratorError;
using Names = std::vector<std::string>;

// One member per line as Python's zipfile sees it: name, method, host system, Unix mode, the lengths of the extra
// fields of the central and of the local header, then the bytes' text.
std::string listing(const std::string& archive) {
    // The central directory gives zipfile its extra field, so the local header's length is read
    // from the raw bytes: a two-byte little-endian number 28 bytes into that header. The Unix mode
    // sits in the upper 16 bits of the external attributes. Contents are printed as text on the
    // member's own line, so test files need decodable bytes without line breaks.
    auto r = sysio::spawn({zpkg_test::python3(), "-c",
                           "import struct, sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "raw = open(sys.argv[1], 'rb').read()\n"
                           "for i in z.infolist():\n"
                           "    local_extra = struct.unpack('<H', raw[i.header_offset + 28:i.header_offset + 30])[0]\n"
                           "    print(i.filename, i.compress_type, i.create_system, oct(i.external_attr >> 16),\n"
                           "          len(i.extra), local_extra, z.read(i).decode(), sep='|')\n",
                           archive});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out;
}

// The member names zipinfo lists, each checked to be a deflated (normal level) member made on Unix with mode
// -rw-r--r--.
Names zipinfo_names(const std::string& archive) {
    auto r = sysio::spawn({"zipinfo", archive});
    EXPECT_EQ(r.exit_code(), 0) << r.out << r.err;
    // In "b-" the dash means neither an extra field nor a data descriptor, and "defN" is Deflate
    // at normal level. The two fields after it are date and time and may be anything; only the
    // mode and the name are captured.
    static const std::regex member(R"(^(\S+) +2\.0 unx +\d+ b- defN \S+ \S+ (.+)$)");
    Names names;
    for (const auto& line : zpkg_test::lines_of(r.out)) {
        std::smatch m;
        // Drops the two heading lines and the closing total, which reads "1 file," or "14 files,".
        if (line.starts_with("Archive:") || line.starts_with("Zip file size:") || std::regex_search(line, std::regex("^\\d+ files?,")))
            continue;
        if (!std::regex_match(line, m, member)) {
            // A line of another shape fails the test but does not stop the loop, so the remaining
            // members are still checked.
            ADD_FAILURE() << "not a deflated Unix member: " << line;
            continue;
        }
        EXPECT_EQ(m[1], "-rw-r--r--") << line;
        names.push_back(m[2]);
    }
    return names;
}

// The files below the folder in the order the file system lists them, depth first, as find walks them.
Names listed_files(const std::string& folder) {
    // Running inside the folder makes find print "./m/a.txt"; cutting two characters and adding
    // the prefix gives the member name "payload/m/a.txt". Symbolic links are left out by "-type
    // f", so this list suits only payloads without links.
    auto r = sysio::spawn({"find", ".", "-mindepth", "1", "-type", "f"}, {.working_dir = folder});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    Names names;
    for (const auto& line : zpkg_test::lines_of(r.out)) names.push_back("payload/" + line.substr(2));
    return names;
}

// An extraction folder with the package files and a payload of a few folders.
class UploadArchive : public testing::Test {
protected:
    void SetUp() override {
        zpkg_test::write_file(folder_ + "/package.xml", "<SoftwareComponent/>");
        zpkg_test::write_file(folder_ + "/package.xml.sign", "classic signature");
        zpkg_test::write_file(folder_ + "/package.xml.mldsa87.sign", "post-quantum signature");
        std::filesystem::create_directories(payload_);
    }

    std::optional<Error> build() { return build_upload_archive(folder_, archive_); }

    // Declared first because the paths below are initialised from it in this order. The archive
    // lies beside the payload folder, not in it, so walking the payload does not meet the archive
    // being written.
    ScratchDir scratch_;
    std::string folder_ = scratch_.mkdir("extract");
    std::string payload_ = folder_ + "/payload";
    std::string archive_ = folder_ + "/temp.exe";
};

}  // namespace

// The payload files are written with mode 0755 while the members are expected with 0644: the mode
// in the archive is fixed, not taken from the disk.
TEST_F(UploadArchive, PackageFilesThenThePayloadInTheFileSystemsOrderAsDeflatedUnixMembers) {
    // Enough names that the file system's order is not the sorted one.
    for (const char* name : {"zeta.bin", "alpha.bin", "m/fw.bin", "m/n/deep.txt", "b/one", "b/two", "c.txt",
                             "Drivesmith", "libhollin.so", "m/a.txt", "0.txt"})
        zpkg_test::write_file(payload_ + "/" + name, std::string("bytes of ") + name, 0755);
    // Without truncation, the tail of this longer file would remain behind the new archive's last
    // record.
    zpkg_test::write_file(archive_, "an archive of an earlier run that is longer than the new one" + std::string(4096, 'x'));
    ASSERT_EQ(build(), std::nullopt);

    Names expected{"package.xml", "package.xml.sign", "package.xml.mldsa87.sign"};
    for (const auto& name : listed_files(payload_)) expected.push_back(name);
    // Three package files and eleven payload files; the count keeps an empty or partial find
    // result from passing as the expectation.
    ASSERT_EQ(expected.size(), 14u);
    EXPECT_EQ(zipinfo_names(archive_), expected);

    // Python's zipfile agrees: Deflate (8), made by Unix (3), mode 0100644, no extra field (so no ZIP64 record)
    // in either header, and the bytes of each file.
    Names python;
    for (const auto& line : zpkg_test::lines_of(listing(archive_))) {
        // The name ends at the first bar, which stays in the rest: "payload/c.txt" and
        // "|8|3|0o100644|0|0|bytes of c.txt".
        auto bar = line.find('|');
        std::string name = line.substr(0, bar);
        python.push_back(name);
        std::string rest = line.substr(bar);
        if (name.starts_with("payload/"))
            EXPECT_EQ(rest, "|8|3|0o100644|0|0|bytes of " + name.substr(8)) << line;
        else
            EXPECT_TRUE(rest.starts_with("|8|3|0o100644|0|0|")) << line;
    }
    EXPECT_EQ(python, expected);
    auto test = sysio::spawn({"unzip", "-t", archive_});
    EXPECT_EQ(test.exit_code(), 0) << test.out << test.err;
    EXPECT_NE(test.out.find("No errors detected"), std::string::npos) << test.out;
}

TEST_F(UploadArchive, WithoutThePostQuantumSignatureAndWithAnEmptyPayload) {
    ::unlink((folder_ + "/package.xml.mldsa87.sign").c_str());
    // Folders get no member of their own, so nested empty ones add nothing to the list.
    std::filesystem::create_directories(payload_ + "/empty/folder");
    ASSERT_EQ(build(), std::nullopt);
    EXPECT_EQ(zipinfo_names(archive_), (Names{"package.xml", "package.xml.sign"}));
    EXPECT_EQ(sysio::spawn({"unzip", "-tq", archive_}).exit_code(), 0);
}

TEST_F(UploadArchive, MissingPackageFilesAreFoundBeforeTheArchiveIsTouched) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> damage;
        Error::Kind kind;
    };
    const Case cases[] = {
        {"no payload folder", [](const std::string& f) { std::filesystem::remove_all(f + "/payload"); },
         Error::Kind::MissingPayload},
        {"payload is a file",
         [](const std::string& f) {
             std::filesystem::remove_all(f + "/payload");
             zpkg_test::write_file(f + "/payload", "not a folder");
         },
         Error::Kind::MissingPayload},
        {"no package.xml.sign", [](const std::string& f) { ::unlink((f + "/package.xml.sign").c_str()); },
         Error::Kind::MissingPackageXmlArtifacts},
        {"no package.xml", [](const std::string& f) { ::unlink((f + "/package.xml").c_str()); },
         Error::Kind::MissingPackageXmlArtifacts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a complete folder of its own, so exactly one thing is wrong and no
        // case sees the damage of another.
        ScratchDir scratch;
        std::string folder = scratch.mkdir("extract");
        zpkg_test::write_file(folder + "/package.xml", "<SoftwareComponent/>");
        zpkg_test::write_file(folder + "/package.xml.sign", "sig");
        zpkg_test::write_file(folder + "/payload/fw.bin", "firmware");
        zpkg_test::write_file(folder + "/temp.exe", "earlier archive");
        c.damage(folder);
        auto failure = build_upload_archive(folder, folder + "/temp.exe");
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->kind, c.kind);
        EXPECT_EQ(zpkg_test::read_file(folder + "/temp.exe"), "earlier archive");
    }
}

TEST_F(UploadArchive, LinksLeadingOutOfThePayloadAreNotFollowed) {
    zpkg_test::write_file(payload_ + "/fw.bin", "firmware");
    zpkg_test::write_file(payload_ + "/sub/notes.txt", "notes");
    zpkg_test::write_file(scratch_ / "secret", "host file");
    zpkg_test::write_file(folder_ + "/beside", "a file of the extraction folder, not of the payload");
    namespace fs = std::filesystem;
    // Carried under its own name: a link to a file of the payload.
    fs::create_symlink("fw.bin", payload_ + "/fw-link.bin");
    // A relative link is resolved from the folder that holds it: from payload/sub, "../fw.bin"
    // stays in the payload, while "../../beside" below climbs out to the extraction folder.
    fs::create_symlink("../fw.bin", payload_ + "/sub/up-link.bin");
    // Not carried: links out of the payload, to a folder, and one that leads nowhere.
    fs::create_symlink(scratch_ / "secret", payload_ + "/absolute-leak");
    fs::create_symlink("../../beside", payload_ + "/sub/relative-leak");
    fs::create_directory_symlink("/etc", payload_ + "/etc-link");
    // This target is inside the payload, but following it would carry notes.txt a second time
    // under sub-link.
    fs::create_directory_symlink("sub", payload_ + "/sub-link");
    fs::create_symlink("missing", payload_ + "/dangling");
    ASSERT_EQ(build(), std::nullopt);

    Names payload;
    for (const auto& line : zpkg_test::lines_of(listing(archive_)))
        if (line.starts_with("payload/")) payload.push_back(line);
    // Members come in the file system's order, so they are sorted for comparison; "fw-link.bin"
    // precedes "fw.bin" because '-' sorts before '.'.
    std::sort(payload.begin(), payload.end());
    EXPECT_EQ(payload, (Names{"payload/fw-link.bin|8|3|0o100644|0|0|firmware",
                              "payload/fw.bin|8|3|0o100644|0|0|firmware",
                              "payload/sub/notes.txt|8|3|0o100644|0|0|notes",
                              "payload/sub/up-link.bin|8|3|0o100644|0|0|firmware"}));
    EXPECT_EQ(zpkg_test::count_of(zpkg_test::read_file(archive_), "host file"), 0u);
}

TEST_F(UploadArchive, AFileOf4GiBNeedsZip64AndLeavesNoArchive) {
    // Sparse: nothing of it is read.
    zpkg_test::write_file(payload_ + "/huge.bin", "");
    // 0x100000000 is 4294967296, one more than the largest size a 32-bit field of the classic
    // format can hold.
    std::filesystem::resize_file(payload_ + "/huge.bin", 0x100000000ull);
    auto failure = build();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, (Error{Error::Kind::ZipCreationFailed, "Large file option has not been set"}));
    EXPECT_FALSE(zpkg_test::exists(archive_));
}

TEST(ZipAddFile, BackslashesInTheNameAndTheFailuresOfTheWriter) {
    ScratchDir scratch;
    zpkg_test::write_file(scratch / "sig", "sig");
    std::string archive = scratch / "temp.exe";
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    zip::ZipWriter writer(fd, 0);
    // The backslash is stored as a slash, which the check of the first member at the end of the
    // test confirms.
    EXPECT_EQ(zip_add_file(writer, scratch / "sig", "dir\\package.xml.sign"), std::nullopt);
    // A source that cannot be opened is reported with its path and the system's reason, and the
    // writer stays usable: the finish below still succeeds.
    auto missing = zip_add_file(writer, scratch / "absent.xml", "package.xml");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, (Error{Error::Kind::ZipCreationFailed, scratch / "absent.xml" + ": No such file or directory"}));

    auto no_folder = zip_add_dir(writer, scratch / "payload", scratch / "payload");
    ASSERT_TRUE(no_folder.has_value());
    EXPECT_EQ(no_folder->kind, Error::Kind::ZipCreationFailed);
    EXPECT_NE(no_folder->text.find("No such file or directory"), std::string::npos) << no_folder->text;

    std::string error;
    ASSERT_TRUE(writer.finish(error));
    // The source file exists, so this error can come only from the writer's finished state.
    auto late = zip_add_file(writer, scratch / "sig", "again");
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text, "the archive is already finished");
    ::close(fd);
    EXPECT_EQ(zipinfo_names(archive).at(0), "dir/package.xml.sign");
}
