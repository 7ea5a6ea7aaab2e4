// The older method's control files: the component-ID file and "ssibinput.xml", byte for byte, through xmllint, and
// their entries in the copy list; package.xml fixtures in the working folder give the component ID.
#include "yrsa_Trako/control_files.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_Trako/file_digests.h"
#include "yrsa_Trako/tests/trako_fixture.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Checks what createComponentIdFile and createSSIBUpdateFile return, write to disk and add to
// m_cfgList. Each test starts with a package.xml naming device 1234 and a copy list already opened
// by StartCopyFile. The tests then read the results back from the files themselves, by exact
// bytes, through xmllint and in the debug log. The failure tests each upset one condition first:
// the component ID, the target folder, the open list or the free disk space.
class ControlFiles : public TrakoFixture {
protected:
    ControlFiles() {
        enableDebugLog();
        wrapper_ = std::make_unique<UpdRollbackWrapper>(kTrakoNoStartUp);
        writePackage("1234");
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // so does not compile in a constructor.
        EXPECT_TRUE(wrapper_->StartCopyFile());
    }

    // A test may call this again to replace the constructor's package.xml. The create calls must
    // then go by the new ID, even though StartCopyFile has already run.
    void writePackage(const std::string& componentId) {
        zpkg_test::PackageXml package;
        package.vendorVersion = "A05";
        package.devices.push_back(zpkg_test::DeviceXml(componentId).display("NVMe SSD"));
        zpkg_test::write_package_xml(work_.path(), package);
    }

    // xmllint's verdict on a file: its exit status and what it said.
    static std::pair<int, std::string> xmllint(const std::string& path) {
        auto r = sysio::spawn({"xmllint", "--noout", path});
        return {r.exit_code(), r.err};
    }
    static std::string xpath(const std::string& path, const std::string& expression) {
        auto r = sysio::spawn({"xmllint", "--xpath", expression, path});
        // The helper returns a value, which rules out ASSERT here. After a failed query the test
        // goes on with whatever xmllint printed.
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        // xmllint may end its result with a newline that is not part of the attribute. At most one
        // is dropped, so the rest can be compared exactly.
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    std::unique_ptr<UpdRollbackWrapper> wrapper_;
};

// Adjacent literals join without a separator, so the document is one line with a single newline at
// its end. The spaces before each closing bracket count as well, since the comparison is byte for
// byte.
const std::string kBiosLine =
    "<Wrapper name=\"BIOS\" filePathName=\"fw.hdr\" digitalSignature=\"false\" timeout=\"300\" >"
    "<SupportedDevices><Device componentID=\"1234\" impactsTPMmeasurements=\"true\" fieldservice=\"forced\" >"
    "<FmpInfo vendorcode=\"\" vendorcodetype=\"UINT32\" FileExtension=\".hdr\" "
    "fmpGUID=\"B1FF281A-918F-4603-B8D2-125E02299D50\" /></Device></SupportedDevices>"
    "<Inventory supported=\"true\" source=\"Device\" />"
    "<Update supported=\"true\" rollback=\"true\" validationNeeded=\"true\" /></Wrapper>\n";

// Each doubled backslash is one backslash in the file: the command reads frmw:\1234\1234.xml, with
// the component ID as both folder and file name. The runs of two and three spaces in the last part
// are expected output too.
const std::string kCpldSsib =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SSIB><Record type=\"0\" blockid=\"6\" reboot_required=\"2\" "
    "reboot_type=\"0\" timeout=\"300\" returncode=\"0\" retrycount=\"0\" "
    "cmd=\"fw.jbc /u frmw:\\1234\\1234.xml ramfs:\\output.xml\"  category=\"CPLD\" taskName=\"CPLD\"   /></SSIB>\n";

TEST_F(ControlFiles, TheBiosComponentIdFileIsOneLineAndGoesBesideCurrentAndPrevious) {
    // With an empty folder argument the file is expected in the working folder.
    ASSERT_EQ(wrapper_->createComponentIdFile("BIOS", "fw.hdr", ""), 0);
    const std::string path = work_ / "1234.xml";
    EXPECT_EQ(zpkg_test::read_file(path), kBiosLine);
    EXPECT_EQ(xmllint(path).first, 0) << xmllint(path).second;

    // ASSERT stops the test here if the list is empty, before the element access below would read
    // past its end.
    ASSERT_EQ(wrapper_->m_cfgList.size(), 1u);
    const cfgEntry& entry = wrapper_->m_cfgList[0];
    EXPECT_EQ(entry.source, path);
    EXPECT_EQ(entry.destination, "kov022/1234/1234.xml");
    EXPECT_EQ(entry.mode, XML_MODE_FILECOPY);
    EXPECT_EQ(entry.digest, DIGEST_MD5);
    const std::string md5sum = zpkg_test::run_tool({"md5sum", path});
    // md5sum prints the digest and then the file name. An MD5 digest is 128 bits, hence 32 hex
    // digits, and the comparison also fixes them as lower case.
    EXPECT_EQ(entry.hash, md5sum.substr(0, 32));
}

TEST_F(ControlFiles, TheCpldUpdateRequestNamesTheComponentIdFileAndEndsWithItsExtraAttributes) {
    ASSERT_EQ(wrapper_->createSSIBUpdateFile("fw.jbc", "", "CPLD"), 0);
    const std::string path = work_ / "ssibinput.xml";
    EXPECT_EQ(zpkg_test::read_file(path), kCpldSsib);
    EXPECT_EQ(xmllint(path).first, 0) << xmllint(path).second;
    EXPECT_EQ(xpath(path, "string(/SSIB/Record/@cmd)"), "fw.jbc /u frmw:\\1234\\1234.xml ramfs:\\output.xml");
    EXPECT_EQ(xpath(path, "string(/SSIB/Record/@taskName)"), "CPLD");

    ASSERT_EQ(wrapper_->m_cfgList.size(), 1u);
    EXPECT_EQ(wrapper_->m_cfgList[0].source, path);
    EXPECT_EQ(wrapper_->m_cfgList[0].destination, "");
    EXPECT_EQ(wrapper_->m_cfgList[0].mode, XML_MODE_SSIB);
}

TEST_F(ControlFiles, PsuAndUnlistedTypesTakeTheirDefaults) {
    ASSERT_EQ(wrapper_->createComponentIdFile("PSU", "p.bin", work_.path()), 0);
    // Compared with BIOS, the PSU Device carries only its componentID and has no FmpInfo child,
    // and the Inventory source is QVX instead of Device.
    EXPECT_EQ(zpkg_test::read_file(work_ / "1234.xml"),
              "<Wrapper name=\"PSU\" filePathName=\"p.bin\" digitalSignature=\"false\" timeout=\"300\" >"
              "<SupportedDevices><Device componentID=\"1234\" ></Device></SupportedDevices>"
              "<Inventory supported=\"true\" source=\"QVX\" />"
              "<Update supported=\"true\" rollback=\"true\" validationNeeded=\"true\" /></Wrapper>\n");
    ASSERT_EQ(wrapper_->createSSIBUpdateFile("x.bin", work_.path(), "FAN"), 0);
    // For FAN both reboot attributes stay in the record with empty values, while category and
    // taskName are left out altogether.
    EXPECT_EQ(zpkg_test::read_file(work_ / "ssibinput.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><SSIB><Record type=\"0\" blockid=\"6\" "
              "reboot_required=\"\" reboot_type=\"\" timeout=\"300\" returncode=\"0\" retrycount=\"0\" "
              "cmd=\"x.bin /u frmw:\\1234\\1234.xml ramfs:\\output.xml\" /></SSIB>\n");
}

// A file path name is outside text: whatever it holds, both documents stay well-formed and carry it unchanged.
TEST_F(ControlFiles, MarkupInTheFilePathNameIsEscaped) {
    // An ampersand or a less-than sign may not stand bare in an attribute value, and a double
    // quote would end it. Each round reuses the same two files, so they must be overwritten:
    // appending would give a second root element, which xmllint rejects.
    for (const std::string name : {"a&b.hdr", "q\"uote<tag>.hdr", "it's.jbc"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(wrapper_->createComponentIdFile("BIOS", name, ""), 0);
        ASSERT_EQ(wrapper_->createSSIBUpdateFile(name, "", "CPLD"), 0);
        for (const std::string file : {"1234.xml", "ssibinput.xml"}) {
            const auto [status, said] = xmllint(work_ / file);
            EXPECT_EQ(status, 0) << file << ": " << said;
        }
        // XPath returns the value with its entities resolved. A name stored as a&amp;b.hdr comes
        // back as a&b.hdr, whereas one escaped twice would come back as a&amp;b.hdr and fail.
        EXPECT_EQ(xpath(work_ / "1234.xml", "string(/Wrapper/@filePathName)"), name);
        EXPECT_EQ(xpath(work_ / "ssibinput.xml", "string(/SSIB/Record/@cmd)"),
                  name + " /u frmw:\\1234\\1234.xml ramfs:\\output.xml");
    }
}

TEST_F(ControlFiles, AComponentIdThatCouldNameAnotherPlaceGives53AndNoFile) {
    // Used as a file name, this ID would give ../x.xml, a file next to the working folder rather
    // than inside it.
    writePackage("../x");
    EXPECT_EQ(wrapper_->createComponentIdFile("BIOS", "fw.hdr", ""), 53);
    EXPECT_EQ(wrapper_->createSSIBUpdateFile("fw.jbc", "", "CPLD"), 53);
    EXPECT_FALSE(zpkg_test::exists(work_ / "../x.xml"));
    EXPECT_FALSE(zpkg_test::exists(work_ / "ssibinput.xml"));
    EXPECT_THAT(wrapper_->m_cfgList, IsEmpty());
    EXPECT_THAT(debugLog(), HasSubstr(": Could not get Component ID\n"));
}

TEST_F(ControlFiles, UnwritableFilesAndAClosedCopyListHaveTheirNumbers) {
    // A missing folder is not created. The two methods report the failed open with different
    // numbers, 82 and 83.
    EXPECT_EQ(wrapper_->createComponentIdFile("BIOS", "fw.hdr", work_ / "missing"), 82);
    EXPECT_EQ(wrapper_->createSSIBUpdateFile("fw.jbc", work_ / "missing", "CPLD"), 83);
    EXPECT_THAT(debugLog(), HasSubstr(": Could not open file " + work_ / "missing/1234.xml" + " for writing\n"));
    // Closing the list has to come after the two calls above, which need to fail on the folder
    // alone.
    wrapper_->EndCopyFile();
    // Both methods return 84 when the list refuses the entry, so only the log lines checked below
    // tell which file it was.
    EXPECT_EQ(wrapper_->createComponentIdFile("BIOS", "fw.hdr", ""), 84);
    EXPECT_EQ(wrapper_->createSSIBUpdateFile("fw.jbc", "", "CPLD"), 84);
    // The files were written all the same.
    EXPECT_TRUE(zpkg_test::exists(work_ / "1234.xml"));
    EXPECT_THAT(debugLog(), HasSubstr(": Could not add component ID file to FileList\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": Could not add SSIB file to FileList\n"));
}

// A disk that fills up takes the document only in part: the step fails, and no truncated control file stays
// behind or reaches the copy list with its digest.
TEST_F(ControlFiles, AWriteThatDoesNotReachTheDiskFailsTheStep) {
    // Mounting needs rights that a test run may lack, so the test is skipped then. The private
    // namespace keeps the mount out of sight of other processes.
    if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
    const std::string full = work_.mkdir("full");
    ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4k,mode=0700"), 0)
        << std::strerror(errno);
    {
        // The 64 KiB are meant to overflow the 4 KiB file system. The enclosing block destroys the
        // stream, which flushes and closes it before the size is measured.
        std::ofstream filler(full + "/filler", std::ios::binary);
        filler << std::string(64 * 1024, 'f');
    }
    // Exactly 4096 bytes means that no room is left. Without this check, free space could let the
    // calls below succeed for the wrong reason.
    ASSERT_EQ(std::filesystem::file_size(full + "/filler"), 4096u) << "the disk is full";

    // The numbers are the same as for a file that cannot be opened, so a caller cannot tell the
    // two cases apart by the return value.
    EXPECT_EQ(wrapper_->createComponentIdFile("BIOS", "fw.hdr", full), 82);
    EXPECT_EQ(wrapper_->createSSIBUpdateFile("fw.jbc", full, "CPLD"), 83);
    EXPECT_EQ(wrapper_->m_cfgList.size(), 0u);
    EXPECT_FALSE(zpkg_test::exists(full + "/1234.xml"));
    EXPECT_FALSE(zpkg_test::exists(full + "/ssibinput.xml"));
    const std::string log = debugLog();
    // The message says write, not open: the new file can still be created on the full disk, and
    // the failure shows only once its content has to be stored.
    EXPECT_THAT(log, HasSubstr(": Could not write file " + full + "/1234.xml\n"));
    EXPECT_THAT(log, HasSubstr(": Could not write file " + full + "/ssibinput.xml\n"));
    ::umount2(full.c_str(), MNT_DETACH);
}

}  // namespace
