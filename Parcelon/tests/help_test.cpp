// Help text and the pager of the release notes. The pager runs against the host's own programs: stub "less"
// scripts first on PATH record what they receive, and the real "less" shows what a user without a terminal sees.
#include "Parcelon/help.h"
#include "Parcelon/tests/expected_help.h"

#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

using namespace zpkg_test;

namespace {

// The LESS value, one line, with its backslashes.
const std::string kExpectedLess =
    R"(-PPage notes with 'less', press 'q' to continue Qulm exec; .?ltlines %lt-%lb?L/%L. ?e\(END\) :?pB%pB\%..%t)"
    R"($-PwCtrl-c to interrupt$-P=Release Notes; .?ltlines %lt-%lb?L/%L. ?e\(END\) :?pB%pB\%..%t)";

// Runs the pager with PATH set to the given folders only, standard output captured; restores PATH afterwards.
class Pager : public testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        const char* less = std::getenv("LESS");
        saved_less_ = less ? less : "<unset>";
        ::unsetenv("LESSSECURE");
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("LESSSECURE");
    }

    std::string page(const std::string& path, const std::string& text) {
        ::setenv("PATH", path.c_str(), 1);
        testing::internal::CaptureStdout();
        parcelon::show_release_notes(text);
        std::string out = testing::internal::GetCapturedStdout();
        ::setenv("PATH", saved_path_.c_str(), 1);
        return out;
    }

    // A folder holding links to the host programs named.
    std::string bin_with(std::initializer_list<const char*> programs) {
        std::string dir = scratch_.mkdir("bin-" + std::to_string(++bins_));
        for (const char* p : programs) {
            auto found = sysio::spawn({"bash", "-c", std::string("type -P ") + p});
            std::string target = found.out.substr(0, found.out.find('\n'));
            EXPECT_FALSE(target.empty()) << p;
            std::filesystem::create_symlink(target, dir + "/" + p);
        }
        return dir;
    }

    ScratchDir scratch_;
    std::string saved_path_;
    std::string saved_less_;
    int bins_ = 0;
};

}  // namespace

TEST(Help, TextIsByteExactWithEmptyFirstAndLastLine) {
    testing::internal::CaptureStdout();
    parcelon::print_help();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), parcelon_test::kExpectedHelp);
}

TEST_F(Pager, StubPagerGetsTheNotesWithItsPromptAndSecureMode) {
    const std::string seen = scratch_ / "seen";
    std::string stub_dir = bin_with({"echo", "cat", "printf"});
    write_script(stub_dir + "/less", "cat > '" + seen + ".stdin'\n"
                                     "printf '%s' \"$LESS\" > '" + seen + ".less'\n"
                                     "printf '%s' \"${LESSSECURE-unset}\" > '" + seen + ".secure'\n"
                                     "echo 'pager ran'\n");
    const std::string notes = "Release Title\nNVMe firmware 2.1 \xE2\x80\x94 with \"quotes\", $HOME and `ticks`";
    EXPECT_EQ(page(stub_dir, notes), "pager ran\n");
    // echo adds one line feed; the text passes without a shell.
    EXPECT_EQ(read_file(seen + ".stdin"), notes + "\n");
    EXPECT_EQ(read_file(seen + ".less"), kExpectedLess);
    EXPECT_EQ(read_file(seen + ".secure"), "1");
    // LESS is the pager's alone; LESSSECURE stays for every child started later in the run.
    EXPECT_EQ(std::getenv("LESS") ? std::string(std::getenv("LESS")) : "<unset>", saved_less_);
    EXPECT_STREQ(std::getenv("LESSSECURE"), "1");
    auto later = sysio::spawn({"sh", "-c", "printf '%s' \"$LESSSECURE\""});
    EXPECT_EQ(later.out, "1");
}

TEST_F(Pager, MissingProgramsShowNothingAndReturn) {
    // No echo: nothing is started and the environment stays as it was.
    EXPECT_EQ(page(scratch_.mkdir("empty"), "notes"), "");
    EXPECT_EQ(std::getenv("LESSSECURE"), nullptr);
    // echo but no pager: nothing shown, the call still returns.
    EXPECT_EQ(page(bin_with({"echo"}), "notes"), "");
    EXPECT_STREQ(std::getenv("LESSSECURE"), "1");
}

TEST_F(Pager, RealPagerCopiesTheNotesWhenOutputIsNoTerminal) {
    const std::string notes = "Update Package 26.07.00 (BLD_70) \nline two\n\nlast line";
    EXPECT_EQ(page(bin_with({"echo", "less"}), notes), notes + "\n");
}

// At a terminal the pager must be able to read the keyboard: it shows the notes with its own prompt and ends on
// "q". A pager started outside the terminal's foreground process group would be stopped by the system instead.
TEST_F(Pager, UserLeavesThePagerWithQAtATerminal) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave_name = ::ptsname(master);
    struct winsize size = {24, 80, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    const std::string bin = bin_with({"echo", "less"});

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A session of its own with the terminal as its controlling terminal, as a user's shell has.
        ::setsid();
        int slave = ::open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(90);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::setenv("PATH", bin.c_str(), 1);
        ::setenv("TERM", "vt100", 1);
        parcelon::show_release_notes("Release Title\nNVMe firmware");
        ::_exit(0);
    }

    std::string screen;
    bool quit_sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the last holder of the terminal has gone
        screen.append(buffer, static_cast<size_t>(got));
        if (!quit_sent && screen.find("press 'q' to continue Qulm exec") != std::string::npos) {
            ASSERT_EQ(::write(master, "q", 1), 1);
            quit_sent = true;
        }
    }
    // The terminal reports its end as the child closes it, a moment before the child can be reaped: wait for
    // the exit itself, within what is left of the deadline.
    int status = 0;
    int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (exit_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{exit_fd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        ::close(exit_fd);
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    EXPECT_TRUE(quit_sent) << screen;
    EXPECT_NE(screen.find("NVMe firmware"), std::string::npos) << screen;
    EXPECT_NE(screen.find("(END)"), std::string::npos) << screen;
    ASSERT_EQ(done, pid) << "the pager did not end on q: " << screen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
