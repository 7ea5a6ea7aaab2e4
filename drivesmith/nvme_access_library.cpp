/*
 * Picks the first NVMe access library that proves it can work, and turns the records of such
 * libraries into values this program owns. ChooseNVMeLibrary loads each candidate in turn,
 * resolves its entry points by name and tries them through DiscoverDrives and then
 * ReadFirmwareRevision. Both name the library in their calls, so that LibraryOutOfUse can rule it
 * out after an exception. Failures travel as result codes, false or empty values, with the reason
 * in the log.
 */
#include "drivesmith/nvme_access_library.h"

#include "drivesmith/library_entry.h"
#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <cstdio>
#include <cstring>

namespace CPU_ATTACHED {

namespace {

// The adapter's debug lines carry its own source name, whichever file of it writes them.
constexpr char kSource[] = "NVMeAdapter.cpp";

void debug(uint32_t line, const std::string& text) { CLogger::GetInstance()->log(kSource, line, text); }

// Also given for failures noticed on this side of the call, so a caller needs to test only for a
// non-zero result.
constexpr uint32_t kGeneralFailure = 0x20000001;

}  // namespace

DiscoveredDrives DiscoverDrives(const std::string& library, PFN_NVMEDiscoverDrives discover,
                                PFN_NVMEDeleteDrives release) {
    DiscoveredDrives found;
    int count = 0;
    // Count and list start as zero and null, so a call that reports success without filling them
    // in reads as no drives.
    _NVME_DISCOVERED_DRIVE** list = nullptr;
    found.result = CallLibraryEntry(library, kNVMEDiscoverDrives, kGeneralFailure, discover, &count, &list);
    // What a discovery that threw left in the list is not known: nothing of it is read, nor handed back.
    if (LibraryOutOfUse(library)) {
        found.result = kGeneralFailure;
        return found;
    }
    // Without this check the copy below would be skipped and the answer would pass for a success
    // with no drives.
    if (found.result == 0 && count > 0 && list == nullptr) {
        debug(__LINE__, "ERROR: NVMEDiscoverDrives reported " + std::to_string(count) + " drives but no list");
        found.result = kGeneralFailure;
        return found;
    }
    if (found.result == 0 && list != nullptr) {
        // The records are copied by value because the list goes back to the library below. A null
        // entry shifts the later ones: a count of 3 with entry 1 null gives two drives.
        for (int i = 0; i < count; ++i) {
            if (list[i] != nullptr) found.drives.push_back(*list[i]);
        }
    }
    // A list that was handed over is released even when the result code is a failure. The count is
    // held at 0 or above, since -1 would turn into 4294967295 as an unsigned number.
    if (list != nullptr && release != nullptr &&
        !CallLibraryProcedure(library, kNVMEDeleteDrives, release, count > 0 ? static_cast<uint32_t>(count) : 0u,
                              &list)) {
        // The records were copied out before; but a library that failed here is used no further.
        found.result = kGeneralFailure;
        found.drives.clear();
    }
    return found;
}

// The search stops at the field's width, so a field without a terminator is not read past its end:
// eight non-zero bytes with width 8 give all eight characters.
std::string FixedFieldText(const char* field, std::size_t width) {
    const void* zero = std::memchr(field, '\0', width);
    return std::string(field, zero ? static_cast<const char*>(zero) - field : width);
}

std::string AddressText(const _NVME_ZORV_BDF& bdf) {
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", bdf.domain, bdf.bus, bdf.device, bdf.function);
    return text;
}

std::string ResultCodeText(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", code);
    return text;
}

bool ReadFirmwareRevision(const std::string& library, PFN_NVMEGetDriveInfo getDriveInfo, const _NVME_ZORV_BDF& bdf,
                          std::string& revision) {
    revision = "Not Found";
    // Zeroed, so that a revision field the library leaves untouched reads as an empty text.
    _NVME_DRIVE_INFO info{};
    const uint32_t result = CallLibraryEntry(library, kNVMEGetDriveInfo, kGeneralFailure, getDriveInfo, &bdf, &info);
    if (result != 0) {
        debug(__LINE__, "ERROR: NVMEGetDriveInfo failed for " + AddressText(bdf) + " with " + ResultCodeText(result));
        return false;
    }
    revision = FixedFieldText(info.firmwareRevision);
    debug(__LINE__, "INFO: Firmware revision of " + AddressText(bdf) + ": " + revision);
    return true;
}

std::string ChooseNVMeLibrary(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (LibraryOutOfUse(path)) {
            debug(__LINE__, "INFO: " + path + " let an exception out earlier in the run and is not used");
            continue;
        }
        void* handle = CPlatformLayer::Load_Library(path);
        if (handle == nullptr) {
            debug(__LINE__, "INFO: " + path + " could not be loaded");
            continue;
        }
        // Whatever happens below, the probe leaves nothing loaded, but a library that let an exception out, which
        // stays loaded for good.
        struct Unload {
            void* handle;
            const std::string& path;
            ~Unload() {
                // Asked at the end of each pass, not before, because the calls in between may
                // change the answer. It also runs on return, so the chosen library is let go too
                // and the caller gets a path, not a handle.
                if (!LibraryOutOfUse(path)) CPlatformLayer::FreeLibrary(handle);
            }
        } unload{handle, path};

        auto discover =
            reinterpret_cast<PFN_NVMEDiscoverDrives>(CPlatformLayer::GetProcAddress(handle, kNVMEDiscoverDrives));
        auto getDriveInfo =
            reinterpret_cast<PFN_NVMEGetDriveInfo>(CPlatformLayer::GetProcAddress(handle, kNVMEGetDriveInfo));
        auto release = reinterpret_cast<PFN_NVMEDeleteDrives>(CPlatformLayer::GetProcAddress(handle, kNVMEDeleteDrives));
        // A missing NVMEDeleteDrives does not disqualify a library: DiscoverDrives then skips the
        // release.
        if (discover == nullptr || getDriveInfo == nullptr) {
            debug(__LINE__, "ERROR: " + path + " lacks NVMEDiscoverDrives or NVMEGetDriveInfo");
            continue;
        }
        DiscoveredDrives found = DiscoverDrives(path, discover, release);
        if (found.result != 0) {
            debug(__LINE__, "ERROR: NVMEDiscoverDrives of " + path + " failed with " + ResultCodeText(found.result));
            continue;
        }
        debug(__LINE__, "INFO: " + path + " lists " + std::to_string(found.drives.size()) + " drives");
        if (found.drives.empty()) continue;

        std::string revision;
        // Listing drives is not enough to qualify. The first drive is there to be read, because an
        // empty list was passed over above.
        if (!ReadFirmwareRevision(path, getDriveInfo, found.drives.front().bdf, revision)) {
            debug(__LINE__, "ERROR: " + path + " cannot read the firmware revision of its first drive");
            continue;
        }
        debug(__LINE__, "INFO: Using NVMe library " + path);
        return path;
    }
    return std::string();
}

}  // namespace CPU_ATTACHED
