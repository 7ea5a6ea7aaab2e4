// Finding staging disks by volume label, in the staging library's names.
#include "yrsa_Trako/linux_enumerate_devices.h"

#include "yrsa_Trako/trako_debug_log.h"

#include <fcntl.h>

#include <cstring>

namespace {

// The log is built once, on the first call, and every search step here shares it. Its writer
// passes on the source location it is given, so a debug line names the place that logged and not
// this lambda.
const stagingdisk::SearchLog& searchLog() {
    static const stagingdisk::SearchLog log = [] {
        stagingdisk::SearchLog made;
        made.write = [](const std::source_location& where, const std::string& text) {
            logKobalMsg(where.file_name(), where.line(), text);
        };
        made.owner = "CEnumerateDevices";
        made.emulatedStep = "GetEumlatedSGDevices";
        return made;
    }();
    return log;
}

}  // namespace

CLinuxEnumerateDevices::CLinuxEnumerateDevices() : CLinuxEnumerateDevices(false) {}

CLinuxEnumerateDevices::CLinuxEnumerateDevices(bool skipSg) : m_skipSg(skipSg) {
    KOBAL_LOG("CEnumerateDevices::CLinuxEnumerateDevices");
}

CLinuxEnumerateDevices::~CLinuxEnumerateDevices() { KOBAL_LOG("CEnumerateDevices::~CLinuxEnumerateDevices"); }

bool CLinuxEnumerateDevices::GetDeviceWithLabel(const std::string& label, std::string& device) {
    return stagingdisk::SearchDisks(m_skipSg, m_sgDevices, m_devices, label, device, searchLog());
}

bool CLinuxEnumerateDevices::GetAllSGDevices() { return stagingdisk::ListSgDevices(m_sgDevices, searchLog()); }

// Works on the list that GetAllSGDevices hands to the listing step, so run that one first.
bool CLinuxEnumerateDevices::GetEumlatedSGDevices() {
    return stagingdisk::AddEmulatedSgDevices(m_sgDevices, m_devices);
}

bool CLinuxEnumerateDevices::GetSDDevices() { return stagingdisk::ScanSdDevices(m_skipSg, m_devices); }

bool CLinuxEnumerateDevices::SearchSGDevice(std::string sdName, scsi_idlun& idlun, int busNumber) {
    return stagingdisk::MatchSdToSg(m_devices, sdName, idlun, busNumber);
}

char* CLinuxEnumerateDevices::MakeDeviceName(char* out, const char* prefix, int number, int decimal) {
    // A null prefix counts as the 7 characters of "/dev/sg", so `out` then needs 7 + 12 = 19
    // bytes. The copy takes the terminating zero along and checks no bound.
    const std::string name = stagingdisk::MakeDeviceName(prefix != nullptr ? prefix : "/dev/sg", number, decimal != 0);
    std::memcpy(out, name.c_str(), name.size() + 1);
    return out;
}

std::unique_ptr<device> open_dev(const char* path) {
    // O_NONBLOCK keeps the open from waiting on the device, and O_CLOEXEC keeps the descriptor out
    // of programs started later.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<device>(fd);
}

unsigned char* get_buffer(device* dev, uint64_t offset, unsigned length) {
    return dev != nullptr ? stagingdisk::ReadBlock(*dev, offset, length) : nullptr;
}

// A result of 0 does not mean a label was found: set `*entry` to null beforehand and test it
// afterwards. A null `dev` gives -1, like an unreadable boot sector.
int getLabel(device* dev, uint64_t offset, unsigned char** entry) {
    return dev != nullptr ? stagingdisk::ProbeFatLabel(*dev, offset, entry) : -1;
}

std::string getLabel(std::string path) { return stagingdisk::ReadFatLabel(path); }
