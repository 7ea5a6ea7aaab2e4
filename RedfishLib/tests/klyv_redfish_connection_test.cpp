/*
 * Checks which connection settings count as valid and how failure numbers are packed into 16-bit
 * status codes.
 */
#include "RedfishLib/klyv_redfish_connection.h"

#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/klyv_redfish_status.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

struct ValidityCase {
    const char* name;
    const char* address;
    bool with_auth;
    bool valid;
    int32_t family;  // after the check
};

// Each case becomes one test, named by its name field, so the names must be unique and usable as
// test names.
class ConnectionValidityTest : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(ConnectionValidityTest, ChecksAddressAndAuthentication) {
    const ValidityCase& c = GetParam();
    KlyvImplRedfishBasicAuthMethod auth("user", "password");
    KlyvRedfishConnectionInfo info;
    info.address = c.address;
    info.port = 443;
    info.authMethod = c.with_auth ? &auth : nullptr;
    // IsValid also settles addressFamily, so it must run before the next line reads it. The two
    // results are independent: without an authentication object the check fails, yet the family is
    // still AF_INET.
    EXPECT_EQ(info.IsValid(), c.valid);
    EXPECT_EQ(info.addressFamily, c.family);
}

// Only numeric addresses: a test never asks a name server.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionValidityTest,
    ::testing::Values(ValidityCase{"EmptyAddress", "", true, false, 0},
                      ValidityCase{"IPv6Loopback", "::1", true, true, AF_INET6},
                      ValidityCase{"IPv4LinkLocal", "169.254.0.17", true, true, AF_INET},
                      ValidityCase{"IPv6PassThrough", "fde1:53ba:e9a0:de11::1", true, true, AF_INET6},
                      ValidityCase{"NoAuthenticationObject", "169.254.0.17", false, false, AF_INET}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RedfishStatusCodeTest, HttpAndTransferFailuresKeepTheirNumber) {
    // The HTTP status is added to 0xE000: 404 is 0x194, giving 0xE194. Transfer errors are added
    // to 0xC000, so 28, which is 0x1C, gives 0xC01C.
    EXPECT_EQ(RedfishHttpStatusCode(404), 0xE194);
    EXPECT_EQ(RedfishHttpStatusCode(500), 0xE1F4);
    EXPECT_EQ(RedfishTransferStatusCode(7), 0xC007);
    EXPECT_EQ(RedfishTransferStatusCode(28), 0xC01C);
    // Numbers that would wrap past 16 bits, or are no failure at all, do not become some other code.
    EXPECT_EQ(RedfishHttpStatusCode(0x2000), kRedfishGeneralFailure);
    EXPECT_EQ(RedfishHttpStatusCode(-1), kRedfishGeneralFailure);
    // 0xC000 + 0x4000 is 0x10000, which 16 bits would cut to 0.
    EXPECT_EQ(RedfishTransferStatusCode(0x4000), kRedfishGeneralFailure);
}

}  // namespace
