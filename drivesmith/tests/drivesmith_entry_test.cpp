#include "drivesmith/drivesmith_entry.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/library_entry.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using drivesmith_test::Argv;
using drivesmith_test::CwdGuard;
using drivesmith_test::entries_of;

namespace {

// A writer that runs out of memory while it builds the document.
class StarvedWriter : public IDeviceXMLWriter {
public:
    bool GetXML(const std::vector<CDeviceInfo*>&, std::string) override { throw std::bad_alloc(); }
};

// Drivers that record their life in one shared journal; each writes its output file, as the real ones write the
// result document, so the order of the runs is visible in the file as well.
class RecordingDrivers : public IDeviceDriverFactory {
public:
    std::vector<std::string> journal;
    bool inventory_throws = false;
    // Drivers whose document cannot be written: they have it written as the real ones do, by a starved writer.
    bool inventory_document_lost = false;
    bool update_document_lost = false;
    bool available = true;
    int signal_during_flash = 0;  // raised while the update holds a drive's flash
    // The update enters a vendor library's C entry point that lets an exception out: a std::runtime_error with this
    // text, or, for the empty text, one that is no std::exception.
    std::optional<std::string> library_throws;
    std::string journal_file;     // when named, the journal is also kept there (read after a child's run)
    std::string journal_text;

    void note(const std::string& entry) {
        journal.push_back(entry);
        if (!journal_file.empty()) {
            journal_text += entry + "\n";
            zpkg_test::write_file(journal_file, journal_text);
        }
    }

    class Inventory : public IDeviceInventory {
    public:
        Inventory(RecordingDrivers& owner, std::string out) : owner_(owner), out_(std::move(out)) {}
        ~Inventory() override { owner_.note("~inventory"); }
        std::vector<CDeviceInfo*> GetInventory() override {
            owner_.note("GetInventory");
            if (owner_.inventory_throws) throw std::runtime_error("adapter failed");
            if (owner_.inventory_document_lost) return owner_.lose_document(out_);
            if (!out_.empty()) zpkg_test::write_file(out_, "inventory document");
            return {};
        }

    private:
        RecordingDrivers& owner_;
        std::string out_;
    };

    class Updater : public IDeviceExecution {
    public:
        Updater(RecordingDrivers& owner, std::string out) : owner_(owner), out_(std::move(out)) {}
        ~Updater() override { owner_.note("~update"); }
        std::vector<CDeviceInfo*> Update() override {
            owner_.note("Update");
            if (owner_.signal_during_flash != 0) {
                const CFlashSignalHold held;
                ::raise(owner_.signal_during_flash);
                owner_.note("flashed");
            }
            if (owner_.library_throws) {
                const uint32_t code = CallLibraryEntry(std::string("./libvendor.so"), "VendorFlash", 7u,
                                                       +[](const char* what) -> uint32_t {
                                                           if (*what == '\0') throw 42;
                                                           throw std::runtime_error(what);
                                                       },
                                                       owner_.library_throws->c_str());
                owner_.note("library answered " + std::to_string(code));
            }
            if (owner_.update_document_lost) return owner_.lose_document(out_);
            if (!out_.empty()) zpkg_test::write_file(out_, "update document");
            return {};
        }

    private:
        RecordingDrivers& owner_;
        std::string out_;
    };

    std::vector<CDeviceInfo*> lose_document(const std::string& out) {
        std::vector<CDeviceInfo*> none;
        const std::unique_ptr<IDeviceXMLWriter> writer = std::make_unique<StarvedWriter>();
        note(generateXML(writer, none, out) ? "document written" : "document lost");
        return none;
    }

    std::unique_ptr<IDeviceInventory> CreateInventory(const std::string& out) override {
        note("inventory(" + out + ")");
        return available ? std::make_unique<Inventory>(*this, out) : nullptr;
    }
    std::unique_ptr<IDeviceExecution> CreateUpdate(const std::string& out) override {
        note("update(" + out + ")");
        return available ? std::make_unique<Updater>(*this, out) : nullptr;
    }
};

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::GetInstance()->CloseHandle();
        ForgetLibraryFailures();
    }
    void TearDown() override {
        CLogger::GetInstance()->CloseHandle();
        ForgetLibraryFailures();
        ::unsetenv(sysio::kMainProcessFolderName);
    }

    // From now on the runs are a package's: they keep their record in a folder the package made.
    void in_a_package() {
        folder_.reset(sysio::make_main_process_folder(dir.path(), record_folder_));
        ASSERT_TRUE(folder_) << std::strerror(errno);
        ASSERT_EQ(::setenv(sysio::kMainProcessFolderName, record_folder_.c_str(), 1), 0);
    }
    // The record of the run in this process, or of the one a death test's child ran.
    std::optional<sysio::MainRecord> record(pid_t pid = ::getpid()) const {
        return sysio::read_main_record(folder_.get(), pid);
    }
    // The one record of another process (a death test's child).
    std::optional<sysio::MainRecord> child_record() const {
        for (const sysio::MainProcess& process : sysio::read_main_processes(folder_.get())) {
            if (process.pid != ::getpid()) return record(process.pid);
        }
        return std::nullopt;
    }

    int run(std::vector<std::string> args) {
        CwdGuard cwd(dir.path());
        Argv argv(std::move(args));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = RunDrivesmith(argv.argc(), argv.argv(), drivers);
        err = ::testing::internal::GetCapturedStderr();
        out = ::testing::internal::GetCapturedStdout();
        // Close the module log so that every line is in the file before the test reads it.
        CLogger::GetInstance()->CloseHandle();
        return status;
    }

    // For a death test's child, the run that ends it: its standard streams stay the ones the death test reads.
    void run_ending(std::vector<std::string> args) {
        CwdGuard cwd(dir.path());
        Argv argv(std::move(args));
        RunDrivesmith(argv.argc(), argv.argv(), drivers);
    }

    zpkg_test::ScratchDir dir;
    RecordingDrivers drivers;
    std::string out;
    std::string err;

private:
    std::string record_folder_;
    sysio::UniqueFd folder_;
};

TEST_F(EntryTest, InventoryRunsCompletelyBeforeTheUpdateDriverIsBuilt) {
    EXPECT_EQ(run({"-i", "-u", "-o", "result.xml"}), 0);
    EXPECT_THAT(drivers.journal, ElementsAre("inventory(result.xml)", "GetInventory", "~inventory",
                                             "update(result.xml)", "Update", "~update"));
    EXPECT_EQ(zpkg_test::read_file(dir / "result.xml"), "update document");
    EXPECT_EQ(out, "");
}

TEST_F(EntryTest, WithoutOutputTheDriversGetAnEmptyName) {
    EXPECT_EQ(run({"-u"}), 0);
    EXPECT_THAT(drivers.journal, ElementsAre("update()", "Update", "~update"));
}

TEST_F(EntryTest, RejectedCommandLineRunsNothingAndExitsOne) {
    EXPECT_EQ(run({"-i", "-x"}), 1);
    EXPECT_EQ(run({"-i", "-o"}), 1);
    EXPECT_EQ(run({}), 1);
    EXPECT_THAT(drivers.journal, IsEmpty());
    EXPECT_THAT(entries_of(dir.path()), IsEmpty());
}

TEST_F(EntryTest, HelpBeforeAnOptionRunsNothingButHelpAfterItDoes) {
    EXPECT_EQ(run({"-h", "-i"}), 0);
    EXPECT_THAT(drivers.journal, IsEmpty());
    EXPECT_EQ(run({"-i", "-h"}), 0);
    EXPECT_EQ(out, drivesmith_test::kUsage);
    EXPECT_THAT(drivers.journal, ElementsAre("inventory()", "GetInventory", "~inventory"));
}

TEST_F(EntryTest, AnErrorInTheInventoryEndsTheRunWithZeroAndSkipsTheUpdate) {
    drivers.inventory_throws = true;
    EXPECT_EQ(run({"-i", "-u", "-d", "dbg.log", "-o", "r.xml"}), 0);
    EXPECT_THAT(drivers.journal, ElementsAre("inventory(r.xml)", "GetInventory", "~inventory"));
    EXPECT_FALSE(zpkg_test::exists(dir / "r.xml"));
    EXPECT_THAT(zpkg_test::read_file(dir / "dbg.log"), HasSubstr("adapter failed"));
}

// A stop that came while the update held a drive's flash: the update driver finishes (document written, driver and
// its adapters ended), the log is closed with the reason, and only then does the module end, on that signal.
TEST_F(EntryTest, AStopDuringAFlashEndsTheModuleOnItOnceTheUpdateDriverIsDone) {
    in_a_package();
    drivers.signal_during_flash = SIGTERM;
    drivers.journal_file = dir / "journal";
    EXPECT_EXIT(
        {
            run_ending({"-u", "-d", "dbg.log", "-o", "r.xml"});
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EQ(zpkg_test::read_file(dir / "journal"), "update(r.xml)\nUpdate\nflashed\n~update\n");
    EXPECT_EQ(zpkg_test::read_file(dir / "r.xml"), "update document");
    const auto lines = zpkg_test::lines_of(zpkg_test::read_file(dir / "dbg.log"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[lines.size() - 2], ::testing::EndsWith(": INFO: Update completed"));
    EXPECT_THAT(lines.back(), ::testing::EndsWith(": INFO: Drivesmith ends on signal 15 received during a drive's flash"));
    // Its record ends with the stop it ends on.
    const std::optional<sysio::MainRecord> made = child_record();
    ASSERT_TRUE(made.has_value());
    EXPECT_THAT(made->mode, ElementsAre("update"));
    EXPECT_EQ(made->end_status, SIGTERM);
}

// A result document that could not be written fails the run: exit status 1 and one line on standard error, the
// package runner's to show, but only once the drivers are done, their end steps with them (the update still runs
// after a lost inventory document; nothing of its drives is undone by it).
TEST_F(EntryTest, ALostDocumentFailsTheRunOnceTheDriversAreDone) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool inventoryLost, updateLost;
        std::vector<std::string> journal;
        std::string cause;
    };
    const Case cases[] = {
        {"update document", {"-u", "-o", "r.xml"}, false, true,
         {"update(r.xml)", "Update", "document lost", "~update"}, "r.xml: Cannot allocate memory"},
        {"update document on standard output", {"-u"}, false, true,
         {"update()", "Update", "document lost", "~update"}, "standard output: Cannot allocate memory"},
        {"inventory document, then an update", {"-i", "-u", "-o", "r.xml"}, true, false,
         {"inventory(r.xml)", "GetInventory", "document lost", "~inventory", "update(r.xml)", "Update", "~update"},
         "r.xml: Cannot allocate memory"},
    };
    for (const Case& c : cases) {
        drivers.journal.clear();
        drivers.inventory_document_lost = c.inventoryLost;
        drivers.update_document_lost = c.updateLost;
        EXPECT_EQ(run(c.args), 1) << c.name;
        EXPECT_EQ(drivers.journal, c.journal) << c.name;
        EXPECT_EQ(err, "Drivesmith: the result document could not be written: " + c.cause + "\n") << c.name;
        EXPECT_EQ(out, "") << c.name;
    }
    EXPECT_EQ(run({"-u", "-o", "r.xml"}), 0) << "the failure of an earlier run is kept";
}

// A stop recorded during the flash still ends the module on its signal; the lost document is told all the same.
TEST_F(EntryTest, ALostDocumentLeavesAStopDuringAFlashToEndTheModule) {
    drivers.signal_during_flash = SIGINT;
    drivers.update_document_lost = true;
    drivers.journal_file = dir / "journal";
    EXPECT_EXIT(
        {
            run_ending({"-u", "-d", "dbg.log", "-o", "r.xml"});
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGINT),
        "^Drivesmith: the result document could not be written: r\\.xml: Cannot allocate memory\n$");
    EXPECT_EQ(zpkg_test::read_file(dir / "journal"), "update(r.xml)\nUpdate\nflashed\ndocument lost\n~update\n");
    EXPECT_FALSE(zpkg_test::exists(dir / "r.xml"));
    const auto lines = zpkg_test::lines_of(zpkg_test::read_file(dir / "dbg.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(),
                ::testing::EndsWith(": INFO: Drivesmith ends on signal 2 received during a drive's flash"));
}

TEST_F(EntryTest, MissingDriversWriteNoDocumentAndSayWhyInTheLog) {
    drivers.available = false;
    EXPECT_EQ(run({"-i", "-u", "-d", "dbg.log", "-o", "r.xml"}), 0);
    EXPECT_THAT(drivers.journal, ElementsAre("inventory(r.xml)", "update(r.xml)"));
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("dbg.log", "qulmdebuglog"));
    auto log = zpkg_test::read_file(dir / "dbg.log");
    EXPECT_THAT(log, HasSubstr(": ERROR: No inventory driver in this build; no inventory document is written\n"));
    EXPECT_THAT(log, HasSubstr(": ERROR: No update driver in this build; no update document is written\n"));
}

TEST_F(EntryTest, MarkerLeftByThePackageRunnerOpensTheUpdateLog) {
    zpkg_test::write_file(dir / "qulmdebuglog", "");
    EXPECT_EQ(run({"-u", "-o", "update.xml"}), 0);
    auto lines = zpkg_test::lines_of(zpkg_test::read_file(dir / "debug_update.log"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(": Logger initialized"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(": Output file name =update.xml"));
    EXPECT_THAT(lines[0], HasSubstr("      drivesmith_entry.cpp:"));
    // Each line carries the source line of its own call.
    auto source_line = [](const std::string& line) { return line.substr(22, 36); };
    EXPECT_NE(source_line(lines[0]), source_line(lines[1]));
}

TEST_F(EntryTest, DebugBeforeAnyDriverOptionCreatesTheMarkerButNoLog) {
    EXPECT_EQ(run({"-d", "-i", "-o", "inv.xml"}), 0);
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("inv.xml", "qulmdebuglog"));
    EXPECT_EQ(zpkg_test::read_file(dir / "qulmdebuglog"), "");
}

TEST_F(EntryTest, WithoutDebugNothingIsLogged) {
    EXPECT_EQ(run({"-i", "-o", "inv.xml"}), 0);
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("inv.xml"));
}

// Within a package's run the module's record tells the package what its command line asks (the parsed one: a help
// after an option still runs it, an option after "-h" is never read, a rejected line asks nothing) and where its
// document goes (the last "-o"; none: its standard output) and, the last thing it writes, its own end with the status
// it returns.
TEST_F(EntryTest, TheRecordNamesTheModeOfTheParsedCommandLineAndEndsWithTheStatus) {
    in_a_package();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mode;
        int status;
        std::optional<std::string> output = std::nullopt;
    };
    const Case cases[] = {
        {{"-i", "-o", "r.xml"}, {"inventory"}, 0, "r.xml"},
        {{"-u", "-o", "r.xml"}, {"update"}, 0, "r.xml"},
        {{"-u", "-o", "a.xml", "-o", "r.xml"}, {"update"}, 0, "r.xml"},
        {{"-u", "-d", "dbg.log", "-i"}, {"inventory", "update"}, 0},
        {{"-i", "-h"}, {"inventory"}, 0},
        {{"-h", "-u"}, {}, 0},
        {{"-v"}, {}, 0},
        {{"-f", "-o", "-u"}, {}, 0, "-u"},  // "-u" is the output file's name here
        {{"-i", "-x"}, {}, 1},
        {{"-u", "-o"}, {}, 1},
        {{}, {}, 1},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(run(c.args), c.status);
        const std::optional<sysio::MainRecord> made = record();
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->mode, c.mode);
        EXPECT_TRUE(made->output_recorded);
        EXPECT_EQ(made->output, c.output);
        EXPECT_EQ(made->end_status, c.status << 8);
        EXPECT_THAT(made->drives, IsEmpty());
    }
}

// Outside a package (no folder named) the module writes no record anywhere.
TEST_F(EntryTest, OutsideAPackageNoRecordIsWritten) {
    EXPECT_EQ(run({"-u", "-o", "r.xml"}), 0);
    EXPECT_THAT(entries_of(dir.path()), ElementsAre("r.xml"));
}

// A vendor library that lets an exception out of its C entry point: the call fails, the driver goes on to its end
// (its document, its end steps), and the run fails then, the library and the exception named on standard error; the
// record's end says so.
TEST_F(EntryTest, ALibraryExceptionFailsTheRunOnceTheDriverIsDone) {
    in_a_package();
    struct Case {
        const char* what;
        const char* named;
    };
    for (const Case c : {Case{"flash engine fault\nat block 7", "flash engine fault at block 7"},
                         Case{"", "an unknown exception"}}) {
        SCOPED_TRACE(c.named);
        ForgetLibraryFailures();
        drivers.journal.clear();
        drivers.library_throws = c.what;
        EXPECT_EQ(run({"-u", "-d", "dbg.log", "-o", "r.xml"}), 1);
        EXPECT_THAT(drivers.journal, ElementsAre("update(r.xml)", "Update", "library answered 7", "~update"));
        EXPECT_EQ(zpkg_test::read_file(dir / "r.xml"), "update document");
        EXPECT_EQ(err, "Drivesmith: ./libvendor.so let an exception out of VendorFlash: " + std::string(c.named) +
                           "; the library was not used any further\n");
        EXPECT_THAT(zpkg_test::read_file(dir / "dbg.log"),
                    HasSubstr(": ERROR: ./libvendor.so let an exception out of VendorFlash: " + std::string(c.named) +
                              "; the call failed, no further call goes into the library and it stays loaded\n"));
        const std::optional<sysio::MainRecord> made = record();
        ASSERT_TRUE(made.has_value());
        EXPECT_EQ(made->end_status, 1 << 8);
    }
    // Its line comes before a lost document's, which stays the last.
    ForgetLibraryFailures();
    drivers.library_throws = "fault";
    drivers.update_document_lost = true;
    EXPECT_EQ(run({"-u", "-o", "r.xml"}), 1);
    EXPECT_EQ(err, "Drivesmith: ./libvendor.so let an exception out of VendorFlash: fault; the library was not used "
                   "any further\nDrivesmith: the result document could not be written: r.xml: Cannot allocate "
                   "memory\n");
}

}  // namespace
