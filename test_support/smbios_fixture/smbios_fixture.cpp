/*
 * Turns fixture descriptions into files and runs commands against them inside an isolated
 * namespace. Each description becomes a layout.json, one run of the Python script builds the whole
 * batch, and a single generated bash script then serves each case's files at the production paths,
 * runs its command and stores its output. The mounts have to be in place before anything is
 * served, since serving deletes and replaces files under /dev and /sys/firmware. Results come back
 * through files in the scratch folder, which are read once the namespace run has ended.
 */
#include "test_support/smbios_fixture/smbios_fixture.h"

#include "test_support/fs_helpers.h"
#include "test_support/python3.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <stdexcept>

namespace zpkg_test {

namespace {

// Optional settings become keys only when they are set, so the script can tell an absent override
// from one whose value is zero or empty.
nlohmann::json layout_of(const SmbiosFixture& f) {
    nlohmann::json layout;
    layout["entry_point"] = f.smbios3 ? "smbios3" : "smbios2";
    if (!f.corrupt.empty()) layout["corrupt"] = f.corrupt;
    if (f.sysfs_entry_point_hex) layout["sysfs_entry_point_hex"] = *f.sysfs_entry_point_hex;
    layout["end_of_table"] = f.end_of_table;
    layout["table_address"] = f.table_address;
    layout["structures"] = nlohmann::json::array();
    for (const auto& s : f.structures) {
        nlohmann::json j;
        j["type"] = s.type;
        j["data"] = s.data;
        j["strings"] = s.strings;
        if (s.length) j["length"] = *s.length;
        if (s.raw_hex) j["raw_hex"] = *s.raw_hex;
        layout["structures"].push_back(j);
    }
    layout["pokes"] = nlohmann::json::object();
    // JSON object keys are strings, so the address is written in decimal: 0xE0000 becomes
    // "917504".
    for (const auto& [address, bytes] : f.pokes) layout["pokes"][std::to_string(address)] = bytes;
    return layout;
}

// Wraps the text in single quotes, where bash expands nothing. A quote inside has to close the
// string, add an escaped quote and open it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

void build_smbios_fixtures(const std::vector<std::pair<const SmbiosFixture*, std::string>>& fixtures) {
    std::vector<std::string> argv = {python3(),
                                     std::string(kSourceDir) + "/test_support/smbios_fixture/make_smbios_fixture.py"};
    for (const auto& [fixture, dir] : fixtures) {
        std::filesystem::create_directories(dir);
        write_file(dir + "/layout.json", layout_of(*fixture).dump());
        argv.push_back(dir + "/layout.json");
        argv.push_back(dir);
    }
    sysio::SpawnOptions options;
    // The limit covers the whole batch, not each fixture, because the script runs once for all of
    // them.
    options.timeout = std::chrono::seconds(60);
    sysio::SpawnResult r = sysio::spawn(argv, options);
    if (r.exit_code() != 0) throw std::runtime_error("make_smbios_fixture.py failed: " + r.err);
}

void SmbiosFixture::build(const std::string& dir) const { build_smbios_fixtures({{this, dir}}); }

std::string mount_smbios_sources() {
    // The real /dev is bound aside first because the tmpfs then hides it, and the device nodes are
    // bound back from there. A bind mount needs an existing target, hence the touch. Under set -e
    // a failed step stops the set-up instead of leaving host paths visible.
    return R"(set -e
mkdir -p /tmp/realdev
mount --bind /dev /tmp/realdev
mount -t tmpfs -o mode=755 zpkg-dev /dev
for node in null zero full random urandom; do
  touch /dev/$node
  mount --bind /tmp/realdev/$node /dev/$node
done
ln -s /proc/self/fd /dev/fd
umount /tmp/realdev
rmdir /tmp/realdev
mount -t tmpfs -o mode=755 zpkg-firmware /sys/firmware
)";
}

std::string SmbiosFixture::serve(const std::string& dir) const {
    // Cases share one set of mounts, so whatever the previous case served is removed first; a
    // source this fixture leaves out is then really absent.
    std::string bash = "rm -rf /sys/firmware/dmi /dev/mem /dev/char\n";
    if (sysfs) {
        bash += "mkdir -p /sys/firmware/dmi/tables\n";
        bash += "cp " + shell_quoted(dir + "/sysfs/smbios_entry_point") + " " + shell_quoted(dir + "/sysfs/DMI") +
                " /sys/firmware/dmi/tables/\n";
    }
    if (mem) bash += "cp --sparse=always " + shell_quoted(dir + "/mem") + " /dev/mem\n";
    if (esxi) bash += "mkdir -p /dev/char/mem && cp " + shell_quoted(dir + "/esxi_smbios") + " /dev/char/mem/smbios\n";
    return bash;
}

SmbiosStructure bios_structure(const std::string& vendor, const std::string& version) {
    // Vendor string 1, version string 2, start segment F000h, release date string 3, ROM size, characteristics.
    return {0, {1, 2, 0x00, 0xF0, 3, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0}, {vendor, version, "01/01/2024"}, {}, {}};
}

SmbiosStructure system_structure(const std::string& manufacturer, const std::string& product,
                                 const std::string& serial) {
    // Manufacturer 1, product 2, version 3, serial number 4.
    return {1, {1, 2, 3, 4}, {manufacturer, product, "Not Specified", serial}, {}, {}};
}

SmbiosStructure oem_strings_structure(const std::vector<std::string>& strings) {
    // The only data byte is the number of strings, so the list may hold at most 255.
    return {11, {static_cast<uint8_t>(strings.size())}, strings, {}, {}};
}

SmbiosStructure maker_id_structure(uint8_t single, std::optional<uint16_t> word) {
    // Offsets 4-5 revision bytes, 6 the single-byte id, 7 reserved, 8-9 the two-byte id.
    std::vector<uint8_t> data = {0x01, 0x00, single, 0x00};
    // The word goes low byte first: 0x1234 is stored as 34 12. Without it the data ends at offset
    // 7, so the structure is too short to hold the two-byte id.
    if (word) {
        data.push_back(static_cast<uint8_t>(*word & 0xFF));
        data.push_back(static_cast<uint8_t>(*word >> 8));
    }
    return {208, data, {}, {}, {}};
}

IsolatedResult run_smbios_cases(const ScratchDir& scratch, std::vector<SmbiosCase>& cases, const IsolatedRun& base) {
    // Numbers the batches within the process, so that several calls with one scratch folder do not
    // overwrite each other's files.
    static int batch = 0;
    const std::string root = scratch / ("smbios-" + std::to_string(++batch));
    std::vector<std::pair<const SmbiosFixture*, std::string>> fixtures;
    // There is no set -e here: a case's command may fail, and the cases after it must still run.
    std::string script = "set -u\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        SmbiosCase& c = cases[i];
        const std::string dir = root + "/case-" + std::to_string(i);
        c.fixture_dir = dir + "/fixture";
        c.work = dir + "/work";
        std::filesystem::create_directories(c.work);
        for (const auto& [name, text] : c.files) write_file(c.work + "/" + name, text);
        // Keeps a pointer into `cases`, so the vector must not grow or move before
        // build_smbios_fixtures has run.
        fixtures.emplace_back(&c.fixture, c.fixture_dir);

        // Puts the case's own paths in place of the markers. This is applied to `after` and to the
        // environment, but not to the command's arguments, which are passed as they stand.
        auto placed = [&](std::string text) {
            for (size_t at; (at = text.find("@FIXTURE@")) != std::string::npos;) text.replace(at, 9, c.fixture_dir);
            for (size_t at; (at = text.find("@WORK@")) != std::string::npos;) text.replace(at, 6, c.work);
            return text;
        };
        write_file(dir + "/after.sh", placed(c.after));
        script += "cd /\n" + c.fixture.serve(c.fixture_dir);
        script += "cd " + shell_quoted(c.cwd.empty() ? c.work : c.cwd) + "\nenv";
        for (const auto& e : c.env) script += " " + shell_quoted(placed(e));
        for (const auto& a : c.command) script += " " + shell_quoted(a);
        script += " > " + shell_quoted(dir + "/out") + " 2> " + shell_quoted(dir + "/err") + "\n";
        // Has to follow the command directly, since the next command would replace $?.
        script += "echo $? > " + shell_quoted(dir + "/status") + "\n";
        script += "cd / && bash " + shell_quoted(dir + "/after.sh") + " >> " + shell_quoted(dir + "/out") + " 2>> " +
                  shell_quoted(dir + "/err") + "\n";
    }
    build_smbios_fixtures(fixtures);
    write_file(root + "/cases.sh", script);

    IsolatedRun run = base;
    run.command = {"bash", root + "/cases.sh"};
    // The mounts come before the caller's set-up, so that anything the caller places under /dev or
    // /sys/firmware is not hidden by them.
    run.setup = mount_smbios_sources() + base.setup;
    IsolatedResult result = run.run(scratch);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string dir = root + "/case-" + std::to_string(i);
        cases[i].out = read_file_or_empty(dir + "/out");
        cases[i].err = read_file_or_empty(dir + "/err");
        std::string status = read_file_or_empty(dir + "/status");
        int code = -1;
        // Parsing stops at the newline that echo adds. If the file is missing or empty, `code`
        // keeps -1, which marks a case whose command never reported a status.
        std::from_chars(status.data(), status.data() + status.size(), code);
        cases[i].exit_code = code;
    }
    return result;
}

}  // namespace zpkg_test
