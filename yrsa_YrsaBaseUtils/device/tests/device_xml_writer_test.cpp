// Where the result documents go, seen from outside: a child process runs a writer and the test looks at its
// standard output and at the files in its working folder.
#include "yrsa_YrsaBaseUtils/device/device_xml_writer.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;

namespace {

struct OutputCase {
    const char* name;
    const char* writer;     // "inventory" or "update"
    const char* scenario;   // "empty" or "sample"
    std::string document;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class DocumentOutput : public ::testing::TestWithParam<OutputCase> {
protected:
    sysio::SpawnResult runProbe(std::vector<std::string> outputName) {
        std::vector<std::string> argv = {std::string(zpkg_test::kBinDir) + "/yrsa_device_document_probe",
                                         GetParam().writer, GetParam().scenario};
        argv.insert(argv.end(), outputName.begin(), outputName.end());
        return sysio::spawn(argv, {.working_dir = dir.path(), .timeout = 60s});
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            names.push_back(std::filesystem::relative(e.path(), dir.path()).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    zpkg_test::ScratchDir dir;
};

TEST_P(DocumentOutput, WithoutFileNameGoesToStandardOutputWithoutLineBreak) {
    auto r = runProbe({});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, GetParam().document);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(entries().empty());
}

TEST_P(DocumentOutput, ExistingFileIsEmptiedBeforeTheDocumentIsWritten) {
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
    EXPECT_THAT(entries(), ::testing::ElementsAre("out.xml"));
}

TEST_P(DocumentOutput, FileInMissingFolderSendsTheDocumentToStandardOutput) {
    auto r = runProbe({"missing/out.xml"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, GetParam().document);
    EXPECT_TRUE(entries().empty());
}

TEST_P(DocumentOutput, FolderAsFileNameSendsTheDocumentToStandardOutput) {
    dir.mkdir("taken");
    auto r = runProbe({"taken"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.out, GetParam().document);
    EXPECT_THAT(entries(), ::testing::ElementsAre("taken"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentOutput,
    ::testing::Values(OutputCase{"EmptyInventory", "inventory", "empty", device_test::kEmptyInventory},
                      OutputCase{"SampleInventory", "inventory", "sample", device_test::kSampleInventory},
                      OutputCase{"DeviceNotFound", "update", "empty", device_test::kDeviceNotFound},
                      OutputCase{"SampleUpdate", "update", "sample", device_test::kSampleUpdate}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceEnumAttribute, IsAbsentWithoutEnumIdAndEscapedWithOne) {
    CDeviceInfo d;
    EXPECT_EQ(DeviceEnumAttribute(d), "");
    d.setEnumId("Serial Number: A&\"B\"");
    EXPECT_EQ(DeviceEnumAttribute(d), "enum = \"Serial Number: A&amp;&quot;B&quot;\" ");
}

}  // namespace
