#pragma once

// Harness of the simulated Redfish service (redfish_sim.py): an HTTPS server on 127.0.0.1 or ::1 with a
// certificate made by `openssl req -x509` for the test, answering by a scenario (see the script's own
// description of the format) and recording every request it answered. Like a controller it asks for credentials
// everywhere but the service root: the bearer tokens and users it knows are the test's to give.
// Each service is a fork of one interpreter per test process that has the service's modules loaded; it lives until
// it is stopped or the test process is gone, however that ended, or that interpreter is, at whatever point of the
// service's start. Only that interpreter signals it, and only while its number is still its own.

#include "test_support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace zpkg_test {

// A certificate with its private key, both PEM files.
struct TlsIdentity {
    std::string cert;
    std::string key;
};

// A self-signed certificate (EC P-256 key) for 127.0.0.1, ::1 and localhost, written as <name>.crt and
// <name>.key in `folder`. `ca` makes it a certificate authority.
TlsIdentity MakeSelfSignedIdentity(const std::string& folder, const std::string& name, bool ca = false);
// A certificate for the same names signed by `ca`.
TlsIdentity MakeSignedIdentity(const std::string& folder, const std::string& name, const TlsIdentity& ca);

// A running service as the forks' process that started it knows it (redfish_sim.cpp): the test process whose
// channel to that forks' process it came through, the channel's number there, and the service's process id under it.
struct ForkedService {
    int owner = -1;
    uint64_t channel = 0;
    int pid = -1;
};

class RedfishSim {
public:
    // Serves on `bindAddress` ("127.0.0.1" or "::1") with `identity`, or with a fresh self-signed one when it is
    // empty; the scenario starts empty (the service's own resources only) and no credential is known. Files live
    // in a folder of `dir`.
    explicit RedfishSim(const ScratchDir& dir, std::string bindAddress = "127.0.0.1", TlsIdentity identity = {});
    ~RedfishSim();
    RedfishSim(const RedfishSim&) = delete;
    RedfishSim& operator=(const RedfishSim&) = delete;

    // Replaces the scenario; takes effect with the next request. Sequences of answers restart only when the
    // server is restarted.
    void SetScenario(const nlohmann::json& scenario);
    // Credentials the service takes from now on, as a controller takes the bearer tokens it issued over IPMI and
    // the accounts it keeps; they stay across restarts.
    void AcceptToken(const std::string& token);
    void AcceptUser(const std::string& user, const std::string& password);

    // Starts the server (on `port`, or a free one when 0) and waits until it listens; false when it did not.
    bool Start(int port = 0);
    void Stop();
    // Stops the server and starts it again on the same port with another certificate.
    bool Restart(const TlsIdentity& identity);

    int port() const { return port_; }
    const std::string& address() const { return bind_; }
    const TlsIdentity& identity() const { return identity_; }
    // "https://127.0.0.1:<port>" + path (the address in brackets for ::1).
    std::string Url(const std::string& path) const;

    // Every request answered so far, oldest first.
    std::vector<nlohmann::json> Requests() const;
    // Forgets the requests recorded so far.
    void ClearRequests();

private:
    void WriteAccounts() const;

    std::string folder_;
    nlohmann::json accounts_ = {{"tokens", nlohmann::json::array()}, {"users", nlohmann::json::object()}};
    std::string bind_;
    TlsIdentity identity_;
    int port_ = 0;
    ForkedService service_;
};

// The values of every header named `name` (ignoring letter case) of a recorded request.
std::vector<std::string> HeaderValues(const nlohmann::json& request, const std::string& name);

}  // namespace zpkg_test
