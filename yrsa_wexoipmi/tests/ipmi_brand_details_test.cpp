// The brand unit against the simulated management controller's identity module: the exact requests, how each
// answer (completion codes, short answers, transport failures) becomes the runner's value, and the bracket of
// InitIPMILibrary / ReleaseIPMILibrary.
#include "yrsa_wexoipmi/ipmi_brand_details.h"

#include "test_support/bmc_identity/bmc_identity.h"
#include "test_support/fs_helpers.h"
#include "test_support/sleep_recorder/sleep_recorder.h"
#include "yrsa_wexoipmi/tests/ipmi_fixture.h"
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace {

using bmc_identity::Answer;
using bmc_identity::Bytes;
using bmc_identity::Query;
using bmc_sim::controller;

// The texts the brand functions return are released with free, so the default deleter of
// unique_ptr, which uses delete, would not match.
struct FreeText {
    void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

// Takes ownership of a returned text and turns it into a value. Null becomes nullopt and stays
// distinct from an empty string, a difference the product name tests depend on. The copy is made
// before the owner frees the buffer on return.
std::optional<std::string> taken(char* text) {
    Text owned(text);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

// The library's session and its lockdown record belong to the process, not to a test. The fixture
// therefore starts with the identity module installed and no recorded waits, and closes the
// session at the end so that the next test starts outside the bracket.
class BrandUnit : public IpmiFixture {
protected:
    BrandUnit() {
        bmc_identity::install();
        zpkg_test::SleepRecorder::reset();
    }
    // Runs before the base fixture is torn down, so the session is released while the fixture's
    // simulated environment is still in place. It also suits tests that never initialised, since a
    // release without a session just returns 1.
    ~BrandUnit() override { ReleaseIPMILibrary(); }

    void Ready() { ASSERT_TRUE(InitIPMILibrary()); }
    // Every send fails from here on: the library gives up with its transport error.
    static void TransportDown() {
        // A failing send gives no completion code at all, unlike an error answer. The large count
        // covers the resends within a call as well as the calls that follow.
        bmc_sim::Script step;
        step.send_errno = EIO;
        controller().script(step, 1000);
    }
};

TEST_F(BrandUnit, EachFunctionSendsItsOwnRequest) {
    Ready();
    // Two different bytes make the byte order visible: the handle A1B2h has to appear in the
    // requests as B2 A1, low byte first.
    const uint16_t handle = 0xA1B2;
    struct Case {
        const char* function;
        // The functions return different types, so each is wrapped in a call without a result.
        // Those returning text go through taken, which frees it.
        std::function<void()> call;
        Query query;
        Bytes bytes;
    };
    const Case cases[] = {
        {"send_orlix_reset_cmd", [] { send_orlix_reset_cmd(); }, Query::ColdReset, {0x06, 0x02}},
        {"getlockdownstatus", [] { getlockdownstatus(); }, Query::Lockdown, {0x30, 0xD0, 0x01, 0x29, 0x08, 0, 0, 0}},
        {"GetPMStatus", [] { GetPMStatus(); }, Query::PmStatus, {0x30, 0xA9, 0x12, 0, 0, 0}},
        {"GetProductName", [] { taken(GetProductName()); }, Query::ProductName, {0x30, 0xA9, 0x14, 0, 0, 0}},
        {"GetDefaultProductName", [] { taken(GetDefaultProductName()); }, Query::DefaultProductName,
         {0x30, 0xA9, 0x13, 0, 0, 0}},
        {"GetDefaultSystemID", [] { taken(GetDefaultSystemID()); }, Query::SystemId, {0x06, 0x59, 0x00, 0xC9, 0, 0}},
        {"check_is_system_Tarsel_or_higher", [] { check_is_system_Tarsel_or_higher(); }, Query::Generation,
         {0x30, 0xBD}},
        {"EndSecureUpdate", [&] { EndSecureUpdate(&handle); }, Query::EndSecureUpdate,
         {0x30, 0xA2, 0x23, 0xB2, 0xA1, 0, 0, 0, 0}},
        {"CloseKobalSession", [&] { CloseKobalSession(&handle); }, Query::EndSession,
         {0x30, 0xA2, 0x01, 0xB2, 0xA1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        // The controller keeps its requests across the loop, so a call is measured by the growth
        // of the list. Exactly one more means that the function neither asked twice nor sent a
        // preparatory request.
        size_t before = controller().requests().size();
        c.call();
        EXPECT_EQ(controller().requests().size(), before + 1) << "one request per call";
        // Has to stop the test when nothing was sent, because back() on an empty list is
        // undefined.
        ASSERT_FALSE(bmc_identity::sent(c.query).empty());
        EXPECT_EQ(bmc_identity::sent(c.query).back(), c.bytes);
    }
}

// The byte numbers count the whole response from zero: network function, command and completion
// code are bytes 0 to 2, so the first data byte is byte 3. In the first case 11h is byte 3, 34h
// byte 4 and 12h byte 5, which gives the word 1234h. The text is padded to four digits, as 000A
// shows.
TEST_F(BrandUnit, SystemIdIsFourUpperCaseDigitsOfTheReceivedWord) {
    Ready();
    struct Case {
        const char* name;
        std::optional<Answer> answer;  // none: the identity module's own answer
        std::optional<std::string> expected;
    } cases[] = {
        {"bytes 4 and 5 = 34h 12h", Answer{0x00, {0x11, 0x34, 0x12}}, "1234"},
        {"bytes 4 and 5 = 0Ah 00h", Answer{0x00, {0x11, 0x0A, 0x00}}, "000A"},
        {"the module's word", std::nullopt, "0C7A"},
        {"parameter not supported", Answer{0x80, {}}, std::nullopt},
        {"only the high byte missing", Answer{0x00, {0x11, 0x34}}, std::nullopt},
        {"no data at all", Answer{0x00, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer stays until the next case replaces it, and an empty optional brings back the
        // module's own answer, which is how the third case gets 0C7A.
        bmc_identity::answer_always(Query::SystemId, c.answer);
        EXPECT_EQ(taken(GetDefaultSystemID()), c.expected);
    }
    TransportDown();
    EXPECT_EQ(taken(GetDefaultSystemID()), std::nullopt);
}

// The accepted codes do not follow from a simple lower limit: 63h and 80h are refused although
// they are greater than 60h. E0h is 60h with the top bit set and is refused too, so the code has
// to be compared with all its bits.
TEST_F(BrandUnit, TarselOrHigherByGenerationCode) {
    Ready();
    for (auto [code, expected] : {std::pair<uint8_t, bool>{0x60, true}, {0x61, true}, {0x62, true}, {0x70, true},
                                  {0x72, true}, {0x63, false}, {0x50, false}, {0x80, false}, {0x00, false},
                                  {0xE0, false}}) {
        SCOPED_TRACE(testing::Message() << "generation " << std::hex << int(code));
        // The code is the sixth data byte, byte 8 of the response; the five bytes before it are
        // zero so that reading a neighbour would give false.
        bmc_identity::answer_always(Query::Generation, Answer{0x00, {0, 0, 0, 0, 0, code}});
        EXPECT_EQ(check_is_system_Tarsel_or_higher(), expected);
    }
    // The code only counts when the controller said it: an error or a cut-off answer is no generation.
    bmc_identity::answer_always(Query::Generation, Answer{0xD5, {0, 0, 0, 0, 0, 0x60}});
    EXPECT_FALSE(check_is_system_Tarsel_or_higher());
    // Three data bytes end the response at byte 5, so byte 8 was never received and must not be
    // taken from the buffer.
    bmc_identity::answer_always(Query::Generation, Answer{0x00, {0, 0, 0}});
    EXPECT_FALSE(check_is_system_Tarsel_or_higher());
    TransportDown();
    EXPECT_FALSE(check_is_system_Tarsel_or_higher());
}

// The completion code decides first: 05h gives 1, 02h and D5h give -1, and 00h passes on byte 5 of
// the response. The other codes here give 0. FFh has to come out as 255, so the byte is widened
// without a sign, and a success answer too short to hold byte 5 gives 0.
TEST_F(BrandUnit, PmStatusFromCompletionCodeAndByteFive) {
    Ready();
    struct Case {
        Answer answer;
        int32_t expected;
    } cases[] = {
        {{0x05, {}}, 1},           {{0x02, {}}, -1},   {{0x00, {0x12, 0x00, 0x03}}, 3},
        {{0x00, {0x12, 0x00, 0xFF}}, 255},             {{0x00, {0x12}}, 0},
        {{0x01, {}}, 0},           {{0x03, {}}, 0},    {{0xC1, {}}, 0},
        {{0xD5, {0x12, 0x00, 0x04}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "completion code " << std::hex << int(c.answer.completion_code));
        // The answer has to stand for every attempt: a completion code can make the library send
        // again, and a single answer would let the second attempt see the module's normal status.
        bmc_identity::answer_always(Query::PmStatus, c.answer);
        EXPECT_EQ(GetPMStatus(), c.expected);
    }
    // A transport failure gives 0, not the -1 of codes 02h and D5h, so a caller can't tell it from
    // a reported status of 0.
    TransportDown();
    EXPECT_EQ(GetPMStatus(), 0);
}

TEST_F(BrandUnit, LockdownRecordFollowsTheAnswersItUnderstands) {
    Ready();
    // The flag is the eighth data byte; with the three bytes before the data it is byte 10 of the
    // response.
    auto flag_at_10 = [](uint8_t flag) { return Answer{0x00, {0x01, 0x29, 0x08, 0, 0, 0, 0, flag}}; };
    // A known start: the record lives for the process.
    bmc_identity::answer_next(Query::Lockdown, flag_at_10(0));
    // Earlier tests in the same process may have left the record locked, so the steps below can
    // only be judged after one answer that clears both fields.
    LockdownStatusResult r = getlockdownstatus();
    ASSERT_EQ(r.locked, 0u);
    ASSERT_EQ(r.completion_code, 0u);

    // The order of the steps matters, since each starts from the record the previous one left. 02h
    // is tried once on an unlocked and once on a locked record to show that it keeps either. The
    // codes C1h and 05h are stored, and 05h also clears a lock that was set just before.
    struct Step {
        Answer answer;
        uint64_t locked;
        uint64_t code;
    } steps[] = {
        {{0x02, {}}, 0, 0},        // not understood: unchanged
        {{0xC1, {}}, 0, 0xC1},
        {flag_at_10(1), 1, 0},
        {{0x02, {}}, 1, 0},        // still locked
        {{0x05, {}}, 0, 0x05},
        {flag_at_10(0x80), 1, 0},  // any non-zero flag byte is locked
        {{0x00, {0x01, 0x29}}, 0, 0},  // flag byte not received: not locked
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "completion code " << std::hex << int(s.answer.completion_code));
        bmc_identity::answer_next(Query::Lockdown, s.answer);
        r = getlockdownstatus();
        EXPECT_EQ(r.locked, s.locked);
        EXPECT_EQ(r.completion_code, s.code);
    }
    // The record is locked again before the transport fails, because after an unlocked one a kept
    // record would look the same as a cleared one.
    bmc_identity::answer_next(Query::Lockdown, flag_at_10(1));
    ASSERT_EQ(getlockdownstatus().locked, 1u);
    TransportDown();
    r = getlockdownstatus();
    EXPECT_EQ(r.locked, 1u) << "a failed request leaves the record as it was";
    EXPECT_EQ(r.completion_code, 0u);
}

// Both names start at byte 5 of the response but end differently. For the first answer, 3 header
// bytes and 6 data bytes make 9, less 5 leaves 4 characters: R760. The default name is cut at its
// zero byte, so the X after R7 is not returned.
TEST_F(BrandUnit, ProductNamesAreBoundedByTheAnswer) {
    Ready();
    // The product name takes its length from the response; the default name stops at its first zero byte.
    bmc_identity::answer_next(Query::ProductName, {0x00, {0x14, 0x00, 'R', '7', '6', '0'}});
    EXPECT_EQ(taken(GetProductName()), "R760");
    bmc_identity::answer_next(Query::DefaultProductName, {0x00, {0x13, 0x00, 'R', '7', 0x00, 'X', 0x00}});
    EXPECT_EQ(taken(GetDefaultProductName()), "R7");
    bmc_identity::answer_next(Query::DefaultProductName, {0x00, {0x13, 0x00, 'A', 'B', 'C'}});
    EXPECT_EQ(taken(GetDefaultProductName()), "ABC") << "an answer without a terminator ends at its last byte";
    // The single answers above are used up, so both functions now get the module's own full name.
    EXPECT_EQ(taken(GetProductName()), "PowerServe R760");
    EXPECT_EQ(taken(GetDefaultProductName()), "PowerServe R760");

    // Fewer than 6 response bytes: no name, and no length that wrapped below zero.
    for (Bytes data : {Bytes{}, Bytes{0x14}, Bytes{0x14, 0x00}}) {
        SCOPED_TRACE(data.size());
        // The three answers make responses of 3, 4 and 5 bytes, so the length less 5 would be -2,
        // -1 and 0.
        bmc_identity::answer_next(Query::ProductName, {0x00, data});
        EXPECT_EQ(taken(GetProductName()), std::nullopt);
        // The two functions differ here and callers can see it: a short success answer gives null
        // for the product name but an allocated empty text for the default name.
        bmc_identity::answer_next(Query::DefaultProductName, {0x00, data});
        EXPECT_EQ(taken(GetDefaultProductName()), "");
    }
    // The longest answer the library takes: the copy stops at the bytes received.
    Bytes longest(252, 'N');
    // 252 data bytes and the 3 before them make a response of 255 bytes. Less the 5 bytes ahead of
    // the name, 250 characters are expected.
    longest[0] = 0x14;
    longest[1] = 0x00;
    bmc_identity::answer_next(Query::ProductName, {0x00, longest});
    EXPECT_EQ(taken(GetProductName()), std::string(250, 'N'));

    for (uint8_t code : {0x01, 0xC1, 0xD5}) {
        // The answers carry a name although the code reports an error, so a function that skipped
        // the code would return X. They stand for all attempts, because after a single D5h a
        // resend could fetch the real name.
        bmc_identity::answer_always(Query::ProductName, Answer{code, {0x14, 0x00, 'X'}});
        EXPECT_EQ(taken(GetProductName()), std::nullopt);
        bmc_identity::answer_always(Query::DefaultProductName, Answer{code, {0x13, 0x00, 'X', 0}});
        EXPECT_EQ(taken(GetDefaultProductName()), std::nullopt);
    }
    TransportDown();
    EXPECT_EQ(taken(GetProductName()), std::nullopt);
    EXPECT_EQ(taken(GetDefaultProductName()), std::nullopt);
}

// Only the transport decides the result: the D5h answer is used up within the first call and still
// counts as done, while a send that fails gives false.
TEST_F(BrandUnit, ColdResetCountsAsDoneWhateverTheControllerAnswers) {
    Ready();
    bmc_identity::answer_next(Query::ColdReset, {0xD5, {}});
    EXPECT_TRUE(send_orlix_reset_cmd());
    EXPECT_TRUE(send_orlix_reset_cmd());
    TransportDown();
    EXPECT_FALSE(send_orlix_reset_cmd());
}

TEST_F(BrandUnit, ReleaseWithoutInitialisationDoesNothing) {
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
    EXPECT_EQ(controller().requests().size(), 0u);
    EXPECT_EQ(controller().open_attempts(), 0u);
    EXPECT_EQ(runner_.calls().size(), 0u) << "no module check either";
}

TEST_F(BrandUnit, RequestsOutsideTheBracketSendNothing) {
    // The runner never does this; the unit answers neutrally instead of using an object it does not have.
    EXPECT_FALSE(send_orlix_reset_cmd());
    EXPECT_EQ(GetPMStatus(), 0);
    EXPECT_EQ(taken(GetProductName()), std::nullopt);
    EXPECT_EQ(taken(GetDefaultSystemID()), std::nullopt);
    EXPECT_FALSE(check_is_system_Tarsel_or_higher());
    EXPECT_EQ(controller().requests().size(), 0u);

    // A finished session has to behave like one that never began. The request count is still 0
    // here, which also shows that opening and closing the bracket sends no IPMI request of its
    // own.
    Ready();
    EXPECT_EQ(ReleaseIPMILibrary(), 1);
    EXPECT_EQ(GetPMStatus(), 0);
    EXPECT_EQ(controller().requests().size(), 0u);
    EXPECT_EQ(controller().open_descriptors(), 0u) << "the release ended the session";
}

TEST_F(BrandUnit, InitialisationFailureIsLoggedOnlyWithTheDebugMarker) {
    controller().set_nodes({});
    EXPECT_FALSE(InitIPMILibrary());
    // Starts as true so that the check passes only if the read itself reported the file as
    // missing.
    bool found = true;
    zpkg_test::read_file_or_empty(scratch_ / kWexoIPMIInternalLogName, &found);
    EXPECT_FALSE(found) << "no marker, no log";

    zpkg_test::write_file(scratch_ / kWexoIPMIDebugMarker, "");
    // The second attempt also shows that a failed initialisation can be repeated and that the
    // marker is noticed without restarting the process.
    EXPECT_FALSE(InitIPMILibrary());
    WexoLogger::Terminate();  // flushes what was written
    std::string internal = zpkg_test::read_file_or_empty(scratch_ / kWexoIPMIInternalLogName);
    EXPECT_NE(internal.find(" InitIPMILibrary "), std::string::npos) << internal;
    EXPECT_NE(internal.find("ERROR : "), std::string::npos) << internal;
    EXPECT_NE(internal.find("Wexo IPMI Intialization Failed\n"), std::string::npos) << internal;

    // The object stays: once the device is there a later call succeeds.
    controller().set_nodes({"/dev/ipmi0"});
    EXPECT_TRUE(InitIPMILibrary());
    EXPECT_EQ(GetPMStatus(), 4);
}

// The function returns 0 on success and on refusal alike, so the test has to look at the requests
// and the wait. The simulated begin hands out a handle with the bytes 01 02, and both ending
// requests must carry exactly these.
TEST_F(BrandUnit, BrandInformationPathEndsTheSessionItOpened) {
    Ready();
    EXPECT_EQ(GetBrandInformationPath(), 0);
    ASSERT_EQ(bmc_identity::sent(Query::BeginSecureUpdate).size(), 1u);
    EXPECT_EQ(bmc_identity::sent(Query::BeginSecureUpdate)[0],
              (Bytes{0x30, 0xA2, 0x21, 0xFA, 0x00, 0x07, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bmc_identity::sent(Query::EndSecureUpdate),
              (std::vector<Bytes>{{0x30, 0xA2, 0x23, 0x01, 0x02, 0, 0, 0, 0}}));
    EXPECT_EQ(bmc_identity::sent(Query::EndSession), (std::vector<Bytes>{{0x30, 0xA2, 0x01, 0x01, 0x02, 0, 0}}));
    EXPECT_EQ(zpkg_test::SleepRecorder::waits_ms(), (std::vector<uint64_t>{3000}));

    // A refused begin or a handle with a zero byte ends it there: nothing to end, no wait.
    for (Answer begin : {Answer{0xC1, {}}, Answer{0x00, {0x21, 0x00, 0x00, 0x02}}, Answer{0x00, {0x21, 0x00, 0x01}}}) {
        // Each round needs a fresh start: the session is closed first, then requests, answers and
        // waits are cleared, so that the counts below belong to this begin alone. The last answer
        // stops after the first handle byte, and the missing second one counts as zero.
        ReleaseIPMILibrary();
        controller().reset();
        bmc_identity::install();
        zpkg_test::SleepRecorder::reset();
        Ready();
        bmc_identity::answer_next(Query::BeginSecureUpdate, begin);
        EXPECT_EQ(GetBrandInformationPath(), 0);
        // The one request is the begin itself, so neither the update nor the session was ended
        // with an unusable handle.
        EXPECT_EQ(controller().requests().size(), 1u);
        EXPECT_TRUE(zpkg_test::SleepRecorder::waits_ms().empty());
    }
}

}  // namespace
