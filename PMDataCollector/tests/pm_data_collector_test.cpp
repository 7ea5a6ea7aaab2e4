// The collector's IPMI side against the simulated controller's identity module and staging session, its reading of
// QulmCtrl.xml, and get_pm_update_flags on the paths that never reach the staging disk. The staging session with
// the disk (udev rules, mount, copy) runs in the namespace harness: collector_session_test.cpp.
#include "PMDataCollector/pm_data_collector.h"
#include "PMDataCollector/pm_update_flags.h"

#include "test_support/bmc_identity/bmc_identity.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/fs_helpers.h"
#include "test_support/host_facts/fixture_host.h"
#include "test_support/scratch_dir.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using bmc_identity::Answer;
using bmc_identity::Bytes;
using bmc_identity::Query;
using zpkg_test::SleepRecorder;

namespace {

// The simulated controller is one shared object, so requests and scripted answers outlive a test
// unless they are reset. The fixture's constructor does that, and the table tests repeat it for
// each case.
bmc_sim::Controller& controller() { return bmc_sim::controller(); }

// Every request of network function 30h, command A2h, as bytes from the network function on.
std::vector<Bytes> stagingRequests() {
    std::vector<Bytes> out;
    for (const auto& r : controller().requests_for(0x30, 0xA2)) {
        Bytes bytes{r.netfn, r.cmd};
        bytes.insert(bytes.end(), r.data.begin(), r.data.end());
        out.push_back(bytes);
    }
    return out;
}

// The status poll, subcommand 0Ah. The handle goes low byte first, so 0x0605 is sent as 05 06, and
// `polled` is the subcommand whose completion is being awaited: 21h for the begin, 23h for the
// end.
Bytes poll(uint16_t handle, uint8_t polled) {
    return {0x30, 0xA2, 0x0A, static_cast<uint8_t>(handle & 0xFF), static_cast<uint8_t>(handle >> 8), polled, 0, 0};
}

// Gives each test a fresh simulated controller, default update flags and an empty command buffer.
// Tests call Run and then look at three things: the returned status, what landed in buffer_, and
// what the controller received.
class Collector : public ::testing::Test {
protected:
    Collector() : host_(tree_, std::nullopt, "Linux"), runner_guard_(runner_) {
        controller().reset();
        bmc_identity::install();
        SleepRecorder::reset();
        // The flags are reached by reference and shared by the whole process, so they are put back
        // to their defaults here and again in the destructor. Otherwise a cleared flag would leak
        // into the next test.
        CollectorUpdateControlFlags() = UpdateControlFlags{};
        std::memset(&buffer_, 0, sizeof(buffer_));
        // Must follow the memset, which would wipe the mode again.
        buffer_.consumer_mode = kQulmConsumerMode;
    }
    ~Collector() override {
        // The collector lets go of the IPMI library before the library's session singleton is
        // destroyed, and the logger goes last.
        ReleaseCollectorIPMI();
        WexoIPMISessionHandler::DestroyInstance();
        WexoLogger::Terminate();
        CollectorUpdateControlFlags() = UpdateControlFlags{};
    }

    // Runs one selector with the library ready, its standard error output kept in `log_`.
    int Run(unsigned selector) {
        EXPECT_TRUE(InitCollectorIPMI());
        ::testing::internal::CaptureStderr();
        const int status = ProcessCommand(selector, &buffer_);
        log_ = ::testing::internal::GetCapturedStderr();
        return status;
    }

    uint16_t Handle() const { return static_cast<uint16_t>(buffer_.session_handle[0] | buffer_.session_handle[1] << 8); }
    // Takes the whole field by its explicit length, zero bytes included, so a comparison also
    // shows anything left behind the text.
    std::string Data() const { return std::string(reinterpret_cast<const char*>(buffer_.data), sizeof(buffer_.data)); }

    // Members are built in this order: host_ needs tree_, and runner_guard_ needs runner_. Keep
    // each one below what it refers to, so that it is also destroyed first.
    zpkg_test::ScratchDir tree_;
    zpkg_test::FixtureHost host_;
    zpkg_test::RecordingCommandRunner runner_;  // the IPMI library's module check: every module "loaded"
    zpkg_test::ScopedCommandRunner runner_guard_;
    PMCommandBuffer buffer_{};
    std::string log_;
};

TEST_F(Collector, EachSelectorSendsItsRequest) {
    struct Case {
        unsigned selector;
        std::vector<Bytes> sent;
    };
    // The handle 0x1234, low byte first. Selector 4 must carry it as 34 12 in both of its
    // requests.
    buffer_.session_handle[0] = 0x34;
    buffer_.session_handle[1] = 0x12;
    // Selector 3 has to stay behind selector 4: a successful begin stores the controller's own
    // handle in buffer_, and 0x1234 would no longer be there for selector 4 to send.
    const Case cases[] = {
        {0, {{0x30, 0xA9, 0x12, 0, 0, 0}}},
        {1, {{0x30, 0xA9, 0x14, 0, 0, 0}}},
        {2, {{0x30, 0xA9, 0x13, 0, 0, 0}}},
        {6, {{0x30, 0xD0, 0x01, 0x29, 0x08, 0, 0, 0}}},
        {4, {{0x30, 0xA2, 0x23, 0x34, 0x12, 0, 0, 0, 0}, {0x30, 0xA2, 0x01, 0x34, 0x12, 0, 0}}},
        {3, {{0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0xFF, 0xFF, 0, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        // Counted before Run, which also initialises the library, so the exact count below fails
        // if initialisation adds a request of its own to the log.
        const size_t before = controller().requests().size();
        EXPECT_EQ(Run(c.selector), 0);
        const auto requests = controller().requests();
        // An assertion rather than an expectation, because the loop below indexes the requests by
        // this count.
        ASSERT_EQ(requests.size(), before + c.sent.size());
        for (size_t i = 0; i < c.sent.size(); ++i) {
            Bytes bytes{requests[before + i].netfn, requests[before + i].cmd};
            bytes.insert(bytes.end(), requests[before + i].data.begin(), requests[before + i].data.end());
            EXPECT_EQ(bytes, c.sent[i]);
        }
    }
    EXPECT_EQ(Run(5), -1) << "no such selector";
    EXPECT_THAT(log_, HasSubstr("In ProcessCommand: IPMI command: 5 failed: status: -1"));
}

TEST_F(Collector, IdentityModuleStatusIsTheSignedSecondByteOfAFull32ByteAnswer) {
    struct Case {
        const char* name;
        std::optional<Answer> answer;  // every status request gets it; nothing: the module's own (status 4)
        // The two results differ on purpose. A wrong length gives 1 here but 0 from QueryPMStatus,
        // the same 0 that code C1h gives; code 05h gives -1 there without an error text, while D5h
        // gives -1 with one.
        int command;                   // ProcessCommand's result
        int pm;                        // QueryPMStatus's result
        bool errorText;
    };
    // A full answer: 29 bytes after the completion code.
    auto full = [](uint8_t code, uint8_t status) {
        Bytes data(29, 0);
        data[0] = 0x12;
        data[2] = status;
        return Answer{code, data};
    };
    const Case cases[] = {
        {"the module's own answer", std::nullopt, 0, 4, false},
        {"status 3", full(0x00, 0x03), 0, 3, false},
        {"status read as a signed byte", full(0x00, 0xFE), 0, -2, false},
        {"31 bytes", Answer{0x00, Bytes(28, 0x04)}, 1, 0, false},
        {"33 bytes", Answer{0x00, Bytes(30, 0x04)}, 1, 0, false},
        {"a short refusal is a short answer", Answer{0xC1, {}}, 1, 0, false},
        {"no identity module (C1h)", full(0xC1, 0x00), 0xC1, 0, false},
        {"C3h", full(0xC3, 0x00), 0xC3, 0, false},
        {"05h", full(0x05, 0x00), 5, -1, false},
        {"another failure code", full(0xD5, 0x04), 0xD5, -1, true},
        {"02h counts as done, yet gives no status", full(0x02, 0x04), 2, -1, true},
        {"no answer at all is a failure, never success", Answer{0, {}, true}, 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A standing answer, not a one-time one, because each case asks for the status twice: once
        // through Run and once through QueryPMStatus. An empty optional brings back the module's
        // own answer, so no case inherits the previous one's.
        bmc_identity::answer_always(Query::PmStatus, c.answer);
        EXPECT_EQ(Run(0), c.command);
        // Code 02h goes with success here: the answer is copied and no failure is logged, although
        // the result is 2 and QueryPMStatus still reports an error for it.
        if (c.command == 0 || c.command == 2) {
            EXPECT_EQ(buffer_.length, 28u);
            EXPECT_THAT(log_, Not(HasSubstr("failed")));
        } else {
            EXPECT_THAT(log_, HasSubstr("In ProcessCommand: IPMI command: 0 failed: status: " +
                                        std::to_string(c.command) + "\n"));
        }
        // Starts as null because QueryPMStatus sets it only when there is a text to report. That
        // text belongs to the caller, and freeing a null pointer is harmless.
        char* error = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(QueryPMStatus(&error), c.pm);
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("pmStatus = [" + std::to_string(c.pm) + "]\n"));
        EXPECT_EQ(error != nullptr, c.errorText);
        if (error != nullptr) {
            EXPECT_STREQ(error, "IPMI Command failed");
        }
        std::free(error);
    }
}

TEST_F(Collector, BrandNamesAreCopiedWithinWhatArrivedAndNothingStaleFollows) {
    // Two bytes precede the name, so 12 data bytes give a length of 10.
    bmc_identity::answer_next(Query::ProductName, {0x00, {0x14, 0x00, 'P', 'o', 'w', 'e', 'r', 'S', 'e', 'r', 'v', 'e'}});
    EXPECT_EQ(Run(1), 0);
    EXPECT_EQ(buffer_.length, 10u);
    bmc_identity::answer_next(Query::ProductName, {0x00, {0x14, 0x00, 'R', '7'}});
    EXPECT_EQ(Run(1), 0);
    EXPECT_EQ(buffer_.length, 2u);
    // The shorter name follows a longer one in the same buffer. 2 characters plus 254 zero bytes
    // make up the 256-byte field, so a surviving "werServe" would show.
    EXPECT_EQ(Data(), std::string("R7") + std::string(254, '\0'));

    // A name filling a maximal response is cut to the 256-byte field, never past it.
    Bytes longest{0x14, 0x00};
    // 252 data bytes less the two in front of the name leave the 250 characters expected below.
    longest.resize(252, 'N');
    bmc_identity::answer_next(Query::ProductName, {0x00, longest});
    EXPECT_EQ(Run(1), 0);
    EXPECT_EQ(buffer_.length, 250u);

    // Answers that do not reach byte 5, and refused or unanswered requests, give no name.
    for (const Answer& answer : {Answer{0x00, {0x13}}, Answer{0xC1, {}}, Answer{0x00, {}, true}}) {
        // A one-time answer serves a single request, so it is queued once for Run and again for
        // QueryDefaultBrandName.
        bmc_identity::answer_next(Query::DefaultProductName, answer);
        EXPECT_NE(Run(2), 0);
        bmc_identity::answer_next(Query::DefaultProductName, answer);
        char* name = nullptr;
        char* error = nullptr;
        ASSERT_TRUE(InitCollectorIPMI());
        ::testing::internal::CaptureStderr();
        // The return value runs opposite to ProcessCommand's: 0 means no name and 1 means a name
        // was read. On failure the name is still an allocated empty string, not null, so both
        // texts have to be freed.
        EXPECT_EQ(QueryDefaultBrandName(&name, &error), 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_STREQ(name, "");
        EXPECT_STREQ(error, "IPMI Command failed");
        std::free(name);
        std::free(error);
    }

    char* name = nullptr;
    char* error = nullptr;
    ::testing::internal::CaptureStderr();
    // Nothing is queued any more, so this name comes from the simulated module's defaults.
    EXPECT_EQ(QueryDefaultBrandName(&name, &error), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(name, "PowerServe R760");
    EXPECT_EQ(error, nullptr);
    std::free(name);
}

// Selector 3 opens the staging session: 21h, then status polls while the controller is still working; the
// session handle is the one the last poll brought.
TEST_F(Collector, BeginSecureUpdatePollsWhileTheControllerIsStillWorking) {
    struct Case {
        const char* name;
        bmc_identity::State state;
        std::function<void()> script;
        // status is ProcessCommand's result, polls the number of status requests after the begin,
        // and handle what buffer_ holds at the end.
        int status;
        size_t polls;
        uint16_t handle;
    };
    // The begin is answered as still running, and so are the next `polls` status requests; the one
    // after them says done. running(2) therefore takes 3 polls, while running(20) stops at the
    // limit of 9 with status 2. The two handles differ so that the test can tell which answer a
    // handle came from.
    auto running = [](uint16_t polls) {
        bmc_identity::State s;
        s.session_handle = 0x0605;
        s.poll_handle = 0x0A09;
        s.begin_running = true;
        s.begin_polls_running = polls;
        return s;
    };
    const Case cases[] = {
        {"done at once", {}, nullptr, 0, 0, 0x0201},
        {"first poll says done", running(0), nullptr, 0, 1, 0x0A09},
        {"two polls still running", running(2), nullptr, 0, 3, 0x0A09},
        {"still running after nine polls", running(20), nullptr, 2, 9, 0x0A09},
        {"a poll that gets no answer fails the command", running(5),
         [] {
             // The first poll is answered as still running and brings handle 0x0A09; the second
             // gets no answer. The command then fails with 1, but the handle from the first poll
             // stays in the buffer.
             bmc_identity::answer_next(Query::StagingStatus, Answer{0x02, {0x09, 0x0A, 0x02}});
             bmc_identity::answer_next(Query::StagingStatus, Answer{0x00, {}, true});
         },
         1, 2, 0x0A09},
        {"no answer to the begin", {}, [] { bmc_identity::answer_next(Query::BeginSecureUpdate, {0, {}, true}); }, 1, 0,
         0},
        {"refused", {}, [] { bmc_identity::answer_next(Query::BeginSecureUpdate, {0xC1, {}}); }, 0xC1, 0, 0},
        {"too short to hold the handle", {},
         [] { bmc_identity::answer_next(Query::BeginSecureUpdate, {0x00, {0x21, 0x00, 0x05}}); }, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Released before the controller is reset, so that Run initialises the library afresh for
        // each case.
        ReleaseCollectorIPMI();
        controller().reset();
        bmc_identity::install(c.state);
        // Cases without a script hold an empty function, and calling that would throw.
        if (c.script) c.script();
        SleepRecorder::reset();
        std::memset(&buffer_, 0, sizeof(buffer_));
        buffer_.consumer_mode = kQulmConsumerMode;
        // A marker well behind the 7 bytes a begin answer fills. It vanishes only if the data
        // field is cleared for a copy, so its survival shows that the field was left alone.
        buffer_.data[100] = 0xEE;

        EXPECT_EQ(Run(3), c.status);
        EXPECT_EQ(Handle(), c.handle);
        const auto sent = stagingRequests();
        ASSERT_EQ(sent.size(), 1 + c.polls);
        // One wait of 2000 ms for each poll, and none when the begin is done at once.
        EXPECT_EQ(SleepRecorder::waits_ms(), std::vector<uint64_t>(c.polls, 2000));
        for (size_t i = 0; i < c.polls; ++i) {
            // The first poll asks with the begin's handle, every later one with the one the poll before brought.
            EXPECT_EQ(sent[1 + i], poll(i == 0 ? c.state.session_handle : c.state.poll_handle, 0x21)) << "poll " << i;
        }
        // A begin that completes through polling returns 0 as well but copies nothing. The handle
        // is then the only thing it leaves in the buffer.
        const bool copied = c.status == 0 && c.polls == 0;
        EXPECT_EQ(buffer_.data[100] == 0xEE, !copied) << "only a done begin is copied";
        if (copied) {
            EXPECT_EQ(buffer_.length, 7u);
            // Seven bytes of the answer from the network function on, with the handle 0x0201 as 01
            // 02 at the end, followed by a cleared eighth byte.
            EXPECT_THAT(Bytes(buffer_.data, buffer_.data + 8), ElementsAre(0x31, 0xA2, 0x00, 0x21, 0x00, 0x01, 0x02, 0));
        } else {
            // This branch also covers a begin completed by polling, where the result is 0 and the
            // logged line still reads "failed: status: 0".
            EXPECT_THAT(log_, HasSubstr("In ProcessCommand: IPMI command: 3 failed: status: " + std::to_string(c.status)));
        }
    }
}

TEST_F(Collector, BeginSecureUpdateNamesAnEsxiHostInItsLastByte) {
    zpkg_test::ScratchDir tree;
    // Built while the fixture's Linux host exists and takes its place for this test. The last
    // request byte then becomes 01, where the Linux host gives 00.
    zpkg_test::FixtureHost esxi(tree, std::nullopt, "VMkernel");
    EXPECT_EQ(Run(3), 0);
    const auto sent = stagingRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0xFF, 0xFF, 0, 0, 0, 0x01}));
}

TEST_F(Collector, EndSecureUpdatePollsWithoutTakingAHandleAndEndsTheSession) {
    bmc_identity::State state;
    state.end_running = true;
    state.end_polls_running = 1;
    // A handle that must not be picked up. The second poll, the end-session request and the buffer
    // all have to keep 0x0605.
    state.poll_handle = 0x7777;
    bmc_identity::install(state);
    buffer_.session_handle[0] = 0x05;
    buffer_.session_handle[1] = 0x06;
    EXPECT_EQ(Run(4), 0);
    EXPECT_EQ(stagingRequests(),
              (std::vector<Bytes>{{0x30, 0xA2, 0x23, 0x05, 0x06, 0, 0, 0, 0}, poll(0x0605, 0x23), poll(0x0605, 0x23),
                                  {0x30, 0xA2, 0x01, 0x05, 0x06, 0, 0}}));
    EXPECT_EQ(Handle(), 0x0605);
    EXPECT_EQ(SleepRecorder::waits_ms(), (std::vector<uint64_t>{2000, 2000}));
    EXPECT_THAT(log_, HasSubstr("GET_KOBAL_STATUS for END_SECURE_UPDATE response retCode : 0------\n"));
    EXPECT_THAT(log_, HasSubstr("DEBUG:EndSession Status:0\n"));

    // Whatever the controller answers, the session is ended and the result is 0.
    bmc_identity::answer_next(Query::EndSecureUpdate, {0xC1, {}});
    bmc_identity::answer_next(Query::EndSession, {0x00, {}, true});
    EXPECT_EQ(Run(4), 0);
    // Four requests from the first run and two from this one: the refused 23h is not polled, and
    // 01h follows it directly.
    EXPECT_EQ(stagingRequests().size(), 6u);
}

TEST_F(Collector, LockdownIsTheFlagInByte10) {
    // Three bytes precede these in the answer, so the last one here, index 7, is byte 10 counted
    // from zero.
    Bytes locked{0x01, 0x29, 0x08, 0, 0, 0, 0x00, 0x01};
    bmc_identity::answer_next(Query::Lockdown, {0x00, locked});
    EXPECT_EQ(Run(6), 1);
    EXPECT_EQ(Run(6), 0) << "the module's own state: not locked";
    // The flag is set in this answer too, but a refused request counts as not locked. The result
    // of selector 6 is the flag itself, so 0 does not show that the controller replied properly.
    bmc_identity::answer_next(Query::Lockdown, {0xC1, locked});
    EXPECT_EQ(Run(6), 0);
    bmc_identity::answer_next(Query::Lockdown, {0x00, Bytes{0x01, 0x29}});
    EXPECT_EQ(Run(6), 0) << "too short to hold the flag";
}

struct ControlCase {
    const char* name;
    std::string content;
    uint32_t flags;
};

// Packs the flags into one number: updates 1, BIOS 2, Orlix 4, Qoro 8, so 15 means all allowed and
// 10 means updates and Orlix denied. Each flag must be 0 or 1, or it would spill into its
// neighbour's bit.
uint32_t bits() {
    const UpdateControlFlags& f = CollectorUpdateControlFlags();
    return f.allow_updates | f.allow_bios_update << 1 | f.allow_orlix_update << 2 | f.allow_qoro_update << 3;
}

TEST(UpdateControlFile, EachAllowElementSetsItsBit) {
    std::string manyTokens;
    // Each token takes 5 characters with its line break. All 101 push the element behind them to
    // place 102, where it is ignored; substr(5) drops one token, which makes the element the
    // 101st.
    for (int i = 0; i < 101; ++i) manyTokens += "<x/>\n";
    // A token is text without blanks, and one token can clear one flag at most. Which one depends
    // on the order of checking, not on the position in the text: with BIOS written before updates,
    // updates is cleared (14), and with BIOS before Qoro, BIOS is (13). The element with NO is 33
    // characters long, hence 1023 - 33 for the longest token that still matches.
    const ControlCase cases[] = {
        {"two NOs on separate lines, any letter case",
         "<QulmCtrl>\n<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n<ALLOW_ORLIX_UPDATE>no</ALLOW_ORLIX_UPDATE>\n</QulmCtrl>\n", 10},
        {"BIOS and Qoro", "<a><allow_bios_update>No</allow_bios_update><allow_qoro_update>nO</allow_qoro_update>", 13},
        {"YES and NO in one token count as YES",
         "<ALLOW_UPDATES>NO</ALLOW_UPDATES><ALLOW_UPDATES>YES</ALLOW_UPDATES>", 15},
        {"the first element matched in a token decides it",
         "<ALLOW_BIOS_UPDATE>NO</ALLOW_BIOS_UPDATE><ALLOW_UPDATES>NO</ALLOW_UPDATES>", 14},
        {"a blank inside the element", "<ALLOW_UPDATES> NO</ALLOW_UPDATES>\n<ALLOW_UPDATES>NO </ALLOW_UPDATES>", 15},
        {"tokens after the 101st read are ignored", manyTokens + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>\n", 15},
        {"the 101st read still counts", manyTokens.substr(5) + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 14},
        {"an overlong token matches nothing, not even in its pieces",
         std::string(5000, 'x') + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>" + std::string(1000, 'y') +
             "\n<ALLOW_QORO_UPDATE>NO</ALLOW_QORO_UPDATE>",
         7},
        {"a token of 1023 characters still matches",
         std::string(1023 - 33, 'x') + "<ALLOW_UPDATES>NO</ALLOW_UPDATES>", 14},
        {"empty file", "", 15},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        zpkg_test::ScratchDir dir;
        zpkg_test::write_file(dir / "qulm/QulmCtrl.xml", c.content);
        // Needed for each case, because reading a file leaves alone every flag it does not deny,
        // and an earlier case's cleared flag would remain.
        CollectorUpdateControlFlags() = UpdateControlFlags{};
        ReadUpdateControlFile(dir.path().c_str());
        EXPECT_EQ(bits(), c.flags);
    }

    // A missing file leaves the flags as they are; so does a later NO-less file.
    zpkg_test::ScratchDir dir;
    CollectorUpdateControlFlags().allow_bios_update = 0;
    ReadUpdateControlFile(dir.path().c_str());
    EXPECT_EQ(bits(), 13u);
    // This test has no fixture to restore the shared flags, so it does so itself.
    CollectorUpdateControlFlags() = UpdateControlFlags{};
}

// The paths of get_pm_update_flags that never open a staging session.
TEST_F(Collector, FlagsStayAllowedWhenNoStagingSessionIsOpened) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    const Case cases[] = {
        {"identity-module status 0", [] { bmc_identity::install({.pm_status = 0}); }},
        {"IPMI library not initialised", [] { controller().set_nodes({}); }},
        {"31-byte status answer", [] { bmc_identity::answer_next(Query::PmStatus, {0x00, Bytes(28, 0x04)}); }},
        {"status outside 0-4", [] { bmc_identity::install({.pm_status = 7}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // get_pm_update_flags initialises the library itself. Without the release, the case with
        // no nodes would run on the connection from the case before.
        ReleaseCollectorIPMI();
        controller().reset();
        bmc_identity::install();
        // Runs after the default install so that its own state or answer is the one in force.
        c.setUp();
        ::testing::internal::CaptureStderr();
        const uint32_t flags = get_pm_update_flags();
        // Shows that the standard error stream was put back: had the call left it silenced, this
        // line would be missing from err.
        std::fprintf(stderr, "after the call\n");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(flags, 15u);
        EXPECT_THAT(stagingRequests(), IsEmpty());
        // Nothing the collector printed came through; what the process writes afterwards does.
        EXPECT_EQ(err, "after the call\n");
    }
}

TEST_F(Collector, CollectedRecordWithoutAStagingSession) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        // returned is CollectPMData's result and status the field in the record. They are
        // separate: a status outside 0-4 returns 0 while the record says -1.
        int returned;
        int status;
        int branding;
        const char* error;
        uint8_t locked;
    };
    // Captured by reference in a case below, so it has to outlive the loop that runs the cases.
    Bytes locked{0x01, 0x29, 0x08, 0, 0, 0, 0x00, 0x01};
    const Case cases[] = {
        {"no identity module", [] { bmc_identity::install({.pm_status = 0}); }, 0, 1, 0, nullptr, 0},
        {"locked system without identity module",
         [&] {
             bmc_identity::install({.pm_status = 0});
             bmc_identity::answer_next(Query::Lockdown, {0x00, locked});
         },
         0, 1, 0, nullptr, 1},
        {"library not initialised", [] { controller().set_nodes({}); }, 1, -1, 1,
         "Wexo IPMI Library Initialization failed", 0},
        // Every attempt of the IPMI library gets the code (it repeats a request answered D5h).
        {"status request failed with an error text",
         [] { bmc_identity::answer_always(Query::PmStatus, Answer{0xD5, Bytes(29, 0)}); }, 1, -1, 0,
         "IPMI Command failed", 0},
        {"status outside 0-4", [] { bmc_identity::install({.pm_status = 9}); }, 0, -1, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseCollectorIPMI();
        controller().reset();
        bmc_identity::install();
        c.setUp();
        PMCollectorResult* result = nullptr;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(CollectPMData(7, &result), c.returned);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // A record is handed out on failure too, and the caller has to free it in each case.
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->status, c.status);
        // A new record starts with branding type 1. It keeps that value when the library cannot be
        // initialised and is 0 in the other cases here.
        EXPECT_EQ(result->branding_type, c.branding);
        EXPECT_EQ(result->is_locked, c.locked);
        if (c.error) {
            EXPECT_STREQ(result->error_text, c.error);
        } else {
            EXPECT_EQ(result->error_text, nullptr);
        }
        EXPECT_EQ(result->branding_information_path, nullptr);
        EXPECT_THAT(stagingRequests(), IsEmpty());
        FreePMCollectorResult(result);
    }
}

TEST(CollectorTexts, BoundedCopyAndCutAtFirstBlank) {
    char buffer[8];
    std::memset(buffer, 'Z', sizeof(buffer));
    // The destination needs room for n + 1 bytes: four characters and the zero byte behind them.
    EXPECT_STREQ(CopyBoundedText(buffer, "PowerServe", 4), "Powe");
    EXPECT_EQ(buffer[4], '\0');
    EXPECT_EQ(buffer[5], 'Z') << "n + 1 bytes cleared, no more";
    char text[] = "R760 XD2";
    // The blank is overwritten with a zero byte in place, and the result points at that byte. The
    // text must therefore be writable, hence the array; without a blank the result is null.
    EXPECT_EQ(CutAtFirstBlank(text), text + 4);
    EXPECT_STREQ(text, "R760");
    EXPECT_EQ(CutAtFirstBlank(text), nullptr);
    PMCollectorResult* result = nullptr;
    EXPECT_EQ(CreatePMCollectorResult(0, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->status, 0);
    EXPECT_EQ(result->branding_type, 1);
    // Allocated on the heap because the record owns its texts and releases them.
    // ReleasePMCollectorTexts leaves the record itself usable, so it still needs
    // FreePMCollectorResult afterwards.
    result->product_name = ::strdup("x");
    EXPECT_EQ(ReleasePMCollectorTexts(result), 0);
    EXPECT_EQ(result->product_name, nullptr);
    EXPECT_EQ(ReleasePMCollectorTexts(nullptr), 0);
    FreePMCollectorResult(result);
}

}  // namespace
