#include "Parcelon/tests/probe/probe_harness.h"

#include "test_support/fs_helpers.h"
#include "test_support/zpkg_test_paths.h"

#include <filesystem>

namespace zpkg_test {

IsolatedResult PackageRun::run(const ScratchDir& scratch) {
    std::string dir = scratch.mkdir("pkg");
    exe_path = dir + "/" + exe_name;
    std::filesystem::copy_file(std::string(kBinDir) + "/" + built, exe_path,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(exe_path, std::filesystem::perms(0755));
    IsolatedRun iso = isolation;
    iso.command.insert(iso.command.begin(), exe_path);
    iso.command.insert(iso.command.end(), args.begin(), args.end());
    if (iso.cwd.empty()) iso.cwd = dir;
    return iso.run(scratch);
}

std::string collected(const IsolatedResult& r, const std::string& path) {
    return read_file_or_empty(r.root + path);
}

}  // namespace zpkg_test
