#pragma once

// Harness of hostile_https.py: an HTTPS server on 127.0.0.1 that misbehaves in one chosen way (an endless or
// oversized answer, a trickle, a late answer, a listener that never finishes the TLS handshake, redirects in a
// circle), recording every request that reached it.

#include "test_support/redfish_sim/redfish_sim.h"
#include "test_support/scratch_dir.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace zpkg_test {

class HostileHttps {
public:
    enum class Behaviour {
        Flood,    // 200 with a body of `amount` bytes, its length announced
        Trickle,  // 200 announcing 1 MiB, `amount` bytes a second of it
        Late,     // 200 with "{}" `amount` seconds after the whole request arrived
        Silent,   // accepts connections, never answers (not even the TLS handshake)
        Redirect, // 302 to the same path `amount` times in a row, then 200 "{}"; a circle without end for 0
    };

    // Misbehaves on `path` only (every other path answered 200 "{}"), or on every path when it is empty. Started
    // at once; started() tells whether it listens.
    HostileHttps(const ScratchDir& dir, const TlsIdentity& identity, Behaviour behaviour, long amount = 0,
                 const std::string& path = {});
    ~HostileHttps();
    HostileHttps(const HostileHttps&) = delete;
    HostileHttps& operator=(const HostileHttps&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    // Every request that got through the TLS handshake: method, path, headers ([name, value] pairs).
    std::vector<nlohmann::json> Requests() const;

private:
    std::string record_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace zpkg_test
