// The device module's update run with the rollback copy, end to end: the scenario Drivesmith over the simulated
// NVMe host and the simulated management controller, run as root in the private-namespace harness, its staging
// storage checked afterwards with the host's own tools (xmllint, sha256sum, md5sum, mtools, fsck.fat).
#include "test_support/trako_scenario/tests/staging_scenario.h"

#include "test_support/fat_image/fat_image.h"
#include "test_support/fs_helpers.h"
#include "test_support/zpkg_test_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using zpkg_test::md5_of;
using zpkg_test::ScenarioRun;
using zpkg_test::sha256_of;
using zpkg_test::StagingScenario;
using zpkg_test::run_tool;

constexpr uint8_t kH0 = 0x17;  // the simulated controller's first session handle 0x5A17, low byte first
constexpr uint8_t kH1 = 0x5A;
constexpr uint8_t kKobalSub38 = 0x26;

class StagingE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto why = zpkg_test::ScenarioUnavailable()) GTEST_SKIP() << "scenario runs unavailable: " << *why;
    }

    // update.xml and the exit status of the same update on the same server without a management controller.
    std::pair<std::string, int> withoutController(const std::string& version = "2.0.0") {
        StagingScenario bare(scratch_, "bare");
        const ScenarioRun run = bare.run(bare.extraction("bare-extract", version));
        EXPECT_EQ(run.run_folder, "") << "a server without a controller keeps no staging record";
        return {run.update_xml, run.result.exit_code};
    }

    // Whatever the outcome: nothing mounted by the run, no device link or rule file under the host root, every
    // attach matched by a detach, no drop box left, the session ended, and no shell handed the component ID or a
    // path from the package, the staging storage or a staging mount point. (The library's fixed host commands,
    // such as "sync", "rm -f /dev/seckovupd-*" or the copy of its rule files into the host's rules folders, name
    // no such path; the module's own start of the hardware-access install script names the extraction folder,
    // not the package's files.)
    static void expectCleanEnd(const ScenarioRun& run, const StagingScenario& scenario) {
        SCOPED_TRACE("clean end");
        for (const std::string& line : zpkg_test::lines_of(run.findmnt)) {
            EXPECT_THAT(line, Not(HasSubstr(scenario.host()))) << "left mounted";
            EXPECT_THAT(line, Not(HasSubstr("fusefat")));
            EXPECT_THAT(line, Not(HasSubstr("KOV")));
            EXPECT_THAT(line, Not(HasSubstr("SECUPD")));
        }
        EXPECT_THAT(run.host_files, Not(HasSubstr("/dev/seckovupd-")));
        EXPECT_THAT(run.host_files, Not(HasSubstr(".rules")));
        if (!run.run_folder.empty()) {
            std::vector<std::vector<uint8_t>> attached;
            for (const auto& r : run.kobal()) {
                if (r.size() < 9) continue;
                const std::vector<uint8_t> masks{r[3], r[4], r[7], r[8]};
                if (r[0] == 5) attached.push_back(masks);
                if (r[0] == 6) std::erase(attached, masks);
            }
            EXPECT_TRUE(attached.empty()) << attached.size() << " attaches without their detach";
            EXPECT_EQ(run.outcome.at("dynamic_slots"), json::object());
            EXPECT_EQ(run.outcome.at("attached"), json::array());
            EXPECT_FALSE(run.outcome.at("session_open").get<bool>());
        }
        ASSERT_NE(run.execs.find("execve("), std::string::npos) << "strace recorded no program start";
        const std::regex shell_line(R"re(execve\("[^"]*/(sh|bash|dash)", \[(.*)\])re");
        for (const std::string& line : zpkg_test::lines_of(run.execs)) {
            std::smatch m;
            if (!std::regex_search(line, m, shell_line)) continue;
            const std::string args = m[2];
            if (args.find("\"-c\"") == std::string::npos) continue;
            const std::string command = args.substr(args.find("\"-c\"") + 4);
            for (const std::string& word : {std::string(zpkg_test::kComponentId), run.extraction + "/payload",
                                             run.extraction + "/package.xml", scenario.staging() + "/storage",
                                             std::string("payload/")}) {
                EXPECT_EQ(command.find(word), std::string::npos) << word << " handed to a shell: " << line;
            }
            // The library's mount folders lie under /tmp. The test's own folders (the simulated host's root, the
            // stubs) lie wherever the tree does, /tmp included, so they are taken out before that check.
            std::string outside_tests = command;
            const std::string work = zpkg_test::kWorkDir;
            for (size_t at; (at = outside_tests.find(work)) != std::string::npos;) outside_tests.erase(at, work.size());
            EXPECT_EQ(outside_tests.find("/tmp/"), std::string::npos) << "/tmp/ handed to a shell: " << line;
        }
    }

    static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

    static std::string logOf(const ScenarioRun& run) {
        return "exit " + std::to_string(run.result.exit_code) + "\n" + run.result.err.substr(0, 4000) +
               "\n--- TRAKO_DBG.log (end)\n" +
               run.trako_log.substr(run.trako_log.size() > 6000 ? run.trako_log.size() - 6000 : 0);
    }

    zpkg_test::ScratchDir scratch_;
};

// Index of the first Kobal request from `from` on whose leading bytes are `prefix`; npos when none.
size_t findRequest(const std::vector<std::vector<uint8_t>>& requests, const std::vector<uint8_t>& prefix,
                   size_t from = 0) {
    for (size_t i = from; i < requests.size(); ++i) {
        if (requests[i].size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), requests[i].begin())) {
            return i;
        }
    }
    return std::string::npos;
}

// <Source> -> <Hash> of each File element of a copy manifest.
std::map<std::string, std::string> manifestHashes(const std::string& manifest) {
    std::map<std::string, std::string> hashes;
    const std::regex file(R"(<File[^>]*>([\s\S]*?)</File>)");
    const std::regex source(R"(<Source>([^<]*)</Source>)");
    const std::regex hash(R"(<Hash>([^<]*)</Hash>)");
    for (auto it = std::sregex_iterator(manifest.begin(), manifest.end(), file); it != std::sregex_iterator(); ++it) {
        const std::string element = (*it)[1];
        std::smatch s, h;
        if (std::regex_search(element, s, source) && std::regex_search(element, h, hash)) hashes[s[1]] = h[1];
    }
    return hashes;
}

bool xmllintAccepts(const std::string& path) {
    int status = -1;
    run_tool({"xmllint", "--noout", path}, &status);
    return status == 0;
}

TEST_F(StagingE2e, SingleCommandCopyStagesThePackageThroughOneDropBox) {
    const auto [bare_xml, bare_status] = withoutController();
    StagingScenario scenario(scratch_, "server");
    // The stage request is answered "pending", then the status polls report pending once and done.
    scenario.controller({{"generation_code", 0x30},
                         {"capability", 0},
                         {"security_methods", 0x01},
                         {"stage_answers", {2}},
                         {"statuses", {0, 2, 0}}});
    const std::string extraction = scenario.extraction("extract", "2.0.0");
    const ScenarioRun run = scenario.run(extraction);
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_EQ(run.result.exit_code, bare_status);
    EXPECT_EQ(run.update_xml, bare_xml);
    EXPECT_TRUE(has(run.update_xml, "Firmware update is successful."));
    EXPECT_TRUE(run.rollback_attempt_exists);
    EXPECT_EQ(run.rollback_attempt_size, 0u);
    EXPECT_TRUE(has(run.trako_log, "Going Through Quorvin Path"));
    EXPECT_TRUE(has(run.trako_log, "Return Value of rollbackUsingQuorvinMethod: 0\n"));
    EXPECT_TRUE(has(run.trako_log, "Payload copied and copy verified successfully"));

    // The copy (its digest handed over in seven parts), the stage request and its polls, the drop box deleted,
    // and the session ended last.
    const auto requests = run.kobal();
    ASSERT_FALSE(requests.empty());
    const size_t header = findRequest(requests, {kKobalSub38, kH0, kH1, 0x10, 0x00});
    ASSERT_NE(header, std::string::npos);
    size_t parts = 0;
    for (const auto& r : requests) parts += r.size() > 4 && r[0] == kKobalSub38 && r[3] == 0x10 && r[4] == 1;
    EXPECT_EQ(parts, 7u);
    const size_t stage = findRequest(requests, {kKobalSub38, kH0, kH1, 0x02, 0x00, 0x00}, header);
    ASSERT_NE(stage, std::string::npos);
    const size_t poll = findRequest(requests, {kKobalSub38, kH0, kH1, 0x08}, stage);
    ASSERT_NE(poll, std::string::npos);
    EXPECT_EQ(poll, stage + 1);
    EXPECT_EQ(findRequest(requests, {kKobalSub38, kH0, kH1, 0x08}, poll + 1), poll + 1) << "a second poll";
    const size_t remove = findRequest(requests, {0x08, kH0, kH1, 0x00}, poll);
    ASSERT_NE(remove, std::string::npos);
    EXPECT_EQ(requests[remove].size() > 4 ? requests[remove][4] : 0, 0x01) << "the drop box of dynamic slot 0";
    EXPECT_EQ(findRequest(requests, {0x01, kH0, kH1}), requests.size() - 1) << "the session ends last";

    // The drop box as the controller found it at the detach.
    const std::string box = run.run_folder + "/dropbox-1";
    const std::string image = "payload/" + StagingScenario::image_name("2.0.0");
    ASSERT_TRUE(fs::exists(box + "/input_secupd.xml"));
    ASSERT_TRUE(fs::exists(box + "/payload/package.xml"));
    ASSERT_TRUE(fs::exists(box + "/" + image));
    EXPECT_TRUE(xmllintAccepts(box + "/input_secupd.xml"));
    const auto hashes = manifestHashes(zpkg_test::read_file(box + "/input_secupd.xml"));
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes.at("payload/package.xml"), sha256_of(extraction + "/package.xml"));
    EXPECT_EQ(hashes.at(image), sha256_of(extraction + "/" + image));
    EXPECT_EQ(sha256_of(box + "/" + image), sha256_of(extraction + "/" + image));
    EXPECT_EQ(run.outcome.at("hash_text").get<std::string>(), sha256_of(box + "/input_secupd.xml"));
    expectCleanEnd(run, scenario);
}

TEST_F(StagingE2e, TarselServerCopiesNothingAndReportsAsWithoutStaging) {
    const auto [bare_xml, bare_status] = withoutController();
    StagingScenario scenario(scratch_, "server");
    scenario.controller({{"generation_code", 0x60}});
    const ScenarioRun run = scenario.run(scenario.extraction("extract", "2.0.0"));
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, bare_status);
    EXPECT_EQ(run.update_xml, bare_xml);
    EXPECT_TRUE(run.rollback_attempt_exists);
    EXPECT_EQ(run.rollback_attempt_size, 0u);
    EXPECT_TRUE(has(run.trako_log, "Exiting doRollbackAndUpdate - this is Tarsel server [TRAKO_NOKOBALPRESENT]"));
    EXPECT_TRUE(has(run.module_log, "ERROR: Populating the rollback partition is failed with error code 20\n"));
    // No Kobal request and no maintenance-service query: on such a server the library opens no session either.
    EXPECT_TRUE(run.kobal().empty());
    for (const json& entry : run.requests) EXPECT_NE(entry.at("cmd"), 0xA9);
    expectCleanEnd(run, scenario);
}

TEST_F(StagingE2e, MaintenanceServiceThatStaysNotReadyCostsOneHundredPollsAndWaits) {
    StagingScenario scenario(scratch_, "server");
    scenario.controller({{"generation_code", 0x30}, {"maintenance_states", {1}}});
    const ScenarioRun run = scenario.run(scenario.extraction("extract", "2.0.0"));
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    size_t polls = 0;
    for (const json& entry : run.requests) {
        if (entry.at("netfn") != 0x30 || entry.at("cmd") != 0xA9) continue;
        ++polls;
        EXPECT_EQ(entry.at("data").get<std::string>().substr(0, 2), "1e");
    }
    EXPECT_EQ(polls, 100u);
    const auto waits = run.waits.at("sleeper_ms").get<std::vector<uint64_t>>();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 5000u), 100);
    EXPECT_TRUE(has(run.trako_log, "Not able to update.Please make the Qoro available"));
    EXPECT_TRUE(has(run.module_log, "ERROR: Populating the rollback partition is failed with error code 69\n"));
    EXPECT_TRUE(run.rollback_attempt_exists);
    EXPECT_EQ(run.rollback_attempt_size, 0u);
    expectCleanEnd(run, scenario);
}

TEST_F(StagingE2e, RastelServerWithoutTheSingleCommandMethodCopiesNothing) {
    StagingScenario scenario(scratch_, "server");
    scenario.controller({{"generation_code", 0x30}, {"capability", 1}, {"static_slots", {{"3", "KOV022"}}}});
    const ScenarioRun run = scenario.run(scenario.extraction("extract", "2.0.0"));
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(has(run.trako_log,
                    "Single IPMI command failed and system is Rastel. So Qulm can't proceed with rollback/staging"));
    EXPECT_TRUE(has(run.module_log, "ERROR: Populating the rollback partition is failed with error code -1\n"));
    EXPECT_EQ(findRequest(run.kobal(), {5}), std::string::npos) << "no partition attached";
    EXPECT_EQ(findRequest(run.kobal(), {7}), std::string::npos) << "no drop box made";
    expectCleanEnd(run, scenario);
}

TEST_F(StagingE2e, RefusedStageLeavesNoDropBoxAndReturnsItsNumber) {
    StagingScenario scenario(scratch_, "server");
    scenario.controller({{"generation_code", 0x30}, {"stage_answers", {5}}});
    const ScenarioRun run = scenario.run(scenario.extraction("extract", "2.0.0"));
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(has(run.trako_log, "Return Value of rollbackUsingQuorvinMethod: 67\n"));
    EXPECT_TRUE(has(run.module_log, "ERROR: Populating the rollback partition is failed with error code 67\n"));
    const auto requests = run.kobal();
    const size_t stage = findRequest(requests, {kKobalSub38, kH0, kH1, 0x02});
    ASSERT_NE(stage, std::string::npos);
    EXPECT_NE(findRequest(requests, {0x08, kH0, kH1}, stage), std::string::npos) << "the drop box is still deleted";
    expectCleanEnd(run, scenario);
}

TEST_F(StagingE2e, DigestMismatchAfterTheHandOverFailsTheCopy) {
    StagingScenario scenario(scratch_, "server");
    scenario.controller({{"generation_code", 0x30}, {"statuses", {38}}});
    const ScenarioRun run = scenario.run(scenario.extraction("extract", "2.0.0"));
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(has(run.trako_log, "Return Value of rollbackUsingQuorvinMethod: 47\n"));
    EXPECT_FALSE(has(run.trako_log, "Payload copied and copy verified successfully"));
    EXPECT_EQ(findRequest(run.kobal(), {kKobalSub38, kH0, kH1, 0x02}), std::string::npos) << "nothing staged";
    expectCleanEnd(run, scenario);
}

struct PowerCycleCase {
    const char* name;
    bool refused;
    const char* logged;
};

void PrintTo(const PowerCycleCase& c, std::ostream* os) { *os << c.name; }

class StagingE2ePowerCycle : public StagingE2e, public ::testing::WithParamInterface<PowerCycleCase> {};

// A drive whose new firmware waits for a cold power cycle: the controller is asked to set its state flag 5 before
// the copy, and a refusal is logged without stopping the copy.
TEST_P(StagingE2ePowerCycle, PendingColdPowerCycleIsRegisteredBeforeTheCopy) {
    StagingScenario scenario(scratch_, "server");
    scenario.commit_statuses({0x110});
    json setup = {{"generation_code", 0x30}};
    if (GetParam().refused) setup["kobal_scripts"] = {{"17", {1}}};
    scenario.controller(setup);
    const ScenarioRun run = scenario.run(scenario.extraction("extract", "2.0.0"));
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    const auto requests = run.kobal();
    const size_t flag = findRequest(requests, {0x11, kH0, kH1, 0x00, 0x05});
    ASSERT_NE(flag, std::string::npos);
    EXPECT_LT(flag, findRequest(requests, {7})) << "registered before the drop box is made";
    EXPECT_TRUE(has(run.trako_log, GetParam().logged)) << GetParam().logged;
    EXPECT_EQ(run.outcome.at("state_flags"), GetParam().refused ? json::array() : json::array({5}));
    EXPECT_TRUE(has(run.trako_log, "Return Value of rollbackUsingQuorvinMethod: 0\n"));
    expectCleanEnd(run, scenario);
}

INSTANTIATE_TEST_SUITE_P(Flag, StagingE2ePowerCycle,
                         ::testing::Values(PowerCycleCase{"Set", false, "Setting the SSM flag succeeded"},
                                           PowerCycleCase{"Refused", true, "Setting the SSM flag failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files of a folder in a FAT image, by mdir's bare listing: name -> nothing (folders end in "/").
std::vector<std::string> mdirNames(const std::string& image, const std::string& folder) {
    int status = -1;
    const std::string out = run_tool({"env", "MTOOLS_SKIP_CHECK=1", "mdir", "-b", "-i", image, "::/" + folder}, &status);
    std::vector<std::string> names;
    if (status != 0) return names;
    for (std::string line : zpkg_test::lines_of(out)) {
        const std::string prefix = "::/" + folder + "/";
        if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
        if (!line.empty()) names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file of a FAT image copied out with mcopy; its path.
std::string mcopyOut(const std::string& image, const std::string& path, const std::string& to) {
    int status = -1;
    run_tool({"env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", image, "::/" + path, to}, &status);
    EXPECT_EQ(status, 0) << "mcopy ::/" << path;
    return to;
}

// Each round of the older method: its update.xml passes xmllint, and the digest handed over in parts is its MD5.
void expectRoundsChecked(const ScenarioRun& run, const zpkg_test::ScratchDir& scratch) {
    const json& rounds = run.outcome.at("hand_overs");
    ASSERT_FALSE(rounds.empty());
    int n = 0;
    for (const json& round : rounds) {
        const std::string manifest = scratch / ("round-" + std::to_string(++n) + ".xml");
        zpkg_test::write_file(manifest, round.at("manifest").get<std::string>());
        EXPECT_TRUE(xmllintAccepts(manifest)) << manifest;
        EXPECT_EQ(md5_of(manifest), round.at("digest").get<std::string>());
        EXPECT_TRUE(round.at("carried_out").get<bool>());
    }
}

TEST_F(StagingE2e, OlderMethodKeepsCurrentAndPreviousCopiesInAFatImage) {
    std::string why;
    const auto view = zpkg_test::Kov022ImageView(scratch_, &why);
    if (!view) GTEST_SKIP() << "no FUSE mount of a FAT image here: " << why;
    // fusefat shows the lower-case short names mtools writes (package.xml, current) in upper case, and the library
    // looks those names up exactly: where it does, the host sees a read-only copy of the image's files instead.
    if (*view == "extracted") std::cout << "KOV022 is seen through a copy of its image: " << why << "\n";

    StagingScenario scenario(scratch_, "server");
    const std::string image = scenario.staging() + "/kov022.img";
    int status = -1;
    run_tool({"mkfs.fat", "-C", "-n", "KOV022", image, "16384"}, &status);
    ASSERT_EQ(status, 0);
    scenario.controller({{"generation_code", 0x20},
                         {"capability", 1},
                         {"static_slots", {{"3", "KOV022"}}},
                         {"static_images", {{"KOV022", {{"image", "kov022.img"}, {"view", *view}}}}}});
    const std::string component = zpkg_test::kComponentId;

    const auto runVersion = [&](const std::string& version, const std::string& name) {
        const std::string extraction = scenario.extraction(name, version);
        const ScenarioRun run = scenario.run(extraction);
        SCOPED_TRACE(version + "\n" + logOf(run));
        EXPECT_EQ(run.result.exit_code, 0);
        EXPECT_TRUE(has(run.update_xml, "Firmware update is successful."));
        EXPECT_TRUE(has(run.trako_log, "Going via older mechanism"));
        EXPECT_TRUE(has(run.trako_log, "Return Value of rollbackUsingPellowMethod: 0\n"));
        expectRoundsChecked(run, scratch_);
        expectCleanEnd(run, scenario);
        run_tool({"fsck.fat", "-n", image}, &status);
        EXPECT_EQ(status, 0) << "fsck.fat -n finds the image unclean";
        return extraction;
    };
    const auto expectCopy = [&](const std::string& folder, const std::string& version, const std::string& from) {
        SCOPED_TRACE(folder + " holds " + version);
        const std::string image_name = StagingScenario::image_name(version);
        EXPECT_EQ(mdirNames(image, component + "/" + folder),
                  (std::vector<std::string>{image_name, "package.xml"}));
        const std::string out = scratch_.mkdir("out-" + folder + "-" + version);
        const std::string copied_image = mcopyOut(image, component + "/" + folder + "/" + image_name, out + "/i");
        const std::string copied_package = mcopyOut(image, component + "/" + folder + "/package.xml", out + "/p");
        EXPECT_EQ(md5_of(copied_image), md5_of(from + "/payload/" + image_name));
        EXPECT_EQ(sha256_of(copied_image), sha256_of(from + "/payload/" + image_name));
        EXPECT_EQ(md5_of(copied_package), md5_of(from + "/package.xml"));
        EXPECT_EQ(sha256_of(copied_package), sha256_of(from + "/package.xml"));
    };

    const std::string first = runVersion("2.0.0", "first");
    EXPECT_EQ(mdirNames(image, component), (std::vector<std::string>{"current/", "previous/"}));
    // A first copy fills both folders.
    expectCopy("current", "2.0.0", first);
    expectCopy("previous", "2.0.0", first);

    // Another version: the first package moves to previous.
    const std::string second = runVersion("2.1.0", "second");
    EXPECT_EQ(mdirNames(image, component), (std::vector<std::string>{"current/", "previous/"}));
    expectCopy("current", "2.1.0", second);
    expectCopy("previous", "2.0.0", first);

    // The same version again: previous stays, current is written anew.
    const std::string third = runVersion("2.1.0", "third");
    expectCopy("current", "2.1.0", third);
    expectCopy("previous", "2.0.0", first);
}

TEST_F(StagingE2e, OldestServersCopyALargeImageInChunkedRounds) {
    StagingScenario scenario(scratch_, "server");
    scenario.controller({{"generation_code", 0x05}, {"capability", 1}, {"static_slots", {{"3", "KOV022"}}}});
    const std::string extraction = scenario.extraction("extract", "2.0.0", 40ull << 20);
    const ScenarioRun run = scenario.run(extraction);
    SCOPED_TRACE(logOf(run));

    EXPECT_EQ(run.result.exit_code, 0);
    EXPECT_TRUE(has(run.trako_log, "Return Value of rollbackUsingPellowMethod: 0\n"));
    EXPECT_GT(run.outcome.at("hand_overs").size(), 1u) << "the copy goes in more than one round";
    expectRoundsChecked(run, scratch_);
    const std::string image_name = StagingScenario::image_name("2.0.0");
    const std::string kept =
        scenario.staging() + "/storage/static-KOV022/" + zpkg_test::kComponentId + "/current/" + image_name;
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(md5_of(kept), md5_of(extraction + "/payload/" + image_name));
    expectCleanEnd(run, scenario);
}

}  // namespace
