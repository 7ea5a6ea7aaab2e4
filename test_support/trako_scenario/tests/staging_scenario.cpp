/*
 * Builds a simulated server in a scratch folder, runs the update module against it as root under
 * strace, and gathers what the run left for a test to check. The scenario folder carries state
 * from one run to the next through JSON files, so the drive's commit statuses and the controller
 * set-up have to be written before the run that should see them. An extraction folder is prepared
 * separately and handed to the run, which clears old outputs, starts the harness and then reads
 * logs and journals back. A test asks first whether the machine can do such runs at all.
 */
#include "test_support/trako_scenario/tests/staging_scenario.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/zpkg_test_paths.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zpkg_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The fallback covers a file that is absent. A file that exists but is empty or cut short makes
// json::parse throw, so a half-written journal is not mistaken for an empty one.
json json_or(const std::string& path, json fallback) {
    bool found = false;
    const std::string text = read_file_or_empty(path, &found);
    if (!found) return fallback;
    return json::parse(text);
}

// Reverses the hex text that the simulated controller writes into its journal: "30 a2" gives
// {0x30, 0xA2}, and an empty text gives an empty list. A word that does not start as a hex number
// makes std::stoul throw.
std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    return bytes;
}

// The package description of the demo package, cut down to the one drive model of the scenario.
std::string package_xml(const std::string& version) {
    // The declaration says UTF-16 although this string holds single bytes, so extraction passes
    // the result through utf16le_with_bom before writing it.
    return R"(<?xml version="1.0" encoding="UTF-16"?>
<SoftwareComponent schemaVersion="3.0" packageID="DEMO1" releaseID="DEMO1" releaseDate="December 14, 2026" dateTime="2026-12-14T12:00:00+00:00" packageType="LLXP" rebootRequired="false" containerPowerCycleRequired="false" vendorVersion=")" +
           version + R"(" size="262144">
  <Name><Display lang="en"><![CDATA[Demo NVMe SSD firmware]]></Display></Name>
  <ComponentType value="FRMW"><Display lang="en"><![CDATA[Firmware]]></Display></ComponentType>
  <Description><Display lang="en"><![CDATA[Demonstration firmware]]></Display></Description>
  <LUCategory value="Drives"><Display lang="en"><![CDATA[Drives]]></Display></LUCategory>
  <Category value="SF"><Display lang="en"><![CDATA[Storage]]></Display></Category>
  <SupportedDevices>
    <Device componentID=")" + std::string(kComponentId) + R"(" embedded="0">
      <PCIInfo deviceID="2849" subDeviceID="1FA6" vendorID="1C5C" subVendorID="1028"/>
      <Display lang="en"><![CDATA[Demo NVMe AGN 1.6TB]]></Display>
    </Device>
  </SupportedDevices>
  <SupportedOperatingSystems>
    <OperatingSystem osCode="LIN64" osVendor="Debian" osArch="64-bit" spMajorVersion="0" spMinorVersion="0" majorVersion="0" minorVersion="0"/>
  </SupportedOperatingSystems>
  <PayloadConfiguration><Image type="FRMW" filename=")" +
           StagingScenario::image_name(version) + R"(" id="0" version=")" + version + R"("/></PayloadConfiguration>
</SoftwareComponent>
)";
}

// An image as the simulated drive reads it: the revision 16 bytes in, then filler of a prime period.
void write_image(const std::string& path, const std::string& version, uint64_t size) {
    // These 15 characters and the NUL pushed next make 16 bytes, which puts the revision at the
    // drive's revision_offset of 16. The NUL is pushed separately because a string built from a
    // literal ends at its first NUL.
    std::string head = "ZPKGDEMOFWIMAGE";
    head.push_back('\0');
    std::string revision = version;
    // The revision field is 8 bytes wide: "1.0.0" gets three trailing spaces, and a longer version
    // is cut. The header is therefore 24 bytes, and the filler below starts at i = 24.
    revision.resize(8, ' ');
    head += revision;
    const uint64_t dense = size >= (1u << 20) ? 1024 : size;
    std::string body;
    for (uint64_t i = head.size(); i < dense; ++i) body.push_back(static_cast<char>((i * 131 + (i >> 5)) & 0xFF));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << head << body;
    // For 300000 bytes the header and filler already fill the file and this changes nothing. From
    // 1 MiB up only 1024 bytes were written, and the rest is added here as zeros without writing
    // them. The temporary stream above is closed by the end of its statement, so its data is in
    // the file before the resize.
    fs::resize_file(path, size);
}

}  // namespace

std::vector<std::vector<uint8_t>> ScenarioRun::kobal() const {
    std::vector<std::vector<uint8_t>> requests;
    for (const json& entry : journal) {
        // The journal stores both codes as JSON numbers, so they compare directly with the hex
        // constants. Completion codes are not looked at: a request that was answered with an error
        // is in the list too.
        if (entry.at("netfn") == 0x30 && entry.at("cmd") == 0xA2) requests.push_back(hex_bytes(entry.at("data")));
    }
    return requests;
}

StagingScenario::StagingScenario(const ScratchDir& scratch, std::string name)
    : scratch_(scratch), folder_(scratch / name) {
    fs::create_directories(staging() + "/host/etc");
    // The PCI ids are the decimal forms of the hex ones in package_xml: 7260 is 1C5C, 10313 is
    // 2849, 4136 is 1028 and 8102 is 1FA6. Change both places together, or the package no longer
    // names this drive.
    const json drive = {{"name", "nvme0"},          {"address", "0000:3b:00.0"},  {"vendor_id", 7260},
                        {"device_id", 10313},       {"subsystem_vendor_id", 4136}, {"subsystem_device_id", 8102},
                        {"serial", "DEMOA0001"},    {"model", "Demo NVMe AGN 1.6TB"}, {"firmware", "1.0.0"},
                        {"frmw", 22},               {"slots", {"1.0.0", "", ""}}, {"active_slot", 1},
                        {"revision_offset", 16}};
    write_file(folder_ + "/scenario.json", json{{"controllers", {drive}}}.dump(2));
    fs::create_directories(folder_ + "/received/nvme0");
    // The file belongs to active slot 1 and carries the same 1.0.0 as the firmware and slots
    // members above, so the drive's description and its stored image agree.
    write_image(folder_ + "/received/nvme0/slot1.bin", "1.0.0", 300000);
    // A Linux host of its own: the staging library reads the distribution's release files below the host root and
    // puts its udev rules into the host's rules folder for the run.
    write_file(host() + "/etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
    fs::create_directories(host() + "/etc/udev/rules.d");
}

void StagingScenario::commit_statuses(const std::vector<int>& statuses) const {
    // Reads the file back and changes one member, so the rest of the drive's description survives.
    // A second call replaces the earlier list instead of adding to it.
    json scenario = json::parse(read_file(folder_ + "/scenario.json"));
    scenario["controllers"][0]["commit_statuses"] = statuses;
    write_file(folder_ + "/scenario.json", scenario.dump(2));
}

void StagingScenario::controller(const json& setup) const {
    // Replaces the whole file. Between two runs this also drops the dynamic_slots that the
    // previous run saved there, unless the new set-up brings its own.
    write_file(staging() + "/controller.json", setup.dump(2));
}

std::string StagingScenario::extraction(const std::string& name, const std::string& version,
                                        uint64_t image_size) const {
    const std::string folder = scratch_ / name;
    // Reusing a name starts from an empty folder, so no logs or payload of an earlier version stay
    // behind.
    fs::remove_all(folder);
    fs::create_directories(folder + "/payload");
    const auto copy = [&](const std::string& from, const std::string& to) {
        fs::copy_file(from, folder + "/" + to, fs::copy_options::overwrite_existing);
    };
    // The file is renamed because run starts ./Drivesmith with this folder as its working
    // directory. The library copied next is found through LD_LIBRARY_PATH, which points here as
    // well.
    copy(std::string(kBinDir) + "/drivesmith_scenario", "Drivesmith");
    copy(std::string(kBinDir) + "/nvme_sim/libhollin.so", "libhollin.so");
    copy(std::string(kBinDir) + "/00-secupd-zorv.rules", "00-secupd-zorv.rules");
    copy(std::string(kBinDir) + "/98-secupdusb.rules", "98-secupdusb.rules");
    copy(std::string(kSourceDir) + "/test_support/e2e_demo/qulmtulseninstall.sh", "qulmtulseninstall.sh");
    write_file(folder + "/package.xml", utf16le_with_bom(package_xml(version)));
    write_file(folder + "/qulmdebuglog", "");
    // The file name must equal the one package_xml puts into its Image element; both come from
    // image_name, so version 2.0.0 gives DEMO_NVME_FW_2.0.0.bin in both.
    write_image(folder + "/payload/" + image_name(version), version, image_size);
    return folder;
}

ScenarioRun StagingScenario::run(const std::string& extraction) const {
    // The counter is shared by all scenarios of the process, so two of them on the same scratch
    // folder do not write into one run folder.
    static int counter = 0;
    const std::string base = scratch_ / ("run-" + std::to_string(++counter));
    fs::create_directories(base);
    // Outputs of an earlier run in this folder go first; otherwise a run that wrote nothing would
    // appear to have left them. Removing a file that does not exist is no error.
    fs::remove(extraction + "/update.xml");
    fs::remove(extraction + "/TRAKO_DBG.log");
    fs::remove(extraction + "/debug_update.log");

    // Counted before the start, by the same first-free-number rule the controller side uses when
    // it saves. With runs 1 and 2 present this ends at 2, and the new run's folder is expected to
    // be 3.
    unsigned runs_before = 0;
    while (fs::exists(staging() + "/runs/" + std::to_string(runs_before + 1))) ++runs_before;

    // strace follows child processes with -f, which --seccomp-bpf needs. The large -s keeps long
    // arguments whole in execs.txt, where strace would otherwise cut strings at 32 characters.
    IsolatedRun harness;
    // The filter stops the traced processes at their program starts only, not at every system call of the copy.
    harness.command = {"strace", "-f", "--seccomp-bpf", "-qq", "-s", "65535", "-e", "trace=execve",
                       "-o", base + "/execs.txt", "./Drivesmith", "-u", "-o", "update.xml"};
    harness.cwd = extraction;
    harness.keep = {folder_};
    // LeakSanitizer cannot work under ptrace; a sanitizer build reports leaks in the runs without strace.
    harness.env = {std::string("HOLLIN_SIM_SCENARIO=") + folder_, "LD_LIBRARY_PATH=" + extraction,
                   "ASAN_OPTIONS=detect_leaks=0"};
    // The IPMI driver and usb_storage are loaded, as on a server the module runs on.
    harness.stubs["lsmod"] =
        "cat <<'LSMOD'\nModule                  Size  Used by\nipmi_si                86016  0\n"
        "ipmi_devintf           20480  0\nipmi_msghandler       122880  2 ipmi_devintf,ipmi_si\n"
        "usb_storage            81920  0\nLSMOD\n";
    // What the run left mounted, then whatever FUSE daemon it left is let go, so none outlives the namespace.
    harness.after = "findmnt -rn -o TARGET,SOURCE,FSTYPE > '" + base + "/findmnt.txt'\n"
                    "find '" + host() + "' -mindepth 1 > '" + base + "/host.txt' 2>/dev/null\n"
                    "findmnt -rn -t fuse.fusefat -o TARGET | while read -r t; do umount -l \"$t\"; done\n";
    harness.timeout = std::chrono::seconds(300);

    ScenarioRun run;
    run.result = harness.run(scratch_);
    run.extraction = extraction;
    run.update_xml = read_file_or_empty(extraction + "/update.xml");
    run.trako_log = read_file_or_empty(extraction + "/TRAKO_DBG.log");
    run.module_log = read_file_or_empty(extraction + "/debug_update.log");
    run.findmnt = read_file_or_empty(base + "/findmnt.txt");
    run.host_files = read_file_or_empty(base + "/host.txt");
    run.execs = read_file_or_empty(base + "/execs.txt");
    // With an error code file_size does not throw; on failure it returns the largest uintmax_t.
    // When the file is absent the size keeps its initial 0.
    std::error_code ec;
    run.rollback_attempt_exists = fs::exists(extraction + "/rollback_attempt.txt");
    if (run.rollback_attempt_exists) run.rollback_attempt_size = fs::file_size(extraction + "/rollback_attempt.txt", ec);
    const std::string folder = staging() + "/runs/" + std::to_string(runs_before + 1);
    // Without a controller no new folder appears, and run_folder and the JSON members keep their
    // empty defaults.
    if (fs::exists(folder)) {
        run.run_folder = folder;
        run.journal = json_or(folder + "/journal.json", json::array());
        run.requests = json_or(folder + "/requests.json", json::array());
        run.outcome = json_or(folder + "/outcome.json", json::object());
        run.waits = json_or(folder + "/waits.json", json::object());
    }
    return run;
}

std::optional<std::string> ScenarioUnavailable() {
    // Checked first because the namespace probe below would fail for an ordinary user as well, and
    // would then give the less exact reason.
    if (::geteuid() != 0) return "the harness needs root, and this test runs as uid " + std::to_string(::geteuid());
    int status = -1;
    run_tool({"unshare", "--mount", "--net", "--fork", "--propagation", "private", "true"}, &status);
    if (status != 0) return std::string("no private mount and network namespaces here");
    run_tool({"strace", "-V"}, &status);
    if (status != 0) return std::string("strace is not installed");
    return std::nullopt;
}

std::optional<std::string> Kov022ImageView(const ScratchDir& scratch, std::string* why) {
    if (!fs::exists("/dev/fuse")) {
        *why = "no /dev/fuse";
        return std::nullopt;
    }
    // The check mounts, so the test process takes a mount namespace of its own first.
    if (const auto no_namespace = kobal_disks::EnterPrivateMountNamespace()) {
        *why = *no_namespace;
        return std::nullopt;
    }
    const auto shown = kobal_disks::FusefatShowsMtoolsNames(scratch / "fusefat-check");
    // No value from the check means the names came out as written. A text that starts with
    // "fusefat lists" means the mount worked but showed other names, hence the extracted view; any
    // other text ends in nothing, with the reason in why.
    if (!shown) return std::string("fuse");
    *why = *shown;
    if (shown->rfind("fusefat lists", 0) == 0) return std::string("extracted");
    return std::nullopt;
}

std::string sha256_of(const std::string& path) {
    const std::string out = run_tool({"sha256sum", path});
    // sha256sum prints the digest, blanks and the path; the part before the first blank is the
    // digest. Output without a blank is returned whole, so empty output gives an empty string.
    return out.substr(0, out.find(' '));
}

std::string md5_of(const std::string& path) {
    const std::string out = run_tool({"md5sum", path});
    return out.substr(0, out.find(' '));
}

}  // namespace zpkg_test
