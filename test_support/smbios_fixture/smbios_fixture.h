#pragma once

// SMBIOS fixtures for black-box runs: a description of the structures, turned into bytes by the test-side script
// make_smbios_fixture.py (entry points, table, memory image, ESXi device, dmidecode dump), and the set-up that
// serves them at the production paths inside the namespace harness:
//   - a tmpfs over /sys/firmware holding dmi/tables/smbios_entry_point and DMI (when `sysfs`);
//   - a tmpfs /dev holding the usual character nodes, a sparse 1 MiB file `mem` (when `mem`: entry point at
//     F0000h, the table at `table_address`, `pokes` written in) and /dev/char/mem/smbios (when `esxi`).
// So the host's own tables and /dev/mem never show, whatever machine the test runs on.
//
// A namespace costs about a second, so run_smbios_cases runs many cases in one: before each case it serves that
// case's fixture afresh.

#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zpkg_test {

struct SmbiosStructure {
    int type = 0;
    std::vector<uint8_t> data;  // the formatted area after the 4-byte header (type, length, handle)
    std::vector<std::string> strings;
    std::optional<int> length;           // formatted-length byte to write instead of the true one
    std::optional<std::string> raw_hex;  // the whole structure as it is
};

struct SmbiosFixture {
    std::vector<SmbiosStructure> structures;
    bool end_of_table = true;
    bool smbios3 = false;                 // a 64-bit ("_SM3_") entry point instead of the 32-bit one
    std::string corrupt;                  // "checksum" or "dmi_anchor"
    std::optional<std::string> sysfs_entry_point_hex;
    uint64_t table_address = 0xE0000;
    std::map<uint64_t, std::vector<uint8_t>> pokes;
    bool sysfs = true;
    bool mem = false;
    bool esxi = false;

    // Runs the script into `dir` (created); throws when it fails.
    void build(const std::string& dir) const;
    // bash that serves what build() wrote into `dir` at the production paths, replacing what was served before
    // (run it after mount_smbios_sources()).
    std::string serve(const std::string& dir) const;
};

// Builds several fixtures with one run of the script.
void build_smbios_fixtures(const std::vector<std::pair<const SmbiosFixture*, std::string>>& fixtures);

// bash that mounts a private /dev holding only the usual character nodes (no IPMI node, no memory) and an empty
// tmpfs over /sys/firmware.
std::string mount_smbios_sources();

// Structures as firmware writes them.
SmbiosStructure bios_structure(const std::string& vendor, const std::string& version);
SmbiosStructure system_structure(const std::string& manufacturer, const std::string& product,
                                 const std::string& serial);
SmbiosStructure oem_strings_structure(const std::vector<std::string>& strings);
// Maker type 208: `single` at offset 6 and, when given, the word at offset 8.
SmbiosStructure maker_id_structure(uint8_t single, std::optional<uint16_t> word = std::nullopt);

// One command run over one fixture.
struct SmbiosCase {
    SmbiosFixture fixture;
    std::vector<std::string> command;
    std::vector<std::string> env;              // NAME=VALUE for the command ("@WORK@": the working folder)
    std::map<std::string, std::string> files;  // written into the working folder first
    std::string cwd;                           // where the command starts; empty: the working folder
    std::string after;  // bash run after the command on the same mounts ("@FIXTURE@": the fixture's folder);
                        // its output is appended to the command's

    // Filled in by run_smbios_cases.
    std::string work;         // the case's own working folder
    std::string fixture_dir;  // where its fixture files are
    std::string out;
    std::string err;
    int exit_code = -1;
};

// Runs the cases in order in one namespace (IsolatedRun `base` gives stubs, environment and the like). The
// result is the harness's own; each case's output and status are in the case.
IsolatedResult run_smbios_cases(const ScratchDir& scratch, std::vector<SmbiosCase>& cases,
                                const IsolatedRun& base = {});

}  // namespace zpkg_test
