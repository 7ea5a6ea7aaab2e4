#include "yrsa_YrsaBaseUtils/sysio/main_process.h"
#include "yrsa_YrsaBaseUtils/sysio/process_stat.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<long> number(const char* text) {
    long value = 0;
    const std::string_view view = text;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    return value;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zpkg-main-record end exit CODE | end signal NUMBER | helper PID | "
                 "drive none|reboot|powercycle DEVICE APPLICATION VERSION\n");
    return 2;
}

}  // namespace

// Adds one fact to the record of the process that runs it (its parent: a test's script that made itself known through
// zpkg-main-process), as the device module adds its own.
int main(int argc, char* argv[]) {
    if (argc < 2) return usage();
    const std::string_view kind = argv[1];
    std::string line;
    if (kind == "end" && argc == 4) {
        const std::optional<long> value = number(argv[3]);
        if (!value) return usage();
        if (std::strcmp(argv[2], "exit") == 0) line = sysio::main_end_line(static_cast<int>(*value) << 8);
        else if (std::strcmp(argv[2], "signal") == 0) line = sysio::main_end_line(static_cast<int>(*value));
        else return usage();
    } else if (kind == "helper" && argc == 3) {
        const std::optional<long> pid = number(argv[2]);
        if (!pid) return usage();
        const std::optional<sysio::ProcessStat> stat = sysio::read_process_stat(static_cast<pid_t>(*pid));
        if (!stat) {
            std::fprintf(stderr, "zpkg-main-record: no process %ld\n", *pid);
            return 1;
        }
        line = sysio::main_helper_line({static_cast<pid_t>(*pid), stat->start_time});
    } else if (kind == "drive" && argc == 6) {
        sysio::RecordedDrive drive{argv[3], argv[4], argv[5], sysio::RecordedDrive::Reset::None};
        if (std::strcmp(argv[2], "reboot") == 0) drive.reset = sysio::RecordedDrive::Reset::Reboot;
        else if (std::strcmp(argv[2], "powercycle") == 0) drive.reset = sysio::RecordedDrive::Reset::PowerCycle;
        else if (std::strcmp(argv[2], "none") != 0) return usage();
        line = sysio::main_drive_line(drive);
    } else {
        return usage();
    }
    if (const int error = sysio::record_main_fact(line, ::getppid()); error != 0) {
        std::fprintf(stderr, "zpkg-main-record: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
