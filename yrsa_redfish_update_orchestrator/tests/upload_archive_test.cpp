#include "yrsa_redfish_update_orchestrator/redfish_orchestrator.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace parcelon;
using zpkg_test::ScratchDir;

namespace {

using Error = RedfishOrchestratorError;

// One member per line as Python's zipfile sees it: name, method, host system, Unix mode, then the bytes' text.
std::string listing(const std::string& archive) {
    auto r = sysio::spawn({"python3", "-c",
                           "import sys, zipfile\n"
                           "z = zipfile.ZipFile(sys.argv[1])\n"
                           "for i in z.infolist():\n"
                           "    print(i.filename, i.compress_type, i.create_system, oct(i.external_attr >> 16),\n"
                           "          z.read(i).decode(), sep='|')\n",
                           archive});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out;
}

}  // namespace

TEST(UploadArchive, PackageFilesAndThePayloadTreeAsDeflatedUnixMembers) {
    ScratchDir scratch;
    std::string folder = scratch.mkdir("extract");
    zpkg_test::write_file(folder + "/package.xml", "<SoftwareComponent/>");
    zpkg_test::write_file(folder + "/package.xml.sign", "sig");
    std::string payload = folder + "/payload";
    std::filesystem::create_directories(payload + "/sub/deeper");
    zpkg_test::write_file(payload + "/fw.bin", "firmware", 0755);
    zpkg_test::write_file(payload + "/sub/deeper/notes.txt", "notes");
    zpkg_test::write_file(scratch / "secret", "host file");
    // A link to a file of the payload is carried under its own name; one that leads out of it is not.
    std::filesystem::create_symlink("fw.bin", payload + "/fw-link.bin");
    std::filesystem::create_symlink(scratch / "secret", payload + "/sub/leak");
    std::filesystem::create_directory_symlink("/etc", payload + "/etc-link");

    std::string archive = folder + "/temp.exe";
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    zip::ZipWriter writer(fd, 0);
    EXPECT_EQ(zip_add_file(writer, folder + "/package.xml", "package.xml"), std::nullopt);
    EXPECT_EQ(zip_add_file(writer, folder + "/package.xml.sign", "dir\\package.xml.sign"), std::nullopt);
    EXPECT_EQ(zip_add_dir(writer, payload, payload), std::nullopt);
    std::string error;
    ASSERT_TRUE(writer.finish(error)) << error;
    ::close(fd);

    auto lines = zpkg_test::lines_of(listing(archive));
    ASSERT_EQ(lines.size(), 5u) << listing(archive);
    // Method 8 is Deflate, system 3 is Unix.
    EXPECT_EQ(lines[0], "package.xml|8|3|0o100644|<SoftwareComponent/>");
    EXPECT_EQ(lines[1], "dir/package.xml.sign|8|3|0o100644|sig");
    std::vector<std::string> payload_lines(lines.begin() + 2, lines.end());
    std::sort(payload_lines.begin(), payload_lines.end());
    EXPECT_EQ(payload_lines, (std::vector<std::string>{"payload/fw-link.bin|8|3|0o100644|firmware",
                                                       "payload/fw.bin|8|3|0o100644|firmware",
                                                       "payload/sub/deeper/notes.txt|8|3|0o100644|notes"}));
    auto test = sysio::spawn({"unzip", "-tq", archive});
    EXPECT_EQ(test.exit_code(), 0) << test.out << test.err;
}

TEST(UploadArchive, FailuresAreZipCreationFailedWithTheReason) {
    ScratchDir scratch;
    std::string archive = scratch / "temp.exe";
    int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    zip::ZipWriter writer(fd, 0);
    auto missing = zip_add_file(writer, scratch / "absent.xml", "package.xml");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->kind, Error::Kind::ZipCreationFailed);
    EXPECT_EQ(missing->text, scratch / "absent.xml" + ": No such file or directory");

    auto no_folder = zip_add_dir(writer, scratch / "payload", scratch / "payload");
    ASSERT_TRUE(no_folder.has_value());
    EXPECT_EQ(no_folder->kind, Error::Kind::ZipCreationFailed);
    EXPECT_NE(no_folder->text.find("No such file or directory"), std::string::npos) << no_folder->text;

    std::string error;
    ASSERT_TRUE(writer.finish(error));
    auto late = zip_add_file(writer, archive, "again");
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->text, "the archive is already finished");
    ::close(fd);
}
