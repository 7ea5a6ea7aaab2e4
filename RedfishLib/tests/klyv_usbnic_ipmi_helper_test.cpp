/*
 * Checks KlyvUsbnicIPMIHelper request by request: the bytes it sends, how it reads the answers,
 * and what it leaves in output parameters when a request is refused or gets no answer. A test
 * installs a simulated controller state, creates the process-wide helper through the fixture, and
 * may queue single answers, set a standing answer or script a transport failure before calling it.
 * Two kinds of failure are kept apart throughout: a completion code from the controller is usually
 * returned as it is, while a request without an answer usually gives 1. The fixture's destructor
 * takes down the helper, the session handler, the logger and the configuration so that no state
 * passes to the next test.
 */
#include "RedfishLib/klyv_usbnic_ipmi_helper.h"

#include "RedfishLib/klyv_redfish_auth.h"
#include "RedfishLib/tests/redfish_test_log.h"
#include "test_support/bmc_sim/bmc_sim.h"
#include "test_support/bmc_usbnic/bmc_usbnic.h"
#include "test_support/command_runner/recording_command_runner.h"
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/sysio/file_io.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_logger.h"
#include "yrsa_wexoipmi/wexo_ipmi_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using bmc_sim::Bytes;
using bmc_usbnic::Query;

// Takes the head by value, so a braced byte list can be passed directly and a named one is not
// changed.
Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Every test runs in a scratch working folder with the module log open there, a fresh simulated controller with
// the USB NIC handlers, and a recording command runner (so the IPMI library's module check runs nothing here).
class UsbnicHelperTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, so the scratch folder, the command runner
    // guard and the log exist before this body changes the working folder.
    UsbnicHelperTest() : runner_guard_(runner_) {
        bmc_sim::controller().reset();
        // Given a null buffer, getcwd allocates the path itself, hence the free below. If it
        // fails, the fallback "." makes the later return a step to the current folder.
        char* cwd = ::getcwd(nullptr, 0);
        previous_cwd_ = cwd != nullptr ? cwd : ".";
        ::free(cwd);
        // ASSERT macros return from the function and cannot be used in a constructor, so the
        // failure is recorded and construction goes on.
        if (::chdir(scratch_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << scratch_.path();
    }
    ~UsbnicHelperTest() override {
        // These objects are process-wide and would outlive the test. The helper goes first, then
        // the session handler, then the logger.
        KlyvUsbnicIPMIHelper::DestroyInstance();
        WexoIPMISessionHandler::DestroyInstance();
        WexoLogger::Terminate();
        // The configuration is reached through a static call, so both its content and its file
        // name are put back to the default for the next test.
        WexoIPMISession::XMLConfig().Release();
        WexoIPMISession::XMLConfig().SetConfigurationFileName(WexoString(kWexoIPMIConfigFileName));
        // The destructor body runs before the members are destroyed, so the process has left the
        // scratch folder by the time scratch_ goes.
        if (::chdir(previous_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << previous_cwd_;
    }

    // The controller accepts this build's IANA number and client identification block unless a test says other.
    static bmc_usbnic::State Accepting(bmc_usbnic::State state = {}) {
        // The IANA number is overwritten even if the caller set one, while a client block given by
        // the caller is kept. A test that wants another IANA number must change it after this
        // call.
        state.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
        if (state.accepted_client_block.empty()) {
            const auto block = KlyvUsbnicIPMIHelper::ClientIdentificationBlock();
            state.accepted_client_block.assign(block.begin(), block.end());
        }
        return state;
    }

    // The state is installed before the helper is created. The returned reference is to the
    // process-wide instance and is valid until DestroyInstance.
    KlyvUsbnicIPMIHelper& Helper(const bmc_usbnic::State& state = {}, const bmc_identity::State& identity = {}) {
        bmc_usbnic::install(Accepting(state), identity);
        EXPECT_TRUE(KlyvUsbnicIPMIHelper::CreateInstance());
        KlyvUsbnicIPMIHelper* helper = KlyvUsbnicIPMIHelper::GetInstance();
        // The caller needs a reference, so there is nothing to return here; GoogleTest reports the
        // exception as a failure of this test.
        if (helper == nullptr) throw std::runtime_error("no helper");
        return *helper;
    }

    // The token data set's requests in order (30h/D6h with data set 06h).
    static std::vector<Bytes> TokenRequests() {
        std::vector<Bytes> out;
        for (const auto& r : bmc_sim::controller().requests_for(0x30, 0xD6)) {
            // The first data byte is the direction (00h write, 01h read) and the second the data
            // set. Address reads use the same command with data set 00h and are left out here.
            if (r.data.size() < 2 || r.data[1] != 0x06) continue;
            // NetFn and command are put back in front so that the result compares with whole
            // requests.
            out.push_back(Concat({r.netfn, r.cmd}, r.data));
        }
        return out;
    }

    // Affects the next request alone; the ones after it are answered again.
    static void FailNextTransport() { bmc_sim::controller().script({.send_errno = EIO}); }

    // Declaration order matters: runner_guard_ is built from runner_ and log_ from scratch_, so
    // each must come after what it uses.
    zpkg_test::ScratchDir scratch_;
    zpkg_test::RecordingCommandRunner runner_;
    zpkg_test::ScopedCommandRunner runner_guard_;
    std::string previous_cwd_;
    redfish_test::ModuleLog log_{scratch_};
};

// ---- Gateway life ----

TEST_F(UsbnicHelperTest, OneHelperPerProcessUntilDestroyed) {
    KlyvUsbnicIPMIHelper& helper = Helper();
    // Creating again succeeds and keeps the existing object, as the unchanged address shows.
    EXPECT_TRUE(KlyvUsbnicIPMIHelper::CreateInstance());
    EXPECT_EQ(KlyvUsbnicIPMIHelper::GetInstance(), &helper);
    // Generation and kind hold these starting values until GetSystemGeneration and
    // GetConnectedBMCType have been answered.
    EXPECT_EQ(helper.Generation(), kGenerationUnknown);
    EXPECT_EQ(helper.ControllerKind(), kControllerKindNimbo);
    KlyvUsbnicIPMIHelper::DestroyInstance();
    EXPECT_EQ(KlyvUsbnicIPMIHelper::GetInstance(), nullptr);
}

TEST_F(UsbnicHelperTest, NoHelperWithoutAnIpmiDevice) {
    bmc_usbnic::install(Accepting());
    // With no device nodes there is nothing to open, so creation fails and leaves no half-built
    // instance behind.
    bmc_sim::controller().set_nodes({});
    EXPECT_FALSE(KlyvUsbnicIPMIHelper::CreateInstance());
    EXPECT_EQ(KlyvUsbnicIPMIHelper::GetInstance(), nullptr);
    EXPECT_THAT(log_.text(), HasSubstr("WexoIpmi Initialization failed"));
}

// ---- Token ----

const std::string kToken150 = [] {
    std::string token;
    // Steps of 7 through 26 letters visit all of them before repeating, giving A, H, O, V, C and
    // so on. The three chunks start with A, G and M (positions 0, 64 and 128), so a swapped or
    // repeated chunk would change the text.
    for (int i = 0; i < 150; ++i) token.push_back(static_cast<char>('A' + (i * 7) % 26));
    return token;
}();

// NetFn 30h, command D6h, then 00h for write, data set 06h, length 0008h and offset 0000h, both
// low byte first, followed by the eight bytes of the block.
Bytes ClientBlockWrite() {
    const auto block = KlyvUsbnicIPMIHelper::ClientIdentificationBlock();
    return Concat({0x30, 0xD6, 0x00, 0x06, 0x08, 0x00, 0x00, 0x00}, Bytes(block.begin(), block.end()));
}
// The two bytes at offset 0 hold the token's length, so this read asks for length 2 at offset 0.
const Bytes kTokenLengthRead{0x30, 0xD6, 0x01, 0x06, 0x02, 0x00, 0x00, 0x00};
// The token starts at offset 2, behind its length, and is read in steps of at most 64 bytes. For
// 150 characters that is 64 at 02h, 64 at 42h (66) and the remaining 22 (16h) at 82h (130).
const Bytes kChunk1{0x30, 0xD6, 0x01, 0x06, 0x40, 0x00, 0x02, 0x00};
const Bytes kChunk2{0x30, 0xD6, 0x01, 0x06, 0x40, 0x00, 0x42, 0x00};
const Bytes kChunk3{0x30, 0xD6, 0x01, 0x06, 0x16, 0x00, 0x82, 0x00};

TEST_F(UsbnicHelperTest, TokenIsReadInChunksAfterTheClientBlock) {
    KlyvUsbnicIPMIHelper& helper = Helper({.tokens = {kToken150}});
    KlyvImplRedfishOAuthMethod auth(&helper);
    EXPECT_EQ(auth.GetToken(), kToken150);
    EXPECT_THAT(TokenRequests(), ElementsAre(ClientBlockWrite(), kTokenLengthRead, kChunk1, kChunk2, kChunk3));
    EXPECT_THAT(log_.text(), HasSubstr("Payload Len = 150"));
    EXPECT_THAT(log_.text(), HasSubstr("GetOAuthToken Ret Value = 0"));
}

TEST_F(UsbnicHelperTest, EveryGetTokenIsAFullRead) {
    // The simulated controller issues a different token per read, so a helper or auth object that
    // kept the first one would fail on the second call.
    KlyvUsbnicIPMIHelper& helper = Helper({.tokens = {"first-token", "second-token"}});
    KlyvImplRedfishOAuthMethod auth(&helper);
    EXPECT_EQ(auth.GetToken(), "first-token");
    EXPECT_EQ(auth.GetToken(), "second-token");
    EXPECT_EQ(bmc_usbnic::tokens_issued(), 2u);
    EXPECT_EQ(bmc_usbnic::sent(Query::TokenLength).size(), 2u);
}

TEST_F(UsbnicHelperTest, AnEmptyChunkRestartsTheAttemptFromTheClientBlock) {
    KlyvUsbnicIPMIHelper& helper = Helper({.tokens = {kToken150}});
    // The answer is just the five-byte header: data set 06h, length 0040h, offset 0002h. An empty
    // chunk counts as a failure and not as the end of the token, and the new attempt starts again
    // at the client block instead of resuming at the chunk.
    bmc_usbnic::answer_next(Query::TokenChunk, {0x00, {0x06, 0x40, 0x00, 0x02, 0x00}});  // no token bytes
    EXPECT_EQ(helper.GetOAuthToken(), kToken150);
    EXPECT_THAT(TokenRequests(), ElementsAre(ClientBlockWrite(), kTokenLengthRead, kChunk1, ClientBlockWrite(),
                                             kTokenLengthRead, kChunk1, kChunk2, kChunk3));
}

TEST_F(UsbnicHelperTest, ATokenLengthOfTwoOrLessFailsTheAttempt) {
    // "tok" has three characters, the shortest length that passes the check.
    KlyvUsbnicIPMIHelper& helper = Helper({.tokens = {"tok"}});
    // The last two bytes are the announced length, low byte first: 2 here and 1 in the next
    // answer. Two attempts fail on them and the third gets the real length, hence three client
    // blocks and a single chunk read.
    bmc_usbnic::answer_next(Query::TokenLength, {0x00, {0x06, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00}});
    bmc_usbnic::answer_next(Query::TokenLength, {0x00, {0x06, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00}});
    EXPECT_EQ(helper.GetOAuthToken(), "tok");
    EXPECT_EQ(bmc_usbnic::sent(Query::ClientBlock).size(), 3u);
    EXPECT_EQ(bmc_usbnic::sent(Query::TokenChunk).size(), 1u);

    bmc_usbnic::answer_next(Query::TokenLength, {0x00, {0x06, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00}});
    // Starts at 99 to show that a length that is too small is written back as 0, although the
    // answer itself was successful and the log shows 2.
    uint16_t length = 99;
    EXPECT_EQ(helper.GetOAuthTokenLength(length), 1u);
    EXPECT_EQ(length, 0);
    EXPECT_THAT(log_.text(), HasSubstr("Payload Len = 2"));
}

TEST_F(UsbnicHelperTest, FiveFailedAttemptsGiveAnEmptyToken) {
    KlyvUsbnicIPMIHelper& helper = Helper();
    // A standing answer with length 0, so no attempt can succeed. The counts below show the limit
    // of five attempts, each beginning with its own client block.
    bmc_usbnic::answer_always(Query::TokenLength, bmc_usbnic::Answer{0x00, {0x06, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00}});
    KlyvImplRedfishOAuthMethod auth(&helper);
    EXPECT_EQ(auth.GetToken(), "");
    EXPECT_EQ(bmc_usbnic::sent(Query::ClientBlock).size(), 5u);
    EXPECT_EQ(bmc_usbnic::sent(Query::TokenLength).size(), 5u);
    EXPECT_TRUE(bmc_usbnic::sent(Query::TokenChunk).empty());
}

TEST_F(UsbnicHelperTest, ARefusedClientBlockGivesNoToken) {
    // Accepting keeps a block that is already filled in, so the controller now expects these bytes
    // and refuses the helper's own.
    KlyvUsbnicIPMIHelper& helper = Helper({.accepted_client_block = {1, 2, 3, 4, 5, 6, 7, 8}});
    EXPECT_EQ(helper.GetOAuthToken(), "");
    EXPECT_EQ(bmc_usbnic::sent(Query::ClientBlock).size(), 5u);
    EXPECT_TRUE(bmc_usbnic::sent(Query::TokenLength).empty()) << "nothing is read after a refused block";
}

TEST_F(UsbnicHelperTest, AControllerWithoutTokenServiceAnswersTheLengthWithInvalidCommand) {
    KlyvUsbnicIPMIHelper& helper = Helper({.token_service = false});
    // A refusal leaves the length alone, whereas an accepted answer announcing too little sets it
    // to 0.
    uint16_t length = 7;
    EXPECT_EQ(helper.GetOAuthTokenLength(length), 0xC1u);
    EXPECT_EQ(length, 7) << "not written on failure";
}

TEST_F(UsbnicHelperTest, AChunkIsCopiedOnlyFromTheBytesReceived) {
    KlyvUsbnicIPMIHelper& helper = Helper({.tokens = {"abcdefgh"}});
    // Same order as in GetOAuthToken: the client block goes first, then the reads.
    ASSERT_EQ(helper.SetDataForOAuth(), 0u);
    // Asked for 64 bytes; the controller has 8 past the offset.
    EXPECT_EQ(helper.ReadOAuthTokenChunk(2, 64), "abcdefgh");
    // Three bytes where the header alone takes five, so there is no token part to copy. This and
    // the refused read below both come back as an empty string, so a caller cannot tell them
    // apart.
    bmc_usbnic::answer_next(Query::TokenChunk, {0x00, {0x06, 0x40, 0x00}});  // shorter than its own header
    EXPECT_EQ(helper.ReadOAuthTokenChunk(2, 64), "");
    bmc_usbnic::answer_next(Query::TokenChunk, {0xCC, {}});
    EXPECT_EQ(helper.ReadOAuthTokenChunk(2, 64), "");
}

// Lists every regular file below a folder.
void FilesBelow(const std::string& folder, std::vector<std::string>& out) {
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened adds nothing to the list.
    if (dir == nullptr) return;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Following "." or ".." would make the recursion go round without end.
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        if (entry->d_type == DT_DIR) FilesBelow(path, out);
        else out.push_back(path);
    }
    ::closedir(dir);
}

// The bytes as the IPMI library's request log writes them (" 0x41 0x42 ...").
std::string HexDump(const Bytes& bytes) {
    std::string out;
    // One byte prints as five characters, for example " 0x41", plus the terminator, so eight are
    // enough.
    char hex[8];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " 0x%02x", b);
        out += hex;
    }
    return out;
}

TEST_F(UsbnicHelperTest, NeitherTokenNorBuildSettingsReachAnyLog) {
    // The debug marker opens the IPMI library's own logs too.
    ASSERT_EQ(sysio::write_file(scratch_ / "qulmdebuglog", ""), 0);
    KlyvUsbnicIPMIHelper& helper = Helper({.tokens = {kToken150}});
    KlyvImplRedfishOAuthMethod auth(&helper);
    ASSERT_EQ(auth.GetToken(), kToken150);
    uint32_t port = 0;
    // The port request carries the IANA number, so it has to be sent for the search below to have
    // a request that could show it.
    ASSERT_EQ(helper.GetNICPort(port), 0u);
    // The logger is shut down before the files are read back.
    WexoLogger::Terminate();

    const auto block = KlyvUsbnicIPMIHelper::ClientIdentificationBlock();
    const Bytes block_bytes(block.begin(), block.end());
    // Four bytes from the middle of the block, searched for as plain text; the whole block is
    // searched for as a hex dump.
    const std::string letters(block.begin() + 2, block.begin() + 6);
    const uint32_t iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
    // The start of the port request as a dump would show it: NetFn 2Eh, command 02h and the IANA
    // number in three bytes, low byte first.
    const std::string port_request =
        HexDump({0x2E, 0x02, uint8_t(iana & 0xFF), uint8_t((iana >> 8) & 0xFF), uint8_t((iana >> 16) & 0xFF)});
    std::vector<std::string> files;
    FilesBelow(scratch_.path(), files);
    bool ipmi_log_seen = false;
    for (const std::string& file : files) {
        std::string text;
        ASSERT_EQ(sysio::read_file(file, text), 0) << file;
        if (text.find("IPMI Request") != std::string::npos) ipmi_log_seen = true;
        // The beginning is enough: a log holding the whole token or its first chunk would contain
        // these 16 characters, or the first six in hex on the next line.
        EXPECT_THAT(text, Not(HasSubstr(kToken150.substr(0, 16)))) << file;
        EXPECT_THAT(text, Not(HasSubstr(HexDump(TextBytes(kToken150.substr(0, 6)))))) << file;
        EXPECT_THAT(text, Not(HasSubstr(letters))) << file;
        EXPECT_THAT(text, Not(HasSubstr(HexDump(block_bytes)))) << file;
        EXPECT_THAT(text, Not(HasSubstr(port_request))) << file << ": the IANA number";
    }
    // Without this the absence checks above would also pass if the request log had not been
    // written at all.
    EXPECT_TRUE(ipmi_log_seen) << "the IPMI library's request log was not written";
    EXPECT_THAT(log_.text(), HasSubstr("SetDataForOAuth Ret Value = 0"));
}

// ---- Generation and controller kind ----

TEST_F(UsbnicHelperTest, GenerationByteMapsToTheLibrarysCodes) {
    // The pairs sit around the edges of the ranges: 0Eh gives 0 and 0Fh gives 1, 15h gives 1 and
    // 16h gives 2. Bytes just past a known group fall back to 2, for example 32h gives 3 but 33h
    // gives 2.
    const std::pair<uint8_t, int32_t> cases[] = {
        {0x00, 0}, {0x0E, 0}, {0x0F, 1}, {0x15, 1}, {0x16, 2}, {0x20, 2}, {0x30, 3}, {0x32, 3}, {0x33, 2},
        {0x40, 4}, {0x43, 2}, {0x52, 5}, {0x60, 6}, {0x62, 6}, {0x70, 7}, {0x72, 7}, {0x73, 2}, {0xFF, 2},
    };
    KlyvUsbnicIPMIHelper& helper = Helper();
    for (const auto& [byte, code] : cases) {
        // The generation is the sixth data byte; the five before it are zero filler here.
        bmc_identity::answer_next(bmc_identity::Query::Generation, {0x00, {0, 0, 0, 0, 0, byte}});
        EXPECT_EQ(helper.GetSystemGeneration(), code) << "generation byte " << int(byte);
        // The code is both returned and stored, and later calls such as IsIPMIResponsive depend on
        // the generation.
        EXPECT_EQ(helper.Generation(), code);
    }
    EXPECT_EQ(bmc_identity::sent(bmc_identity::Query::Generation).back(), (Bytes{0x30, 0xBD}));
    const std::string log = log_.text();
    EXPECT_THAT(log, HasSubstr("It is a Tarsel system"));
    EXPECT_THAT(log, HasSubstr("Quorvin or Quorvin Plus System"));
}

TEST_F(UsbnicHelperTest, GenerationRefusedOrUnreachable) {
    KlyvUsbnicIPMIHelper& helper = Helper({}, {.generation = 0x61});
    ASSERT_EQ(helper.GetSystemGeneration(), kGenerationTarsel);

    // The transport's code 140h comes back through the same integer as the generation codes 0 to
    // 7, so a caller has to tell them apart by value.
    FailNextTransport();
    EXPECT_EQ(helper.GetSystemGeneration(), 0x140) << "the transport's own code";
    EXPECT_EQ(helper.Generation(), kGenerationTarsel) << "kept after a transport failure";

    // A refusal is an answer, so unlike the transport failure above it yields a generation, the
    // pre-Pellow one.
    bmc_identity::answer_next(bmc_identity::Query::Generation, {0xCC, {}});
    EXPECT_EQ(helper.GetSystemGeneration(), kGenerationPrePellow);
    EXPECT_THAT(log_.text(), HasSubstr("IPMI sys gen response value = 0xcc"));
    EXPECT_THAT(log_.text(), HasSubstr("Get System Generation Failed"));
}

TEST_F(UsbnicHelperTest, ControllerKindFromTheStateSubCommandsCompletionCode) {
    struct Case {
        uint8_t code;
        uint32_t kind;
        const char* log;
    };
    // C1h, the completion code for an invalid command, is the one that means Nimbo. Success and
    // D5h both show that the controller knows the request, so both mean Orlix, and the call itself
    // returns 0 in all three cases.
    const Case cases[] = {
        {0xC1, kControllerKindNimbo, "Connected to OpenBMC."},
        {0x00, kControllerKindOrlix, "Connected to Orlix."},
        {0xD5, kControllerKindOrlix, "Connected to Orlix."},
    };
    for (const Case& c : cases) {
        bmc_sim::controller().reset();
        // A new helper per case, so that the kind checked below cannot be left over from the case
        // before.
        KlyvUsbnicIPMIHelper::DestroyInstance();
        KlyvUsbnicIPMIHelper& helper = Helper({.kind_completion_code = c.code});
        uint32_t kind = 0;
        EXPECT_EQ(helper.GetConnectedBMCType(kind), 0u) << "code " << int(c.code);
        EXPECT_EQ(kind, c.kind) << "code " << int(c.code);
        EXPECT_EQ(helper.ControllerKind(), c.kind);
        EXPECT_THAT(log_.text(), HasSubstr(c.log));
        EXPECT_EQ(bmc_usbnic::sent(Query::ControllerKind).back(),
                  (Bytes{0x30, 0xA2, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00}));
    }
}

TEST_F(UsbnicHelperTest, ControllerKindUnchangedAfterATransportFailure) {
    KlyvUsbnicIPMIHelper& helper = Helper();
    uint32_t kind = 0;
    ASSERT_EQ(helper.GetConnectedBMCType(kind), 0u);
    FailNextTransport();
    // 77 shows that the output is not written on a transport failure; the kind stored by the first
    // call stays as well.
    uint32_t again = 77;
    EXPECT_EQ(helper.GetConnectedBMCType(again), 1u);
    EXPECT_EQ(again, 77u);
    EXPECT_EQ(helper.ControllerKind(), kControllerKindOrlix);
}

// ---- USB NIC status, port and address ----

TEST_F(UsbnicHelperTest, LegacyStatusByte) {
    // 00h, 40h and FFh read as off. On is not tied to the 15h that the helper writes itself: 01h
    // counts too.
    const std::pair<uint8_t, uint8_t> cases[] = {{0x00, 0}, {0x40, 0}, {0xFF, 0}, {0x15, 1}, {0x01, 1}};
    KlyvUsbnicIPMIHelper& helper = Helper();
    for (const auto& [mode, enabled] : cases) {
        // This replaces the simulated state under the same helper, so the status has to come from
        // a fresh read.
        bmc_usbnic::install(Accepting({.pass_through_mode = mode}));
        uint8_t out = 9;
        EXPECT_EQ(helper.GetNICStatus(out), 0u);
        EXPECT_EQ(out, enabled) << "mode " << int(mode);
    }
    // Read direction, data set 00h, length 4, offset 0 and one further byte. The Tarsel status
    // differs in data set 02h, length 1Eh (30) and a last byte of 01h.
    EXPECT_EQ(bmc_usbnic::sent(Query::NicStatus).back(), (Bytes{0x30, 0xCF, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00}));

    bmc_usbnic::answer_next(Query::NicStatus, {0xCC, {}});
    uint8_t untouched = 9;
    EXPECT_EQ(helper.GetNICStatus(untouched), 0xCCu);
    EXPECT_EQ(untouched, 9);
}

TEST_F(UsbnicHelperTest, TarselStatusWithoutAnAddressGivesTheLinkLocalDefault) {
    // The subnet is set but the address is not, so the test can show that the subnet is ignored in
    // that case.
    KlyvUsbnicIPMIHelper& helper = Helper({.tarsel_enabled = 0x01, .pass_through_subnet = {255, 255, 0, 0}});
    uint8_t enabled = 0;
    ASSERT_EQ(helper.GetNICStatusTarsel(enabled), 0u);
    EXPECT_EQ(enabled, 1);
    std::string text;
    EXPECT_EQ(helper.GetPassThroughIPv6Address(text), 0u);
    EXPECT_EQ(text, "a9fe:0101:0000:0000:0000:0000:0000:0000");
    EXPECT_EQ(helper.PassThroughSubnet(), (std::array<uint8_t, 4>{})) << "no subnet without an address";
    EXPECT_EQ(bmc_usbnic::sent(Query::NicStatusTarsel).back(),
              (Bytes{0x30, 0xCF, 0x01, 0x02, 0x1E, 0x00, 0x00, 0x00, 0x01}));
}

TEST_F(UsbnicHelperTest, TarselStatusTakesAddressAndSubnet) {
    const std::array<uint8_t, 16> address{0xfd, 0xe1, 0x53, 0xba, 0xe9, 0xa0, 0xde, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x01};
    KlyvUsbnicIPMIHelper& helper =
        Helper({.tarsel_enabled = 0x02, .pass_through_address = address, .pass_through_subnet = {255, 255, 255, 0}});
    uint8_t enabled = 9;
    ASSERT_EQ(helper.GetNICStatusTarsel(enabled), 0u);
    EXPECT_EQ(enabled, 0) << "only 01h is on";
    std::string text;
    helper.GetPassThroughIPv6Address(text);
    // The sixteen bytes become eight groups of four lower-case digits, with zeros written out and
    // no "::" shortening.
    EXPECT_EQ(text, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
    EXPECT_THAT(log_.text(), HasSubstr("USB PT IP [fde1:53ba:e9a0:de11:0000:0000:0000:0001]"));
    EXPECT_THAT(log_.text(), HasSubstr("USB PT subnet IP [255.255.255.0]"));
}

TEST_F(UsbnicHelperTest, PassThroughAddressFromText) {
    KlyvUsbnicIPMIHelper& helper = Helper();
    // The text has to be in full form: eight groups of four digits and seven colons, 39
    // characters. Of the refused texts below, the second has 37 characters and the last has 40.
    EXPECT_TRUE(helper.SetPassThroughIPv6Address("fde1:53ba:e9a0:de11:0000:0000:0000:0001"));
    std::string text;
    helper.GetPassThroughIPv6Address(text);
    EXPECT_EQ(text, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
    // Shortened, too short or not hex: refused, the address stays.
    for (const char* bad : {"fde1::1", "fde1:53ba:e9a0:de11:0000:0000:0000:00", "zde1:53ba:e9a0:de11:0000:0000:0000:0001",
                            "fde1:53ba:e9a0:de11:0000:0000:0000:00011"}) {
        EXPECT_FALSE(helper.SetPassThroughIPv6Address(bad)) << bad;
        // Read back after each refusal, since a parser that stored groups as it went would leave a
        // partly changed address.
        helper.GetPassThroughIPv6Address(text);
        EXPECT_EQ(text, "fde1:53ba:e9a0:de11:0000:0000:0000:0001") << bad;
    }
}

TEST_F(UsbnicHelperTest, HttpsPortCarriesTheIanaNumber) {
    KlyvUsbnicIPMIHelper& helper = Helper({.https_port = 8443});
    uint32_t port = 0;
    EXPECT_EQ(helper.GetNICPort(port), 0u);
    EXPECT_EQ(port, 8443u);
    const uint32_t iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber();
    // The IANA number follows the command in three bytes, low byte first; 012345h, for example,
    // would be sent as 45h 23h 01h.
    EXPECT_EQ(bmc_usbnic::sent(Query::NicPort).back(),
              (Bytes{0x2E, 0x02, uint8_t(iana & 0xFF), uint8_t((iana >> 8) & 0xFF), uint8_t((iana >> 16) & 0xFF),
                     0x00, 0x0C, 0x00, 0x00, 0x00, 0xFF}));

    bmc_usbnic::install(Accepting({.https_port = 0}));
    port = 5;
    EXPECT_EQ(helper.GetNICPort(port), 0u);
    EXPECT_EQ(port, 0u) << "a port of 0 is the caller's to replace";

    // Changed after Accepting, which would otherwise overwrite it. The controller then refuses the
    // request with CCh, and the port is set to 0 instead of keeping the 5.
    bmc_usbnic::State other = Accepting();
    other.iana = KlyvUsbnicIPMIHelper::IanaEnterpriseNumber() + 1;
    bmc_usbnic::install(other);
    port = 5;
    EXPECT_EQ(helper.GetNICPort(port), 0xCCu);
    EXPECT_EQ(port, 0u);
}

TEST_F(UsbnicHelperTest, AddressTextAfterItsLength) {
    KlyvUsbnicIPMIHelper& helper = Helper({.address_text = "169.254.0.17"});
    std::string text = "old";
    EXPECT_EQ(helper.GetNICIpAddr(text), 0u);
    EXPECT_EQ(text, "169.254.0.17");
    EXPECT_THAT(bmc_usbnic::sent(Query::AddressLength),
                ElementsAre(Bytes{0x30, 0xD6, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_THAT(bmc_usbnic::sent(Query::AddressText),
                ElementsAre(Bytes{0x30, 0xD6, 0x01, 0x00, 0x0C, 0x00, 0x00, 0x00}));
    EXPECT_THAT(log_.text(), HasSubstr("GetNICIpAddrLength u32DataLength = 12"));

    bmc_usbnic::answer_next(Query::AddressLength, {0xC1, {}});
    int32_t length = 5;
    EXPECT_EQ(helper.GetNICIpAddrLength(length), 0xC1u);
    EXPECT_EQ(length, 0);
    // A queued answer is used up by one request, so the refusal is queued again for the length
    // read inside GetNICIpAddr.
    bmc_usbnic::answer_next(Query::AddressLength, {0xC1, {}});
    EXPECT_EQ(helper.GetNICIpAddr(text), 0xC1u);
    EXPECT_EQ(text, "169.254.0.17") << "kept on failure";
}

TEST_F(UsbnicHelperTest, AnnouncedAddressLengthNeverReadsPastTheAnswer) {
    struct Case {
        const char* name;
        std::string text;
        // The length the controller claims, independent of how much text it really holds.
        uint16_t announced;
        std::string expected;
    };
    const std::string long_text(260, '7');  // more than an answer can carry, and no zero byte in it
    // The result is limited by both the announced length and the bytes received: 40 announced with
    // 12 received gives 12 characters, 5 announced gives "169.2". Of the 260 sevens, 245 arrive in
    // one answer, and the copy has to stop there without a zero byte to end it.
    const Case cases[] = {
        {"BeyondTheBuffer", "169.254.0.17", 300, "169.254.0.17"},
        {"LongerThanTheAnswer", "169.254.0.17", 40, "169.254.0.17"},
        {"FillsTheWholeAnswer", long_text, 300, std::string(245, '7')},
        {"ShorterThanTheText", "169.254.0.17", 5, "169.2"},
    };
    KlyvUsbnicIPMIHelper& helper = Helper();
    for (const Case& c : cases) {
        bmc_usbnic::install(Accepting({.address_text = c.text, .announced_address_length = c.announced}));
        std::string text;
        EXPECT_EQ(helper.GetNICIpAddr(text), 0u) << c.name;
        EXPECT_EQ(text, c.expected) << c.name;
        const Bytes request = bmc_usbnic::sent(Query::AddressText).back();
        // Puts the length together from its low and high byte; 300 is sent as 2Ch 01h. The
        // announced length is requested unchanged, so the limit is applied when the answer is
        // copied.
        EXPECT_EQ(request[4] | (request[5] << 8), c.announced) << c.name;
    }
}

// ---- Settings writes ----

struct WriteCase {
    const char* name;
    std::function<uint32_t(KlyvUsbnicIPMIHelper&)> write;
    // The whole request expected: NetFn, command, direction 00h, data set, then length and offset
    // in two bytes each, low byte first, and the value.
    Bytes request;
    const char* log;
};

Bytes AddressValue(const std::string& text) {
    Bytes value(text.begin(), text.end());
    value.resize(16, 0x00);
    return value;
}

// The binary form of the address text that the Tarsel pass-through case sets; the two have to be
// changed together.
const std::array<uint8_t, 16> kPassThrough{0xfd, 0xe1, 0x53, 0xba, 0xe9, 0xa0, 0xde, 0x11, 0, 0, 0, 0, 0, 0, 0, 1};

TEST_F(UsbnicHelperTest, SettingsWritesSendTheirBytes) {
    const WriteCase cases[] = {
        {"OrlixAddress", [](auto& h) { return h.SetOrlixIPAddr("169.254.0.1"); },
         Concat({0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, 0x04, 0x00}, AddressValue("169.254.0.1")),
         "SetOrlixIPAddr Ret value = 0"},
        {"EmptyOrlixAddress", [](auto& h) { return h.SetOrlixIPAddr(""); },
         Concat({0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00}, Bytes(16, 0x00)), "SetOrlixIPAddr Ret value = 0"},
        {"OverlongAddressIsCut", [](auto& h) { return h.SetHostIPAddr("169.254.255.254-extra"); },
         Concat({0x30, 0xCF, 0x00, 0x00, 0x10, 0x00, 0x14, 0x00}, TextBytes("169.254.255.254-")),
         "SetHostIPAddr Ret value = 0"},
        {"PassThroughOn", [](auto& h) { return h.SetIPandPTMode(true); },
         {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x15}, "SetIPandPTMode Ret value = 0"},
        {"PassThroughOff", [](auto& h) { return h.SetIPandPTMode(false); },
         {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00}, "SetIPandPTMode Ret value = 0"},
        {"Subnet", [](auto& h) { return h.SetIPSubnetAddr(); },
         {0x30, 0xCF, 0x00, 0x00, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00}, "SetIPSubnetAddr Ret value = 0"},
        {"Vlan", [](auto& h) { return h.SetVLANId(); }, {0x30, 0xCF, 0x00, 0x00, 0x02, 0x00, 0x28, 0x00, 0x00, 0x00},
         "SetVLANId Ret value = 0"},
        {"TarselPassThrough",
         [](auto& h) {
             // The address must be stored first, because the mode call takes just the flag and
             // sends the stored address along. The length 18h (24) covers four leading bytes, the
             // 16 address bytes and four zero bytes.
             h.SetPassThroughIPv6Address("fde1:53ba:e9a0:de11:0000:0000:0000:0001");
             return h.SetIPandPTModeTarsel(1);
         },
         Concat(Concat({0x30, 0xCF, 0x00, 0x02, 0x18, 0x00, 0x00, 0x00, 0x18, 0x00, 0x01, 0x01},
                       Bytes(kPassThrough.begin(), kPassThrough.end())),
                {0x00, 0x00, 0x00, 0x00}),
         "SetIPandPTModeTarsel Ret value = 0"},
        {"TarselOrlixAddress", [](auto& h) { return h.SetOrlixIPAddrTarsel("169.254.0.1"); },
         Concat({0x30, 0xCF, 0x00, 0x02, 0x10, 0x00, 0x04, 0x00}, AddressValue("169.254.0.1")),
         "SetOrlixIPAddrTarsel Ret value = 0"},
        {"TarselHostAddress", [](auto& h) { return h.SetHostIPAddrTarsel("169.254.0.2"); },
         Concat({0x30, 0xCF, 0x00, 0x02, 0x10, 0x00, 0x14, 0x00}, AddressValue("169.254.0.2")),
         "SetHostIPAddrTarsel Ret value = 0"},
        {"TarselSubnet", [](auto& h) { return h.SetIPSubnetAddrTarsel(); },
         {0x30, 0xCF, 0x00, 0x02, 0x04, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00},
         "SetIPSubnetAddrTarsel Ret value = 0"},
    };
    KlyvUsbnicIPMIHelper& helper = Helper();
    for (const WriteCase& c : cases) {
        EXPECT_EQ(c.write(helper), 0u) << c.name;
        EXPECT_EQ(bmc_usbnic::sent(Query::SettingsWrite).back(), c.request) << c.name;
        EXPECT_THAT(log_.text(), HasSubstr(c.log)) << c.name;
    }
    // What the controller took from them.
    const bmc_usbnic::State state = bmc_usbnic::state();
    // The mode is 00h because the off case runs after the on case, and the Tarsel write sets a
    // field of its own, so the two do not disturb each other.
    EXPECT_EQ(state.pass_through_mode, 0x00);
    EXPECT_EQ(state.tarsel_enabled, 0x01);
    EXPECT_EQ(state.pass_through_address, kPassThrough);
}

TEST_F(UsbnicHelperTest, SettingsWriteResults) {
    KlyvUsbnicIPMIHelper& helper = Helper();
    // The completion code is returned unchanged and logged in decimal, CCh being 204. A failed
    // send, tested below with the VLAN write, gives 1 instead.
    bmc_usbnic::answer_next(Query::SettingsWrite, {0xCC, {}});
    EXPECT_EQ(helper.SetIPandPTMode(true), 0xCCu);
    EXPECT_THAT(log_.text(), HasSubstr("SetIPandPTMode Ret value = 204"));
    FailNextTransport();
    EXPECT_EQ(helper.SetVLANId(), 1u);
}

// ---- Lockdown and responsiveness ----

TEST_F(UsbnicHelperTest, LockdownFlag) {
    KlyvUsbnicIPMIHelper& helper = Helper({}, {.locked = true});
    uint8_t locked = 0;
    EXPECT_EQ(helper.GetLockDownStatus(locked), 0u);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(bmc_identity::sent(bmc_identity::Query::Lockdown).back(),
              (Bytes{0x30, 0xD0, 0x01, 0x29, 0x08, 0x00, 0x00, 0x00}));

    // A refusal returns its code and also sets the flag to 0, so a caller that looks at the flag
    // alone sees an unlocked system.
    bmc_identity::answer_next(bmc_identity::Query::Lockdown, {0xC1, {}});
    EXPECT_EQ(helper.GetLockDownStatus(locked), 0xC1u);
    EXPECT_EQ(locked, 0) << "a refusal reads as not locked";

    // Set back to 1 so that an untouched flag can be told from the 0 that a refusal writes.
    locked = 1;
    FailNextTransport();
    EXPECT_EQ(helper.GetLockDownStatus(locked), 1u);
    EXPECT_EQ(locked, 1) << "unchanged after a transport failure";
}

TEST_F(UsbnicHelperTest, ResponsivenessByTheStatusRequestsResult) {
    // Busy, time-out while processing, no response possible, firmware update mode, initialising, not in the
    // present state, unspecified: a controller not up yet. Success, and a refusal of the request itself: up.
    const std::pair<uint8_t, bool> cases[] = {{0xC0, false}, {0xC3, false}, {0xCE, false}, {0xD1, false},
                                              {0xD2, false}, {0xD5, false}, {0xFF, false}, {0x00, true},
                                              {0xC1, true},  {0xCC, true}};
    KlyvUsbnicIPMIHelper& helper = Helper();
    for (const auto& [code, responsive] : cases) {
        // A standing answer, so the outcome does not depend on how many status requests one ask
        // makes; the next round replaces it.
        bmc_usbnic::answer_always(Query::NicStatus, bmc_usbnic::Answer{code, {}});
        EXPECT_EQ(helper.IsIPMIResponsive(), responsive) << "code " << int(code);
    }
}

TEST_F(UsbnicHelperTest, ResponsivenessAsksTheTarselStatusOfANewerOrlix) {
    KlyvUsbnicIPMIHelper& helper = Helper({}, {.generation = 0x60});
    uint32_t kind = 0;
    // A new helper starts as Nimbo, so the kind has to be learnt before the Tarsel status request
    // is chosen. The generation is requested by the responsiveness ask itself.
    ASSERT_EQ(helper.GetConnectedBMCType(kind), 0u);
    bmc_usbnic::answer_always(Query::NicStatusTarsel, bmc_usbnic::Answer{0xC0, {}});
    EXPECT_FALSE(helper.IsIPMIResponsive());
    // Checks the choice of request: the older status must not be sent at all, not even as a second
    // try.
    EXPECT_TRUE(bmc_usbnic::sent(Query::NicStatus).empty());
    EXPECT_FALSE(bmc_usbnic::sent(Query::NicStatusTarsel).empty());
}

// Deviations of the two requests a responsiveness ask makes: the generation request, then the status request.
struct UnansweredCase {
    const char* name;
    // Used up one per request, in order; an empty script leaves its request to be answered
    // normally.
    std::vector<bmc_sim::Script> scripts;
};

// The case name, so the listed test name stays the same from build to build.
void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.name; }

class UnansweredAskTest : public UsbnicHelperTest, public ::testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredAskTest, AStatusRequestWithoutAnAnswerIsNotYetResponsive) {
    KlyvUsbnicIPMIHelper& helper = Helper();
    for (const bmc_sim::Script& script : GetParam().scripts) bmc_sim::controller().script(script);
    EXPECT_FALSE(helper.IsIPMIResponsive());
    // The scripts were spent on the first ask, so this one is answered, and the failure has left
    // nothing in the helper that would keep it unresponsive.
    EXPECT_TRUE(helper.IsIPMIResponsive()) << "the same controller answering again is up";
}

// A request the controller takes and never answers is the transport's failure (1), whatever the request: no
// completion code was read, so nothing the request would have told is taken as told.
struct SilentCase {
    const char* name;
    // The request that is left unanswered; other requests the operation makes are answered as
    // usual.
    Query query;
    // Asks the request's operation and checks what it left; returns its result.
    std::function<uint32_t(KlyvUsbnicIPMIHelper&)> ask;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

class SilentRequestTest : public UsbnicHelperTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentRequestTest, ARequestNeverAnsweredIsATransportFailure) {
    const SilentCase& c = GetParam();
    KlyvUsbnicIPMIHelper& helper = Helper();
    // The last member withholds the answer. The code 00h would mean success if it were read, so a
    // result of 1 shows that it was not.
    bmc_usbnic::answer_always(c.query, bmc_usbnic::Answer{0x00, {}, true});
    EXPECT_EQ(c.ask(helper), 1u);
    // Rules out that the operation gave up before sending, which could return 1 as well.
    EXPECT_FALSE(bmc_usbnic::sent(c.query).empty()) << "the request was sent";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SilentRequestTest,
    ::testing::Values(
        SilentCase{"ControllerKindKeepsTheKindItHad", Query::ControllerKind,
                   [](KlyvUsbnicIPMIHelper& helper) {
                       // The starting values in these cases differ from what a successful answer
                       // or a reset to 0 would leave, so both an untouched and a cleared output
                       // can be recognised.
                       uint32_t kind = 7;
                       const uint32_t result = helper.GetConnectedBMCType(kind);
                       EXPECT_EQ(kind, 7u) << "no kind learnt from a silence";
                       return result;
                   }},
        SilentCase{"NicStatusLeavesTheFlag", Query::NicStatus,
                   [](KlyvUsbnicIPMIHelper& helper) {
                       uint8_t enabled = 0x5A;
                       const uint32_t result = helper.GetNICStatus(enabled);
                       EXPECT_EQ(enabled, 0x5A);
                       return result;
                   }},
        SilentCase{"NicPortIsZero", Query::NicPort,
                   [](KlyvUsbnicIPMIHelper& helper) {
                       // Port and address length are cleared when no answer comes, while kind,
                       // status flag and token length keep their old value; callers have to expect
                       // both.
                       uint32_t port = 443;
                       const uint32_t result = helper.GetNICPort(port);
                       EXPECT_EQ(port, 0u);
                       return result;
                   }},
        SilentCase{"AddressLengthIsZero", Query::AddressLength,
                   [](KlyvUsbnicIPMIHelper& helper) {
                       int32_t length = 12;
                       const uint32_t result = helper.GetNICIpAddrLength(length);
                       EXPECT_EQ(length, 0);
                       return result;
                   }},
        SilentCase{"SettingsWrite", Query::SettingsWrite,
                   [](KlyvUsbnicIPMIHelper& helper) { return helper.SetIPandPTMode(true); }},
        SilentCase{"TokenLengthGivesNoToken", Query::TokenLength,
                   [](KlyvUsbnicIPMIHelper& helper) {
                       uint16_t length = 9;
                       const uint32_t result = helper.GetOAuthTokenLength(length);
                       EXPECT_EQ(length, 9u);
                       EXPECT_EQ(helper.GetOAuthToken(), "") << "five attempts, all unanswered";
                       return result;
                   }},
        SilentCase{"NicStatusIsNotYetResponsive", Query::NicStatus,
                   [](KlyvUsbnicIPMIHelper& helper) -> uint32_t { return helper.IsIPMIResponsive() ? 0u : 1u; }}),
    [](const auto& info) { return std::string(info.param.name); });

// An ask sends the generation request and then the status request. The second and third cases let
// the first through with an empty script, so the status request alone decides: its send fails, or
// it is taken and not answered.
INSTANTIATE_TEST_SUITE_P(
    Transport, UnansweredAskTest,
    ::testing::Values(UnansweredCase{"BothSendsFail", {{.send_errno = EIO}, {.send_errno = EIO}}},
                      UnansweredCase{"OnlyTheStatusSendFails", {{}, {.send_errno = EIO}}},
                      UnansweredCase{"TheStatusIsNeverAnswered", {{}, {.no_answer = true}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
