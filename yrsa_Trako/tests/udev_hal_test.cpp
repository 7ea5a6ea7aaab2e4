// Udev rules and the hal daemon on fixture hosts: rule folders, udev tools and the hal init script below the test
// host root, the shipped rule files in the working folder, and every command recorded by the command runner and
// then really run by the shell, so that copies, modes and stub tools show what the commands did.
#include "yrsa_Trako/udev_hal.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "yrsa_Trako/host_os.h"
#include "yrsa_Trako/secure_kobal.h"
#include "yrsa_Trako/tests/trako_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zpkg_test::CommandCall;
using zpkg_test::count_of;
using zpkg_test::exists;
using zpkg_test::read_file;
using zpkg_test::read_file_or_empty;
using zpkg_test::write_file;
using zpkg_test::write_script;

namespace {

// Each folder ends in a slash, so the tests append a rule file's name to it directly.
const char* const kFolders[] = {RHatUdevLibDir, AltUdevLibDir1, AltUdevLibDir2};
const char* const kRuleFiles[] = {SecUpdUsbRules, SecUpdZorvRules};

std::string shipped(const std::string& name) { return std::string(ZPKG_TRAKO_UDEV_DIR) + "/" + name; }

// Runs the library's commands for real but keeps their effects in scratch folders: host paths lie
// below root_, and PATH holds only tools_. The base fixture has already changed into work_, so the
// rule files copied there are found by the bare names that the cp commands use.
class UdevHal : public TrakoFixture {
protected:
    // No release text is given; tests that depend on the kind of host set m_osType themselves.
    // root_ is declared before host_, so it exists when host_ is built on it.
    UdevHal() : host_(root_, std::nullopt, std::string("Linux")) {
        // Record every command, then let the shell really run it.
        runner_.respond([](const CommandCall& call) {
            // Calls the system runner directly, because the runner in force is this recorder.
            CSystemCommandRunner system;
            return call.shell ? system.RunShell(call.text) : system.RunProgram(call.argv);
        });
        // Commands whose output is wanted arrive here instead: the text goes into the caller's
        // string and the exit status is returned, so the hal status check sees both parts of a
        // stub's answer.
        runner_.respond_output([](const CommandCall& call, std::string& output) {
            return CSystemCommandRunner().RunShellOutput(call.text, output);
        });
        // The package's rule files in the working folder.
        for (const char* file : kRuleFiles) std::filesystem::copy_file(shipped(file), work_ / file);
        // Only the tools the commands need on PATH, so no udevadm of this machine is ever found.
        const char* path = std::getenv("PATH");
        // getenv gives null for an unset variable, from which a std::string must not be built.
        previous_path_ = path != nullptr ? path : "";
        // Two links are enough, because the stub scripts use only echo, printf and exit, which the
        // shell has built in.
        for (const char* tool : {"cp", "chmod"}) {
            const std::string real = realTool(tool);
            std::filesystem::create_symlink(real, tools_ / tool);
        }
        ::setenv("PATH", tools_.path().c_str(), 1);
        // Has to happen before a test builds its secureKobal, as the marker takes effect when the
        // object is constructed.
        enableDebugLog();
    }
    // PATH belongs to the whole process; left alone, it would point later tests at a tools_ folder
    // that is about to be removed.
    ~UdevHal() override { ::setenv("PATH", previous_path_.c_str(), 1); }

    // Looks in fixed folders rather than on PATH. A missing tool throws, which fails the test
    // during set-up instead of in some later command.
    static std::string realTool(const char* tool) {
        for (const char* folder : {"/usr/bin/", "/bin/"}) {
            if (exists(std::string(folder) + tool)) return std::string(folder) + tool;
        }
        throw std::runtime_error(std::string("no ") + tool + " here");
    }

    // Plain joining, so the path must begin with a slash.
    std::string host(const std::string& path) const { return root_.path() + path; }
    void makeFolders(std::initializer_list<const char*> folders) const {
        for (const char* folder : folders) std::filesystem::create_directories(host(folder));
    }
    // A stub tool that appends its arguments to <root>/<name>.calls.
    void stubTool(const std::string& path, const std::string& name) const {
        // "$*" puts all arguments on one line, so each call adds exactly one line to the file. The
        // slash operator binds tighter than +, so the file's path is complete before the quotes
        // are joined around it.
        write_script(path, "echo \"$*\" >> '" + root_ / (name + ".calls") + "'\n");
    }
    // A stub that never ran has left no file, which reads as an empty string.
    std::string calls(const std::string& name) const { return read_file_or_empty(root_ / (name + ".calls")); }
    // A hal init script that answers "status" with `text` and `status`, and records every request.
    void halScript(const std::string& text, int status) const {
        // The text stands inside single quotes in the script, so it must not contain one itself.
        // Requests other than "status" are recorded and fall through to exit status 0.
        write_script(host(HalDaemonScript), "echo \"$1\" >> '" + root_ / "hal.calls" + "'\n"
                                            "if [ \"$1\" = status ]; then printf '%s' '" + text + "'; exit " +
                                            std::to_string(status) + "; fi\n");
    }
    // Must match the library's command to the letter, since tests compare the recorded texts
    // whole.
    std::string reloadCommand() const { return host(UdevAdmTool) + " control --reload-rules > /dev/null 2>&1"; }

    zpkg_test::ScratchDir root_;
    zpkg_test::ScratchDir tools_;
    zpkg_test::FixtureHost host_;
    std::string previous_path_;
};

TEST_F(UdevHal, RedhatInstallCopiesBothRulesAndReloadsTwice) {
    makeFolders({RHatUdevLibDir});
    stubTool(host(UdevAdmTool), "udevadm");
    {
        // The object is gone before the checks below, so the exact command list also covers
        // whatever its destructor might run.
        secureKobal kobal{kTrakoNoStartUp};
        kobal.m_osType = REDHAT;
        EXPECT_TRUE(kobal.udevhalInstall());
    }

    const std::string folder = host(RHatUdevLibDir);
    for (const char* file : kRuleFiles) {
        EXPECT_EQ(read_file(folder + file), read_file(shipped(file))) << file;
        // stat is named by its full path because PATH no longer leads to it.
        EXPECT_EQ(zpkg_test::run_tool({"/usr/bin/stat", "-c", "%a", folder + file}), "755\n") << file;
    }
    // Each file is copied before its mode is changed, and both reloads follow the second file, so
    // udev reads its rules with both in place. The folder already ends in a slash, hence the
    // double slash in the chmod paths.
    EXPECT_THAT(runner_.texts(),
                ElementsAre("cp -fH 98-secupdusb.rules " + folder + " > /dev/null 2>&1",
                            "chmod 755 " + folder + "/98-secupdusb.rules  > /dev/null 2>&1",
                            "cp -fH 00-secupd-zorv.rules " + folder + " > /dev/null 2>&1",
                            "chmod 755 " + folder + "/00-secupd-zorv.rules  > /dev/null 2>&1", reloadCommand(),
                            reloadCommand()));
    // Shows that the reloads really reached the tool and were not merely recorded.
    EXPECT_EQ(calls("udevadm"), "control --reload-rules\ncontrol --reload-rules\n");
    EXPECT_THAT(debugLog(), HasSubstr("RestartUdevRules restarted \n"));
    EXPECT_THAT(debugLog(), HasSubstr("Udev rule successfully Installed"));
    // Nothing went into the other folders on a REDHAT host.
    EXPECT_FALSE(exists(host(AltUdevLibDir1)));
}

TEST_F(UdevHal, UninstallRemovesTheRulesFromAllThreeFolders) {
    makeFolders({RHatUdevLibDir, AltUdevLibDir1, AltUdevLibDir2});
    stubTool(host(UdevAdmTool), "udevadm");
    for (const char* folder : kFolders)
        for (const char* file : kRuleFiles) write_file(host(folder) + file, "rule\n");
    // A foreign rule file, to show that removal goes by name and does not empty the folder.
    write_file(host(RHatUdevLibDir) + "99-other.rules", "keep\n");

    secureKobal kobal{kTrakoNoStartUp};
    kobal.m_osType = REDHAT;
    EXPECT_TRUE(kobal.udevhalUninstall());
    for (const char* folder : kFolders)
        for (const char* file : kRuleFiles) EXPECT_FALSE(exists(host(folder) + file)) << folder << file;
    EXPECT_TRUE(exists(host(RHatUdevLibDir) + "99-other.rules"));
    // No rm appears: the files are removed without the command runner, and only the reloads go
    // through it.
    EXPECT_THAT(runner_.texts(), ElementsAre(reloadCommand(), reloadCommand()));
    EXPECT_THAT(debugLog(), HasSubstr("Udev  successfully Uninstalled"));

    // Nothing left to remove is no failure.
    EXPECT_TRUE(kobal.udevhalUninstall());
}

TEST_F(UdevHal, OtherOsTypesGetTheRulesInAllThreeFoldersAndReportFailure) {
    makeFolders({RHatUdevLibDir, AltUdevLibDir1, AltUdevLibDir2});
    stubTool(host(UdevAdmTool), "udevadm");
    secureKobal kobal{kTrakoNoStartUp};
    kobal.m_osType = CENTOS;
    // False does not mean that nothing changed: on this OS type the rules are copied to all three
    // folders and udev is reloaded, so an uninstall is still needed to clear them.
    EXPECT_FALSE(kobal.udevhalInstall());
    for (const char* folder : kFolders)
        for (const char* file : kRuleFiles)
            EXPECT_EQ(read_file(host(folder) + file), read_file(shipped(file))) << folder << file;
    EXPECT_EQ(count_of(calls("udevadm"), "control --reload-rules"), 2u);
    EXPECT_THAT(debugLog(), HasSubstr("Udev rule is not Installed"));

    EXPECT_TRUE(kobal.udevhalUninstall());
    for (const char* folder : kFolders)
        for (const char* file : kRuleFiles) EXPECT_FALSE(exists(host(folder) + file)) << folder << file;
}

TEST_F(UdevHal, MissingRuleFolderIsLoggedAndInstallGoesOn) {
    stubTool(host(UdevAdmTool), "udevadm");
    secureKobal kobal{kTrakoNoStartUp};
    kobal.m_osType = REDHAT;
    // No rule folder was made, yet the install reports success on a REDHAT host.
    EXPECT_TRUE(kobal.udevhalInstall());
    // One line for each of the two rule files.
    EXPECT_EQ(count_of(debugLog(), "/etc/udev/rules.d/ Path does not exists\n"), 2u);
    // Neither cp nor chmod is tried for a folder that is not there, while both reloads still run.
    EXPECT_THAT(runner_.texts(), ElementsAre(reloadCommand(), reloadCommand()));
}

TEST_F(UdevHal, ReloadToolChoice) {
    // The values index stubs and commands below, so all three must keep the same order. None is 0
    // and has empty entries there; the loops over the stubs start at SbinUdevadm to pass over it.
    enum Tool { None, SbinUdevadm, SbinUdevcontrol, PathUdevadm };
    struct Case {
        const char* name;
        bool sbinUdevadm;
        bool sbinUdevcontrol;
        bool udevadmOnPath;
        Tool ran;
    };
    // The rows show the order of preference: udevadm in its fixed place, then udevcontrol in its
    // fixed place, then udevadm found on PATH.
    const Case cases[] = {
        {"newer udev", true, true, true, SbinUdevadm},
        {"older udev", false, true, true, SbinUdevcontrol},
        {"udevadm on PATH only", false, false, true, PathUdevadm},
        {"no tool at all", false, false, false, None},
    };
    const char* const stubs[] = {"", "sbin-udevadm", "udevcontrol", "path-udevadm"};
    const std::string commands[] = {"", host(UdevAdmTool) + " control --reload-rules > /dev/null 2>&1",
                                    host(UdevControlTool) + " reload_rules > /dev/null 2>&1",
                                    tools_ / "udevadm" + " control --reload-rules > /dev/null 2>&1"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tools and call records of the previous row must go first: a leftover udevadm would win
        // again in the "older udev" row, and the stubs append to their records.
        std::filesystem::remove_all(root_ / "sbin");
        std::filesystem::remove(tools_ / "udevadm");
        for (int stub = SbinUdevadm; stub <= PathUdevadm; ++stub)
            std::filesystem::remove(root_ / (std::string(stubs[stub]) + ".calls"));
        if (c.sbinUdevadm) stubTool(host(UdevAdmTool), stubs[SbinUdevadm]);
        if (c.sbinUdevcontrol) stubTool(host(UdevControlTool), stubs[SbinUdevcontrol]);
        if (c.udevadmOnPath) stubTool(tools_ / "udevadm", stubs[PathUdevadm]);
        // A recorder of its own for each row, so texts() holds this row's commands only.
        zpkg_test::RecordingCommandRunner fresh;
        fresh.respond([](const CommandCall& call) { return CSystemCommandRunner().RunShell(call.text); });
        zpkg_test::ScopedCommandRunner in_force(fresh);

        secureKobal kobal{kTrakoNoStartUp};
        // Holds for the last row too: having no reload tool counts as success, with no command
        // run.
        EXPECT_TRUE(kobal.RestartUdevRules());
        EXPECT_EQ(fresh.texts(), c.ran == None ? std::vector<std::string>{} : std::vector<std::string>{commands[c.ran]});
        // Only the chosen stub may have a record. With None, no stub number matches, so all three
        // must be empty.
        for (int stub = SbinUdevadm; stub <= PathUdevadm; ++stub)
            EXPECT_EQ(calls(stubs[stub]).empty(), stub != c.ran) << stubs[stub];
    }
}

TEST_F(UdevHal, UdevadmFromAPathFolderWithShellCharactersRunsAsItsOwnWord) {
    // PATH is the caller's environment: a folder named like a command must not become one.
    const std::string folder = root_ / "bin $(touch PWNED) it's";
    std::filesystem::create_directories(folder);
    stubTool(folder + "/udevadm", "udevadm");
    ::setenv("PATH", (folder + ":" + tools_.path()).c_str(), 1);
    // Every command goes through the shell, so it is the quoting of the tool's path that decides
    // whether the stub is reached.
    runner_.respond([](const CommandCall& call) { return CSystemCommandRunner().RunShell(call.text); });

    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_TRUE(kobal.RestartUdevRules());
    // One call with just these two arguments: a path split at its space would never have reached
    // the stub.
    EXPECT_EQ(calls("udevadm"), "control --reload-rules\n");
    EXPECT_FALSE(exists(root_ / "PWNED"));
    EXPECT_FALSE(exists(work_ / "PWNED"));
}

TEST_F(UdevHal, ReloadThatCannotRunFails) {
    stubTool(host(UdevAdmTool), "udevadm");
    // The tool exists and is chosen, but its command never starts. Unlike having no tool at all,
    // that is a failure.
    runner_.respond([](const CommandCall&) { return kCommandNotStartedStatus; });
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_FALSE(kobal.RestartUdevRules());
    EXPECT_THAT(debugLog(), HasSubstr("failed RestartUdevRules"));
}

// What the init script prints and exits with for "status", and the answer expected from it. The
// name becomes part of the test's name, so it may hold only letters, digits and underscores.
struct HalStatus {
    const char* name;
    std::string text;
    int status;
    bool running;
};

// Each value gets a fresh fixture, so hal.calls starts out empty every time.
class HalDaemonStatus : public UdevHal, public ::testing::WithParamInterface<HalStatus> {};

TEST_P(HalDaemonStatus, RunningOnlyWhenTheStatusRequestSaysSoByItsExitStatus) {
    const HalStatus& c = GetParam();
    halScript(c.text, c.status);
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_EQ(kobal.IsHalDaemonRunning(), c.running);
    EXPECT_EQ(read_file(root_ / "hal.calls"), "status\n");
    // Carries no redirection, unlike the stop and start commands, because its output is read.
    EXPECT_THAT(runner_.texts(), ElementsAre(host(HalDaemonScript) + " status"));
    EXPECT_EQ(debugLog().find("haldaemon is running") != std::string::npos, c.running);
}

// Word and exit status must both agree. "haldaemon is not running" contains the word as well, and
// only status 3 rules it out. In the last case 1020 letters and a space come first, so the first
// 1024 bytes end in "run" and the word is not found.
INSTANTIATE_TEST_SUITE_P(
    Texts, HalDaemonStatus,
    ::testing::Values(HalStatus{"Running", "haldaemon is running\n", 0, true},
                      HalStatus{"NotRunning", "haldaemon is not running\n", 3, false},
                      HalStatus{"RunningTextButFailedStatus", "haldaemon is running\n", 3, false},
                      HalStatus{"ExitZeroWithoutTheWord", "checking for service hal: unused\n", 0, false},
                      HalStatus{"NoOutput", "", 0, false},
                      HalStatus{"WordPastTheFirst1024Bytes", std::string(1020, 'x') + " running", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdevHal, HalDaemonWithoutAnExecutableInitScriptIsNotRunning) {
    // The script would print the word if it ran, so the false answer and the empty command list
    // come from the missing execute permission.
    write_file(host(HalDaemonScript), "#!/bin/sh\necho running\n", 0644);
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_FALSE(kobal.IsHalDaemonRunning());
    EXPECT_TRUE(runner_.texts().empty());
}

TEST_F(UdevHal, SuseStopsARunningHalDaemonAndStartsItAgainAtTheEnd) {
    makeFolders({RHatUdevLibDir});
    halScript("haldaemon is running", 0);
    const std::string script = host(HalDaemonScript);
    {
        secureKobal kobal{kTrakoNoStartUp};
        kobal.m_osType = SUSE;
        // Has to be set before the install, which relies on this flag: the records below show no
        // second status request.
        kobal.m_bHalWasRunning = kobal.IsHalDaemonRunning();
        EXPECT_TRUE(kobal.udevhalInstall());
        EXPECT_THAT(runner_.texts(), ::testing::Contains(script + " stop > /dev/null 2>&1"));
        // The daemon is still down after the install; no start has been sent yet.
        EXPECT_EQ(read_file(root_ / "hal.calls"), "status\nstop\n");
        EXPECT_TRUE(kobal.udevhalUninstall());
    }
    // By the time the object is gone there has been exactly one start, and the uninstall brought
    // no second stop.
    EXPECT_EQ(read_file(root_ / "hal.calls"), "status\nstop\nstart\n");
    EXPECT_THAT(runner_.texts(), ::testing::Contains(script + " start > /dev/null 2>&1"));
    EXPECT_THAT(debugLog(), HasSubstr("stopped haldaemon"));
    EXPECT_THAT(debugLog(), HasSubstr("started haldaemon"));
    EXPECT_THAT(debugLog(), HasSubstr("Udev rule successfully Installed"));
}

TEST_F(UdevHal, SuseLeavesAHalDaemonThatWasNotRunningAlone) {
    makeFolders({RHatUdevLibDir});
    halScript("haldaemon is not running", 3);
    {
        secureKobal kobal{kTrakoNoStartUp};
        kobal.m_osType = SUSE;
        kobal.m_bHalWasRunning = kobal.IsHalDaemonRunning();
        // On SUSE the result is false when there was no running daemon to stop, even though the
        // rule files were copied.
        EXPECT_FALSE(kobal.udevhalInstall());
        // The rules are in place all the same.
        EXPECT_TRUE(exists(host(RHatUdevLibDir) + SecUpdUsbRules));
        EXPECT_TRUE(kobal.udevhalUninstall());
    }
    // Neither stop nor start was sent, so a daemon that was down before stays down.
    EXPECT_EQ(read_file(root_ / "hal.calls"), "status\n");
    EXPECT_THAT(debugLog(), HasSubstr("Udev rule is not Installed"));
}

TEST_F(UdevHal, StartAndStopThatCannotRunFail) {
    runner_.respond([](const CommandCall&) { return kCommandNotStartedStatus; });
    secureKobal kobal{kTrakoNoStartUp};
    // This host has no init script, yet both requests are still issued as commands; the count at
    // the end includes them.
    EXPECT_FALSE(kobal.StopHalDaemon());
    EXPECT_FALSE(kobal.StartHalDaemon());
    EXPECT_THAT(debugLog(), HasSubstr("failed to stop the haldaemon"));
    EXPECT_THAT(debugLog(), HasSubstr("failed to start the haldaemon"));

    // A copy that cannot run stops before the chmod.
    makeFolders({RHatUdevLibDir});
    // The folder has to exist here, because with a missing one the copy command would not be tried
    // at all.
    EXPECT_FALSE(kobal.CopyFile(SecUpdUsbRules, RHatUdevLibDir));
    EXPECT_THAT(debugLog(), HasSubstr("CopyFile fdi file failed"));
    // Stop, start and cp; a chmod would have been the fourth.
    EXPECT_EQ(runner_.texts().size(), 3u);
}

TEST_F(UdevHal, ChmodThatCannotRunFailsTheCopyAndLeavesTheFileInPlace) {
    makeFolders({RHatUdevLibDir});
    runner_.respond([](const CommandCall& call) {
        // Matches at the start of the text only, so the cp before it runs for real.
        if (call.text.rfind("chmod ", 0) == 0) return kCommandNotStartedStatus;
        return CSystemCommandRunner().RunShell(call.text);
    });
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_FALSE(kobal.CopyFile(SecUpdZorvRules, RHatUdevLibDir));
    EXPECT_THAT(debugLog(), HasSubstr("Change file permission to 755"));
    // The two messages tell the failed steps apart: here the copy itself worked.
    EXPECT_THAT(debugLog(), ::testing::Not(HasSubstr("CopyFile fdi file failed")));
    // A false result from CopyFile can therefore leave a complete rule file behind; it is not
    // taken back.
    EXPECT_EQ(read_file(host(RHatUdevLibDir) + SecUpdZorvRules), read_file(shipped(SecUpdZorvRules)));
}

}  // namespace
