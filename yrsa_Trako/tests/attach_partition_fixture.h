#pragma once

// Set-up of the attach, detach and mount tests: the staging storage of the simulated controller with its disks
// (test_support/kobal_disks), a fixture host whose /dev and /tmp are scratch folders, the simulated SCSI layer and
// this test process's own mount namespace, where the simulated mounts are real bind mounts. Tests that need the
// mounts are skipped, with the reason, where the namespace cannot be made.

#include "test_support/fat_image/fat_image.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/kobal_disks/kobal_disks.h"
#include "test_support/scsi_sim/scsi_sim.h"
#include "yrsa_Trako/tests/kobal_fixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class AttachFixture : public KobalFixture {
protected:
    explicit AttachFixture(std::optional<std::string> sysname = std::string("Linux"))
        : host_(root_, std::nullopt, std::move(sysname)) {
        zpkg_test::ScsiSim::instance().reset();
        kobal_disks::kobal_disks().reset(root_.path(), store_.path());
        commandsMark_ = runner_.texts().size();
    }
    ~AttachFixture() override {
        kobal_disks::kobal_disks().unmount_all();
        zpkg_test::ScsiSim::instance().reset();
    }

    void SetUp() override {
        if (const auto why = kobal_disks::EnterPrivateMountNamespace()) GTEST_SKIP() << "no mounts possible: " << *why;
    }

    // A drop box in dynamic slot `slot`, known to the partition table as the library's own creation leaves it.
    void dropBox(unsigned slot = 0) {
        bmc_kobal::kobal_store().set_dynamic_slot(slot, dynDriveName);
        kobalPartInfo[kDropBoxRow].partMask = KobalSlotWireMask(slot);
    }
    uint16_t dropBoxMask() const { return kobalPartInfo[kDropBoxRow].partMask; }

    std::string host(const std::string& path) const { return root_.path() + path; }
    // The names under the host's /tmp.
    std::vector<std::string> tmpEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(host("/tmp"))) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    std::vector<std::string> deviceLinks() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(host("/dev"))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("seckovupd-", 0) == 0) names.push_back(name);
        }
        return names;
    }
    static bool isMountPoint(const std::string& folder) {
        int status = -1;
        zpkg_test::run_tool({"mountpoint", "-q", folder}, &status);
        return status == 0;
    }
    static std::string findmnt(const std::string& folder) {
        int status = -1;
        const std::string out = zpkg_test::run_tool({"findmnt", "-n", "-o", "OPTIONS", "--mountpoint", folder}, &status);
        return status == 0 ? out : std::string();
    }
    // Kobal sub-commands 5 and 6 since the mark, in order.
    std::vector<uint8_t> attachDetachOrder() const {
        std::vector<uint8_t> order;
        for (const auto& entry : requests()) {
            if (entry.cmd == 0xA2 && (entry.sub() == 5 || entry.sub() == 6)) order.push_back(entry.sub());
        }
        return order;
    }

    // Host commands since the fixture was set up (the IPMI library's driver check comes before).
    std::vector<std::string> commands() const {
        std::vector<std::string> texts = runner_.texts();
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min(commandsMark_, texts.size())));
        return texts;
    }

    zpkg_test::ScratchDir root_;
    zpkg_test::FixtureHost host_;
    size_t commandsMark_ = 0;
};
