// Processor-attached NVMe drives end to end: the production Drivesmith in a folder laid out like the package's
// extraction folder, with the test variant of libhollin serving a simulated host (or stand-in libraries), a stub
// install script for the hardware-access component, a UTF-16LE package.xml and one image in payload/.
#include "drivesmith/tests/module_log_lines.h"
#include "drivesmith/tests/test_helpers.h"
#include "test_support/fs_helpers.h"
#include "test_support/idle_thread/idle_thread.h"
#include "test_support/isolated_run.h"
#include "test_support/merrow_standin/merrow_standin.h"
#include "test_support/nvme_sim/nvme_sim.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "test_support/private_mount.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <thread>

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using zpkg_test::ScratchDir;

namespace {

const std::string kBin = zpkg_test::kBinDir;
const std::string kStandins = zpkg_test::kStandinDir;
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The messages as the update document carries them (the writer escapes the apostrophe).
const std::string kSuccess = drivesmith_test::kUpdateSuccessful;
const std::string kPowerCycle = "Firmware will be activated on PCIe SSD upon power cycle of the device or system. "
                                "Rebooting the system will perform Tessarin&apos;s power cycle action.";
const std::string kMaxTime = drivesmith_test::kUpdateMaxTimeViolation;
const std::string kSanitize = drivesmith_test::kUpdateSanitizing;
const std::string kFailed = drivesmith_test::kUpdateFailed;

nvme_sim::Controller controller(const std::string& name, const std::string& address, uint16_t vendor,
                                uint16_t device, uint16_t subVendor, uint16_t subDevice, const std::string& serial,
                                const std::string& model, const std::string& firmware) {
    nvme_sim::Controller c;
    c.name = name;
    c.address = address;
    c.vendor_id = vendor, c.device_id = device, c.subsystem_vendor_id = subVendor, c.subsystem_device_id = subDevice;
    c.serial = serial;
    c.model = model;
    c.firmware = firmware;
    return c;
}

// The two drives of the simulated host (serial and model blank-padded by the drive), and a boot card on the same
// lanes that answers as an NVMe controller: never listed, never flashed.
nvme_sim::Controller drive_a() {
    return controller("nvme0", "0000:3b:00.0", 0x1c5c, 0x2849, 0x1028, 0x1fa6, "  SNA0001", "Ent NVMe A", "1.0.0");
}
nvme_sim::Controller drive_b() {
    return controller("nvme1", "0000:5e:00.0", 0x144d, 0xa824, 0x1028, 0x2113, "SNB0002", "Ent NVMe B", "2.1");
}
nvme_sim::Controller boot_card() {
    return controller("nvme2", "0000:af:00.0", 0x1b4b, 0x2241, 0x1b4b, 0x2241, "BOOT0001", "Boot Card", "1.0");
}

zpkg_test::DeviceXml package_entry_a() {
    return zpkg_test::DeviceXml("112017").pci({"2849", "1FA6", "1C5C", "1028"}).display("Ent NVMe AGN 1.6TB");
}
zpkg_test::DeviceXml package_entry_b() {
    return zpkg_test::DeviceXml("112018").pci({"A824", "2113", "144D", "1028"}).display("Ent NVMe CM 3.2TB");
}

std::string inventory_entry(const std::string& ids, const std::string& display, const std::string& serial,
                            const std::string& version, const std::string& model) {
    return "<Device  " + ids + "  display=\"" + display + "\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\"  version=\"" + version +
           "\"  display=\"Drivesmith Model Number: " + model + "\"/></Device>";
}

std::string update_entry(const std::string& ids, const std::string& display, const std::string& serial,
                         const std::string& version, const std::string& model, bool success,
                         const std::string& message) {
    return "<Device  " + ids + " display=\"" + display + "\" enum = \"Serial Number: " + serial +
           "\" ><Application componentType=\"FRMW\" version=\"" + version +
           "\" display=\"Drivesmith Model Number: " + model + "\" ><SPStatus result = \"" +
           (success ? "true" : "false") + "\" ><Message id=\"0\" >" + message +
           "</Message></SPStatus></Application></Device>";
}

const std::string kIdsA = "vendorID=\"1c5c\" deviceID=\"2849\" subVendorID=\"1028\" subDeviceID=\"1fa6\"";
const std::string kIdsB = "vendorID=\"144d\" deviceID=\"a824\" subVendorID=\"1028\" subDeviceID=\"2113\"";

std::string update_a(bool success, const std::string& message) {
    return update_entry(kIdsA, "Ent NVMe AGN 1.6TB", "SNA0001", "1.0.0", "Ent NVMe A", success, message);
}
std::string update_b(bool success, const std::string& message) {
    return update_entry(kIdsB, "Ent NVMe CM 3.2TB", "SNB0002", "2.1", "Ent NVMe B", success, message);
}

// 10,000 bytes: a whole number of dwords, so the drive stores exactly these bytes.
std::string image_bytes() {
    std::string image(10000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7) % 251);
    return image;
}

class CpuAttachedDrives : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(kBin + "/Drivesmith", pkg + "/Drivesmith");
        std::filesystem::copy_file(kBin + "/nvme_sim/libhollin.so", pkg + "/libhollin.so");
        zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "echo \"$1\" >> \"" + dir / "zarn_calls" +
                                                                   "\"\necho $$ >> \"" + dir / "zarn_pids" +
                                                                   "\"\nexit 0\n");
        zpkg_test::write_file(pkg + "/payload/fw.bin", image);
        package.devices = {package_entry_a(), package_entry_b()};
    }

    // From now on the module runs as a package runs it: with a folder to keep its record in (sysio/main_process.h).
    void in_a_package() {
        recordFolder.reset(sysio::make_main_process_folder(dir.path(), recordFolderPath));
        ASSERT_TRUE(recordFolder) << std::strerror(errno);
    }
    // The record the module (of the last run) kept.
    std::optional<sysio::MainRecord> module_record() const {
        return recordFolder ? sysio::read_main_record(recordFolder.get(), modulePid) : std::nullopt;
    }
    // The pids the hardware-access component's script ran as, in order.
    std::vector<pid_t> zarn_pids() const {
        std::vector<pid_t> pids;
        for (const std::string& line : zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / "zarn_pids")))
            pids.push_back(static_cast<pid_t>(std::stol(line)));
        return pids;
    }
    // The helpers of the record that ran the component's script, in the record's order. The module records every
    // helper it starts (the storelib utilities' scripts, the kernel-module tools of the rollback step too), each with
    // its start time.
    std::vector<pid_t> component_helpers(const sysio::MainRecord& record) const {
        const std::vector<pid_t> scripts = zarn_pids();
        std::vector<pid_t> pids;
        for (const sysio::RecordedHelper& helper : record.helpers) {
            EXPECT_NE(helper.start_time, 0u) << helper.pid;
            if (std::find(scripts.begin(), scripts.end(), helper.pid) != scripts.end()) pids.push_back(helper.pid);
        }
        return pids;
    }

    // Writes the simulated host and package.xml.
    void prepare() {
        nvme_sim::Simulator& sim = nvme_sim::simulator();
        sim.reset(scenario);
        for (const nvme_sim::Controller& c : controllers) sim.add_controller(c);
        for (const nvme_sim::Fault& f : faults) sim.add_fault(f);
        for (int opcode : gates) sim.add_gate(opcode);
        sim.save_scenario();
        zpkg_test::write_package_xml(pkg, package);
    }
    // How the package runner starts Drivesmith: in the package folder, as the leader of its own process group.
    sysio::SpawnOptions module_options() const {
        sysio::SpawnOptions options{.working_dir = pkg,
                                    .env_set = {"LD_LIBRARY_PATH=" + pkg,
                                                zpkg_test::stubbed_path_setting(dir / "host_stubs"),
                                                std::string(nvme_sim::kScenarioEnv) + "=" + scenario,
                                                std::string(zpkg_test::kMerrowStandinDirEnv) + "=" + dir.path()},
                                    .timeout = 120s};
        if (recordFolder) options.env_set.push_back(std::string(sysio::kMainProcessFolderName) + "=" + recordFolderPath);
        return options;
    }
    sysio::SpawnResult run(std::vector<std::string> args) {
        prepare();
        args.insert(args.begin(), "./Drivesmith");
        sysio::SpawnOptions options = module_options();
        options.on_start = [this](int pid) { modulePid = pid; };
        return sysio::spawn(args, options);
    }

    std::vector<std::string> zarn_calls() const {
        return zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / "zarn_calls"));
    }
    // The images each drive stored in a firmware slot, by drive name.
    std::map<std::string, std::vector<std::string>> stored_images() const {
        std::map<std::string, std::vector<std::string>> stored;
        const std::string received = scenario + "/received";
        if (!std::filesystem::exists(received)) return stored;
        for (const auto& drive : std::filesystem::directory_iterator(received)) {
            if (!drive.is_directory()) continue;
            for (const auto& file : std::filesystem::directory_iterator(drive.path())) {
                if (file.path().filename().string().starts_with("slot"))
                    stored[drive.path().filename()].push_back(zpkg_test::read_file(file.path()));
            }
        }
        return stored;
    }
    // Firmware Image Download and Commit requests the simulated drives received.
    size_t flash_commands() const {
        size_t n = 0;
        for (const std::string& line :
             zpkg_test::lines_of(zpkg_test::read_file_or_empty(scenario + "/received/commands.jsonl"))) {
            n += line.find("\"opcode\":16,") != std::string::npos || line.find("\"opcode\":17,") != std::string::npos;
        }
        return n;
    }

    ScratchDir dir;
    const std::string pkg = dir.mkdir("pkg");
    const std::string scenario = dir.mkdir("scenario");
    const std::string image = image_bytes();
    std::vector<nvme_sim::Controller> controllers = {drive_a(), drive_b(), boot_card()};
    std::vector<nvme_sim::Fault> faults;
    std::vector<int> gates;  // admin opcodes whose first request holds the module until the test opens the gate
    zpkg_test::PackageXml package;
    std::string recordFolderPath;
    sysio::UniqueFd recordFolder;
    pid_t modulePid = 0;
};

using Reset = sysio::RecordedDrive::Reset;

// The record's line for a simulated drive that took its image, as the update document names it.
sysio::RecordedDrive recorded(const std::string& drive, Reset reset) {
    return drive == "nvme0" ? sysio::RecordedDrive{"Ent NVMe AGN 1.6TB", "Drivesmith Model Number: Ent NVMe A", "1.0.0", reset}
                            : sysio::RecordedDrive{"Ent NVMe CM 3.2TB", "Drivesmith Model Number: Ent NVMe B", "2.1", reset};
}

TEST_F(CpuAttachedDrives, InventoryListsTheDrivesButNotTheBootCard) {
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"),
              kHead + "<SVMInventory lang=\"en\">" +
                  inventory_entry(kIdsA, "Ent NVMe AGN 1.6TB", "SNA0001", "1.0.0", "Ent NVMe A") +
                  inventory_entry(kIdsB, "Ent NVMe CM 3.2TB", "SNB0002", "2.1", "Ent NVMe B") + "</SVMInventory>");
    // The component is installed before the library is loaded and removed when the run ends.
    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));
    EXPECT_EQ(flash_commands(), 0u);
}

TEST_F(CpuAttachedDrives, InventoryOfADriveThePackageDoesNotNameShowsItsModel) {
    package.devices = {package_entry_a()};
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"),
              kHead + "<SVMInventory lang=\"en\">" +
                  inventory_entry(kIdsA, "Ent NVMe AGN 1.6TB", "SNA0001", "1.0.0", "Ent NVMe A") +
                  inventory_entry(kIdsB, "Drivesmith Model Number: Ent NVMe B", "SNB0002", "2.1", "Ent NVMe B") +
                  "</SVMInventory>");
}

struct CommitCase {
    const char* name;
    uint8_t frmwA;
    std::vector<uint16_t> commitsA;
    std::vector<uint16_t> commitsB;
    bool sanitizingB;  // the drive's download completes with Sanitize In Progress
    std::string entries;
    bool rebootRequired;
    std::vector<std::string> flashed;  // drives whose slot now holds the image; the other drive's slots are untouched
    std::vector<sysio::RecordedDrive> recorded;  // the drives the module's record names, in order
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class UpdateResults : public CpuAttachedDrives, public ::testing::WithParamInterface<CommitCase> {};

// Run as a package runs it, the module also keeps its record: its mode, each helper it starts (the component's
// install and uninstall scripts), each drive as it takes its image (those the document reports as updated, with the
// reset each needs) and its end.
TEST_P(UpdateResults, EachDriveGetsTheMessageOfItsResult) {
    const CommitCase& c = GetParam();
    in_a_package();
    controllers[0].frmw = c.frmwA;
    controllers[0].commit_statuses = c.commitsA;
    controllers[1].commit_statuses = c.commitsB;
    if (c.sanitizingB) faults.push_back({.node = "nvme1", .opcode = 0x11, .status = 0x1D});
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/update.xml"),
              kHead + "<SVMExecution lang=\"en\">" + c.entries +
                  (c.rebootRequired ? "<RebootRequired>1</RebootRequired>" : "") + "</SVMExecution>");

    std::map<std::string, std::vector<std::string>> stored = stored_images();
    for (const std::string drive : {"nvme0", "nvme1"}) {
        if (std::find(c.flashed.begin(), c.flashed.end(), drive) != c.flashed.end())
            EXPECT_THAT(stored[drive], ElementsAre(image)) << drive;
        else
            EXPECT_THAT(stored[drive], IsEmpty()) << drive;
    }
    EXPECT_THAT(stored["nvme2"], IsEmpty());
    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));

    const std::optional<sysio::MainRecord> record = module_record();
    ASSERT_TRUE(record.has_value());
    EXPECT_THAT(record->mode, ElementsAre("update"));
    EXPECT_EQ(record->drives, c.recorded);
    EXPECT_THAT(zarn_pids(), ::testing::SizeIs(2));
    EXPECT_EQ(component_helpers(*record), zarn_pids());
    EXPECT_EQ(record->end_status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commits, UpdateResults,
    ::testing::Values(
        CommitCase{"ActiveAtResetAndAfterPowerCycle", 0x06, {}, {0x110}, false,
                   update_a(true, kSuccess) + update_b(true, kPowerCycle), true, {"nvme0", "nvme1"},
                   {recorded("nvme0", Reset::Reboot), recorded("nvme1", Reset::PowerCycle)}},
        CommitCase{"ActiveAtOnceAndAFailedCommit", 0x16, {}, {0x107}, false,
                   update_a(true, kSuccess) + update_b(false, kFailed), false, {"nvme0"},
                   {recorded("nvme0", Reset::None)}},
        CommitCase{"MaximumTimeViolationAndSanitizing", 0x16, {0x112, 0x112}, {}, true,
                   update_a(false, kMaxTime) + update_b(false, kSanitize), false, {"nvme0"}, {}},
        // A commit that reports the maximum time violation is retried once; only the second report counts.
        CommitCase{"ConventionalResetAndMaximumTimeTwice", 0x06, {0x10B}, {0x112, 0x112}, false,
                   update_a(true, kSuccess) + update_b(false, kMaxTime), true, {"nvme0", "nvme1"},
                   {recorded("nvme0", Reset::Reboot)}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CpuAttachedDrives, ADriveThePackageDoesNotListIsNeitherFlashedNorReported) {
    package.devices = {package_entry_b()};
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/update.xml"), kHead + "<SVMExecution lang=\"en\">" +
                                                             update_b(true, kSuccess) +
                                                             "<RebootRequired>1</RebootRequired></SVMExecution>");
    std::map<std::string, std::vector<std::string>> stored = stored_images();
    EXPECT_THAT(stored["nvme0"], IsEmpty());
    EXPECT_THAT(stored["nvme1"], ElementsAre(image));
}

TEST_F(CpuAttachedDrives, APackageListingNoDeviceFlashesNothing) {
    package.devices.clear();
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/update.xml"), drivesmith_test::kDeviceNotFoundDocument);
    EXPECT_EQ(flash_commands(), 0u);
    EXPECT_THAT(stored_images(), IsEmpty());
}

// ---- a signal during the flash

// Drivesmith started in its own process group and not waited for, so that a test can reach it while it works;
// killed with its group and reaped when the test is done with it, however the test ends. Its standard output goes
// to /dev/null and its standard error to the test's unless the options name other streams.
class BackgroundModule {
public:
    BackgroundModule(const std::vector<std::string>& argv, sysio::SpawnOptions options) {
        if (options.stdout_mode == sysio::StreamMode::Capture) options.stdout_mode = sysio::StreamMode::Null;
        if (options.stderr_mode == sysio::StreamMode::Capture) options.stderr_mode = sysio::StreamMode::Inherit;
        options.new_process_group = true;
        start_ = sysio::spawn_no_wait(argv, options);
    }
    ~BackgroundModule() {
        if (!start_.started || reaped_) return;
        ::kill(-start_.pid, SIGKILL);
        while (::waitpid(start_.pid, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    BackgroundModule(const BackgroundModule&) = delete;
    BackgroundModule& operator=(const BackgroundModule&) = delete;

    bool started() const { return start_.started; }
    pid_t group() const { return start_.pid; }
    // The raw wait status once it ended; nullopt when it still runs after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            const pid_t w = ::waitpid(start_.pid, &status_, WNOHANG);
            if (w == start_.pid) {
                reaped_ = true;
            } else if ((w < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            } else {
                std::this_thread::sleep_for(10ms);
            }
        }
        return status_;
    }

private:
    sysio::DetachedStart start_;
    bool reaped_ = false;
    int status_ = 0;
};

bool appears(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Ctrl-C typed at the terminal reaches the module's whole process group (the package hands the module the
// terminal while it runs), as do a hang-up and a stop sent to that group. One that comes while a drive takes its
// image waits until the image is whole and committed, whichever thread of the module the kernel hands it to (a
// vendor library may run threads of its own). The module then touches no further drive, reports the drive it
// flashed, runs its end steps, and only then ends on the signal: the package runner sees the run interrupted and
// still learns that the drive took its image.
struct StopCase {
    const char* name;
    int signal;
    bool libraryThread;  // the module runs with a thread of a library's own (test_support/idle_thread)
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopDuringADownload : public CpuAttachedDrives, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringADownload, TheDriveIsFlashedAndReportedAndTheModuleThenEndsOnTheSignal) {
    const StopCase& c = GetParam();
    gates = {0x11};
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    prepare();
    sysio::SpawnOptions options = module_options();
    if (c.libraryThread) {
        for (const std::string& entry : zpkg_test::IdleThreadPreload()) options.env_set.push_back(entry);
    }
    BackgroundModule module({"./Drivesmith", "-u", "-o", "update.xml"}, options);
    ASSERT_TRUE(module.started());
    const std::string gate = scenario + "/received/gate-17";
    ASSERT_TRUE(appears(gate + ".waiting", 60s)) << "the module never reached its first download";
    if (c.libraryThread) {
        const auto tasks = std::filesystem::directory_iterator("/proc/" + std::to_string(module.group()) + "/task");
        ASSERT_GE(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)), 2)
            << "the library's thread does not run in the module";
    }
    ASSERT_EQ(::kill(-module.group(), c.signal), 0);
    // Time enough for a module that takes the signal at once to be gone before the drive goes on.
    std::this_thread::sleep_for(300ms);
    zpkg_test::write_file(gate + ".open", "");
    const std::optional<int> status = module.wait(120s);
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << "wait status " << *status;

    // The slot holds the image only once the commit placed it there.
    std::map<std::string, std::vector<std::string>> stored = stored_images();
    ASSERT_EQ(stored["nvme0"].size(), 1u) << "the first drive holds no committed image";
    EXPECT_TRUE(stored["nvme0"][0] == image) << "the first drive holds " << stored["nvme0"][0].size()
                                             << " bytes that are not the package's image";
    EXPECT_THAT(stored["nvme1"], IsEmpty());
    for (const std::string& line :
         zpkg_test::lines_of(zpkg_test::read_file_or_empty(scenario + "/received/commands.jsonl"))) {
        const bool flash = line.find("\"opcode\":16,") != std::string::npos ||
                           line.find("\"opcode\":17,") != std::string::npos;
        EXPECT_FALSE(flash && line.find("\"node\":\"/dev/nvme1\"") != std::string::npos)
            << "the next drive was flashed: " << line;
    }
    // The drive flashed is reported updated, with the reboot it needs; the drive not touched is not reported.
    EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/update.xml"),
              kHead + "<SVMExecution lang=\"en\">" + update_a(true, kSuccess) +
                  "<RebootRequired>1</RebootRequired></SVMExecution>");
    // The end steps ran before the module ended: the rollback step, the component's removal, the log's last line.
    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));
    const std::vector<std::string> log = drivesmith_test::log_messages(zpkg_test::read_file(pkg + "/debug_update.log"));
    EXPECT_THAT(log, Contains("INFO: CDrivesmithUpdate::updateDevices at least one device was updated; the rollback "
                              "copy is required"));
    EXPECT_THAT(log, Contains(::testing::AnyOf(StartsWith("ERROR: Populating the rollback partition is failed"),
                                               "INFO: Populating the rollback partition succeeded")));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(),
              "INFO: Drivesmith ends on signal " + std::to_string(c.signal) + " received during a drive's flash");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopDuringADownload,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, false},
                                           StopCase{"CtrlCWithALibraryThread", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- runs of the scenario build

// Runs of the scenario build of the module (the production sources with the IPMI device and the waits simulated,
// test_support/trako_scenario), so that a run reaching the rollback step does not wait for a missing IPMI device
// node in real time (a run that ends before the rollback step may use the production build). The simulated server
// has no management controller: its rollback step fails, after the IPMI library wrote "Can't open IPMI device" to
// the module's standard error, as on a server without one. The hardware-access component's stub script notes when
// each of its steps starts and finishes, and waits at a gate when the test sets one.
class ScenarioRuns : public CpuAttachedDrives {
protected:
    const std::string gateDir = dir.mkdir("gates");

    enum class Build { Scenario, Production };

    // `during` runs in the component's script between the notes that its step started and finished.
    void set_up_module(Build build = Build::Scenario, const std::string& during = "") {
        if (build == Build::Scenario) {
            std::filesystem::copy_file(kBin + "/drivesmith_scenario", pkg + "/Drivesmith",
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::filesystem::create_directories(scenario + "/staging/host");
        zpkg_test::write_script(pkg + "/qulmtulseninstall.sh",
                                "echo \"$1 started\" >> '" + dir / "zarn_calls" + "'\n" + during + "\n[ -e \"" +
                                    gateDir + "/$1.gate\" ] && { " + gate_wait("$1") +
                                    "; }\necho \"$1 finished\" >> '" + dir / "zarn_calls" + "'\nexit 0\n");
        zpkg_test::write_file(pkg + "/qulmdebuglog", "");
        // The IPMI library's kernel-module check, the rollback step's first command: the modules are loaded.
        zpkg_test::write_script(dir / "host_stubs/lsmod",
                                "echo lsmod >> '" + gateDir + "/lsmod_calls'\n[ -e '" + gateDir +
                                    "/rollback.gate' ] && [ ! -e '" + gateDir + "/rollback.waiting' ] && { " +
                                    gate_wait("rollback") +
                                    "; }\nprintf 'Module Size Used by\\nipmi_si 1 0\\nipmi_devintf 1 0\\n"
                                    "ipmi_msghandler 1 2 ipmi_devintf,ipmi_si\\n'\n");
    }
    // A stub that waits at its gate (two minutes at most) and pauses before it says it finished, so that one cut
    // short never says so.
    std::string gate_wait(const std::string& name) const {
        return ": > \"" + gateDir + "/" + name + ".waiting\"; i=0; while [ ! -e \"" + gateDir + "/" + name +
               ".open\" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done; sleep 0.2";
    }
    void gates_for(int opcode) {
        if (std::find(gates.begin(), gates.end(), opcode) == gates.end()) gates.push_back(opcode);
    }

    std::vector<std::string> module_log(bool inventory = false) const {
        return drivesmith_test::log_messages(
            zpkg_test::read_file_or_empty(pkg + (inventory ? "/debug_inv.log" : "/debug_update.log")));
    }
    static bool rollback_step_ran(const std::vector<std::string>& log) {
        return std::find(log.begin(), log.end(),
                         "INFO: CDrivesmithUpdate::updateDevices at least one device was updated; the rollback copy "
                         "is required") != log.end();
    }
    // The update document that reports exactly these simulated drives as updated.
    std::string document_for(const std::vector<std::string>& flashed) const {
        std::string entries;
        for (const std::string& drive : flashed)
            entries += drive == "nvme0" ? update_a(true, kSuccess) : update_b(true, kSuccess);
        return kHead + "<SVMExecution lang=\"en\">" + entries + "<RebootRequired>1</RebootRequired></SVMExecution>";
    }
    // Every simulated drive named holds the image, every other none, and no other drive received a flash command.
    void expect_flashed(const std::vector<std::string>& flashed) const {
        std::map<std::string, std::vector<std::string>> stored = stored_images();
        const auto named = [&](const std::string& drive) {
            return std::find(flashed.begin(), flashed.end(), drive) != flashed.end();
        };
        for (const std::string drive : {"nvme0", "nvme1"}) {
            if (named(drive))
                EXPECT_THAT(stored[drive], ElementsAre(image)) << drive;
            else
                EXPECT_THAT(stored[drive], IsEmpty()) << drive;
        }
        for (const std::string& line :
             zpkg_test::lines_of(zpkg_test::read_file_or_empty(scenario + "/received/commands.jsonl"))) {
            if (line.find("\"opcode\":16,") == std::string::npos && line.find("\"opcode\":17,") == std::string::npos)
                continue;
            EXPECT_TRUE(named(line.find("\"node\":\"/dev/nvme0\"") != std::string::npos ? "nvme0" : "nvme1"))
                << "a drive not reported was flashed: " << line;
        }
    }
};

// ---- a stop at any moment of an update run

// The module takes a stop sent to its process group (by the package, or as Ctrl-C typed at the terminal) at its
// next checkpoint. Before any drive's flash it skips the rest of its work: nothing flashed, no document; from the
// first flash on, the drive in flight finishes, no further drive starts, the drives handled are reported, and the
// rollback step runs when a drive took its image. Either way the helpers it runs (the hardware-access component's
// install and uninstall scripts, the IPMI library's kernel-module checks) finish what they do, the component is
// removed, and the module then ends on the first stop, whatever stops follow.
//
// Each moment is an event: a stub script waiting at its gate, or the simulated drive holding an admin command. The
// writing of the update document offers no such event and is not among them.
enum class Moment { InstallScript, Discovery, Download, RollbackStep, UninstallScript };

struct TimedStop {
    Moment at;
    int signal;
};

struct StopMomentCase {
    const char* name;
    std::vector<TimedStop> stops;       // in order; a stop at a later moment is sent once the module reached it
    std::vector<std::string> flashed;   // drives that take their image and are reported
    const char* ending;                 // the module log's last line after "... signal N received "
    bool inventory = false;             // an inventory run ("-i") rather than an update run
};

void PrintTo(const StopMomentCase& c, std::ostream* os) { *os << c.name; }

class StopMoments : public ScenarioRuns, public ::testing::WithParamInterface<StopMomentCase> {
protected:
    // The stub scripts' gates are files of `gateDir`; the simulated drive's are its opcode's.
    std::string waiting(Moment at) const {
        switch (at) {
        case Moment::InstallScript: return gateDir + "/install.waiting";
        case Moment::UninstallScript: return gateDir + "/uninstall.waiting";
        case Moment::RollbackStep: return gateDir + "/rollback.waiting";
        case Moment::Discovery: return scenario + "/received/gate-6.waiting";
        case Moment::Download: return scenario + "/received/gate-17.waiting";
        }
        return {};
    }
    std::string opening(Moment at) const {
        const std::string w = waiting(at);
        return w.substr(0, w.size() - std::string("waiting").size()) + "open";
    }
    void enable(Moment at) {
        switch (at) {
        case Moment::InstallScript: zpkg_test::write_file(gateDir + "/install.gate", ""); break;
        case Moment::UninstallScript: zpkg_test::write_file(gateDir + "/uninstall.gate", ""); break;
        case Moment::RollbackStep: zpkg_test::write_file(gateDir + "/rollback.gate", ""); break;
        case Moment::Discovery: gates_for(0x06); break;
        case Moment::Download: gates_for(0x11); break;
        }
    }
};

TEST_P(StopMoments, TheModuleFinishesWhatIsDueAndEndsOnTheFirstStop) {
    const StopMomentCase& c = GetParam();
    set_up_module();
    for (const TimedStop& stop : c.stops) enable(stop.at);
    prepare();
    sysio::SpawnOptions options = module_options();
    BackgroundModule module({"./Drivesmith", c.inventory ? "-i" : "-u", "-o", c.inventory ? "inv.xml" : "update.xml"},
                            options);
    ASSERT_TRUE(module.started());
    for (size_t i = 0; i < c.stops.size(); ++i) {
        ASSERT_TRUE(appears(waiting(c.stops[i].at), 60s)) << "the run never reached stop " << i;
        ASSERT_EQ(::kill(-module.group(), c.stops[i].signal), 0);
        if (i + 1 == c.stops.size() || c.stops[i + 1].at != c.stops[i].at)
            zpkg_test::write_file(opening(c.stops[i].at), "");
    }
    const std::optional<int> status = module.wait(120s);
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    const int first = c.stops.front().signal;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == first) << "wait status " << *status;

    // Every drive that took its image is reported, and no other; nothing was flashed after the stop.
    expect_flashed(c.flashed);
    // A document cut short by a stop would read as a whole one: an inventory that lists some drives only, an
    // update that reports drives never tried.
    EXPECT_FALSE(std::filesystem::exists(pkg + "/inv.xml")) << "an inventory document for a stopped run";
    if (c.flashed.empty()) {
        EXPECT_FALSE(std::filesystem::exists(pkg + "/update.xml")) << "a document for a run that touched no drive";
    } else {
        EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/update.xml"), document_for(c.flashed));
    }
    // The component's scripts ran whole, and the rollback step ran exactly when a drive took its image.
    EXPECT_THAT(zarn_calls(), ElementsAre("install started", "install finished", "uninstall started",
                                          "uninstall finished"));
    const std::vector<std::string> log = module_log(c.inventory);
    EXPECT_EQ(rollback_step_ran(log), !c.flashed.empty());
    EXPECT_EQ(std::filesystem::exists(gateDir + "/lsmod_calls"), !c.flashed.empty());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "INFO: Drivesmith ends on signal " + std::to_string(first) + " received " + c.ending);
}

const char* const kBeforeAnyFlash = "before any drive's flash; no drive was touched";
const char* const kAfterTheFlashingBegan = "after the flashing began; the drives handled are reported";

INSTANTIATE_TEST_SUITE_P(
    Moments, StopMoments,
    ::testing::Values(
        StopMomentCase{"StopDuringTheInstallThenCtrlCDuringTheUninstall",
                       {{Moment::InstallScript, SIGTERM}, {Moment::UninstallScript, SIGINT}}, {}, kBeforeAnyFlash},
        StopMomentCase{"HangUpDuringDiscovery", {{Moment::Discovery, SIGHUP}}, {}, kBeforeAnyFlash},
        StopMomentCase{"StopDuringAnInventorysDiscovery", {{Moment::Discovery, SIGTERM}}, {}, kBeforeAnyFlash, true},
        StopMomentCase{"CtrlCInsideTheFirstDrivesFlash", {{Moment::Download, SIGINT}}, {"nvme0"},
                       "during a drive's flash"},
        StopMomentCase{"CtrlCDuringTheRollbackStep", {{Moment::RollbackStep, SIGINT}}, {"nvme0", "nvme1"},
                       kAfterTheFlashingBegan},
        StopMomentCase{"StopDuringTheRollbackStepThenCtrlCDuringTheUninstall",
                       {{Moment::RollbackStep, SIGTERM}, {Moment::UninstallScript, SIGINT}}, {"nvme0", "nvme1"},
                       kAfterTheFlashingBegan},
        StopMomentCase{"CtrlCTypedTwiceDuringTheUninstall",
                       {{Moment::UninstallScript, SIGINT}, {Moment::UninstallScript, SIGINT}}, {"nvme0", "nvme1"},
                       kAfterTheFlashingBegan},
        StopMomentCase{"HangUpDuringTheUninstall", {{Moment::UninstallScript, SIGHUP}}, {"nvme0", "nvme1"},
                       kAfterTheFlashingBegan}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a package runner that has gone

// The module's standard output and error are pipes to the package runner. A runner killed outright leaves them
// without a reader, and the module must still finish whole: a write there fails but ends nothing (neither the
// module nor a helper it runs, which is handed /dev/null for such a stream), and the module flashes every drive,
// writes its document, runs the rollback step (where the IPMI library writes to standard error on a server without
// a management controller) and removes the component. The component's stub writes to both streams as it works, as
// the real install script does, and notes the signals it was started with ignored.
struct GoneReaderCase {
    const char* name;
    bool goneDuringTheFirstFlash;  // else gone before the module starts
};

void PrintTo(const GoneReaderCase& c, std::ostream* os) { *os << c.name; }

class GoneReader : public ScenarioRuns, public ::testing::WithParamInterface<GoneReaderCase> {};

// Whether a "SigIgn:" line of /proc/<pid>/status shows the signal ignored.
bool shows_ignored(const std::string& line, int signal) {
    const size_t tab = line.find('\t');
    if (!line.starts_with("SigIgn:") || tab == std::string::npos) return true;  // unreadable: never a pass
    return ((std::stoull(line.substr(tab + 1), nullptr, 16) >> (signal - 1)) & 1) != 0;
}

TEST_P(GoneReader, TheModuleStillFlashesWritesItsDocumentAndRunsItsEndSteps) {
    const GoneReaderCase& c = GetParam();
    set_up_module(Build::Scenario, "echo \"Zarn $1: working\"; echo \"Zarn $1: note\" >&2; grep '^SigIgn:' "
                                   "/proc/self/status > \"" + dir / "ignored_by_$1\"");
    if (c.goneDuringTheFirstFlash) gates_for(0x11);
    prepare();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    sysio::UniqueFd reader(ends[0]), writer(ends[1]);
    if (!c.goneDuringTheFirstFlash) reader.reset();
    sysio::SpawnOptions options = module_options();
    options.stdout_mode = sysio::StreamMode::Fd;
    options.stdout_fd = writer.get();
    BackgroundModule module({"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", "./Drivesmith", "-u", "-o", "update.xml"},
                            options);
    writer.reset();
    ASSERT_TRUE(module.started());
    if (c.goneDuringTheFirstFlash) {
        ASSERT_TRUE(appears(scenario + "/received/gate-17.waiting", 60s))
            << "the module never reached its first download";
        reader.reset();
        zpkg_test::write_file(scenario + "/received/gate-17.open", "");
    }
    const std::optional<int> status = module.wait(120s);
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;

    expect_flashed({"nvme0", "nvme1"});
    EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/update.xml"), document_for({"nvme0", "nvme1"}));
    EXPECT_THAT(zarn_calls(), ElementsAre("install started", "install finished", "uninstall started",
                                          "uninstall finished"));
    const std::vector<std::string> log = module_log();
    EXPECT_TRUE(rollback_step_ran(log));
    EXPECT_THAT(log, Contains(StartsWith("ERROR: Populating the rollback partition is failed")));
    // What the module started still meets a gone reader as any program does.
    for (const std::string step : {"install", "uninstall"}) {
        const std::string ignored = zpkg_test::read_file_or_empty(dir / ("ignored_by_" + step));
        EXPECT_FALSE(shows_ignored(ignored, SIGPIPE)) << step << ": " << ignored;
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, GoneReader,
                         ::testing::Values(GoneReaderCase{"BeforeTheModuleStarts", false},
                                           GoneReaderCase{"DuringTheFirstDrivesFlash", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a result document that cannot be written

// A document that did not reach its destination whole is the run's failure: the module says so in one line on
// standard error, its last, and exits with status 1 (or ends on a stop it recorded), but only after its end steps,
// which a lost document must never cost: the drives keep the image they took, so the rollback step and the
// component's removal are due all the same. The package must find no document rather than half of one, and none
// on standard output where it expects none. Read-only and full folders are mounts that only a holder process sees
// (test_support/private_mount.h); the module reaches them through that process's root.
enum class Destination { ReadOnlyFolder, FullFolder, GoneStandardOutput, FullStandardOutput };

struct LostDocumentCase {
    const char* name;
    Destination to;
    bool inventory;
    int stopDuringTheFirstFlash;  // 0: no stop
    const char* error;            // the system's error text
};

void PrintTo(const LostDocumentCase& c, std::ostream* os) { *os << c.name; }

class LostDocument : public ScenarioRuns, public ::testing::WithParamInterface<LostDocumentCase> {};

TEST_P(LostDocument, TheRunFailsAfterItsEndStepsAndLeavesNoDocument) {
    const LostDocumentCase& c = GetParam();
    set_up_module();
    if (c.stopDuringTheFirstFlash != 0) gates_for(0x11);
    prepare();
    sysio::SpawnOptions options = module_options();
    std::optional<zpkg_test::PrivateMount> folder;
    std::string document;  // the -o name; none for standard output
    std::string streams = "2>'" + dir / "module.err" + "'";
    sysio::UniqueFd reader, writer;
    switch (c.to) {
    case Destination::ReadOnlyFolder:
    case Destination::FullFolder:
        folder.emplace(dir.mkdir("out"), c.to == Destination::FullFolder ? zpkg_test::PrivateMount::Kind::Full
                                                                        : zpkg_test::PrivateMount::Kind::ReadOnly);
        if (!folder->ready()) GTEST_SKIP() << folder->error();
        document = folder->path() + (c.inventory ? "/inv.xml" : "/update.xml");
        streams += " >'" + dir / "module.out" + "'";
        break;
    case Destination::GoneStandardOutput: {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        reader.reset(ends[0]);
        writer.reset(ends[1]);
        reader.reset();
        options.stdout_mode = sysio::StreamMode::Fd;
        options.stdout_fd = writer.get();
        break;
    }
    case Destination::FullStandardOutput: streams += " >/dev/full"; break;
    }
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" " + streams, "sh", "./Drivesmith",
                                     c.inventory ? "-i" : "-u"};
    if (!document.empty()) argv.insert(argv.end(), {"-o", document});
    BackgroundModule module(argv, options);
    writer.reset();
    ASSERT_TRUE(module.started());
    if (c.stopDuringTheFirstFlash != 0) {
        ASSERT_TRUE(appears(scenario + "/received/gate-17.waiting", 60s))
            << "the module never reached its first download";
        ASSERT_EQ(::kill(-module.group(), c.stopDuringTheFirstFlash), 0);
        zpkg_test::write_file(scenario + "/received/gate-17.open", "");
    }
    const std::optional<int> status = module.wait(120s);
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    if (c.stopDuringTheFirstFlash != 0) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.stopDuringTheFirstFlash)
            << "wait status " << *status;
    } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
    }

    const std::string cause = (document.empty() ? "standard output" : document) + ": " + c.error;
    const std::vector<std::string> err = zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / "module.err"));
    ASSERT_FALSE(err.empty()) << "nothing on standard error";
    EXPECT_EQ(err.back(), "Drivesmith: the result document could not be written: " + cause);
    EXPECT_EQ(std::count_if(err.begin(), err.end(), [](const std::string& l) { return l.starts_with("Drivesmith:"); }),
              1);
    if (folder) {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder->path()))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left, c.to == Destination::FullFolder ? std::vector<std::string>{"filler"}
                                                        : std::vector<std::string>{})
            << "a document, or part of one, was left";
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / "module.out"), "") << "the document went to standard output";
    }
    EXPECT_FALSE(std::filesystem::exists(pkg + "/inv.xml") || std::filesystem::exists(pkg + "/update.xml"));

    // The end steps all ran, and the log names the cause.
    std::vector<std::string> flashed;
    if (!c.inventory) flashed = c.stopDuringTheFirstFlash != 0 ? std::vector<std::string>{"nvme0"}
                                                               : std::vector<std::string>{"nvme0", "nvme1"};
    expect_flashed(flashed);
    EXPECT_THAT(zarn_calls(), ElementsAre("install started", "install finished", "uninstall started",
                                          "uninstall finished"));
    const std::vector<std::string> log = module_log(c.inventory);
    EXPECT_EQ(rollback_step_ran(log), !c.inventory);
    EXPECT_THAT(log,
                Contains("ERROR: NVMECommonUtils::generateXML the result document could not be written: " + cause));
    if (c.stopDuringTheFirstFlash != 0) {
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), "INFO: Drivesmith ends on signal " + std::to_string(c.stopDuringTheFirstFlash) +
                                  " received during a drive's flash");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, LostDocument,
    ::testing::Values(
        LostDocumentCase{"UpdateIntoAReadOnlyFolder", Destination::ReadOnlyFolder, false, 0, "Read-only file system"},
        LostDocumentCase{"UpdateIntoAFullFolder", Destination::FullFolder, false, 0, "No space left on device"},
        LostDocumentCase{"InventoryIntoAFullFolder", Destination::FullFolder, true, 0, "No space left on device"},
        LostDocumentCase{"UpdateIntoAFullFolderStoppedDuringTheFirstFlash", Destination::FullFolder, false, SIGTERM,
                         "No space left on device"},
        LostDocumentCase{"UpdateToAStandardOutputWhoseReaderHasGone", Destination::GoneStandardOutput, false, 0,
                         "Broken pipe"},
        LostDocumentCase{"InventoryToAFullStandardOutput", Destination::FullStandardOutput, true, 0,
                         "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a program a library runs with system()

// A vendor library may run a program of its own with system() while the module waits in its call. The C library's
// system() would ignore SIGINT and SIGQUIT in the whole module meanwhile and leave the program in the module's
// group: a Ctrl-C, or a stop passed on to that group, would be lost to the module and would kill the program
// half-way. The module's own system(), which the libraries it loads resolve to, runs the program in a group of its
// own and keeps the module's stop handler: the stop is recorded and acted on at the next checkpoint, the program
// finishes whole, and it starts with every signal at its default. The library's program here waits at a gate, so
// that the stop reaches the module's group while it runs.
struct LibraryProgramCase {
    const char* name;
    bool duringTheFirstFlash;  // else while the library lists the drives
};

void PrintTo(const LibraryProgramCase& c, std::ostream* os) { *os << c.name; }

class LibraryProgram : public ScenarioRuns, public ::testing::WithParamInterface<LibraryProgramCase> {};

TEST_P(LibraryProgram, AStopWhileItRunsIsActedOnAndTheProgramFinishes) {
    const LibraryProgramCase& c = GetParam();
    // A run that ends before the rollback step shows the shipped executable itself at work.
    set_up_module(c.duringTheFirstFlash ? Build::Scenario : Build::Production);
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    const std::string program = gate_wait("program") + "; grep '^SigIgn:' /proc/self/status > '" + gateDir +
                                "/program.ignored'; : > '" + gateDir + "/program.finished'";
    zpkg_test::StandinDrive a, b;
    a.vendorId = 0x1c5c, a.deviceId = 0x2849, a.subsystemVendorId = 0x1028, a.subsystemDeviceId = 0x1fa6;
    a.bus = 0x3b, a.serial = "SNA0001", a.model = "Ent NVMe A", a.revision = "1.0.0";
    b.bus = 0x5e, b.serial = "SNB0002", b.model = "Ent NVMe B", b.revision = "2.1";
    zpkg_test::StandinScenario library{0, {a, b}};
    if (c.duringTheFirstFlash)
        library.drives[0].updateCommand = program;
    else
        library.discoverCommand = program;
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", library);
    prepare();
    BackgroundModule module({"./Drivesmith", "-u", "-o", "update.xml"}, module_options());
    ASSERT_TRUE(module.started());
    ASSERT_TRUE(appears(gateDir + "/program.waiting", 60s)) << "the library never ran its program";
    ASSERT_EQ(::kill(-module.group(), SIGINT), 0);
    zpkg_test::write_file(gateDir + "/program.open", "");
    const std::optional<int> status = module.wait(120s);
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << "wait status " << *status;

    EXPECT_TRUE(std::filesystem::exists(gateDir + "/program.finished")) << "the library's program was cut half-way";
    const std::vector<std::string> calls = zpkg_test::standin_calls(dir.path());
    EXPECT_THAT(calls, Contains("libmerrow.so system 0"));
    const std::string ignored = zpkg_test::read_file_or_empty(gateDir + "/program.ignored");
    for (int signal : {SIGINT, SIGQUIT, SIGPIPE})
        EXPECT_FALSE(shows_ignored(ignored, signal)) << signal << ": " << ignored;

    std::vector<std::string> flashed;
    for (const std::string& call : calls) {
        if (call.starts_with("libmerrow.so NVMEUpdateFirmware ")) flashed.push_back(call.substr(0, 44));
    }
    const std::vector<std::string> log = module_log();
    EXPECT_THAT(zarn_calls(), ElementsAre("install started", "install finished", "uninstall started",
                                          "uninstall finished"));
    ASSERT_FALSE(log.empty());
    if (c.duringTheFirstFlash) {
        // The drive in flight is finished and reported; the next one is never started.
        EXPECT_THAT(flashed, ElementsAre("libmerrow.so NVMEUpdateFirmware 0000:3b:00.0"));
        EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/update.xml"),
                  kHead + "<SVMExecution lang=\"en\">" + update_a(true, kSuccess) +
                      "<RebootRequired>1</RebootRequired></SVMExecution>");
        EXPECT_TRUE(rollback_step_ran(log));
        EXPECT_EQ(log.back(), "INFO: Drivesmith ends on signal 2 received during a drive's flash");
    } else {
        EXPECT_THAT(flashed, IsEmpty());
        EXPECT_FALSE(std::filesystem::exists(pkg + "/update.xml"));
        EXPECT_EQ(log.back(),
                  "INFO: Drivesmith ends on signal 2 received before any drive's flash; no drive was touched");
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, LibraryProgram,
                         ::testing::Values(LibraryProgramCase{"WhileTheLibraryListsTheDrives", false},
                                           LibraryProgramCase{"WhileTheLibraryFlashesTheFirstDrive", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stand-in library's drives: the two of the package, and a third of the second one's kind (bus 0xaf).
std::vector<zpkg_test::StandinDrive> standin_drives() {
    zpkg_test::StandinDrive a, b, c;
    a.vendorId = 0x1c5c, a.deviceId = 0x2849, a.subsystemVendorId = 0x1028, a.subsystemDeviceId = 0x1fa6;
    a.bus = 0x3b, a.serial = "SNA0001", a.model = "Ent NVMe A", a.revision = "1.0.0";
    b.bus = 0x5e, b.serial = "SNB0002", b.model = "Ent NVMe B", b.revision = "2.1";
    c.bus = 0xaf, c.serial = "SNC0003", c.model = "Ent NVMe B", c.revision = "2.1";
    return {a, b, c};
}

// ---- a library that lets an exception out

// A vendor library's entry point is a C function; one that lets a C++ exception out all the same (here at the second
// drive's flash) fails that call, and the module uses the library no further (the third drive is never entered) and
// never unloads it (its code made the exception, and its clean-up may still run at the module's exit). The drive
// flashed before took its image: it stays reported as updated, in the document and in the record; the end steps
// run (the rollback step, the component's removal); and the run fails, the library and the exception named in the
// last line on standard error, the one the package reports.
struct LibraryExceptionCase {
    const char* name;
    const char* thrown;  // the exception's text; "": an exception that is no std::exception
    const char* named;
};

void PrintTo(const LibraryExceptionCase& c, std::ostream* os) { *os << c.name; }

class LibraryException : public ScenarioRuns, public ::testing::WithParamInterface<LibraryExceptionCase> {};

TEST_P(LibraryException, TheDrivesFlashedBeforeAreReportedTheEndStepsRunAndTheRunFails) {
    const LibraryExceptionCase& c = GetParam();
    in_a_package();
    // The component's steps go into the library's call log too, to show when the library was unloaded.
    set_up_module(Build::Scenario, "echo \"zarn $1\" >> '" + dir / "calls.log" + "'; echo $$ >> '" +
                                       dir / "zarn_pids" + "'");
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    std::vector<zpkg_test::StandinDrive> drives = standin_drives();
    drives[1].updateThrows = c.thrown;
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, drives});

    const sysio::SpawnResult r = run({"-u", "-o", "update.xml"});
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    const std::vector<std::string> err = zpkg_test::lines_of(r.err);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), "Drivesmith: ./libmerrow.so let an exception out of NVMEUpdateFirmware: " +
                              std::string(c.named) + "; the library was not used any further");

    const std::string idsC = "vendorID=\"144d\" deviceID=\"a824\" subVendorID=\"1028\" subDeviceID=\"2113\"";
    EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/update.xml"),
              kHead + "<SVMExecution lang=\"en\">" + update_a(true, kSuccess) + update_b(false, kFailed) +
                  update_entry(idsC, "Ent NVMe CM 3.2TB", "SNC0003", "2.1", "Ent NVMe B", false, kFailed) +
                  "<RebootRequired>1</RebootRequired></SVMExecution>");
    const std::vector<std::string> calls = zpkg_test::standin_calls(dir.path());
    std::vector<std::string> flashes;
    for (const std::string& call : calls) {
        if (call.starts_with("libmerrow.so NVMEUpdateFirmware ")) flashes.push_back(call.substr(0, 44));
    }
    EXPECT_THAT(flashes, ElementsAre("libmerrow.so NVMEUpdateFirmware 0000:3b:00.0",
                                     "libmerrow.so NVMEUpdateFirmware 0000:5e:00.0"));
    EXPECT_THAT(calls, Contains(::testing::EndsWith("/payload/fw.bin throws")));
    // Unloaded once, after the probe; the copy used for the update stays loaded past the component's removal.
    const auto uninstall = std::find(calls.begin(), calls.end(), "zarn uninstall");
    ASSERT_NE(uninstall, calls.end()) << "the component was not removed";
    EXPECT_EQ(std::count(calls.begin(), uninstall, "libmerrow.so unload"), 1);

    EXPECT_THAT(zarn_calls(), ElementsAre("install started", "install finished", "uninstall started",
                                          "uninstall finished"));
    const std::vector<std::string> log = module_log();
    EXPECT_TRUE(rollback_step_ran(log));
    EXPECT_THAT(log, Contains("ERROR: ./libmerrow.so let an exception out of NVMEUpdateFirmware: " +
                              std::string(c.named) +
                              "; the call failed, no further call goes into the library and it stays loaded"));

    const std::optional<sysio::MainRecord> record = module_record();
    ASSERT_TRUE(record.has_value());
    EXPECT_THAT(record->drives, ElementsAre(recorded("nvme0", Reset::Reboot)));
    EXPECT_THAT(zarn_pids(), ::testing::SizeIs(2));
    EXPECT_EQ(component_helpers(*record), zarn_pids());
    EXPECT_EQ(record->end_status, 1 << 8);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, LibraryException,
    ::testing::Values(LibraryExceptionCase{"AStandardOne", "flash engine fault", "flash engine fault"},
                      LibraryExceptionCase{"OneOfAnyOtherType", "", "an unknown exception"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a module killed outright

// A module killed outright mid-run (an OOM kill, the package's last kill) writes nothing more: what its record holds
// is what it wrote as it went. The drive that took its image before is there, and no end: the package tells the
// crash, whoever reaps the module, and names the drive.
TEST_F(ScenarioRuns, AModuleKilledAfterItsFirstDriveLeavesThatDriveRecordedAndNoEnd) {
    set_up_module(Build::Production, "echo $$ >> '" + dir / "zarn_pids" + "'");
    in_a_package();
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    std::vector<zpkg_test::StandinDrive> drives = standin_drives();
    drives.pop_back();
    // The second drive's flash holds the module, once the first took its image.
    drives[1].updateCommand = "echo $$ > '" + gateDir + "/second.pid'; " + gate_wait("second");
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, drives});
    prepare();
    BackgroundModule module({"./Drivesmith", "-u", "-o", "update.xml"}, module_options());
    ASSERT_TRUE(module.started());
    const bool reached = appears(gateDir + "/second.waiting", 60s);
    // The command is in the record once the module has written its line, which may come after the command has
    // begun: the kill comes after both.
    const std::string secondPid = zpkg_test::read_file_or_empty(gateDir + "/second.pid");
    bool secondRecorded = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         reached && !secondRecorded && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        const std::optional<sysio::MainRecord> seen = sysio::read_main_record(recordFolder.get(), module.group());
        secondRecorded = seen && !secondPid.empty() &&
                         std::any_of(seen->helpers.begin(), seen->helpers.end(), [&](const auto& helper) {
                             return helper.pid == static_cast<pid_t>(std::stol(secondPid));
                         });
    }
    ASSERT_EQ(::kill(module.group(), SIGKILL), 0);
    const std::optional<int> status = module.wait(60s);
    zpkg_test::write_file(gateDir + "/second.open", "");
    ASSERT_TRUE(reached) << "the module never began the second drive's flash";
    ASSERT_TRUE(secondRecorded) << "the module never recorded the second drive's command " << secondPid;
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;

    EXPECT_FALSE(std::filesystem::exists(pkg + "/update.xml"));
    const std::optional<sysio::MainRecord> record =
        sysio::read_main_record(recordFolder.get(), module.group());
    ASSERT_TRUE(record.has_value());
    EXPECT_THAT(record->mode, ElementsAre("update"));
    EXPECT_THAT(record->drives, ElementsAre(recorded("nvme0", Reset::Reboot)));
    EXPECT_FALSE(record->end_status.has_value()) << *record->end_status;
    // Its helpers: the component's install among them; the library's command, still running when the module was
    // killed, last.
    EXPECT_THAT(zarn_pids(), ::testing::SizeIs(1));
    EXPECT_EQ(component_helpers(*record), zarn_pids());
    ASSERT_FALSE(record->helpers.empty());
    EXPECT_EQ(record->helpers.back().pid, static_cast<pid_t>(std::stol(zpkg_test::read_file(gateDir + "/second.pid"))));
}

// ---- statuses and streams of the programs the module runs

// Started with SIGCHLD ignored (a parent's setting survives exec), the module would have every child reaped by the
// kernel at once and read each lost status as a success: a library's failed command as 0, an install script that
// refused as "Zarn installed successfully". It takes SIGCHLD back first thing and reads them as they are.
TEST_F(CpuAttachedDrives, StartedWithSigchldIgnoredTheModuleStillReadsEveryStatus) {
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::StandinScenario library{0, {zpkg_test::StandinDrive{}}};
    library.discoverCommand = "exit 3";
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", library);
    prepare();
    const std::vector<std::string> module = {"env", "--ignore-signal=CHLD", "./Drivesmith", "-i", "-o", "inv.xml"};
    sysio::SpawnResult r = sysio::spawn(module, module_options());
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_THAT(zpkg_test::standin_calls(dir.path()), Contains("libmerrow.so system " + std::to_string(3 << 8)));

    zpkg_test::write_script(pkg + "/qulmtulseninstall.sh",
                            "echo \"$1\" >> \"" + dir / "zarn_calls" + "\"\n[ \"$1\" = install ] && exit 3\nexit 0\n");
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    std::filesystem::remove(pkg + "/inv.xml");
    r = sysio::spawn(module, module_options());
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file_or_empty(pkg + "/inv.xml"), drivesmith_test::kEmptyInventoryDocument);
    EXPECT_THAT(zpkg_test::read_file_or_empty(pkg + "/debug_inv.log"),
                ::testing::HasSubstr("Zarn installation failed: the install script exited with 3\n"));
}

// The package runner killed outright while the module's end steps run leaves the module's standard output without a
// reader. The hardware-access uninstall then in flight must not die of SIGPIPE at its next line of output and leave
// the component half removed: it runs whole, its output dropped, and the module reports it done.
TEST_F(ScenarioRuns, TheUninstallRunsWholeWhenTheModulesReaderGoesMeanwhile) {
    set_up_module(Build::Production);
    zpkg_test::write_script(pkg + "/qulmtulseninstall.sh",
                            "echo \"$1 started\" >> '" + dir / "zarn_calls" + "'\necho \"$1: begun\"\n[ -e \"" +
                                gateDir + "/$1.gate\" ] && { " + gate_wait("$1") +
                                "; }\nfor i in 1 2 3; do echo \"$1: step $i\"; done\necho \"$1 finished\" >> '" +
                                dir / "zarn_calls" + "'\nexit 0\n");
    zpkg_test::write_file(gateDir + "/uninstall.gate", "");
    prepare();
    int reader[2];
    ASSERT_EQ(::pipe2(reader, O_CLOEXEC), 0);
    sysio::SpawnOptions options = module_options();
    options.stdout_mode = sysio::StreamMode::Fd;
    options.stdout_fd = reader[1];
    BackgroundModule module({"./Drivesmith", "-i", "-o", "inv.xml"}, options);
    ::close(reader[1]);
    ASSERT_TRUE(module.started());
    const bool reached = appears(gateDir + "/uninstall.waiting", 60s);
    ::close(reader[0]);
    zpkg_test::write_file(gateDir + "/uninstall.open", "");
    ASSERT_TRUE(reached) << "the module never began its uninstall";
    const std::optional<int> status = module.wait(120s);
    ASSERT_TRUE(status.has_value()) << "the module did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_THAT(zarn_calls(), ElementsAre("install started", "install finished", "uninstall started",
                                          "uninstall finished"));
    const std::vector<std::string> log = module_log(true);
    EXPECT_THAT(log, Contains("CLinuxImpl::UninstallZarn() Zarn uninstalled"));
    EXPECT_THAT(log, Contains("INFO: Zarn uninstalled successfully"));
}

// ---- the run's single-instance marker

// A descriptor the module inherits (here a single-instance marker as descriptor 3, a socket, as a package runner of
// an older kind handed it) stays with the module for its whole run; nothing it starts may hold it: an install script,
// or a program a vendor library starts on its own with system(), would otherwise keep it (and every later run out)
// for as long as whatever they leave behind lives.
TEST_F(CpuAttachedDrives, TheInstanceMarkerStaysWithTheModuleAndOutOfEveryProgramItStarts) {
    int marker[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, marker), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(marker[0], &st), 0);
    const std::string socket = "socket:[" + std::to_string(st.st_ino) + "]";
    // What a started program holds, and what the module (its parent) holds as descriptor 3 meanwhile.
    const auto record = [&](const std::string& who) {
        return "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + dir / (who + ".fds") +
               "'; readlink /proc/$PPID/fd/3 > '" + dir / (who + ".parent") + "'";
    };
    zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "echo \"$1\" >> \"" + dir / "zarn_calls" + "\"\n" +
                                                               "[ \"$1\" = install ] && { " + record("script") +
                                                               "; }\nexit 0\n");
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::StandinDrive drive;
    zpkg_test::StandinScenario library{0, {drive}};
    library.discoverCommand = record("library");
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", library);
    prepare();
    sysio::SpawnOptions options = module_options();
    options.kept_fd = marker[0];
    const sysio::SpawnResult r = sysio::spawn({"./Drivesmith", "-i", "-o", "inv.xml"}, options);
    ::close(marker[0]);
    ::close(marker[1]);
    ASSERT_EQ(r.exit_code(), 0) << r.err;

    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));
    EXPECT_THAT(zpkg_test::standin_calls(dir.path()), Contains("libmerrow.so system 0"));
    for (const std::string who : {"script", "library"}) {
        const std::vector<std::string> held = zpkg_test::lines_of(zpkg_test::read_file_or_empty(dir / (who + ".fds")));
        EXPECT_THAT(held, Contains("/dev/null")) << who << " recorded nothing";
        EXPECT_THAT(held, Not(Contains(socket))) << "the " << who << "'s program holds the marker";
        EXPECT_EQ(zpkg_test::read_file_or_empty(dir / (who + ".parent")), socket + "\n")
            << "the module no longer holds the marker while the " << who << "'s program runs";
    }
}

// ---- which library

TEST_F(CpuAttachedDrives, AMerrowThatListsADriveIsUsedAndLibhollinNeverLoaded) {
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    std::filesystem::remove(pkg + "/libhollin.so");
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libhollin.so");
    zpkg_test::StandinDrive drive;
    drive.serial = " MRW0001 ";
    drive.model = "Merrow Drive";
    drive.revision = "3.0";
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, {drive}});
    zpkg_test::write_standin_scenario(dir.path(), "libhollin.so", {0, {zpkg_test::StandinDrive{}}});

    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"),
              kHead + "<SVMInventory lang=\"en\">" +
                  inventory_entry("vendorID=\"144d\" deviceID=\"a824\" subVendorID=\"1028\" subDeviceID=\"2113\"",
                                  "Ent NVMe CM 3.2TB", "MRW0001", "3.0", "Merrow Drive") +
                  "</SVMInventory>");
    for (const std::string& call : zpkg_test::standin_calls(dir.path()))
        EXPECT_THAT(call, Not(::testing::StartsWith("libhollin.so"))) << call;
}

TEST_F(CpuAttachedDrives, AMerrowListingNoDriveLeavesTheDrivesToLibhollin) {
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, {}});
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/update.xml"),
              kHead + "<SVMExecution lang=\"en\">" + update_a(true, kSuccess) + update_b(true, kSuccess) +
                  "<RebootRequired>1</RebootRequired></SVMExecution>");
    EXPECT_THAT(zpkg_test::standin_calls(dir.path()),
                ElementsAre("libmerrow.so load", "libmerrow.so NVMEDiscoverDrives", "libmerrow.so NVMEDeleteDrives 0",
                            "libmerrow.so unload"));
}

// Codes no table row names are plain failures; a boot card between two drives is passed over.
TEST_F(CpuAttachedDrives, UnlistedUpdateCodesAreFailuresAndABootCardBetweenDrivesIsSkipped) {
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::StandinDrive a, card, b;
    a.vendorId = 0x1c5c, a.deviceId = 0x2849, a.subsystemVendorId = 0x1028, a.subsystemDeviceId = 0x1fa6;
    a.bus = 0x3b, a.serial = "SNA0001", a.model = "Ent NVMe A", a.revision = "1.0.0", a.updateResult = 5;
    card.vendorId = 0x1b4b, card.bus = 0x5e, card.serial = "BOOT", card.updateResult = 0;
    b.vendorId = 0x144d, b.deviceId = 0xa824, b.subsystemVendorId = 0x1028, b.subsystemDeviceId = 0x2113;
    b.bus = 0xaf, b.serial = "SNB0002", b.model = "Ent NVMe B", b.revision = "2.1", b.updateResult = 0x20000001;
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, {a, card, b}});
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");

    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/update.xml"), kHead + "<SVMExecution lang=\"en\">" +
                                                             update_a(false, kFailed) + update_b(false, kFailed) +
                                                             "</SVMExecution>");
    std::vector<std::string> flashed;
    for (const std::string& call : zpkg_test::standin_calls(dir.path())) {
        if (!call.starts_with("libmerrow.so NVMEUpdateFirmware ")) continue;
        flashed.push_back(call.substr(0, 44));
        EXPECT_TRUE(call.ends_with("/payload/fw.bin")) << call;
    }
    EXPECT_THAT(flashed, ElementsAre("libmerrow.so NVMEUpdateFirmware 0000:3b:00.0",
                                     "libmerrow.so NVMEUpdateFirmware 0000:af:00.0"));
    // The library's codes appear in the log as the library documents them.
    const std::string log = zpkg_test::read_file(pkg + "/debug_update.log");
    EXPECT_THAT(log, ::testing::HasSubstr(": INFO: NVMEUpdateFirmware for 0000:3b:00.0 returned 0x5\n"));
    EXPECT_THAT(log, ::testing::HasSubstr(": INFO: NVMEUpdateFirmware for 0000:af:00.0 returned 0x20000001\n"));
    EXPECT_THAT(log, ::testing::HasSubstr(": ERROR: Firmware update of 0000:af:00.0 failed with code 0x20000001\n"));
}

TEST_F(CpuAttachedDrives, WithoutAnyUsableLibraryNothingIsListedAndTheComponentIsStillRemoved) {
    std::filesystem::remove(pkg + "/libhollin.so");
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"), drivesmith_test::kEmptyInventoryDocument);
    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));
}

TEST_F(CpuAttachedDrives, AnInstallScriptWithoutInterpreterLineStillInstalls) {
    // Started without a shell, a script without "#!" is refused by the kernel; every drive would vanish.
    zpkg_test::write_file(pkg + "/qulmtulseninstall.sh", "echo \"$1\" >> \"" + dir / "zarn_calls" + "\"\nexit 0\n",
                          0755);
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"),
              kHead + "<SVMInventory lang=\"en\">" +
                  inventory_entry(kIdsA, "Ent NVMe AGN 1.6TB", "SNA0001", "1.0.0", "Ent NVMe A") +
                  inventory_entry(kIdsB, "Ent NVMe CM 3.2TB", "SNB0002", "2.1", "Ent NVMe B") + "</SVMInventory>");
    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));
}

struct InstallFailureCase {
    const char* name;
    const char* script;  // body after "#!/bin/bash"; null: a script that cannot be started (not executable)
    const char* reason;  // how the module log explains the failed install
    std::vector<std::string> calls;
};
void PrintTo(const InstallFailureCase& c, std::ostream* os) { *os << c.name; }

class InstallFailure : public CpuAttachedDrives, public ::testing::WithParamInterface<InstallFailureCase> {};

TEST_P(InstallFailure, NoDriveIsReachedAndTheLogSaysWhy) {
    const InstallFailureCase& c = GetParam();
    if (c.script != nullptr) {
        zpkg_test::write_script(pkg + "/qulmtulseninstall.sh", "echo \"$1\" >> \"" + dir / "zarn_calls" + "\"\n" +
                                                                   c.script);
    } else {
        zpkg_test::write_file(pkg + "/qulmtulseninstall.sh", "exit 0\n", 0644);
    }
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"), drivesmith_test::kEmptyInventoryDocument);
    const std::string log = zpkg_test::read_file(pkg + "/debug_inv.log");
    EXPECT_THAT(log, ::testing::HasSubstr("Zarn installation failed: " + std::string(c.reason) + "\n"));
    EXPECT_THAT(log, ::testing::HasSubstr(": ERROR: Failed to install Zarn; processor-attached NVMe drives cannot be "
                                          "inventoried or updated\n"));
    // The library is never loaded, so no drive is touched. An adapter whose install failed owes no uninstall.
    EXPECT_FALSE(std::filesystem::exists(scenario + "/received/commands.jsonl"));
    EXPECT_EQ(zarn_calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailure,
    ::testing::Values(
        InstallFailureCase{"ScriptRefuses", "[ \"$1\" = install ] && exit 3\nexit 0", "the install script exited with 3",
                           {"install"}},
        InstallFailureCase{"ScriptKilled", "[ \"$1\" = install ] && kill -TERM $$\nexit 0",
                           "the install script was ended by signal 15", {"install"}},
        InstallFailureCase{"ScriptCannotStart", nullptr, "the install script could not be started", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuAttachedDrives, ADriveWhoseRevisionCannotBeReadIsListedWithNotFound) {
    std::filesystem::copy_file(kStandins + "/merrow_standin/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::StandinDrive a, b;
    a.vendorId = 0x1c5c, a.deviceId = 0x2849, a.subsystemVendorId = 0x1028, a.subsystemDeviceId = 0x1fa6;
    a.bus = 0x3b, a.serial = "SNA0001", a.model = "Ent NVMe A", a.revision = "1.0.0";
    b.bus = 0x5e, b.serial = "SNB0002", b.model = "Ent NVMe B", b.revision = std::nullopt;
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, {a, b}});
    auto r = run({"-i", "-o", "inv.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/inv.xml"),
              kHead + "<SVMInventory lang=\"en\">" +
                  inventory_entry(kIdsA, "Ent NVMe AGN 1.6TB", "SNA0001", "1.0.0", "Ent NVMe A") +
                  inventory_entry(kIdsB, "Ent NVMe CM 3.2TB", "SNB0002", "Not Found", "Ent NVMe B") +
                  "</SVMInventory>");
}

TEST_F(CpuAttachedDrives, ALibraryThatPassesTheProbeButCannotUpdateIsNotUsed) {
    std::filesystem::copy_file(kStandins + "/merrow_standin_without_update/libmerrow.so", pkg + "/libmerrow.so");
    zpkg_test::StandinDrive a;
    a.vendorId = 0x1c5c, a.deviceId = 0x2849, a.subsystemVendorId = 0x1028, a.subsystemDeviceId = 0x1fa6;
    zpkg_test::write_standin_scenario(dir.path(), "libmerrow.so", {0, {a}});
    zpkg_test::write_file(pkg + "/qulmdebuglog", "");
    auto r = run({"-u", "-o", "update.xml"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(zpkg_test::read_file(pkg + "/update.xml"), drivesmith_test::kDeviceNotFoundDocument);
    EXPECT_THAT(zpkg_test::read_file(pkg + "/debug_update.log"),
                ::testing::HasSubstr(": ERROR: ./libmerrow.so lacks a required function: NVMEDiscoverDrives found, "
                                     "NVMEGetDriveInfo found, NVMEUpdateFirmware missing\n"));
    // Probed, then loaded for good and dropped again; nothing is flashed, and the component is still removed.
    auto calls = zpkg_test::standin_calls(dir.path());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "libmerrow.so load"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "libmerrow.so unload"), 2);
    EXPECT_EQ(flash_commands(), 0u);
    EXPECT_THAT(zarn_calls(), ElementsAre("install", "uninstall"));
}

}  // namespace
