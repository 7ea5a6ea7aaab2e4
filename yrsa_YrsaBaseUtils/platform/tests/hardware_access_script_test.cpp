// The component's real install script, run from a package-like folder inside the namespace harness (fresh /opt),
// by a small program that uses the platform layer the way the device module does.
#include "test_support/fs_helpers.h"
#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

using zpkg_test::IsolatedRun;
using zpkg_test::ScratchDir;

namespace {

const std::string kScriptProbe = std::string(zpkg_test::kBinDir) + "/yrsa_hardware_access_probe";
const std::string kScriptProbeLibrary = std::string(zpkg_test::kBinDir) + "/libyrsa_platform_probe_lib.so";

// A stand-in install script: records its verb beside itself; "install" puts the component's IPMI library in
// place and exits with $STUB_INSTALL_STATUS, "uninstall" removes the component.
std::string install_script() {
    return "here=$(dirname \"$0\")\n"
           "echo \"$1\" >> \"$here/script_calls\"\n"
           "case \"$1\" in\n"
           "  install)\n"
           "    if [ \"${STUB_INSTALL_STATUS:-0}\" = 0 ]; then\n"
           "      mkdir -p /opt/zorv/qulm64/lib && cp '" +
           kScriptProbeLibrary +
           "' /opt/zorv/qulm64/lib/libtilqipm.so\n"
           "    fi\n"
           "    exit \"${STUB_INSTALL_STATUS:-0}\" ;;\n"
           "  uninstall) rm -rf /opt/zorv; exit 0 ;;\n"
           "esac\n"
           "exit 9\n";
}

struct ScriptCase {
    const char* name;
    const char* folder;         // the package folder below the scratch folder
    const char* installStatus;
    bool administratorCopy;     // a copy of the component on the loader's search path
    const char* output;
    const char* scriptCalls;      // the verbs the script received, in order
    bool interpreterLine = true;  // the script starts with "#!"
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class InstallScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InstallScript, InstallsAndRemovesTheComponentAroundTheRun) {
    const ScriptCase& c = GetParam();
    ScratchDir scratch;
    const std::string folder = scratch.mkdir(c.folder);
    std::filesystem::copy_file(kScriptProbe, folder + "/probe");
    std::filesystem::permissions(folder + "/probe", std::filesystem::perms::owner_all);
    if (c.interpreterLine)
        zpkg_test::write_script(folder + "/qulmtulseninstall.sh", install_script());
    else
        zpkg_test::write_file(folder + "/qulmtulseninstall.sh", install_script(), 0755);

    IsolatedRun run;
    run.command = {folder + "/probe", "installed", "install", "installed", "install", "uninstall", "uninstall",
                   "installed"};
    run.cwd = folder;
    run.env = {std::string("STUB_INSTALL_STATUS=") + c.installStatus};
    if (c.administratorCopy) {
        const std::string adminLib = scratch.mkdir("administrator/lib");
        std::filesystem::copy_file(kScriptProbeLibrary, adminLib + "/libtilqipm64.so");
        run.env.push_back("LD_LIBRARY_PATH=" + adminLib);
    }
    zpkg_test::IsolatedResult result = run.run(scratch);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.output);
    EXPECT_EQ(zpkg_test::read_file(folder + "/script_calls"), c.scriptCalls);
    EXPECT_FALSE(zpkg_test::exists(scratch / "PWNED"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallScript,
    ::testing::Values(
        ScriptCase{"Installed", "pkg", "0", false, "false\n0\ntrue\n0\n0\n0\nfalse\n", "install\nuninstall\n"},
        // A failed install is not counted: the second install tries again, and there is nothing to uninstall.
        ScriptCase{"InstallFails", "pkg", "3", false, "false\n1\nfalse\n1\n0\n0\nfalse\n", "install\ninstall\n"},
        // Uninstalled although the script failed: it may have left part of the component behind.
        ScriptCase{"InstallFailsButTheAdministratorsCopyServes", "pkg", "3", true,
                   "false\n0\nfalse\n0\n0\n0\nfalse\n", "install\nuninstall\n"},
        // The folder is wherever the package was extracted: its name reaches the script as it is, never a shell.
        ScriptCase{"FolderNameWithShellCharacters", "pkg $(touch ../PWNED); x", "0", false,
                   "false\n0\ntrue\n0\n0\n0\nfalse\n", "install\nuninstall\n"},
        // A script without "#!" still installs: the shell runs it when the kernel will not.
        ScriptCase{"ScriptWithoutInterpreterLine", "pkg", "0", false, "false\n0\ntrue\n0\n0\n0\nfalse\n",
                   "install\nuninstall\n", false}),
    [](const auto& info) { return info.param.name; });

TEST(InstallScript, ComponentPresentBeforeTheRunIsLeftInPlace) {
    ScratchDir scratch;
    const std::string folder = scratch.mkdir("pkg");
    std::filesystem::copy_file(kScriptProbe, folder + "/probe");
    zpkg_test::write_script(folder + "/qulmtulseninstall.sh", install_script());

    IsolatedRun run;
    run.setup =
        "mkdir -p /opt/zorv/qulm64/lib && cp '" + kScriptProbeLibrary + "' /opt/zorv/qulm64/lib/libtilqipm64.so\n";
    run.command = {folder + "/probe", "install", "uninstall", "installed"};
    run.cwd = folder;
    zpkg_test::IsolatedResult result = run.run(scratch);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "0\n0\ntrue\n");
    EXPECT_FALSE(zpkg_test::exists(folder + "/script_calls"));
}

}  // namespace
