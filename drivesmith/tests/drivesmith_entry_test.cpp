#include "drivesmith/drivesmith_entry.h"

#include "drivesmith/flash_signal_hold.h"
#include "drivesmith/nvme_common_utils.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <stdexcept>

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
    void SetUp() override { CLogger::GetInstance()->CloseHandle(); }
    void TearDown() override { CLogger::GetInstance()->CloseHandle(); }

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

}  // namespace
