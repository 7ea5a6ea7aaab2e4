// The Linux platform operations, reached the way callers reach them: through CPlatformLayer.
#include "yrsa_YrsaBaseUtils/platform/linux_impl.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "test_support/working_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using zpkg_test::CommandCall;
using zpkg_test::RecordingCommandRunner;
using zpkg_test::ScopedCommandRunner;
using zpkg_test::ScratchDir;

namespace {

// Helper program that prints the folder it is asked for, so that the answer comes from a process
// of its own.
const std::string kProbe = std::string(zpkg_test::kBinDir) + "/yrsa_platform_probe";
// Exports platform_probe_answer, which returns 42.
const std::string kProbeLib = std::string(zpkg_test::kBinDir) + "/libyrsa_platform_probe_lib.so";

using CwdGuard = zpkg_test::WorkingDirGuard;

// Opens the module log in a scratch folder for the test and closes it after.
class WithModuleLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Initialize keeps the earlier file if the logger is still open, so a log left behind by
        // another test is closed first.
        CLogger::GetInstance()->CloseHandle();
        CLogger::GetInstance()->Initialize(dir / "module.log");
    }
    void TearDown() override { CLogger::GetInstance()->CloseHandle(); }
    // Reads while the logger still has the file open, so the tests also depend on each line having
    // reached the file when the call that logged it returns.
    std::string log_text() const { return zpkg_test::read_file(dir / "module.log"); }

    ScratchDir dir;
};

// ---- commands

struct ShellCase {
    const char* name;
    const char* command;
    // The status as wait delivers it, with the exit code in the second byte and a signal in the
    // low bits.
    int status;
};

void PrintTo(const ShellCase& c, std::ostream* os) { *os << c.name; }

class ExecuteCmdOnTheHost : public ::testing::TestWithParam<ShellCase> {};

TEST_P(ExecuteCmdOnTheHost, ReturnsTheRawWaitStatus) {
    int64_t timeout = 0;
    EXPECT_EQ(CPlatformLayer::ExecuteCmd(GetParam().command, true, timeout), GetParam().status);
}

// The exit code is shifted by 8: 3 gives 3 << 8 = 768 and 255 gives 0xff00. A signal is not
// shifted, so the killed shell gives a bare 9. In "true | false" the last command decides, which
// makes 1 << 8 = 256.
INSTANTIATE_TEST_SUITE_P(Cases, ExecuteCmdOnTheHost,
                         ::testing::Values(ShellCase{"ExitZero", "exit 0", 0},
                                           ShellCase{"ExitThreeIs768", "exit 3", 768},
                                           ShellCase{"Exit255", "exit 255", 0xff00},
                                           ShellCase{"PipelineLastStatus", "true | false", 256},
                                           ShellCase{"KilledBySignal", "kill -KILL $$", SIGKILL},
                                           ShellCase{"UnknownCommandIs127", "no-such-command-here 2>/dev/null", 127 << 8}),
                         [](const auto& info) { return info.param.name; });

TEST(ExecuteCmdNoWait, StartsTheCommandInTheBackgroundAndReturnsAtOnce) {
    ScratchDir dir;
    int64_t timeout = 0;
    auto start = std::chrono::steady_clock::now();
    // The runner gets the text with " &" added at the end. The parentheses make that apply to the
    // whole group; without them the shell would sit through the sleep in the foreground. The 0
    // reports the start, as the command's own exit code 3 comes too late to be seen.
    EXPECT_EQ(CPlatformLayer::ExecuteCmdNoWait("(sleep 1; touch '" + dir / "done" + "'; exit 3)", false, timeout), 0);
    // The limit lies below the one second of sleep, so a call that waited for the command cannot
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_FALSE(zpkg_test::exists(dir / "done"));
    // Polls for up to 100 * 50 ms = 5 s but stops as soon as the file appears, so a slow machine
    // does not fail the test and a fast one loses little time.
    for (int i = 0; i < 100 && !zpkg_test::exists(dir / "done"); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(zpkg_test::exists(dir / "done"));
}

TEST(CommandRunnerSeam, EveryCommandReachesTheInstalledRunnerWithItsExactText) {
    RecordingCommandRunner runner;
    runner.respond_to("lsmod | grep usb_storage  > /dev/null 2>&1", RecordingCommandRunner::exited(1));
    // A program call is looked up by its arguments joined with a blank, although it is run as a
    // list.
    runner.respond_to("/opt/a b/qulmtulseninstall.sh install", RecordingCommandRunner::exited(4));
    // From here to the end of the test commands go to the recorder and nothing is started on the
    // host.
    ScopedCommandRunner scoped(runner);

    int64_t timeout = 5;
    EXPECT_EQ(CPlatformLayer::ExecuteCmd("lsmod | grep usb_storage  > /dev/null 2>&1", true, timeout), 256);
    // No status was registered for this command, so the recorder answers 0.
    EXPECT_EQ(CPlatformLayer::ExecuteCmdNoWait("service start", true, timeout), 0);
    EXPECT_EQ(CPlatformLayer::ExecuteProgram({"/opt/a b/qulmtulseninstall.sh", "install"}), 1024);

    // The blank in "/opt/a b" shows why the two kinds differ: as a program the path stays one
    // argument, while a shell would split it.
    EXPECT_THAT(runner.calls(),
                ElementsAre(RecordingCommandRunner::shell("lsmod | grep usb_storage  > /dev/null 2>&1"),
                            RecordingCommandRunner::shell("service start &"),
                            RecordingCommandRunner::program({"/opt/a b/qulmtulseninstall.sh", "install"})));
}

TEST(ExecuteProgram, PassesOutsideTextAsOneArgumentWithoutAShell) {
    ScratchDir dir;
    // printf '%s' writes the argument unchanged and without a newline, so the file can be compared
    // with the input byte for byte.
    zpkg_test::write_script(dir / "echo-arg.sh", "printf '%s' \"$1\" > \"$2\"\nexit 3\n");
    // Holds a command substitution, backticks, a pipe and a redirection. If a shell read the text,
    // the touch would leave the PWNED file behind.
    const std::string hostile = "$(touch '" + dir / "PWNED" + "'); `id` | x > y";
    int status = CPlatformLayer::ExecuteProgram({dir / "echo-arg.sh", hostile, dir / "out"});
    EXPECT_EQ(status, 768);
    EXPECT_EQ(zpkg_test::read_file(dir / "out"), hostile);
    EXPECT_FALSE(zpkg_test::exists(dir / "PWNED"));
}

// A program that cannot be found gives the same 127 << 8 = 32512 as an unknown command in a shell,
// and so does an empty argument list, which names no program at all.
TEST(ExecuteProgram, MissingProgramReportsStatus127) {
    EXPECT_EQ(CPlatformLayer::ExecuteProgram({"/nonexistent/folder/tool", "x"}), 127 << 8);
    EXPECT_EQ(CPlatformLayer::ExecuteProgram({}), 127 << 8);
}

// ---- libraries

class LibraryLoading : public WithModuleLog {};

TEST_F(LibraryLoading, LoadsAnExistingLibraryAndResolvesItsSymbols) {
    // Both loaders must behave alike here, so they go through the same steps.
    for (auto load : {&CPlatformLayer::Load_Library, &CPlatformLayer::Load_Library_without_Customization}) {
        void* handle = load(kProbeLib);
        ASSERT_NE(handle, nullptr);
        auto answer = reinterpret_cast<int (*)()>(CPlatformLayer::GetProcAddress(handle, "platform_probe_answer"));
        ASSERT_NE(answer, nullptr);
        // Called before FreeLibrary, since the function pointer is valid only while the library is
        // loaded.
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(CPlatformLayer::GetProcAddress(handle, "platform_probe_missing"), nullptr);
        CPlatformLayer::FreeLibrary(handle);
    }
    // The probe's path holds a slash, so the file was looked for, and logged, before the loader
    // was asked.
    EXPECT_THAT(log_text(), HasSubstr("CLinuxImpl::IsFileExistsAbs() File name " + kProbeLib + " exist\n"));
}

struct MissingLibraryCase {
    const char* name;
    std::string library;
    bool checks_the_file;  // a name holding "/" is tested for existence before the loader is asked
};

void PrintTo(const MissingLibraryCase& c, std::ostream* os) { *os << c.name; }

class MissingLibrary : public WithModuleLog, public ::testing::WithParamInterface<MissingLibraryCase> {};

TEST_P(MissingLibrary, YieldsNull) {
    CwdGuard guard;
    // The "./" names in the cases are relative, so the working folder has to be the scratch
    // folder; the guard puts the old one back.
    std::filesystem::current_path(dir.path());
    zpkg_test::write_file(dir / "notalib.so", "plain text, not an ELF file\n");
    const auto& c = GetParam();
    EXPECT_EQ(CPlatformLayer::Load_Library(c.library), nullptr);
    EXPECT_EQ(CPlatformLayer::Load_Library_without_Customization(c.library), nullptr);
    if (c.checks_the_file) {
        // Two lines, one for each loader. The text stops before "exist" or "doesnt exist", so it
        // counts the check whatever its outcome.
        EXPECT_EQ(zpkg_test::count_of(log_text(), "CLinuxImpl::IsFileExistsAbs() File name " + c.library), 2u);
    } else {
        // A bare name is left to the loader's own search path, so a file test would say nothing
        // about it.
        EXPECT_THAT(log_text(), Not(HasSubstr("IsFileExistsAbs")));
    }
}

// "./notalib.so" passes the existence test and is turned down by the loader itself, while
// "./missing.so" stops at the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingLibrary,
    ::testing::Values(MissingLibraryCase{"MissingPathIsNotHandedToTheLoader", "./missing.so", true},
                      MissingLibraryCase{"MissingBareNameAsksTheLoader", "libyrsa_no_such_library.so", false},
                      MissingLibraryCase{"FileThatIsNoLibrary", "./notalib.so", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(LibraryLoading, MissingPathLogsThatTheFileDoesNotExist) {
    EXPECT_EQ(CPlatformLayer::Load_Library("./missing.so"), nullptr);
    auto lines = zpkg_test::lines_of(log_text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(": CLinuxImpl::IsFileExistsAbs() File name ./missing.so doesnt exist"));
    // The source name is logged without its folders and padded on the left, hence the blank in
    // front of it.
    EXPECT_THAT(lines[0], HasSubstr(" linux_impl.cpp:"));
}

// Callers may pass on the result of a failed load without a test of their own: the symbol lookup
// gives null and the free does nothing.
TEST(LibraryHandles, NullHandleIsHarmless) {
    EXPECT_EQ(CPlatformLayer::GetProcAddress(nullptr, "platform_probe_answer"), nullptr);
    CPlatformLayer::FreeLibrary(nullptr);
}

// ---- folders

std::string run_probe(const std::string& program, const std::string& what, const std::string& cwd = "") {
    // The timeout keeps a hanging probe from blocking the run.
    auto r = sysio::spawn({program, what}, {.working_dir = cwd, .timeout = 30s});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // Compared as a whole by the callers, so the probe must print its answer without a newline.
    return r.out;
}

TEST(ProcessDirectory, IsTheFolderOfTheRunningExecutableWithOneTrailingSlash) {
    ScratchDir dir;
    EXPECT_EQ(run_probe(kProbe, "procdir"), std::string(zpkg_test::kBinDir) + "/");

    // A copy answers with its own folder, whatever the working folder.
    std::string folder = dir.mkdir("copy with blank");
    // The executable's folder is fixed for a running process, so a copy elsewhere is needed to see
    // the answer change.
    std::filesystem::copy_file(kProbe, folder + "/probe");
    EXPECT_EQ(run_probe(folder + "/probe", "procdir", "/"), folder + "/");
    // Started by a relative name, the probe still reports the full path, so the answer cannot be
    // the name it was started with.
    EXPECT_EQ(run_probe("./probe", "procdir", folder), folder + "/");
}

TEST(CurrentDirectory, IsTheWorkingFolderWithATrailingSlash) {
    ScratchDir dir;
    EXPECT_EQ(run_probe(kProbe, "cwd", dir.path()), dir.path() + "/");
    // The slash is added without a look at what is there, so the root folder "/" becomes "//".
    EXPECT_EQ(run_probe(kProbe, "cwd", "/"), "//");
    EXPECT_EQ(CPlatformLayer::getCurrentDirectory(), std::filesystem::current_path().string() + "/");
}

TEST(CurrentDirectory, UnreadableWorkingFolderGivesASlashAlone) {
    ScratchDir dir;
    // Declared after dir, so the old working folder is restored before the scratch folder is
    // deleted.
    CwdGuard guard;
    std::string gone = dir.mkdir("gone");
    std::filesystem::current_path(gone);
    // Linux lets a process remove its own working folder. After that the folder has no path to
    // read, and only the added slash is left.
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    EXPECT_EQ(CPlatformLayer::getCurrentDirectory(), "/");
}

TEST(SetCurrentDirectory, ChangesTheFolderOnlyWhenItExists) {
    ScratchDir dir;
    CwdGuard guard;
    EXPECT_TRUE(CPlatformLayer::setCurrentDirectory(dir.path()));
    EXPECT_EQ(std::filesystem::current_path(), dir.path());
    // A failed change must leave the process where it was, as the next line checks.
    EXPECT_FALSE(CPlatformLayer::setCurrentDirectory(dir / "missing"));
    EXPECT_EQ(std::filesystem::current_path(), dir.path());
    // The process directory with its trailing slash is a valid target, as the update driver uses it.
    EXPECT_TRUE(CPlatformLayer::setCurrentDirectory(CPlatformLayer::getCurrentProcessDirectory()));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(zpkg_test::kBinDir));
}

TEST(FileList, ListsEveryEntryButDotAndDotDot) {
    ScratchDir dir;
    std::string payload = dir.mkdir("payload");
    zpkg_test::write_file(payload + "/image.bin", "x");
    zpkg_test::write_file(payload + "/.hidden", "y");
    std::filesystem::create_directory(payload + "/sub");

    // Folders hand out their entries in no fixed order, so the comparison ignores it. Hidden files
    // count, and "sub" is listed as an entry of its own.
    EXPECT_THAT(CPlatformLayer::GetFileList(payload),
                UnorderedElementsAre(payload + "/image.bin", payload + "/.hidden", payload + "/sub"));
    EXPECT_THAT(CPlatformLayer::GetFileListName(payload), UnorderedElementsAre("image.bin", ".hidden", "sub"));
    // A folder given with a trailing slash keeps it, so the paths hold a doubled slash.
    EXPECT_THAT(CPlatformLayer::GetFileList(payload + "/"),
                UnorderedElementsAre(payload + "//image.bin", payload + "//.hidden", payload + "//sub"));
}

TEST(FileList, EmptyOrMissingFolderGivesAnEmptyList) {
    ScratchDir dir;
    std::string empty = dir.mkdir("empty");
    EXPECT_THAT(CPlatformLayer::GetFileList(empty), IsEmpty());
    EXPECT_THAT(CPlatformLayer::GetFileListName(empty), IsEmpty());
    // A missing folder, or a plain file as below, looks the same to the caller as an empty folder:
    // no error is reported.
    EXPECT_THAT(CPlatformLayer::GetFileList(dir / "missing"), IsEmpty());
    EXPECT_THAT(CPlatformLayer::GetFileListName(dir / "missing"), IsEmpty());
    zpkg_test::write_file(dir / "plain", "");
    EXPECT_THAT(CPlatformLayer::GetFileList(dir / "plain"), IsEmpty());
}

TEST(FileList, EmptyNameListsTheWorkingFolderWithPathsRelativeToIt) {
    ScratchDir dir;
    CwdGuard guard;
    zpkg_test::write_file(dir / "a", "");
    std::filesystem::current_path(dir.path());
    // The paths must name the listed files: "/a" would point at the root folder instead.
    EXPECT_THAT(CPlatformLayer::GetFileList(""), ElementsAre("./a"));
    // The plain names carry no folder part, so the "./" does not appear here.
    EXPECT_THAT(CPlatformLayer::GetFileListName(""), ElementsAre("a"));
}

// ---- file tests

class FileExists : public WithModuleLog {};

TEST_F(FileExists, AbsoluteTestOpensThePathAsGivenAndLogsTheOutcome) {
    zpkg_test::write_file(dir / "there", "x");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(CPlatformLayer::IsFileExistsAbs(dir / "there"));
    EXPECT_FALSE(CPlatformLayer::IsFileExistsAbs(dir / "absent"));
    EXPECT_TRUE(CPlatformLayer::IsFileExistsAbs(dir.path()));  // a folder can be opened for reading
    EXPECT_TRUE(CPlatformLayer::IsFileExistsAbs(dir / "fifo"));  // and a FIFO without a writer does not hang
    // An empty name cannot be opened and so counts as absent.
    EXPECT_FALSE(CPlatformLayer::IsFileExistsAbs(""));
    auto text = log_text();
    EXPECT_THAT(text, HasSubstr(": CLinuxImpl::IsFileExistsAbs() File name " + dir / "there" + " exist\n"));
    EXPECT_THAT(text, HasSubstr(": CLinuxImpl::IsFileExistsAbs() File name " + dir / "absent" + " doesnt exist\n"));
}

TEST_F(FileExists, RelativeTestLooksInTheWorkingFolderOnly) {
    CwdGuard guard;
    std::string work = dir.mkdir("work");
    zpkg_test::write_file(work + "/qulmdebuglog", "");
    std::filesystem::current_path(work);
    // The name is joined to the working folder with a slash, which is why the log below shows the
    // full path.
    EXPECT_TRUE(CPlatformLayer::IsFileExits("qulmdebuglog"));
    EXPECT_FALSE(CPlatformLayer::IsFileExits("package.xml"));
    // An absolute name is still taken relative to the working folder.
    EXPECT_FALSE(CPlatformLayer::IsFileExits(work + "/qulmdebuglog"));
    EXPECT_THAT(log_text(), HasSubstr("File name " + work + "/qulmdebuglog exist\n"));
    EXPECT_THAT(log_text(), HasSubstr("File name " + work + "/package.xml doesnt exist\n"));
}

// ---- sleeping

TEST(Sleep, WaitsWholeSecondsThroughTheSleeperAndIgnoresNonPositiveCounts) {
    zpkg_test::SleepRecorder::reset();
    CPlatformLayer::Sleep(0);
    CPlatformLayer::Sleep(-3);
    CPlatformLayer::Sleep(2);
    // 2 seconds arrive as 2000 ms. The counts 0 and -3 leave no entry at all, not even one of zero
    // length.
    EXPECT_THAT(zpkg_test::SleepRecorder::waits_ms(), ElementsAre(2000));
}

}  // namespace
