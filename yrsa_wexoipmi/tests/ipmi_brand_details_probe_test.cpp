// The brand unit as the runner calls it, through the identity probe: the probe's simulated controller is set up
// from a script file, the functions run in the order a runner step makes them, and the controller's requests are
// written out byte for byte.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"

#include <gtest/gtest.h>

namespace {

using namespace zpkg_test;

// Only prepares the run: the script goes to bmc.txt in the scratch directory, the comma-separated
// calls travel in the environment, and nothing starts until the caller runs the result. The work
// directory is the probe's current directory, so a debug marker placed there is seen and an
// internal log appears there.
PackageRun IdentityProbe(const ScratchDir& scratch, const std::string& script, const std::string& calls,
                         const std::string& work) {
    // The file has to exist before the probe starts, under the same path that ZPKG_BMC_SCRIPT
    // names below.
    write_file(scratch / "bmc.txt", script);
    PackageRun run;
    run.built = "parcelon_identity_probe";
    // requests.txt is the way back: both tests read it after the run to see which requests the
    // controller received.
    run.isolation.env = {"ZPKG_BMC_SCRIPT=" + (scratch / "bmc.txt"), "ZPKG_BMC_REQUESTS=" + (scratch / "requests.txt"),
                         "ZPKG_PROBE_IDENTITY=" + calls, "ZPKG_PROBE_CHDIR=" + work};
    // Every IPMI module already loaded: the library's check runs lsmod only.
    run.isolation.stubs["lsmod"] = "printf 'ipmi_si 1 0\\nipmi_devintf 1 0\\nipmi_msghandler 1 2 ipmi_si,ipmi_devintf\\n'";
    return run;
}

// One process makes all twelve calls, so the state the library keeps between calls is tested too,
// as well as the separate answers.
TEST(BrandUnitProbe, ARunnerBracketAgainstTheSimulatedController) {
    ScratchDir scratch;
    const std::string work = scratch.mkdir("work");
    // The four lockdown answers are used up in order: 02 leaves the initial unlocked record, C1
    // stores its code, the answer ending in 01 locks, and the last 02 changes nothing, so the
    // fourth call still prints locked=1. The system id bytes 34 12 arrive low byte first and print
    // as 1234.
    PackageRun run = IdentityProbe(scratch,
                                   "state pm_status=3\n"
                                   "state generation=72\n"
                                   "answer lockdown 02\n"
                                   "answer lockdown C1\n"
                                   "answer lockdown 00 01 29 08 00 00 00 00 01\n"
                                   "answer lockdown 02\n"
                                   "answer system_id 00 11 34 12\n"
                                   "answer cold_reset D5\n",
                                   "InitIPMILibrary,GetPMStatus,getlockdownstatus,getlockdownstatus,getlockdownstatus,"
                                   "getlockdownstatus,GetDefaultProductName,GetProductName,GetDefaultSystemID,"
                                   "check_is_system_Tarsel_or_higher,send_orlix_reset_cmd,ReleaseIPMILibrary",
                                   work);
    IsolatedResult r = run.run(scratch);
    // Without a clean exit the output and the request file would be incomplete, so the test stops
    // here and shows the probe's error text.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The expected lines are searched as one block, so an extra line between two results or a
    // changed order fails as surely as a wrong value.
    EXPECT_NE(r.out.find("InitIPMILibrary: true\n"
                         "GetPMStatus: 3\n"
                         "getlockdownstatus: locked=0 code=00\n"
                         "getlockdownstatus: locked=0 code=C1\n"
                         "getlockdownstatus: locked=1 code=00\n"
                         "getlockdownstatus: locked=1 code=00\n"
                         "GetDefaultProductName: [PowerServe R760]\n"
                         "GetProductName: [PowerServe R760]\n"
                         "GetDefaultSystemID: [1234]\n"
                         "check_is_system_Tarsel_or_higher: true\n"
                         "send_orlix_reset_cmd: true\n"
                         "ReleaseIPMILibrary: 1\n"),
              std::string::npos)
        << r.out;
    // The controller answered D5h to the cold reset first: the library asks again, and the second answer is 00h.
    EXPECT_EQ(read_file_or_empty(scratch / "requests.txt"),
              "30 A9 12 00 00 00\n"
              "30 D0 01 29 08 00 00 00\n"
              "30 D0 01 29 08 00 00 00\n"
              "30 D0 01 29 08 00 00 00\n"
              "30 D0 01 29 08 00 00 00\n"
              "30 A9 13 00 00 00\n"
              "30 A9 14 00 00 00\n"
              "06 59 00 C9 00 00\n"
              "30 BD\n"
              "06 02\n"
              "06 02\n");
    EXPECT_FALSE(exists(work + "/wexoipmi_internal.log")) << "no debug marker, no utility log";
}

// The release comes first on purpose: it has to return 1 with no session behind it, and must not
// spoil the initialisation that follows.
TEST(BrandUnitProbe, WithoutADeviceNodeNothingIsAskedAndTheFailureIsLogged) {
    ScratchDir scratch;
    const std::string work = scratch.mkdir("work");
    // An empty file is enough, because the presence of the marker turns the internal log on, not
    // its content.
    write_file(work + "/qulmdebuglog", "");
    PackageRun run = IdentityProbe(scratch, "nodes none\n", "ReleaseIPMILibrary,InitIPMILibrary", work);
    IsolatedResult r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("ReleaseIPMILibrary: 1\nInitIPMILibrary: false\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file_or_empty(scratch / "requests.txt"), "");
    const std::string log = read_file_or_empty(work + "/wexoipmi_internal.log");
    EXPECT_NE(log.find("InitIPMILibrary"), std::string::npos) << log;
    EXPECT_NE(log.find("Wexo IPMI Intialization Failed\n"), std::string::npos) << log;
}

}  // namespace
