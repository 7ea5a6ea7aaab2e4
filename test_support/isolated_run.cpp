/*
 * Runs a command under the isolation script with system tools replaced by stubs that log their
 * calls. A run gets its own numbered folder in the scratch directory for stubs, call log, optional
 * scripts and collected files; the settings become options of the isolation script, and the result
 * joins the command's outcome with that log. The PATH setting offers the same stubs to programs
 * started without isolation.
 */
#include "test_support/isolated_run.h"

#include "test_support/fs_helpers.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <cstdlib>
#include <filesystem>

namespace zpkg_test {

const std::vector<std::string>& default_stub_names() {
    static const std::vector<std::string> names = {"systemctl", "less",   "reboot", "shutdown", "poweroff",
                                                   "halt",      "telinit", "init",   "ipmitool", "modprobe",
                                                   "rmmod",     "insmod",  "udevadm"};
    return names;
}

namespace {

// Every stub first appends its name and arguments to the call log.
std::string stub_prefix(const std::string& calls) {
    // The folder is stripped from $0, so a call of reboot with -f logs "reboot -f". The log path
    // stands in single quotes and must not contain one itself.
    return "printf '%s' \"${0##*/}\" >> '" + calls + "'; printf ' %s' \"$@\" >> '" + calls +
           "'; echo >> '" + calls + "'\n";
}

}  // namespace

std::string stubbed_path_setting(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string prefix = stub_prefix(dir + "/stub_calls.log");
    for (const auto& name : default_stub_names()) write_script(dir + "/" + name, prefix + "exit 0");
    const char* path = std::getenv("PATH");
    // The stub folder comes first, so its names win over the real tools while all others are still
    // found.
    return "PATH=" + dir + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

IsolatedResult IsolatedRun::run(const ScratchDir& scratch) const {
    static int counter = 0;
    std::string base = scratch / ("isolated." + std::to_string(++counter));
    std::string stub_dir = base + "/stubs";
    std::string root = base + "/root";
    std::string calls = base + "/stub_calls.log";
    std::filesystem::create_directories(stub_dir);
    std::filesystem::create_directories(root);
    write_file(calls, "");

    const std::string prefix = stub_prefix(calls);
    for (const auto& name : default_stub_names()) {
        // Defaults are written only for names the run does not script itself; the loop below adds
        // those, including names outside the default list.
        if (!stubs.count(name)) write_script(stub_dir + "/" + name, prefix + "exit 0");
    }
    for (const auto& [name, body] : stubs) write_script(stub_dir + "/" + name, prefix + body);

    // The scratch folder is kept reachable because the stubs, the call log and the scripts written
    // below lie in it.
    std::vector<std::string> argv = {kIsolateScript, "--keep", scratch.path(), "--keep", kBinDir,
                                     "--stubs",      stub_dir, "--collect",    root};
    for (const auto& k : keep) {
        argv.push_back("--keep");
        argv.push_back(k);
    }
    if (noexec_tmp) argv.push_back("--noexec-tmp");
    for (const auto& t : tmpfs) {
        argv.push_back("--tmpfs");
        argv.push_back(t);
    }
    if (!setup.empty()) {
        write_file(base + "/setup.sh", setup);
        argv.push_back("--setup");
        argv.push_back(base + "/setup.sh");
    }
    if (!after.empty()) {
        write_file(base + "/after.sh", after);
        argv.push_back("--after");
        argv.push_back(base + "/after.sh");
    }
    if (!cwd.empty()) {
        argv.push_back("--cwd");
        argv.push_back(cwd);
    }
    // Ends the harness's own options, so that dashes in the command are not taken for them.
    argv.push_back("--");
    // Going through env sets the variables for the command alone, not for the isolation script.
    if (!env.empty()) {
        argv.push_back("env");
        argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.insert(argv.end(), command.begin(), command.end());

    sysio::SpawnOptions options;
    options.timeout = timeout;
    auto r = sysio::spawn(argv, options);

    IsolatedResult result;
    result.exit_code = r.exit_code();
    result.timed_out = r.timed_out;
    result.out = r.out;
    result.err = r.err;
    if (!r.started) result.err += "zpkg-isolate could not be started";
    // Read only after spawn has returned, when the stubs have had their chance to append.
    result.stub_calls = read_file_or_empty(calls);
    result.root = root;
    return result;
}

}  // namespace zpkg_test
