// Kobal sessions and controller queries against the simulated controller's staging storage.
#include "yrsa_Trako/kobal_session.h"

#include "test_support/package_xml/package_xml_builder.h"
#include "yrsa_Trako/kobal_record.h"
#include "yrsa_Trako/tests/kobal_fixture.h"
#include "test_support/case_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using bmc_kobal::kobal_store;
using bmc_staging::staging;
using zpkg_test::SleepRecorder;

namespace {

using KobalSession = KobalFixture;

// ---- beginning and ending

TEST_F(KobalSession, ExtendedBeginKeepsTheHandleAndASecondBeginNeverReachesTheController) {
    ASSERT_TRUE(kobal_->BeginKobalSessionExtended(1200));
    auto begins = staging().kobal_requests(KOBAL_BEGIN_SESSION_EXTENDED);
    ASSERT_THAT(begins, SizeIs(1));
    // The watchdog of 1200 is 0x04B0 and goes out low byte first as 0xB0, 0x04. Six data bytes and
    // the two bytes before them give the length of 8.
    EXPECT_THAT(begins[0].data, ElementsAre(0x12, 0x02, 0xB0, 0x04, 0, 0));
    EXPECT_EQ(begins[0].request_length, 8u);
    EXPECT_TRUE(kobal_->m_session.bActive);
    EXPECT_EQ(kobal_->m_session.handle, bmc_kobal::kDefaultHandle);
    EXPECT_EQ(kobal_->getTrakoError(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": Session started successfully using BeginKOBALSessionExtended command\n"));

    // The whole journal is counted, not just the begin requests, so a status or generation request
    // sent by either of the next two calls would be noticed too.
    const size_t sent = staging().journal().size();
    // With a session active the two begins differ: the plain one returns false and stores error
    // 29, while the extended one below returns true and stores no error.
    EXPECT_FALSE(kobal_->BeginKobalSession(60));
    EXPECT_EQ(kobal_->getTrakoError(), 29);
    EXPECT_THAT(debugLog(), HasSubstr(": Session is already active\n"));
    EXPECT_THAT(debugLog(), HasSubstr(": BeginKobalSession failed\n"));

    // Error 29 of the plain begin is cleared first; otherwise the check for 0 after the extended
    // begin would see the old value.
    kobal_->storeErrorInfo(0);
    EXPECT_TRUE(kobal_->BeginKobalSessionExtended(1200));
    EXPECT_EQ(kobal_->getTrakoError(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": BeginKOBALSessionExtended Session is already active\n"));
    EXPECT_EQ(staging().journal().size(), sent) << "neither begin may send a request";
}

TEST_F(KobalSession, PlainBeginSendsTheWatchdogLowByteFirst) {
    ASSERT_TRUE(kobal_->BeginKobalSession(0x012C));
    auto begins = staging().kobal_requests(KOBAL_BEGIN_SESSION);
    ASSERT_THAT(begins, SizeIs(1));
    // 0x012C is 300, sent as 0x2C, 0x01. Unlike the extended form, this request has two zero bytes
    // where the handle of other requests stands.
    EXPECT_THAT(begins[0].data, ElementsAre(0x00, 0x00, 0x2C, 0x01, 0, 0));
    EXPECT_EQ(begins[0].request_length, 8u);
    EXPECT_EQ(kobal_->m_session.handle, bmc_kobal::kDefaultHandle);
    EXPECT_THAT(debugLog(), HasSubstr(": Session started successfully\n"));
}

// A begin can succeed without naming a handle. The session then counts as active and goes on with
// the handle it had, by the same rule the request layer applies to handle bytes of 0.
TEST_F(KobalSession, BeginAnsweredWithoutAHandleKeepsThePreviousOne) {
    kobal_->m_session.handle = 0x1111;
    kobal_store().set_next_handle(0);
    ASSERT_TRUE(kobal_->BeginKobalSession(60));
    EXPECT_TRUE(kobal_->m_session.bActive);
    EXPECT_EQ(kobal_->m_session.handle, 0x1111);
}

// One refused begin: which of the two begins is called, which generation the controller reports,
// and the error that must be stored.
struct RefusedCase {
    const char* name;
    bool extended;
    std::optional<uint8_t> generationCode;  // nullopt: the generation request fails too
    eTrakoErrorCode error;
};

class RefusedBegin : public KobalFixture, public ::testing::WithParamInterface<RefusedCase> {};

// A refused begin asks for the system generation to pick its error, so both answers are prepared
// before the call.
TEST_P(RefusedBegin, ChoosesTheErrorByGeneration) {
    const RefusedCase& c = GetParam();
    if (c.generationCode) {
        kobal_store().set_generation_code(*c.generationCode);
    } else {
        // The generation request is refused as well. The generation then counts as pre Pellow,
        // which leads to error 5.
        staging().script(0x30, 0xBD, {0xCC});
    }
    staging().script_kobal(c.extended ? KOBAL_BEGIN_SESSION_EXTENDED : KOBAL_BEGIN_SESSION, {bmc_kobal::kRefused});
    const bool begun = c.extended ? kobal_->BeginKobalSessionExtended(1200) : kobal_->BeginKobalSession(1200);
    EXPECT_FALSE(begun);
    EXPECT_EQ(kobal_->getTrakoError(), c.error);
    EXPECT_FALSE(kobal_->m_session.bActive);
    // The fixture sets GenerationType to -1, so nothing is cached and the controller is asked,
    // exactly once.
    EXPECT_THAT(staging().requests_for(0x30, 0xBD), SizeIs(1));
    const std::string prefix = c.extended ? "BeginKOBALSessionExtended " : "";
    EXPECT_THAT(debugLog(), HasSubstr(": " + prefix + "Error starting session\n"));
    EXPECT_THAT(debugLog(), HasSubstr(c.extended ? ": BeginKOBALSessionExtended failed\n"
                                                 : ": BeginKobalSession failed\n"));
}

// The border lies between 0x0E and 0x0F: up to 0x0E a refusal gives error 5, from 0x0F on it gives
// 63. Both begins share this rule.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBegin,
    ::testing::Values(RefusedCase{"PlainPrePellow", false, 0x0E, 5}, RefusedCase{"PlainPellow", false, 0x0F, 63},
                      RefusedCase{"PlainGenerationUnknown", false, std::nullopt, 5},
                      RefusedCase{"ExtendedPrePellow", true, 0x00, 5},
                      RefusedCase{"ExtendedQuorvin", true, 0x20, 63},
                      RefusedCase{"ExtendedTarsel", true, 0x61, 63}),
    [](const auto& info) { return std::string(info.param.name); });

// With the generation cached, the error is chosen without a request to the controller.
TEST_F(KobalSession, RefusedBeginAfterInitialisationUsesTheCachedGeneration) {
    GenerationType = kGenerationPrePellow;
    staging().script_kobal(KOBAL_BEGIN_SESSION_EXTENDED, {bmc_kobal::kRefused});
    EXPECT_FALSE(kobal_->BeginKobalSessionExtended(1200));
    EXPECT_EQ(kobal_->getTrakoError(), 5);
    EXPECT_THAT(staging().requests_for(0x30, 0xBD), IsEmpty());
}

TEST_F(KobalSession, EndSendsTheHandleAndForgetsTheWholeSession) {
    openSession();
    // The masks are set by hand because nothing in this test attaches a partition. Without them
    // the checks for 0 after the end would pass even if the masks were left alone.
    kobal_->m_session.partMask = 0x0300;
    kobal_->m_session.dynPartMask = 0x0100;
    ASSERT_TRUE(kobal_->EndKobalSession());
    auto ends = requests(KOBAL_END_SESSION);
    ASSERT_THAT(ends, SizeIs(1));
    EXPECT_THAT(ends[0].data, ElementsAre(0x01, kH0, kH1, 0, 0));
    EXPECT_EQ(ends[0].request_length, 7u);
    EXPECT_EQ(kobal_->m_session.handle, 0);
    EXPECT_FALSE(kobal_->m_session.bActive);
    EXPECT_EQ(kobal_->m_session.partMask, 0);
    EXPECT_EQ(kobal_->m_session.dynPartMask, 0);
    EXPECT_FALSE(kobal_store().session_open());
    EXPECT_THAT(debugLog(), HasSubstr(": EndKobalSession succeeded\n"));

    // Nothing is open any more.
    EXPECT_FALSE(kobal_->EndKobalSession());
    // Error 2 comes from the library itself. The count below still finds the single end request of
    // the first call, so the second call sent none.
    EXPECT_EQ(kobal_->getTrakoError(), 2);
    EXPECT_THAT(debugLog(), HasSubstr(": No Active Session Found\n"));
    EXPECT_THAT(requests(KOBAL_END_SESSION), SizeIs(1));
}

// After a refusal the handle, the active flag and the masks must all survive: the controller may
// still hold the session, and the handle is needed to end it later.
TEST_F(KobalSession, RefusedEndKeepsTheSession) {
    openSession();
    kobal_->m_session.partMask = 0x0800;
    staging().script_kobal(KOBAL_END_SESSION, {bmc_kobal::kRefused});
    EXPECT_FALSE(kobal_->EndKobalSession());
    EXPECT_EQ(kobal_->getTrakoError(), 30);
    EXPECT_TRUE(kobal_->m_session.bActive);
    EXPECT_EQ(kobal_->m_session.handle, bmc_kobal::kDefaultHandle);
    EXPECT_EQ(kobal_->m_session.partMask, 0x0800);
    // A single refused end writes this line twice, and the count pins that.
    EXPECT_EQ(zpkg_test::count_of(debugLog(), ": EndKobalSession failed\n"), 2u);
}

// ---- generation

struct GenerationCase {
    uint8_t code;
    int32_t type;
    const char* logged;  // nullptr: no line names it
};

class Generation : public KobalFixture, public ::testing::WithParamInterface<GenerationCase> {};

// Each generation line is looked for in turn, and all but the expected one must be absent. A code
// that matched two ranges would therefore fail, not just one that matched the wrong range.
TEST_P(Generation, FollowsTheTableInItsOrder) {
    const GenerationCase& c = GetParam();
    kobal_store().set_generation_code(c.code);
    EXPECT_EQ(secureKobal::GetSystemGeneration(), c.type);
    EXPECT_THAT(debugLog(), HasSubstr(": Get System Generation Succesfull\n"));
    for (const char* line : {"It is a pre Pellow system", "It is a Uldane system", "It is a Tarsel system",
                             "It is a Tavik system", "It is a Sumbra system", "It is a Rastel system",
                             "Quorvin or Quorvin Plus System"}) {
        // The null check has to come first, since comparing a std::string with a null pointer is
        // undefined. For type 1 no line is expected, so each of them goes to the else branch.
        if (c.logged != nullptr && std::string(line) == c.logged) {
            EXPECT_THAT(debugLog(), HasSubstr(std::string(": ") + line + "\n"));
        } else {
            EXPECT_THAT(debugLog(), Not(HasSubstr(line)));
        }
    }
}

// The cases sit on the edges of the ranges: 0x0E is the last code of type 0, and 0x0F and 0x15 are
// type 1. Codes that fit no other range get type 2, which is why 0x16, 0x33, 0x73 and 0xFF all
// land there, on different sides of the named ranges.
INSTANTIATE_TEST_SUITE_P(
    Codes, Generation,
    ::testing::Values(GenerationCase{0x00, 0, "It is a pre Pellow system"},
                      GenerationCase{0x0E, 0, "It is a pre Pellow system"}, GenerationCase{0x0F, 1, nullptr},
                      GenerationCase{0x15, 1, nullptr}, GenerationCase{0x16, 2, "Quorvin or Quorvin Plus System"},
                      GenerationCase{0x30, 3, "It is a Rastel system"}, GenerationCase{0x32, 3, "It is a Rastel system"},
                      GenerationCase{0x33, 2, "Quorvin or Quorvin Plus System"},
                      GenerationCase{0x42, 4, "It is a Sumbra system"}, GenerationCase{0x50, 5, "It is a Tavik system"},
                      GenerationCase{0x62, 6, "It is a Tarsel system"}, GenerationCase{0x70, 7, "It is a Uldane system"},
                      GenerationCase{0x72, 7, "It is a Uldane system"},
                      GenerationCase{0x73, 2, "Quorvin or Quorvin Plus System"},
                      GenerationCase{0xFF, 2, "Quorvin or Quorvin Plus System"}),
    [](const auto& info) { return zpkg_test::hex_case_name("Code", info.param.code); });

TEST_F(KobalSession, GenerationIsAskedOnEveryCallUntilInitialisationCachesIt) {
    kobal_store().set_generation_code(0x42);
    EXPECT_EQ(secureKobal::GetSystemGeneration(), 4);
    EXPECT_EQ(secureKobal::GetSystemGeneration(), 4);
    auto asked = staging().requests_for(0x30, 0xBD);
    ASSERT_THAT(asked, SizeIs(2));
    EXPECT_THAT(asked[0].data, IsEmpty());
    EXPECT_EQ(asked[0].request_length, 2u);
    EXPECT_EQ(GenerationType, -1) << "only the library's initialisation caches the generation";

    // The controller still reports 0x42, which is type 4. The 6 returned next can only come from
    // the cached value, and the number of requests stays at two.
    GenerationType = kGenerationTarsel;
    EXPECT_EQ(secureKobal::GetSystemGeneration(), 6);
    EXPECT_THAT(staging().requests_for(0x30, 0xBD), SizeIs(2));
    EXPECT_THAT(debugLog(), HasSubstr(": GetSystemGeneration : Returning Cached Value:6\n"));
}

// The result 0 is also the genuine type of a pre Pellow system, so a caller cannot tell a failed
// request from an old machine. The log line is what marks the difference.
TEST_F(KobalSession, FailedGenerationRequestCountsAsPrePellow) {
    staging().script(0x30, 0xBD, {0xCC});
    EXPECT_EQ(secureKobal::GetSystemGeneration(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": Get System Generation Failed\n"));
    EXPECT_THAT(debugLog(), Not(HasSubstr("Succesfull")));
}

// The generation code is response data byte 5: an answer that stops before it carries no generation at all, and
// the bytes where it would stand are none of the controller's.
struct ShortAnswerCase {
    const char* name;
    size_t dataBytes;  // response data bytes after the completion code
    bool answered;
};

// GoogleTest finds this function through the type's namespace and prints the case's name. Without
// it the parameter would be shown as raw bytes, pointer value included.
void PrintTo(const ShortAnswerCase& c, std::ostream* os) { *os << c.name; }

class GenerationAnswerLength : public KobalFixture, public ::testing::WithParamInterface<ShortAnswerCase> {};

TEST_P(GenerationAnswerLength, OnlyAnAnswerThatReachesTheCodeCounts) {
    const ShortAnswerCase& c = GetParam();
    // 0x62 (Tarsel) wherever the answer has room for it.
    bmc_sim::Bytes data(c.dataBytes, 0x62);
    // Every byte has the same value, so a read from beyond the end is what the short cases guard
    // against, not a read from a wrong position.
    staging().set_data(0x30, 0xBD, data);
    // An answer that is too short is handled like a failed request: type 0, with the failure
    // logged.
    EXPECT_EQ(secureKobal::GetSystemGeneration(), c.answered ? 6 : 0);
    const std::string log = debugLog();
    if (c.answered) {
        EXPECT_THAT(log, HasSubstr(": Get System Generation Succesfull\n"));
        EXPECT_THAT(log, HasSubstr(": It is a Tarsel system\n"));
    } else {
        EXPECT_THAT(log, HasSubstr(": Get System Generation Failed\n"));
        EXPECT_THAT(log, Not(HasSubstr("Succesfull")));
        EXPECT_THAT(log, Not(HasSubstr("It is a")));
    }
}

// Data bytes count from 0, so five bytes fill positions 0 to 4 and miss the code at 5; the sixth
// byte is the first that reaches it. Bytes after the code do no harm.
INSTANTIATE_TEST_SUITE_P(Lengths, GenerationAnswerLength,
                         ::testing::Values(ShortAnswerCase{"CompletionCodeOnly", 0, false},
                                           ShortAnswerCase{"OneByteShortOfTheCode", 5, false},
                                           ShortAnswerCase{"EndsWithTheCode", 6, true},
                                           ShortAnswerCase{"LongerThanAsked", 9, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first call leaves type 2 data in the process. If the second call read those leftovers it
// would return 2 again, so the 0 shows that a missing answer is noticed.
TEST_F(KobalSession, GenerationRequestWithoutAnAnswerIsNotReadFromWhatTheLastOneLeft) {
    kobal_store().set_generation_code(0x20);
    ASSERT_EQ(secureKobal::GetSystemGeneration(), 2);
    ReleaseWexoIPMILibrary();  // the next request gets no answer
    EXPECT_EQ(secureKobal::GetSystemGeneration(), 0);
    EXPECT_THAT(debugLog(), HasSubstr(": Get System Generation Failed\n"));
}

// ---- Kobal type and access state

struct TypeCase {
    uint8_t typeByte;
    int32_t type;
};

class KobalType : public KobalFixture, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(KobalType, MapsTheTypeByteAndClearsTheError) {
    kobal_store().set_kobal_type(GetParam().typeByte);
    // An old error is stored beforehand so that the check for 0 below proves that the call clears
    // it.
    kobal_->storeErrorInfo(20);
    EXPECT_EQ(kobal_->GetKobalType(), GetParam().type);
    EXPECT_EQ(kobal_->getTrakoError(), 0);
    auto asked = staging().requests_for(0x30, 0xAD);
    ASSERT_THAT(asked, SizeIs(1));
    EXPECT_THAT(asked[0].data, ElementsAre(0x00, 0x00));
    EXPECT_EQ(asked[0].request_length, 4u);
}

// Bytes 0 to 2 map to the byte plus one. Other values give 0, the same result as no Kobal, but
// without an error being stored.
INSTANTIATE_TEST_SUITE_P(Bytes, KobalType,
                         ::testing::Values(TypeCase{0, 1}, TypeCase{1, 2}, TypeCase{2, 3}, TypeCase{3, 0},
                                           TypeCase{0xFF, 0}),
                         [](const auto& info) { return zpkg_test::hex_case_name("TypeByte", info.param.typeByte); });

// The result 0 also stands for an unknown type byte. Error 20 is what tells a caller that the
// request itself failed.
TEST_F(KobalSession, NoKobalTypeAnswerMeansNoKobal) {
    staging().script(0x30, 0xAD, {bmc_kobal::kRefused});
    EXPECT_EQ(kobal_->GetKobalType(), 0);
    EXPECT_EQ(kobal_->getTrakoError(), 20);
    EXPECT_THAT(debugLog(), HasSubstr(": There is no kobal present on this system.\n"));
    EXPECT_EQ(kobal_->IsKobalPresent(), 4) << "the type is the caller's to keep";
}

// One access state as the controller reports it, the component named in package.xml, and the log
// lines that must and must not appear. The lines show which way the decision went, since several
// ways end with the same result.
struct AccessCase {
    const char* name;
    uint8_t state;
    std::optional<std::string> componentId;  // nullopt: no package.xml
    bool enabled;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
};

class AccessState : public KobalFixture, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessState, EnabledOnlyWhenOpenOrInBypassedRecovery) {
    const AccessCase& c = GetParam();
    if (c.componentId) {
        zpkg_test::PackageXml package;
        package.devices.push_back(zpkg_test::DeviceXml(*c.componentId));
        // The package file has to be in the working folder before IsKobalEnabled is called,
        // because the component is looked up during that call.
        zpkg_test::write_package_xml(work_.path(), package);
    }
    kobal_store().set_access_state(c.state);
    // Error 45 is stored first, and it must be gone in every case: a Kobal that is not enabled is
    // a valid answer and no error.
    kobal_->storeErrorInfo(45);
    EXPECT_EQ(kobal_->IsKobalEnabled(), c.enabled);
    EXPECT_EQ(kobal_->getTrakoError(), 0);
    auto asked = staging().requests_for(0x30, 0xAE);
    ASSERT_THAT(asked, SizeIs(1));
    EXPECT_THAT(asked[0].data, ElementsAre(0x00, 0x00));
    // In the recovery case the controller answered 2, yet the shared record holds 0 afterwards.
    // Code that reads IPMIReqBuf after this call sees the state granted and not the state
    // reported.
    if (c.enabled) {
        EXPECT_EQ(KobalResponseDataByte(IPMIReqBuf, 0), 0) << "the record shows the state granted";
    }
    for (const std::string& line : c.logged) EXPECT_THAT(debugLog(), HasSubstr(": " + line + "\n"));
    for (const std::string& line : c.notLogged) EXPECT_THAT(debugLog(), Not(HasSubstr(line)));
}

// State 0 is enabled without a look at the package. State 2 is enabled only for component 28897.
// State 1 with that component logs the bypass as true but stays disabled, so the bypass alone is
// not enough: the state has to be 2 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccessState,
    ::testing::Values(
        AccessCase{"EnabledWithoutAskingThePackage", 0, std::nullopt, true, {}, {"byPassRecoveryState"}},
        AccessCase{"RecoveryBypassedForItsComponent", 2, "28897", true,
                   {"byPassRecoveryState: Component ID is 28897",
                    "byPassRecoveryState: Component ID Matched for recovery state bypass.",
                    "Qoro recovery state by pass is true.", "Qoro is in recovery state."},
                   {}},
        AccessCase{"OtherStateNotBypassed", 1, "28897", false, {"Qoro recovery state by pass is true."},
                   {"Qoro is in recovery state."}},
        AccessCase{"RecoveryForAnotherComponent", 2, "159", false,
                   {"byPassRecoveryState: Component ID Didn't match for recovery state bypass."},
                   {"Qoro recovery state by pass is true."}},
        AccessCase{"RecoveryWithoutPackageXml", 2, std::nullopt, false,
                   {"byPassRecoveryState: Could not get Component ID"}, {"Qoro is in recovery state."}}),
    [](const auto& info) { return std::string(info.param.name); });

// False with error 45 means that the state is unknown, while false with error 0, as in the cases
// above, means that the controller reported it as not enabled.
TEST_F(KobalSession, UnansweredAccessStateFailsWith45) {
    staging().script(0x30, 0xAE, {bmc_kobal::kRefused});
    EXPECT_FALSE(kobal_->IsKobalEnabled());
    EXPECT_EQ(kobal_->getTrakoError(), 45);
    EXPECT_THAT(debugLog(), HasSubstr(": The getKobalAccessState IPMI command failed.\n"));
}

// ---- state flag

TEST_F(KobalSession, StateFlagCarriesHandleSelectorAndValue) {
    openSession();
    // Error 49 is the one a failed call stores, so it is set first to show that success clears it.
    kobal_->storeErrorInfo(49);
    EXPECT_EQ(kobal_->setStateFlag(5), 0);
    EXPECT_EQ(kobal_->getTrakoError(), 0);
    auto sent = requests(KOBAL_SET_STATE_FLAG);
    ASSERT_THAT(sent, SizeIs(1));
    // The sub-command, the handle with its low byte first, a selector of 0 and the flag value 5.
    // With the two bytes before them that makes the length of 7.
    EXPECT_THAT(sent[0].data, ElementsAre(0x11, kH0, kH1, 0x00, 0x05));
    EXPECT_EQ(sent[0].request_length, 7u);
    EXPECT_THAT(kobal_store().state_flags(), ElementsAre(5));

    staging().script_kobal(KOBAL_SET_STATE_FLAG, {bmc_kobal::kRefused});
    EXPECT_EQ(kobal_->setStateFlag(5), 1);
    EXPECT_EQ(kobal_->getTrakoError(), 49);
    EXPECT_THAT(debugLog(), HasSubstr(": IPMI call for setStateFlag failed.\n"));
}

// ---- the queries nothing calls

TEST_F(KobalSession, CapabilityQueryReturnsTheRequestResult) {
    // The return value is the result of the request, 0 for success and 1 for failure, and says
    // nothing about what the controller can do.
    EXPECT_EQ(kobal_->iSQuorvinOrlix(), 0);
    auto asked = staging().requests_for(0x30, 0xBF);
    ASSERT_THAT(asked, SizeIs(1));
    EXPECT_THAT(asked[0].data, ElementsAre(0x04));
    EXPECT_EQ(asked[0].request_length, 3u);
    EXPECT_THAT(debugLog(), HasSubstr(": Function secureKobal::iSQuorvinOrlix closed\n"));

    staging().script(0x30, 0xBF, {bmc_kobal::kRefused});
    EXPECT_EQ(kobal_->iSQuorvinOrlix(), 1);
    EXPECT_THAT(debugLog(), HasSubstr(": Function secureKobal::iSQuorvinOrlix failed closed\n"));
}

TEST_F(KobalSession, PowerSupplyQueriesReadTheirBytes) {
    // A value that no answer would give, so that the next check shows the count was really
    // written.
    int32_t count = -5;
    EXPECT_EQ(kobal_->getPSCount(count), 0);
    EXPECT_EQ(count, bmc_staging::kDefaultPowerSupplyCount);
    // Unlike an index, at(0) throws when no such request was sent, so the test fails cleanly
    // instead of reading an empty vector.
    EXPECT_THAT(staging().requests_for(0x06, 0x59).at(0).data, ElementsAre(0x00, 0xEA, 0x00, 0x00));

    bmc_sim::Bytes data(27, 0);
    data[1] = 0x01;                                          // supply identified
    // Read back with the lowest byte first, these four bytes give 0x12345678.
    data[6] = 0x78, data[7] = 0x56, data[8] = 0x34, data[9] = 0x12;  // version, little-endian
    const std::string text = "PSUFW-01X";                   // nine characters: only eight are text
    // The text starts at byte 10, so its eight characters end at byte 17. The X goes to byte 18
    // and must not appear in the name.
    for (size_t i = 0; i < text.size(); ++i) data[10 + i] = static_cast<uint8_t>(text[i]);
    data[21] = 0x01;                                         // present
    staging().set_data(0x30, 0xB0, data);
    uint32_t version = 0, flag = 0;
    std::string name;
    EXPECT_EQ(kobal_->getPSUVersion(3, version, name, flag), 0);
    EXPECT_THAT(staging().requests_for(0x30, 0xB0).at(0).data, ElementsAre(0x0A, 0x03));
    EXPECT_EQ(version, 0x12345678u);
    EXPECT_EQ(name, "PSUFW-01");
    // The flag needs both bytes: 1 at position 1 and 1 at position 21. The second query below
    // clears the first of them and gets 0.
    EXPECT_EQ(flag, 1u);

    data[1] = 0;  // present but not identified
    // A zero within the eight characters ends the text early: bytes 10 and 11 are P and S, so the
    // name becomes "PS".
    data[12] = 0;
    staging().set_data(0x30, 0xB0, data);
    EXPECT_EQ(kobal_->getPSUVersion(3, version, name, flag), 0);
    EXPECT_EQ(flag, 0u);
    EXPECT_EQ(name, "PS");
}

TEST_F(KobalSession, PowerSupplyQueriesWithoutAnswerGiveMinusOneAfterTenTries) {
    ReleaseWexoIPMILibrary();
    // Waits recorded so far are dropped, so that the count at the end covers the two queries
    // alone.
    SleepRecorder::reset();
    int32_t count = 7;
    EXPECT_EQ(kobal_->getPSCount(count), -1);
    // On failure the output argument keeps its old value. A caller must check for -1 before using
    // the count.
    EXPECT_EQ(count, 7);
    uint32_t version = 0, flag = 0;
    std::string name;
    EXPECT_EQ(kobal_->getPSUVersion(0, version, name, flag), -1);
    EXPECT_EQ(zpkg_test::count_of(debugLog(), ": IPMI Command ERROR\n"), 2u);
    // Two queries with ten tries and ten waits each. These go on trying even with the library
    // released, whereas a Kobal request fails at once in that state.
    EXPECT_THAT(SleepRecorder::waits_ms(), SizeIs(20));
}

}  // namespace
