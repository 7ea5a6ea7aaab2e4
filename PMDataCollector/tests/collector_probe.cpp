// Test tool: the collector and USBDevice at their production paths and with the host's commands (stubs first on
// PATH inside the namespace harness), against the simulated management controller of this process and a scripted
// staging-disk search (test_support/pm_disk_search). Operations run in order, one output line each:
//
//   ostype        "ostype: <type>"
//   install       "install: <InstallUdevRules>"
//   uninstall     "uninstall: <UninstallUdevRules>"
//   sg            "sg: <isSGDriverLoaded>"
//   find          "find: <GetDeviceWithLabel> <device>" (label SECUPD, skip-sg mode as the driver says)
//   devicepath    "devicepath: <getDevicePath> <mount point>" (label SECUPD)
//   unmount       "unmount: <UnmountDevice>"
//   flags         "flags: <get_pm_update_flags>", then "probe: after the call" on standard error
//   collect       "collect: <CollectPMData> status=<status> type=<branding type> path=<branding path or none>"
//                 (consumer mode 7; the result and its copy target are released afterwards)
//   waits         "waits: <ms>,<ms>,..." every wait asked so far
//   searches      "searches: <skip-sg>:<label>,..." every disk search asked so far
//
// Options, before the operations:
//   --sysname NAME      the kernel's system name (host files stay the real ones)
//   --bmc FILE          set-up of the simulated controller (bmc_identity::apply_script)
//   --requests FILE     every request the controller received is written there at the end
//   --disk SCRIPT       the disk searches' answers (DiskSearchStandin::script): "fail", "none" or a device, by
//                       commas; the last repeats. Without it no search finds a disk.
#include "PMDataCollector/pm_data_collector.h"
#include "PMDataCollector/pm_update_flags.h"
#include "PMDataCollector/usb_device.h"

#include "test_support/bmc_identity/bmc_identity.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/pm_disk_search/pm_disk_search.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "collector probe: %s\n", text.c_str());
    return 125;
}

void print(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string sysname;
    std::string requests;
    bmc_sim::controller().reset();
    bmc_identity::install();
    zpkg_test::DiskSearchStandin::reset();

    int i = 1;
    for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--sysname") {
            sysname = value;
        } else if (option == "--bmc") {
            std::string text, error;
            if (sysio::read_file(value, text) != 0) return fail("cannot read " + value);
            if (!bmc_identity::apply_script(text, error)) return fail(error);
        } else if (option == "--requests") {
            requests = value;
        } else if (option == "--disk") {
            std::string error;
            if (!zpkg_test::DiskSearchStandin::script(value, error)) return fail(error);
        } else {
            return fail("unknown option " + option);
        }
    }

    std::unique_ptr<WexoHostFacts> facts;
    if (!sysname.empty()) {
        facts = std::make_unique<WexoHostFacts>("", [sysname](struct utsname* names) {
            if (::uname(names) != 0) return -1;
            std::snprintf(names->sysname, sizeof names->sysname, "%s", sysname.c_str());
            return 0;
        });
        InstallHostFacts(facts.get());
    }

    std::unique_ptr<USBDevice> device;
    auto object = [&]() -> USBDevice& {
        if (!device) {
            device = std::make_unique<USBDevice>();
            device->SetLabel("SECUPD");
        }
        return *device;
    };
    int status = 0;
    for (; i < argc; ++i) {
        const std::string op = argv[i];
        if (op == "ostype") {
            print("ostype: " + std::to_string(object().GetOSType()));
        } else if (op == "install") {
            print("install: " + std::to_string(object().InstallUdevRules()));
        } else if (op == "uninstall") {
            print("uninstall: " + std::to_string(object().UninstallUdevRules()));
        } else if (op == "sg") {
            print(std::string("sg: ") + (object().isSGDriverLoaded() ? "1" : "0"));
        } else if (op == "find") {
            object().SetSGUnavailable(object().isSGDriverLoaded() ? 0 : 1);
            std::string found;
            const bool ran = object().GetDeviceWithLabel(found);
            print(std::string("find: ") + (ran ? "1" : "0") + " " + found);
        } else if (op == "devicepath") {
            object().SetSGUnavailable(object().isSGDriverLoaded() ? 0 : 1);
            const bool found = object().getDevicePath();
            print(std::string("devicepath: ") + (found ? "1" : "0") + " " + object().GetMountPoint());
        } else if (op == "unmount") {
            print("unmount: " + std::to_string(object().UnmountDevice()));
        } else if (op == "flags") {
            print("flags: " + std::to_string(get_pm_update_flags()));
            std::fprintf(stderr, "probe: after the call\n");
        } else if (op == "collect") {
            PMCollectorResult* result = nullptr;
            const int r = CollectPMData(kQulmConsumerMode, &result);
            std::string text = "collect: " + std::to_string(r);
            if (result != nullptr) {
                text += " status=" + std::to_string(result->status) + " type=" + std::to_string(result->branding_type) +
                        " path=" + (result->branding_information_path ? result->branding_information_path : "none");
            }
            print(text);
            FreePMCollectorResult(result);
            RemoveCollectorCopyTarget();
        } else if (op == "waits") {
            std::string text;
            for (uint64_t ms : zpkg_test::SleepRecorder::waits_ms()) text += (text.empty() ? "" : ",") + std::to_string(ms);
            print("waits: " + text);
        } else if (op == "searches") {
            std::string text;
            for (const auto& call : zpkg_test::DiskSearchStandin::calls())
                text += (text.empty() ? "" : ",") + std::string(call.skip_sg ? "1" : "0") + ":" + call.label;
            print("searches: " + text);
        } else {
            status = fail("unknown operation " + op);
            break;
        }
    }
    device.reset();
    if (facts) InstallHostFacts(nullptr);
    if (!requests.empty()) sysio::write_file(requests, bmc_identity::requests_text(), 0644);
    return status;
}
