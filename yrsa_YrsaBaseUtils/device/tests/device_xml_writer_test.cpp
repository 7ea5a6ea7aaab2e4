// Where the result documents go, seen from outside: a child process runs a writer and the test looks at its
// standard output and at the files in its working folder.
#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>

using namespace std::chrono_literals;

namespace {

// One writer and record list with the exact bytes expected for them. The first two strings go to
// the probe unchanged. It takes any writer other than "inventory" as the update writer and any
// scenario other than "sample" as the empty list, so a misspelt value runs a different case and
// shows up as a wrong document, not as a usage error.
struct OutputCase {
    const char* name;
    const char* writer;     // "inventory" or "update"
    const char* scenario;   // "empty" or "sample"
    std::string document;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the parameter.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class DocumentOutput : public ::testing::TestWithParam<OutputCase> {
protected:
    // Pass no name or one name: the probe exits with 2 when it gets more than three arguments. The
    // child runs inside dir, so a relative name lands there and entries() can see it.
    sysio::SpawnResult runProbe(std::vector<std::string> outputName) {
        std::vector<std::string> argv = {std::string(zpkg_test::kBinDir) + "/yrsa_device_document_probe",
                                         GetParam().writer, GetParam().scenario};
        argv.insert(argv.end(), outputName.begin(), outputName.end());
        return sysio::spawn(argv, {.working_dir = dir.path(), .timeout = 60s});
    }

    // Paths are relative to dir and include nested ones. Directory iteration has no defined order,
    // so they are sorted for ElementsAre, which compares position by position.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            names.push_back(e.path().lexically_relative(dir.path()).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // GoogleTest builds a new fixture object for each test, so entries() shows what that test and
    // its probe left behind.
    zpkg_test::ScratchDir dir;
};

TEST_P(DocumentOutput, WithoutFileNameGoesToStandardOutputWithoutLineBreak) {
    auto r = runProbe({});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The comparison is exact, so a line break after the closing tag would fail here.
    EXPECT_EQ(r.out, GetParam().document);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(entries().empty());
}

TEST_P(DocumentOutput, ExistingFileIsEmptiedBeforeTheDocumentIsWritten) {
    // The old content is longer than any of the expected documents. Writing over it without
    // truncating would leave a tail of x and a second closing tag, and the comparison would fail.
    zpkg_test::write_file(dir / "out.xml", std::string(8192, 'x') + "</SVMInventory>\n");
    auto r = runProbe({"out.xml"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(dir / "out.xml"), GetParam().document);
    EXPECT_EQ(r.out, "");
}

TEST_P(DocumentOutput, NewFileIsCreatedInTheWorkingFolder) {
    auto r = runProbe({"out.xml"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(dir / "out.xml"), GetParam().document);
    EXPECT_EQ(r.out, "");
    // Also proves that no helper file stays beside the document.
    EXPECT_THAT(entries(), ::testing::ElementsAre("out.xml"));
}

// A document that cannot reach its file is a failure with the system's reason, and never goes to standard output
// instead, where the package would not look for it (or would take it for something else).
TEST_P(DocumentOutput, AFileThatCannotBeWrittenIsAFailureWithItsReason) {
    // Serves twice: as a name that cannot be opened for writing, and as the one entry that must
    // still be there after each attempt.
    dir.mkdir("taken");
    // The three names fail at different points. A missing parent and a directory already fail at
    // the open, while /dev/full opens normally and refuses the data, so that error can be noticed
    // only by checking the writes or the flush.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"missing/out.xml", "missing/out.xml: No such file or directory"},
        {"taken", "taken: Is a directory"},
        {"/dev/full", "/dev/full: No space left on device"},
    };
    for (const auto& [name, reason] : names) {
        auto r = runProbe({name});
        // 3 is the probe's code for GetXML returning false; 2 would mean that its arguments were
        // wrong.
        EXPECT_EQ(r.exit_code(), 3) << name;
        EXPECT_EQ(r.err, reason + "\n") << name;
        EXPECT_EQ(r.out, "") << name;
        // The folder "missing" must not have been created either. The loop shares one dir, so a
        // leftover from an earlier name would also show here.
        EXPECT_THAT(entries(), ::testing::ElementsAre("taken")) << name << ": something was left";
    }
}

// A link is a destination of its own (/dev/stdout, say): the document goes where it leads, and it stays a link.
TEST_P(DocumentOutput, ALinkIsWrittenThroughAndKept) {
    // Long old content again, so the test also covers truncation through the link.
    zpkg_test::write_file(dir / "target.xml", "an earlier document that is longer than any of the new ones: " +
                                                  std::string(8192, 'x'));
    // The target is relative and resolves against the link's own folder, so it leads to target.xml
    // in dir.
    std::filesystem::create_symlink("target.xml", dir / "out.xml");
    auto r = runProbe({"out.xml"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // Writing a new file and renaming it over out.xml would replace the link with a regular file
    // and leave the target unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "out.xml"));
    EXPECT_EQ(zpkg_test::read_file(dir / "target.xml"), GetParam().document);
    EXPECT_THAT(entries(), ::testing::ElementsAre("out.xml", "target.xml"));
}

TEST_P(DocumentOutput, StandardOutputThatCannotTakeTheDocumentIsAFailure) {
    // Opened here and handed to the child as its standard output. The descriptor has to stay open
    // until spawn has returned.
    const sysio::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.valid());
    // Calls spawn directly because runProbe has no way to replace the child's standard output.
    auto r = sysio::spawn({std::string(zpkg_test::kBinDir) + "/yrsa_device_document_probe", GetParam().writer,
                           GetParam().scenario},
                          {.working_dir = dir.path(), .timeout = 60s, .stdout_mode = sysio::StreamMode::Fd,
                           .stdout_fd = full.get()});
    EXPECT_EQ(r.exit_code(), 3);
    // With no file name to report, the cause begins with "standard output" instead.
    EXPECT_EQ(r.err, "standard output: No space left on device\n");
    EXPECT_TRUE(entries().empty());
}

// An empty list differs between the writers: inventory gives a bare root element, update gives a
// "Device not found" failure entry. The probe exits with 0 for both, since its code tells whether
// the document was written, not what it says. The names become part of the test names, so they
// must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentOutput,
    ::testing::Values(OutputCase{"EmptyInventory", "inventory", "empty", device_test::kEmptyInventory},
                      OutputCase{"SampleInventory", "inventory", "sample", device_test::kSampleInventory},
                      OutputCase{"DeviceNotFound", "update", "empty", device_test::kDeviceNotFound},
                      OutputCase{"SampleUpdate", "update", "sample", device_test::kSampleUpdate}),
    [](const auto& info) { return std::string(info.param.name); });

// The returned text ends with a blank, so the caller can put the closing bracket straight after
// it. Without an id there is no blank either.
TEST(DeviceEnumAttribute, IsAbsentWithoutEnumIdAndEscapedWithOne) {
    CDeviceInfo d;
    EXPECT_EQ(DeviceEnumAttribute(d), "");
    d.setEnumId("Serial Number: A&\"B\"");
    EXPECT_EQ(DeviceEnumAttribute(d), "enum = \"Serial Number: A&amp;&quot;B&quot;\" ");
}

}  // namespace
