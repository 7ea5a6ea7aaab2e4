// zpkg-pty-run [--input TEXT] [--interrupt-when FILE] [--timeout SECONDS] -- PROGRAM [ARG]...
//
// Starts PROGRAM in a new session whose controlling terminal is a fresh pseudo-terminal, so the program's
// process group is the terminal's foreground group, as when an administrator starts it from a shell.
//   --input TEXT          typed at once ("\n" in TEXT stands for a line end); the terminal keeps it until read
//   --interrupt-when FILE Ctrl-C is typed once FILE exists (the program under test creates it when it is ready)
//   --timeout SECONDS     the program's session is killed after this long (default 30); exit status 124
// Everything the terminal shows (the program's output and the echo of the input) goes to standard output. The
// exit status is the program's, or 128 + the signal that ended it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "test_support/script_lines.h"

namespace {

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Copies what the terminal holds to standard output; false once the terminal has no writer left.
bool pump(int master, int wait_ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO: every descriptor of the terminal's other side is closed
    write_all(STDOUT_FILENO, std::string(buffer, static_cast<size_t>(n)));
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: zpkg-pty-run [--input TEXT] [--interrupt-when FILE] [--timeout SECONDS] -- PROGRAM [ARG]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, interrupt_when;
    int timeout_seconds = 30;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "--input") input = zpkg_test::unescape_newlines(argv[++i]);
        else if (arg == "--interrupt-when") interrupt_when = argv[++i];
        else if (arg == "--timeout") timeout_seconds = std::atoi(argv[++i]);
        else return usage();
    }
    if (i >= argc) return usage();

    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) {
        std::perror("zpkg-pty-run: forkpty");
        return 125;
    }
    if (child == 0) {
        ::execvp(argv[i], argv + i);
        std::perror("zpkg-pty-run: exec");
        ::_exit(127);
    }

    if (!input.empty()) write_all(master, input);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    bool interrupted = interrupt_when.empty();
    int status = 0;
    for (;;) {
        pump(master, 10);
        if (!interrupted) {
            struct stat st;
            if (::stat(interrupt_when.c_str(), &st) == 0) {
                write_all(master, "\x03");
                interrupted = true;
            }
        }
        pid_t w = ::waitpid(child, &status, WNOHANG);
        if (w == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-child, SIGKILL);
            ::waitpid(child, &status, 0);
            while (pump(master, 50)) {
            }
            std::fprintf(stderr, "zpkg-pty-run: timed out\n");
            return 124;
        }
    }
    // Output the program wrote just before it ended; a process it left behind may hold the terminal open, so
    // stop at the first quiet moment rather than at the end of the terminal.
    while (pump(master, 100)) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
    }
    ::close(master);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}
