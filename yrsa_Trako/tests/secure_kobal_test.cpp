// The staging object: its starting state, the boundary every operation runs in, and its small helpers.
#include "yrsa_Trako/secure_kobal.h"

#include "yrsa_Trako/tests/trako_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using SecureKobal = TrakoFixture;

// Each starting value is pinned separately because they are not all zero: the type starts at 4,
// the OS type at -1 and the next sequence number at 1, so clearing the whole object to zero would
// not reproduce this state.
TEST_F(SecureKobal, StartsWithNoSessionNoErrorAndNothingLearntYet) {
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_EQ(kobal.m_session.handle, 0);
    EXPECT_FALSE(kobal.m_session.bActive);
    EXPECT_EQ(kobal.m_session.partMask, 0);
    EXPECT_EQ(kobal.m_session.dynPartMask, 0);
    EXPECT_TRUE(kobal.m_cfgList.empty());
    EXPECT_EQ(kobal.m_bCopyStarted, 0);
    EXPECT_EQ(kobal.getTrakoError(), 0);
    EXPECT_EQ(kobal.m_kobalType, 4) << "4: the controller was not asked yet";
    EXPECT_EQ(kobal.m_osType, -1);
    // The copy list numbers its first entry 1; no component ID read and no payload limit before initialisation.
    EXPECT_EQ(kobal.m_nextSeqNum, 1);
    EXPECT_EQ(kobal.m_bCompIdRead, 0);
    EXPECT_EQ(kobal.m_maxPayloadSize, 0u);
    EXPECT_FALSE(kobal.m_bReady);
    EXPECT_EQ(kobal.m_bRestart, 0);
    kobal.setRestart();
    // Tested against zero and not one exact value, so the flag may take any nonzero value once
    // set.
    EXPECT_NE(kobal.m_bRestart, 0);
}

// What one operation's boundary makes of what its body throws.
struct BoundaryCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits or underscores.
    const char* name;
    // A lambda that only throws would deduce void and not convert to this type, which is why the
    // throwing cases spell out their int return.
    std::function<int()> body;
    TrakoOperationLines lines;
    int result;
    eTrakoErrorCode stored;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
};

class OperationBoundary : public TrakoFixture, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(OperationBoundary, StoresTheNumberLogsAndReturnsTheFailureValue) {
    const BoundaryCase& c = GetParam();
    enableDebugLog();
    secureKobal kobal{kTrakoNoStartUp};
    // No failing case expects 99, so finding it afterwards proves that a successful body left the
    // stored number alone.
    kobal.storeErrorInfo(99);  // what an earlier operation left
    EXPECT_EQ(kobal.runOperation(-1, c.lines, c.body), c.result);
    EXPECT_EQ(kobal.getTrakoError(), c.stored);
    // The lines name the operation's own source file, not the boundary's header.
    if (!c.logged.empty()) {
        EXPECT_THAT(debugLog(), HasSubstr(" : secure_kobal_test.cpp:"));
    }
    // The text must fill the line from the colon to the newline, so a prefixed or extended message
    // fails. The absence check below uses the bare text and therefore rejects it anywhere in the
    // log.
    for (const auto& text : c.logged) EXPECT_THAT(debugLog(), HasSubstr(": " + text + "\n"));
    for (const auto& text : c.notLogged) EXPECT_THAT(debugLog(), Not(HasSubstr(text)));
}

// The thrown type decides the outcome, because a handler for unsigned char does not catch an int.
// The byte 23 is stored as 23 with only the failure line logged, while the int 23 ends as 31 with
// the internal error line added, just like bad_alloc or runtime_error. All of these return -1. The
// success case returns its own 7, logs nothing and keeps 99.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationBoundary,
    ::testing::Values(
        BoundaryCase{"StagingNumberIsStored", [] () -> int { throw static_cast<unsigned char>(23); },
                     {"DetachPartition failed"}, -1, 23, {"DetachPartition failed"}, {"TRAKO internal error"}},
        BoundaryCase{"AllocationFailureBecomes31", [] () -> int { throw std::bad_alloc(); },
                     {"AddFile failed"}, -1, 31, {"AddFile failed", "TRAKO internal error"}, {}},
        BoundaryCase{"AnyOtherExceptionBecomes31", [] () -> int { throw std::runtime_error("x"); },
                     {"EndKobalSession failed"}, -1, 31, {"EndKobalSession failed", "TRAKO internal error"}, {}},
        BoundaryCase{"ANumberThatIsNoByteIsNoStagingNumber", [] () -> int { throw 23; },
                     {"CreateDropBox failed"}, -1, 31, {"TRAKO internal error"}, {}},
        BoundaryCase{"OperationsMayNameTheInternalError", [] () -> int { throw std::bad_alloc(); },
                     {"BeginKOBALSessionExtended failed", "BeginKOBALSessionExtended TRAKO internal error"}, -1, 31,
                     {"BeginKOBALSessionExtended failed", "BeginKOBALSessionExtended TRAKO internal error"}, {}},
        BoundaryCase{"SuccessKeepsTheEarlierNumber", [] { return 7; }, {"never"}, 7, 99, {}, {"never"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureKobal, ANumberPassedOnIsStoredAndThrownToTheCaller) {
    secureKobal kobal{kTrakoNoStartUp};
    // The third member picks the one number that leaves the boundary as an exception instead of
    // becoming the failure value.
    const TrakoOperationLines lines{"AttachPartition failed", "TRAKO internal error", TRAKO_USBBLOCKLISTED};
    try {
        kobal.runOperation(false, lines, []() -> bool { throw static_cast<unsigned char>(TRAKO_USBBLOCKLISTED); });
        // Without this, a plain return of false would skip the handler and go unnoticed.
        ADD_FAILURE() << "65 was not passed on";
    } catch (unsigned char number) {
        EXPECT_EQ(number, TRAKO_USBBLOCKLISTED);
    }
    // The number is stored even though the exception leaves the call, so a caller can read it
    // either way.
    EXPECT_EQ(kobal.getTrakoError(), TRAKO_USBBLOCKLISTED);
    // Other numbers still end at the boundary.
    EXPECT_FALSE(kobal.runOperation(false, lines, []() -> bool { throw static_cast<unsigned char>(37); }));
    EXPECT_EQ(kobal.getTrakoError(), 37);
}

// A nonzero stored number does not mean that the latest call failed; callers have to judge that by
// the return value. Here the session query stores TRAKO_NOSESSION, and the request that then
// returns 0 does not clear it.
TEST_F(SecureKobal, AFailedOperationsNumberOutlivesALaterSuccess) {
    ASSERT_EQ(InitWexoIPMILibrary(), 0);
    secureKobal kobal{kTrakoNoStartUp};
    EXPECT_FALSE(kobal.IsSessionActive());
    EXPECT_EQ(kobal.getTrakoError(), TRAKO_NOSESSION);
    // The request buffer is shared, so it is reset to keep earlier contents out of this request.
    IPMIReqBuf = _WexoIPMICommandData{};
    EXPECT_EQ(kobal.IPMIRequest(KOBAL_GET_PARTITION_INDEX_INFO, IPMIReqBuf, 7, 13), 0);
    EXPECT_EQ(kobal.getTrakoError(), TRAKO_NOSESSION);
}

TEST(SecureKobalHelpers, SwapBytesAndAscii2Hex) {
    EXPECT_EQ(secureKobal::swapBytes(0x1234), 0x3412);
    // The result has to be unsigned: a signed 16-bit value would compare as -256, not 65280.
    EXPECT_EQ(secureKobal::swapBytes(0x00FF), 0xFF00);
    EXPECT_EQ(Ascii2Hex("ff"), 255);
    EXPECT_EQ(Ascii2Hex("  1A"), 26);
    // Parsing skips leading blanks and stops at the first character that is no hex digit, so
    // "12zz" gives 0x12, which is 18. Text without any digits gives 0, which a caller cannot tell
    // from a real zero.
    EXPECT_EQ(Ascii2Hex("12zz"), 0x12);
    EXPECT_EQ(Ascii2Hex("zz"), 0);
    EXPECT_EQ(Ascii2Hex(""), 0);
}

}  // namespace
