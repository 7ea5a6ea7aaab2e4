// How a run's main process (the device module) makes itself known, and what a reader of its folder takes for an
// announcement: the folder is the package's, and nothing in it is followed through a link or read past its bound.
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace {

// The folder named in this process's environment while the object lives.
class NamedFolder {
public:
    explicit NamedFolder(const std::string& path) { ::setenv(sysio::kMainProcessFolderName, path.c_str(), 1); }
    ~NamedFolder() { ::unsetenv(sysio::kMainProcessFolderName); }
    NamedFolder(const NamedFolder&) = delete;
    NamedFolder& operator=(const NamedFolder&) = delete;
};

// The folder as the package makes it for a run, open for announcements, then given the mode.
std::string folder_of(zpkg_test::ScratchDir& dir, mode_t mode) {
    std::string path;
    const sysio::UniqueFd made(sysio::make_main_process_folder(dir.path(), path));
    EXPECT_TRUE(made) << std::strerror(errno);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
}

// The announcements a reader of the folder takes, as the package reads them.
std::vector<sysio::MainProcess> read_back(const std::string& folder) {
    const sysio::UniqueFd opened(sysio::open_main_process_folder(folder));
    EXPECT_TRUE(opened) << std::strerror(errno);
    return opened ? sysio::read_main_processes(opened.get()) : std::vector<sysio::MainProcess>{};
}

// The names in the folder but the one that keeps it open.
std::vector<std::string> announcements_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename() != "open") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(MainProcess, TextIsReadBackAndAnythingElseIsNone) {
    const sysio::MainProcess process{.pid = 4242, .start_time = 987654, .session = 4200};
    EXPECT_EQ(sysio::main_process_text(process), "4242 987654 4200\n");
    EXPECT_EQ(sysio::parse_main_process(sysio::main_process_text(process)), process);
    // Session 0: one whose leader lives outside the PID namespace.
    EXPECT_EQ(sysio::parse_main_process("4242 987654 0\n"), (sysio::MainProcess{4242, 987654, 0}));
    for (const char* text : {"", "4242 987654 1", "4242\n", "4242 987654\n", " 4242 987654 1\n", "4242  987654 1\n",
                             "-1 5 1\n", "0 5 1\n", "4242 98x 1\n", "4242 987654 -1\n", "4242 987654 1 2\n",
                             "4242 987654 1 \n", "4242 987654 1\n\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(sysio::parse_main_process(text));
    }
    EXPECT_FALSE(sysio::parse_main_process(std::string(sysio::kMainProcessTextLimit, '1') + "\n"));
}

// The module names itself (its pid, its start time as /proc has it) in the folder its environment names, as one file
// put in place whole; without a folder named it does nothing.
TEST(MainProcess, AProcessMakesItselfKnownInTheFolderItsEnvironmentNames) {
    zpkg_test::ScratchDir dir;
    const std::string folder = folder_of(dir, 0700);
    {
        NamedFolder named(folder);
        ASSERT_EQ(sysio::announce_main_process({"update"}, std::nullopt), 0);
    }
    const std::optional<sysio::ProcessStat> self = sysio::read_process_stat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(zpkg_test::read_file_or_empty(folder + "/" + std::to_string(::getpid())),
              std::to_string(::getpid()) + " " + std::to_string(self->start_time) + " " + std::to_string(::getsid(0)) +
                  "\nmode update\noutput\n");
    EXPECT_EQ(announcements_in(folder), std::vector<std::string>{std::to_string(::getpid())})
        << "a temporary name was left behind";
    EXPECT_EQ(read_back(folder), (std::vector<sysio::MainProcess>{{::getpid(), self->start_time, ::getsid(0)}}));

    // Nothing named: nothing written.
    zpkg_test::ScratchDir other;
    EXPECT_EQ(sysio::announce_main_process({"update"}, std::nullopt), 0);
}

// A folder that is not the package's as it made it (a link to one, one others may write to, a relative name) is not
// written to, and a name planted in it is never followed: the file outside stays as it was.
TEST(MainProcess, NothingIsWrittenThroughALinkNorIntoAFolderOthersMayWriteTo) {
    struct Case {
        const char* name;
        mode_t mode;
        bool link_to_folder;
        const char* planted;  // a link to the outside file, at this name in the folder
        int error;            // 0: written, into the folder itself
        bool another_owner = false;
    };
    const std::string pid = std::to_string(::getpid());
    const Case cases[] = {
        {"a folder others may write to", 0777, false, nullptr, EPERM},
        {"a folder its group may write to", 0770, false, nullptr, EPERM},
        {"a folder of another user", 0700, false, nullptr, EPERM, true},
        {"a link to the folder", 0700, true, nullptr, ENOTDIR},
        {"a link at the temporary name", 0700, false, "temporary", 0},
        {"a link at the final name", 0700, false, "final", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        const std::string folder = folder_of(dir, c.mode);
        // Another user than this process's, whoever runs the test: root's folder for a user, nobody's for root.
        if (c.another_owner) {
            ASSERT_EQ(::chown(folder.c_str(), ::geteuid() == 0 ? 65534 : 0, ::getegid()), 0);
        }
        const std::string outside = dir / "outside";
        zpkg_test::write_file(outside, "untouched\n");
        if (c.planted) {
            const std::string at = folder + "/" + (std::string(c.planted) == "final" ? pid : "." + pid + ".new");
            ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
        }
        std::string named = folder;
        if (c.link_to_folder) {
            named = dir / "link";
            ASSERT_EQ(::symlink(folder.c_str(), named.c_str()), 0);
        }
        int error;
        {
            NamedFolder env(named);
            error = sysio::announce_main_process({"update"}, std::nullopt);
        }
        // O_NOFOLLOW on a link to a folder with O_DIRECTORY: ENOTDIR (or ELOOP on some kernels).
        if (c.error == ENOTDIR) EXPECT_TRUE(error == ENOTDIR || error == ELOOP) << error;
        else EXPECT_EQ(error, c.error);
        EXPECT_EQ(zpkg_test::read_file_or_empty(outside), "untouched\n");
        struct stat st;
        const bool written = ::lstat((folder + "/" + pid).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(written, c.error == 0);
    }
    NamedFolder relative("modules");
    EXPECT_EQ(sysio::announce_main_process({"update"}, std::nullopt), EINVAL);
}

// What the package reads back: only regular files named by the pid their first line holds, within the record's bound;
// anything else in the folder is no announcement.
TEST(MainProcess, OnlyASmallRegularFileNamedByItsPidIsAnAnnouncement) {
    zpkg_test::ScratchDir dir;
    const std::string folder = folder_of(dir, 0700);
    zpkg_test::write_file(folder + "/100", "100 5000 90\n");
    zpkg_test::write_file(folder + "/101", "102 5000 90\n");                         // names another pid
    // Past the bound.
    zpkg_test::write_file(folder + "/103", "103 5000 90\n" + std::string(sysio::kMainRecordLimit, ' '));
    zpkg_test::write_file(folder + "/109", "109 5000 90" + std::string(100, ' ') + "\n");  // a first line too long
    zpkg_test::write_file(folder + "/.104.new", "104 5000 90\n");                   // not put in place yet
    zpkg_test::write_file(folder + "/x105", "105 5000 90\n");
    zpkg_test::write_file(dir / "elsewhere", "106 5000 90\n");
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (folder + "/106").c_str()), 0);
    ASSERT_EQ(::mkdir((folder + "/107").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((folder + "/108").c_str(), 0600), 0);  // never waited on
    EXPECT_EQ(read_back(folder), (std::vector<sysio::MainProcess>{{100, 5000, 90}}));
}

// However many other entries the folder holds, every announcement in it is read: one lost would leave the run
// without its module. Made before them and after them, it is past the first thousand in the listing's order either
// way.
TEST(MainProcess, AnAnnouncementAmongThousandsOfOtherEntriesIsRead) {
    for (const bool announced_first : {true, false}) {
        SCOPED_TRACE(announced_first ? "made first" : "made last");
        zpkg_test::ScratchDir dir;
        const std::string folder = folder_of(dir, 0700);
        if (announced_first) zpkg_test::write_file(folder + "/100", "100 5000 90\n");
        for (int i = 0; i < 2000; ++i) zpkg_test::write_file(folder + "/.junk" + std::to_string(i), "");
        if (!announced_first) zpkg_test::write_file(folder + "/100", "100 5000 90\n");
        EXPECT_EQ(read_back(folder), (std::vector<sysio::MainProcess>{{100, 5000, 90}}));
    }
}

// Once the package has closed the folder (its run is over), a process that makes itself known there is told so: its
// announcement may be in place, but nobody waits for it. Before, it is made known as ever.
TEST(MainProcess, AProcessThatMakesItselfKnownInAClosedFolderIsToldItsRunIsOver) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "open");
        zpkg_test::ScratchDir dir;
        std::string folder;
        const sysio::UniqueFd made(sysio::make_main_process_folder(dir.path(), folder));
        ASSERT_TRUE(made);
        if (closed) {
            ASSERT_EQ(sysio::close_main_process_folder(made.get()), 0);
        }
        NamedFolder named(folder);
        EXPECT_EQ(sysio::announce_main_process({"update"}, std::nullopt), closed ? ECANCELED : 0);
        // Closed again (an outside run's later judgement does so too): nothing changes.
        EXPECT_EQ(sysio::close_main_process_folder(made.get()), 0);
    }
}

// The record after the announcement: each fact the module adds is read back as it wrote it, whatever its drive names
// hold; a line still being written, or one of no kind the reader knows, is passed over, and nothing is read past the
// bound.
TEST(MainProcess, TheRecordIsReadBackFactByFact) {
    zpkg_test::ScratchDir dir;
    const std::string folder = folder_of(dir, 0700);
    NamedFolder named(folder);
    ASSERT_EQ(sysio::announce_main_process({"inventory", "update"}, "a b\tc.xml"), 0);
    const sysio::RecordedDrive plain{"NVMe SSD 1", "Firmware", "2.0.0", sysio::RecordedDrive::Reset::None};
    const sysio::RecordedDrive odd{"a\tb\\c\nd\re", "", "v\\t", sysio::RecordedDrive::Reset::PowerCycle};
    for (const std::string& line :
         {sysio::main_helper_line({4321, 99}), sysio::main_drive_line(plain), sysio::main_drive_line(odd),
          std::string("later kind of fact 1\n"), sysio::main_end_line(3 << 8)})
        ASSERT_EQ(sysio::record_main_fact(line), 0) << line;
    const std::optional<sysio::ProcessStat> self = sysio::read_process_stat(::getpid());
    ASSERT_TRUE(self);
    const sysio::UniqueFd opened(sysio::open_main_process_folder(folder));
    ASSERT_TRUE(opened);
    std::optional<sysio::MainRecord> record = sysio::read_main_record(opened.get(), ::getpid());
    ASSERT_TRUE(record);
    sysio::MainRecord expected;
    expected.process = {::getpid(), self->start_time, ::getsid(0)};
    expected.mode = {"inventory", "update"};
    expected.output_recorded = true;
    expected.output = "a b\tc.xml";
    expected.helpers = {{4321, 99}};
    expected.drives = {plain, odd};
    expected.end_status = 3 << 8;
    EXPECT_EQ(*record, expected);
    EXPECT_TRUE(record->does("update"));
    EXPECT_FALSE(record->does("updat"));
    // The step's work: its mode, and where the step asked for its document.
    EXPECT_TRUE(record->does(sysio::MainWork{}));
    EXPECT_TRUE(record->does(sysio::MainWork{"update", false, std::nullopt}));
    EXPECT_TRUE(record->does(sysio::MainWork{"inventory", true, "a b\tc.xml"}));
    EXPECT_FALSE(record->does(sysio::MainWork{"inventory", true, std::nullopt}));
    EXPECT_FALSE(record->does(sysio::MainWork{"inventory", true, "inv.xml"}));
    // The announcement is read as ever, whatever follows it.
    EXPECT_EQ(read_back(folder), std::vector<sysio::MainProcess>{expected.process});

    // A stop it ends on, and lines that are no facts (a last one still being written among them).
    const std::string first = sysio::main_process_text({7, 8, 9});
    struct Case {
        const char* name;
        std::string text;
        std::optional<int> end;
        size_t drives;
    };
    const Case cases[] = {
        {"ends on a stop", first + "mode update\n" + sysio::main_end_line(SIGTERM), SIGTERM, 0},
        {"end being written", first + "mode update\nend exit 0", std::nullopt, 0},
        {"end of no kind", first + "mode update\nend exit 256\nend signal 0\nend exit x\n", std::nullopt, 0},
        {"drive with a field short", first + "mode\ndrive none\ta\tb\n", std::nullopt, 0},
        {"drive with a bad escape", first + "mode\ndrive none\ta\\x\tb\tc\n", std::nullopt, 0},
        {"drive with an unknown reset", first + "mode\ndrive soon\ta\tb\tc\n", std::nullopt, 0},
        {"no mode line", first + sysio::main_drive_line(plain), std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record = sysio::parse_main_record(c.text);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->end_status, c.end);
        EXPECT_EQ(record->drives.size(), c.drives);
    }
    EXPECT_FALSE(sysio::parse_main_record("7 8 9"));
    EXPECT_FALSE(sysio::parse_main_record("mode update\n"));
}

// A fact is added to an announced record only, in the folder as the package made it, never through a link, and never
// past the bound.
TEST(MainProcess, AFactGoesOnlyToTheProcessRecordAndNeverPastTheBound) {
    zpkg_test::ScratchDir dir;
    const std::string folder = folder_of(dir, 0700);
    NamedFolder named(folder);
    const std::string end = sysio::main_end_line(0);
    EXPECT_EQ(sysio::record_main_fact(end), ENOENT) << "written without an announcement";
    const std::string outside = dir / "outside";
    zpkg_test::write_file(outside, "untouched\n");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/" + std::to_string(::getpid())).c_str()), 0);
    EXPECT_EQ(sysio::record_main_fact(end), ENOENT);
    EXPECT_EQ(zpkg_test::read_file_or_empty(outside), "untouched\n");
    ASSERT_EQ(::unlink((folder + "/" + std::to_string(::getpid())).c_str()), 0);

    ASSERT_EQ(sysio::announce_main_process({"update"}, std::nullopt), 0);
    EXPECT_EQ(sysio::record_main_fact("two\nlines\n"), EINVAL);
    const std::string path = folder + "/" + std::to_string(::getpid());
    const std::string filler = "filler " + std::string(1000, 'x') + "\n";
    int error = 0;
    while ((error = sysio::record_main_fact(filler)) == 0) {
    }
    EXPECT_EQ(error, EFBIG);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), sysio::kMainRecordLimit);
    EXPECT_GT(static_cast<size_t>(st.st_size) + filler.size(), sysio::kMainRecordLimit);
    // A short fact still fits where it does; the record is read whole up to the bound.
    while (sysio::record_main_fact(end) == 0) {
    }
    const sysio::UniqueFd opened(sysio::open_main_process_folder(folder));
    const std::optional<sysio::MainRecord> record = sysio::read_main_record(opened.get(), ::getpid());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->end_status, 0);
    EXPECT_FALSE(record->over_limit);
    // Past the bound (written by another hand): read up to it, and said.
    zpkg_test::write_file(path, zpkg_test::read_file_or_empty(path) + filler);
    EXPECT_FALSE(sysio::read_main_record(opened.get(), ::getpid())) << "a record past the bound is no announcement";
    EXPECT_TRUE(sysio::parse_main_record(zpkg_test::read_file_or_empty(path))->over_limit);
}
