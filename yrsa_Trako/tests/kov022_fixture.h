#pragma once

// Set-up of the tests of the older method's copy list: the attach fixture (the simulated controller's disks and
// real bind mounts in this test's own mount namespace), partition KOV022 in static slot 3 with its backing folder,
// an open Kobal session with the partition table read, package.xml of component 1234 (vendor version A05) in the
// working folder and a payload file /x/fw.bin of the scratch folder, and a rollback wrapper without start-up.

#include "test_support/fs_helpers.h"
#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_Trako/tests/attach_partition_fixture.h"
#include "yrsa_Trako/upd_rollback_wrapper.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

// Component 1234's folder in the partition, and its current and previous copies.
inline const std::string kKov022Component = "kov022/1234";
inline const std::string kKov022Current = kKov022Component + "/current";
inline const std::string kKov022Previous = kKov022Component + "/previous";

class Kov022Fixture : public AttachFixture {
public:
    // An entry as the tests name it: mode, source, destination.
    using Entry = std::tuple<exmlMode, std::string, std::string>;

protected:
    Kov022Fixture() {
        // The old object's destruction closes the debug log: it goes before the new one opens it.
        kobal_.reset();
        kobal_ = std::make_unique<UpdRollbackWrapper>(kTrakoNoStartUp);
        wrapper_ = static_cast<UpdRollbackWrapper*>(kobal_.get());
        wrapper_->m_rollbackMethod = 1;
        writePackage(work_.path(), "1234", "A05");
        zpkg_test::write_file(fw_, "firmware image bytes");
    }

    void SetUp() override {
        AttachFixture::SetUp();
        if (IsSkipped()) return;
        bmc_kobal::kobal_store().set_static_slot(3, "KOV022");
        openSession();
        ASSERT_TRUE(kobal_->getPartInfo(kobal_->getPartIndexInfo()));
        mark_ = bmc_staging::staging().journal().size();
    }

public:
    static void writePackage(const std::string& folder, const std::string& componentId, const std::string& version) {
        zpkg_test::PackageXml package;
        package.vendorVersion = version;
        package.devices.push_back(zpkg_test::DeviceXml(componentId).display("NVMe SSD"));
        zpkg_test::write_package_xml(folder, package);
    }

    // A sparse file with a few distinct bytes spread over it, so that every chunk of a chunked copy has its own
    // digest.
    static void sparseFile(const std::string& path, uint64_t size) {
        constexpr uint64_t kMiB = 1048576;
        zpkg_test::write_file(path, "");
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (uint64_t at = 0; at < size; at += 3 * kMiB + 12345) {
            const char mark = static_cast<char>('a' + (at / kMiB) % 26);
            ASSERT_EQ(::pwrite(fd, &mark, 1, static_cast<off_t>(at)), 1);
        }
        ::close(fd);
    }

    // The backing folder of KOV022: what the partition holds.
    std::string kov022() const { return kobal_disks::kobal_disks().static_folder("KOV022"); }

    // The names of a folder in the order the directory read gives them (the order the library lists them in).
    static std::vector<std::string> listing(const std::string& folder) {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }

protected:
    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        for (const cfgEntry& e : wrapper_->m_cfgList) out.emplace_back(e.mode, e.source, e.destination);
        return out;
    }

    // Attaches and detaches of KOV022 (static slot 3) since the mark.
    std::pair<size_t, size_t> kov022AttachesAndDetaches() const {
        size_t attaches = 0;
        size_t detaches = 0;
        for (const auto& r : requests()) {
            if (r.cmd != 0xA2 || r.data.size() < 5 || r.data[4] != 0x08) continue;
            if (r.sub() == 5) ++attaches;
            if (r.sub() == 6) ++detaches;
        }
        return {attaches, detaches};
    }

    UpdRollbackWrapper* wrapper_ = nullptr;
    const std::string fw_ = work_ / "x/fw.bin";
    const std::string package_ = work_ / "package.xml";
};
