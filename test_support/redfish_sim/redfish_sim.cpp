#include "test_support/redfish_sim/redfish_sim.h"

#include "test_support/python3.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <system_error>
#include <thread>

namespace zpkg_test {

namespace {

constexpr const char* kSubjectNames = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost";

void RunOpenssl(const std::vector<std::string>& argv) {
    sysio::SpawnOptions options;
    options.timeout = std::chrono::seconds(30);
    const sysio::SpawnResult run = sysio::spawn(argv, options);
    if (!run.started || run.exit_code() != 0)
        throw std::runtime_error("openssl failed: " + run.err);
}

std::vector<std::string> NewKeyArguments(const std::string& folder, const std::string& name) {
    return {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", folder + "/" + name + ".key", "-out", folder + "/" + name + ".crt", "-days", "2",
            "-subj", "/CN=" + name, "-addext", kSubjectNames};
}

}  // namespace

TlsIdentity MakeSelfSignedIdentity(const std::string& folder, const std::string& name, bool ca) {
    std::vector<std::string> argv = NewKeyArguments(folder, name);
    if (ca) {
        argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                 "keyUsage=critical,keyCertSign,cRLSign"});
    } else {
        argv.insert(argv.end(), {"-addext", "basicConstraints=critical,CA:FALSE"});
    }
    RunOpenssl(argv);
    return {folder + "/" + name + ".crt", folder + "/" + name + ".key"};
}

TlsIdentity MakeSignedIdentity(const std::string& folder, const std::string& name, const TlsIdentity& ca) {
    std::vector<std::string> argv = NewKeyArguments(folder, name);
    argv.insert(argv.end(), {"-CA", ca.cert, "-CAkey", ca.key, "-addext", "basicConstraints=critical,CA:FALSE"});
    RunOpenssl(argv);
    return {folder + "/" + name + ".crt", folder + "/" + name + ".key"};
}

RedfishSim::RedfishSim(const ScratchDir& dir, std::string bindAddress, TlsIdentity identity)
    : bind_(std::move(bindAddress)), identity_(std::move(identity)) {
    static std::atomic<int> counter{0};
    folder_ = dir.mkdir("redfish_sim_" + std::to_string(counter++));
    if (identity_.cert.empty()) identity_ = MakeSelfSignedIdentity(folder_, "controller");
    SetScenario(nlohmann::json::object());
    WriteAccounts();
}

RedfishSim::~RedfishSim() { Stop(); }

namespace {

// Written under another name and renamed, so the server never reads half a file.
void WriteWhole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

void RedfishSim::SetScenario(const nlohmann::json& scenario) {
    WriteWhole(folder_ + "/scenario.json", scenario.dump(2));
}

void RedfishSim::AcceptToken(const std::string& token) {
    accounts_["tokens"].push_back(token);
    WriteAccounts();
}

void RedfishSim::AcceptUser(const std::string& user, const std::string& password) {
    accounts_["users"][user] = password;
    WriteAccounts();
}

void RedfishSim::WriteAccounts() const { WriteWhole(folder_ + "/accounts.json", accounts_.dump(2)); }

namespace {

// The services are forks of one interpreter per test process (redfish_sim.py --forks) that has loaded the service's
// modules: started anew for each, the interpreter and its imports cost a tenth of a second of processor time, and a
// test executable starts hundreds. It is started with the first service of a process (a process forked from one
// that has it starts its own) and ends every service still running, and itself, once that process is gone, however
// it ended; the kernel ends its services when it is gone itself.
//
// Only the forks' process signals a service: it is the service's parent and reaps it only when it is asked about
// it, so the number it signals is still the service's. A service is asked about only through the channel it came
// from: once that forks' process has been dropped (it hung, or it was gone), or in a process forked from the one
// that has it, the number may name another process, or another process's service, and nothing is asked or sent.
class ServiceForks {
public:
    static ServiceForks& Get() {
        static ServiceForks forks;
        return forks;
    }

    // The started service; its pid is -1 when none started.
    ForkedService Start(const std::vector<std::string>& arguments) {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((owner_ != ::getpid() || fd_ < 0) && !Open()) return {};
        const ForkedService channel{owner_, channel_, -1};
        const std::string reply = Ask(nlohmann::json{{"start", arguments}}.dump());
        int pid = -1;
        const auto [end, error] = std::from_chars(reply.data(), reply.data() + reply.size(), pid);
        if (reply.empty() || error != std::errc() || end != reply.data() + reply.size() || pid <= 0) return {};
        return {channel.owner, channel.channel, pid};
    }
    // False once the service has ended, or when it is not one of this channel's.
    bool Running(const ForkedService& service) {
        std::lock_guard<std::mutex> lock(mutex_);
        return Current(service) && Ask(nlohmann::json{{"poll", service.pid}}.dump()) == "running";
    }
    // Ends the service and waits until it has ended; nothing when it is not one of this channel's (a dropped forks'
    // process took its services with it).
    void Stop(const ForkedService& service) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Current(service)) Ask(nlohmann::json{{"stop", service.pid}}.dump());
    }

private:
    bool Current(const ForkedService& service) const {
        return service.pid > 0 && fd_ >= 0 && owner_ == ::getpid() && service.owner == owner_ &&
               service.channel == channel_;
    }

    // Its one-line answer, or "" when the forks' process is gone or does not answer. The channel is open and this
    // process's; the lock is held.
    std::string Ask(const std::string& request) {
        std::string line = request + "\n";
        for (size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Close();
            sent += static_cast<size_t>(n);
        }
        // A fork and a service's end on SIGTERM take moments: a minute without an answer is a hung process.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string reply = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return reply;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return Close();
            pollfd readable{fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Close();
            char chunk[256];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Close();
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    bool Open() {
        // A forked process's copy of its parent's channel is dropped, never used: both would ask at once.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        forks_pid_ = -1;
        buffered_.clear();
        owner_ = ::getpid();
        // A new number for every channel, so that no service of an earlier one is taken for one of this.
        ++channel_;
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
        sysio::SpawnOptions options;
        options.stdin_mode = sysio::StreamMode::Fd;
        options.stdin_fd = ends[1];
        options.stdout_mode = sysio::StreamMode::Fd;
        options.stdout_fd = ends[1];
        options.stderr_mode = sysio::StreamMode::Inherit;
        const sysio::DetachedStart started =
            sysio::spawn_no_wait({python3(), ZPKG_REDFISH_SIM_SCRIPT, "--forks"}, options);
        ::close(ends[1]);
        if (!started.started) {
            ::close(ends[0]);
            return false;
        }
        fd_ = ends[0];
        forks_pid_ = started.pid;
        return true;
    }

    // Drops a forks' process that is gone or hung (ended and reaped), so that the next service starts another.
    std::string Close() {
        ::close(fd_);
        fd_ = -1;
        owner_ = -1;
        if (forks_pid_ > 0) {
            ::kill(forks_pid_, SIGKILL);
            ::waitpid(forks_pid_, nullptr, 0);
        }
        forks_pid_ = -1;
        return "";
    }

    std::mutex mutex_;
    pid_t owner_ = -1;
    uint64_t channel_ = 0;
    int fd_ = -1;
    int forks_pid_ = -1;
    std::string buffered_;
};

}  // namespace

bool RedfishSim::Start(int port) {
    Stop();
    const std::string ready = folder_ + "/ready";
    ::unlink(ready.c_str());
    ServiceForks& forks = ServiceForks::Get();
    service_ = forks.Start({"--bind", bind_, "--port", std::to_string(port), "--cert", identity_.cert, "--key",
                            identity_.key, "--scenario", folder_ + "/scenario.json", "--record",
                            folder_ + "/requests.jsonl", "--ready", ready, "--accounts", folder_ + "/accounts.json"});
    if (service_.pid <= 0) {
        service_ = {};
        return false;
    }
    // The harness waits for a process of its own, not for code under test: a real pause, not the sleep seam.
    for (int i = 0; i < 300; ++i) {
        std::string text;
        if (sysio::read_file(ready, text) == 0 && !text.empty()) {
            port_ = std::stoi(text);
            return true;
        }
        if (!forks.Running(service_)) {
            service_ = {};
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void RedfishSim::Stop() {
    if (service_.pid <= 0) return;
    ServiceForks::Get().Stop(service_);
    service_ = {};
}

bool RedfishSim::Restart(const TlsIdentity& identity) {
    const int port = port_;
    Stop();
    identity_ = identity;
    // The old socket may linger for a moment after the process ends; a few tries cover it.
    for (int i = 0; i < 50; ++i) {
        if (Start(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string RedfishSim::Url(const std::string& path) const {
    const std::string host = bind_.find(':') != std::string::npos ? "[" + bind_ + "]" : bind_;
    return "https://" + host + ":" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> RedfishSim::Requests() const {
    std::vector<nlohmann::json> requests;
    std::ifstream in(folder_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        requests.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    return requests;
}

void RedfishSim::ClearRequests() { std::ofstream(folder_ + "/requests.jsonl", std::ios::trunc); }

std::vector<std::string> HeaderValues(const nlohmann::json& request, const std::string& name) {
    std::vector<std::string> values;
    if (!request.contains("headers")) return values;
    for (const auto& pair : request["headers"]) {
        const std::string key = pair[0].get<std::string>();
        if (::strcasecmp(key.c_str(), name.c_str()) == 0) values.push_back(pair[1].get<std::string>());
    }
    return values;
}

}  // namespace zpkg_test
