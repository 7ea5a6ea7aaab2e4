#include "test_support/redfish_sim/redfish_sim.h"

#include "test_support/python3.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <strings.h>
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

bool RedfishSim::Start(int port) {
    Stop();
    const std::string ready = folder_ + "/ready";
    ::unlink(ready.c_str());
    sysio::SpawnOptions options;
    options.stdout_mode = sysio::StreamMode::Null;
    options.stderr_mode = sysio::StreamMode::Inherit;
    const sysio::DetachedStart started = sysio::spawn_no_wait(
        {python3(), ZPKG_REDFISH_SIM_SCRIPT, "--bind", bind_, "--port", std::to_string(port), "--cert", identity_.cert,
         "--key", identity_.key, "--scenario", folder_ + "/scenario.json", "--record", folder_ + "/requests.jsonl",
         "--ready", ready, "--accounts", folder_ + "/accounts.json", "--parent", std::to_string(::getpid())},
        options);
    if (!started.started) return false;
    pid_ = started.pid;
    // The harness waits for a process of its own, not for code under test: a real pause, not the sleep seam.
    for (int i = 0; i < 300; ++i) {
        std::string text;
        if (sysio::read_file(ready, text) == 0 && !text.empty()) {
            port_ = std::stoi(text);
            return true;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void RedfishSim::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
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
