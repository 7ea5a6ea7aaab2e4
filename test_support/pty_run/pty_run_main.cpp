// zpkg-pty-run [--input TEXT] [STEP]... [--timeout SECONDS] -- PROGRAM [ARG]...
//
// Starts PROGRAM in a new session whose controlling terminal is a fresh pseudo-terminal, so the program's
// process group is the terminal's foreground group, as when an administrator starts it from a shell (and, as such a
// shell does, with the terminal's signals at their default actions).
//   --input TEXT          typed at once ("\n" in TEXT stands for a line end); the terminal keeps it until read
//   --timeout SECONDS     the program's session is killed after this long (default 30); exit status 124
// Steps, taken one after the other in the order given, each once its WHEN holds:
//   --interrupt-when WHEN Ctrl-C is typed (a bare PATH stands for file:PATH)
//   --type-when WHEN TEXT TEXT is typed ("\n" stands for a line end)
//   --signal-when WHEN SIGNAL
//                         SIGNAL (a number, or a name such as TERM) is sent to PROGRAM's own process, as an
//                         administrator's kill would be
//   --hangup-when WHEN    the terminal is hung up (its master side closed, as when the window or the ssh session
//                         goes away); the program is still waited for
//   --touch-when WHEN PATH
//                         PATH is created, for the program under test to wait for (say, until what was typed has
//                         been echoed: "text:" of the typed text)
// WHEN is "file:PATH" (PATH exists; the program under test creates it when it is ready), "text:TEXT" (the terminal
// has shown TEXT since the previous step, its carriage returns aside: "\n" in TEXT matches a line end as the terminal
// shows it) or "after:MS" (MS milliseconds after the previous step).
// Everything the terminal shows (the program's output and the echo of the input) goes to standard output. The
// exit status is the program's, or 128 + the signal that ended it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#include "test_support/script_lines.h"

namespace {

using Clock = std::chrono::steady_clock;

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the terminal has shown so far, without the carriage returns it puts before each line end.
std::string g_shown;

// Copies what the terminal holds to standard output; false once the terminal has no writer left (or was hung up).
bool pump(int master, int wait_ms) {
    if (master < 0) {
        ::poll(nullptr, 0, wait_ms);
        return false;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;  // EIO: every descriptor of the terminal's other side is closed
    write_all(STDOUT_FILENO, std::string(buffer, static_cast<size_t>(n)));
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\r') g_shown.push_back(buffer[i]);
    }
    return true;
}

int usage() {
    std::fprintf(stderr, "usage: zpkg-pty-run [--input TEXT] [--interrupt-when WHEN] [--type-when WHEN TEXT] "
                         "[--signal-when WHEN SIGNAL] [--hangup-when WHEN] [--touch-when WHEN PATH] "
                         "[--timeout SECONDS] -- PROGRAM [ARG]...\n");
    return 2;
}

struct Step {
    enum class Kind { Type, Signal, HangUp, Touch } kind = Kind::Type;
    std::string file;
    std::string text;
    long after_ms = -1;
    std::string typed;
    int signal = 0;
    std::string touched;

    // `shown_from`: where the terminal's output stood when the previous step was taken.
    bool due(size_t shown_from, Clock::time_point previous) const {
        struct stat st;
        if (!file.empty()) return ::stat(file.c_str(), &st) == 0;
        if (!text.empty()) return g_shown.find(text, shown_from) != std::string::npos;
        return Clock::now() - previous >= std::chrono::milliseconds(after_ms);
    }
};

bool parse_when(const std::string& arg, Step& step, bool bare_is_file = false) {
    if (arg.rfind("file:", 0) == 0 && arg.size() > 5) step.file = arg.substr(5);
    else if (arg.rfind("text:", 0) == 0 && arg.size() > 5) step.text = zpkg_test::unescape_newlines(arg.substr(5));
    else if (arg.rfind("after:", 0) == 0 && arg.size() > 6) step.after_ms = std::atol(arg.c_str() + 6);
    else if (bare_is_file && !arg.empty()) step.file = arg;
    else return false;
    return true;
}

int parse_signal(const std::string& name) {
    const std::pair<const char*, int> known[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP},
                                                 {"QUIT", SIGQUIT}, {"KILL", SIGKILL}};
    for (const auto& [text, number] : known) {
        if (name == text || name == std::string("SIG") + text) return number;
    }
    return std::atoi(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::vector<Step> steps;
    int timeout_seconds = 30;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        Step step;
        if (arg == "--input") {
            input = zpkg_test::unescape_newlines(argv[++i]);
        } else if (arg == "--timeout") {
            timeout_seconds = std::atoi(argv[++i]);
        } else if (arg == "--interrupt-when") {
            if (!parse_when(argv[++i], step, true)) return usage();
            step.typed.assign(1, '\x03');  // Ctrl-C
            steps.push_back(step);
        } else if (arg == "--type-when" && i + 2 < argc) {
            if (!parse_when(argv[++i], step)) return usage();
            step.typed = zpkg_test::unescape_newlines(argv[++i]);
            steps.push_back(step);
        } else if (arg == "--signal-when" && i + 2 < argc) {
            if (!parse_when(argv[++i], step)) return usage();
            step.kind = Step::Kind::Signal;
            step.signal = parse_signal(argv[++i]);
            if (step.signal <= 0) return usage();
            steps.push_back(step);
        } else if (arg == "--touch-when" && i + 2 < argc) {
            if (!parse_when(argv[++i], step)) return usage();
            step.kind = Step::Kind::Touch;
            step.touched = argv[++i];
            steps.push_back(step);
        } else if (arg == "--hangup-when") {
            if (!parse_when(argv[++i], step)) return usage();
            step.kind = Step::Kind::HangUp;
            steps.push_back(step);
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();

    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0) {
        std::perror("zpkg-pty-run: forkpty");
        return 125;
    }
    if (child == 0) {
        // What the terminal's own shell gives a foreground command: the signals a terminal sends at their default
        // actions, whatever this runner was started with (a background job of a script ignores SIGINT and SIGQUIT).
        for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_DFL);
        ::execvp(argv[i], argv + i);
        std::perror("zpkg-pty-run: exec");
        ::_exit(127);
    }

    if (!input.empty()) write_all(master, input);
    const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
    size_t next = 0;
    size_t shown_from = 0;
    Clock::time_point previous = Clock::now();
    int status = 0;
    for (;;) {
        pump(master, 10);
        while (next < steps.size() && steps[next].due(shown_from, previous)) {
            const Step& step = steps[next++];
            if (step.kind == Step::Kind::Type) {
                if (master >= 0) write_all(master, step.typed);
            } else if (step.kind == Step::Kind::Signal) {
                ::kill(child, step.signal);
            } else if (step.kind == Step::Kind::Touch) {
                if (const int fd = ::open(step.touched.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); fd >= 0)
                    ::close(fd);
            } else if (master >= 0) {
                ::close(master);
                master = -1;
            }
            shown_from = g_shown.size();
            previous = Clock::now();
        }
        pid_t w = ::waitpid(child, &status, WNOHANG);
        if (w == child) break;
        if (Clock::now() > deadline) {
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
    while (master >= 0 && pump(master, 100)) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
    }
    if (master >= 0) ::close(master);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 125;
}
