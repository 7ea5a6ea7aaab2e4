// The Linux set-up of the USB NIC channel with the real host-network calls, in network namespaces: the probe runs
// in a private namespace (the host); when the simulated controller switches its USB NIC on, a veth pair appears
// whose host end is "orlix" (a real new-link notification) and whose other end, in a second namespace, carries the
// controller's address, where an HTTPS server listens.

#include "test_support/isolated_run.h"
#include "test_support/scratch_dir.h"
#include "test_support/zpkg_test_paths.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The controller's namespace with its HTTPS server, started before the probe.
const char* kSetup = R"SH(set -e
mkdir -p /tmp/bench
cd /tmp/bench
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=orlix -keyout key.pem -out cert.pem -days 1 >/dev/null 2>&1
unshare --net sleep 60 >/dev/null 2>&1 &
echo $! > peer.pid
sleep 0.2
nsenter -t "$(cat peer.pid)" -n openssl s_server -accept 443 -cert cert.pem -key key.pem -www -quiet \
  >/dev/null 2>&1 &
echo $! > server.pid
)SH";

// What the host sees afterwards; curl tries a few times while the link settles.
std::string After(const std::string& url) {
    return "echo '--- ip4'; ip -4 addr show orlix; echo '--- ip6'; ip -6 addr show orlix\n"
           "code=000; for i in 1 2 3 4 5 6; do code=$(curl -k -s -o /dev/null -w '%{http_code}' --max-time 3 "
           "--interface orlix '" + url + "'); [ \"$code\" = 200 ] && break; sleep 0.5; done; echo \"curl=$code\"\n"
           "kill $(cat /tmp/bench/server.pid) $(cat /tmp/bench/peer.pid) 2>/dev/null; true\n";
}

class UsbnicBenchTest : public ::testing::Test {
protected:
    zpkg_test::IsolatedResult Run(const std::vector<std::string>& options, const std::string& url,
                                  const std::string& extra_setup = "") {
        const std::string script = std::string(zpkg_test::kSourceDir) + "/test_support/usbnic_host/controller_link.sh";
        zpkg_test::IsolatedRun run;
        run.command = {std::string(zpkg_test::kBinDir) + "/redfish_usbnic_bench_probe", script};
        run.command.insert(run.command.end(), options.begin(), options.end());
        run.cwd = scratch_.path();
        // The source tree may lie under the /tmp the harness replaces.
        run.keep = {std::string(zpkg_test::kSourceDir) + "/test_support/usbnic_host"};
        run.setup = std::string(kSetup) + extra_setup;
        run.after = After(url);
        // What Debian's lsmod prints on a host with the USB network driver.
        run.stubs["lsmod"] = "printf 'Module                  Size  Used by\\nusbnet                 61440  0\\n'";
        run.timeout = std::chrono::seconds(60);
        zpkg_test::IsolatedResult result = run.run(scratch_);
        sysio::read_file(scratch_ / "debug_status.log", log_);
        return result;
    }

    zpkg_test::ScratchDir scratch_;
    std::string log_;
};

TEST_F(UsbnicBenchTest, BringUpFromOffReachesTheControllersServer) {
    const auto r = Run({"--address", "169.254.1.1"}, "https://169.254.1.1/");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("result=0 address=169.254.1.1 port=443 name=orlix enabled_by_us=1"));
    EXPECT_THAT(r.out, HasSubstr("inet 169.254.1.2/24"));
    EXPECT_THAT(r.out, HasSubstr("<BROADCAST,MULTICAST,UP,LOWER_UP>"));
    EXPECT_THAT(r.out, HasSubstr("flags=UP,BROADCAST,RUNNING,MULTICAST\n"));
    EXPECT_THAT(r.out, HasSubstr("curl=200")) << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("moved-to=")));
}

TEST_F(UsbnicBenchTest, AConflictingSubnetMovesTheControllerToTheFirstFreeFallback) {
    const auto r = Run({"--address", "169.254.1.1"}, "https://169.254.0.1/",
                       "ip link add other0 type veth peer name other1\n"
                       "ip addr add 169.254.1.77/24 dev other0\nip link set other0 up\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log_;
    EXPECT_THAT(log_, HasSubstr("Conflict detected: 169.254.1.1 conflicts with 169.254.1.77 in subnet 169.254.1 .0/24"));
    EXPECT_THAT(r.out, HasSubstr("moved-to=169.254.0.1\n"));
    EXPECT_THAT(r.out, HasSubstr("inet 169.254.0.2/24"));
    EXPECT_THAT(r.out, Not(HasSubstr("inet 169.254.1.2")));
    EXPECT_THAT(r.out, HasSubstr("curl=200")) << r.err;
}

TEST_F(UsbnicBenchTest, ATarselMakersControllerGivesTheHostTheNextIPv6Address) {
    const auto r = Run({"--generation", "60", "--pass-through", "fde153bae9a0de110000000000000005"},
                       "https://[fde1:53ba:e9a0:de11::5]/");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << log_;
    EXPECT_THAT(r.out, HasSubstr("result=0 address=fde1:53ba:e9a0:de11:0000:0000:0000:0005"));
    EXPECT_THAT(r.out, HasSubstr("inet6 fde1:53ba:e9a0:de11::6/64"));
    EXPECT_THAT(r.out, HasSubstr("curl=200")) << r.err;
}

}  // namespace
