/*
 * Places a package in a scratch folder, starts it through an isolated run, and reads its logs back
 * from the result's collected root. A run either copies a ready file or packs a built executable
 * with a payload. The log readers take the returned result, so they are of use only after the run.
 */
#include "Parcelon/tests/probe/probe_harness.h"

#include "test_support/fs_helpers.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "test_support/zpkg_test_paths.h"

#include <filesystem>
#include <regex>

namespace zpkg_test {

IsolatedResult PackageRun::run(const ScratchDir& scratch) {
    std::string dir = scratch.mkdir("pkg");
    exe_path = dir + "/" + exe_name;
    const std::string executable = std::string(kBinDir) + "/" + built;
    // A set source wins over raw, and in both cases payload_dir is ignored.
    if (!source.empty() || raw) {
        std::filesystem::copy_file(source.empty() ? executable : source, exe_path,
                                   std::filesystem::copy_options::overwrite_existing);
    } else {
        std::string payload = payload_dir;
        if (payload.empty()) {
            payload = scratch.mkdir("default-payload");
            write_file(payload + "/Version.txt", kDefaultVersionText);
        }
        pack(executable, payload, exe_path);
    }
    std::filesystem::permissions(exe_path, std::filesystem::perms(0755));
    // Working on a copy keeps isolation unchanged, so a second run does not pile up prefixes and
    // arguments.
    IsolatedRun iso = isolation;
    iso.command.insert(iso.command.begin(), exe_path);
    // Inserted after exe_path so that it lands before it: launcher, exe_path, existing command,
    // args.
    iso.command.insert(iso.command.begin(), launcher.begin(), launcher.end());
    iso.command.insert(iso.command.end(), args.begin(), args.end());
    if (iso.cwd.empty()) iso.cwd = dir;
    return iso.run(scratch);
}

std::string collected(const IsolatedResult& r, const std::string& path) {
    return read_file_or_empty(r.root + path);
}

std::string support_log(const IsolatedResult& r, const std::string& package) {
    return collected(r, std::string(kLogRoot) + "/support/" + package + ".log");
}

std::vector<std::string> logged_texts(const IsolatedResult& r, const std::string& package) {
    static const std::regex kTimedPrefix(R"(^\[[^\]]+\] : +[^ :]+: +\d+: )");
    std::vector<std::string> texts;
    for (const auto& line : lines_of(collected(r, std::string(kLogRoot) + "/support/" + package + ".log"))) {
        // Only the line's start goes through the regex engine: a logged text may run to megabytes (a module's
        // output), more than its recursion can take.
        const std::string start = line.substr(0, 512);
        std::smatch m;
        // The match is anchored at 0, so its length is the text's offset: "[t] : a.cpp: 12: done"
        // gives "done". Lines without the prefix are dropped.
        if (std::regex_search(start, m, kTimedPrefix)) texts.push_back(line.substr(static_cast<size_t>(m.length(0))));
    }
    return texts;
}

}  // namespace zpkg_test
