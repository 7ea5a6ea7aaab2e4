// The library's entry object and per-thread sessions: call order and result codes, the configuration file, the
// logs, and several threads at once.
#include "yrsa_wexoipmi/wexo_ipmi_interface.h"

#include "test_support/fs_helpers.h"
#include "yrsa_wexoipmi/tests/ipmi_fixture.h"

#include <atomic>
#include <latch>
#include <set>
#include <thread>

namespace {

using bmc_sim::controller;
using zpkg_test::read_file_or_empty;
using zpkg_test::write_file;

// Puts configuration and marker files into the scratch folder, which is the working folder, and
// infers the settings in force from the requests and pauses that follow answers with the retryable
// code 0xC0. Files are in place before an entry object is initialised. Sessions belong to threads
// and are made by Initialize or by a first request, while the configuration reader is shared, so
// tests that try several files empty it between them. The threaded tests check that sessions keep
// their own device and message ids.
std::string ConfigFile(const std::string& defaults) {
    return "<WexoRoot><Device name=\"Default\"><Config name=\"Default\">" + defaults +
           "</Config></Device></WexoRoot>\n";
}

TEST_F(IpmiFixture, NullRecordGives257AndIsLogged) {
    write_file(scratch_ / kWexoIPMIDebugMarker, "");
    {
        WexoIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
        EXPECT_EQ(ipmi.IPMIRequest(nullptr), kWexoIPMIInvalidParameter);
        ipmi.Release();
    }
    EXPECT_NE(read_file_or_empty(scratch_ / kWexoIPMIInternalLogName).find("Invalid parameter passed"),
              std::string::npos);
    // An absent file reads as empty too; whether the user log exists is checked in the next test
    // through found.
    EXPECT_EQ(read_file_or_empty(scratch_ / kWexoIPMIUserLogName), "") << "the user log stays empty";
    EXPECT_TRUE(controller().requests().empty());
}

TEST_F(IpmiFixture, LogsAreOpenedOnlyWithTheDebugMarker) {
    {
        WexoIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
    }
    bool found = true;
    read_file_or_empty(scratch_ / kWexoIPMIInternalLogName, &found);
    EXPECT_FALSE(found);
    read_file_or_empty(scratch_ / kWexoIPMIUserLogName, &found);
    EXPECT_FALSE(found);

    // The marker is looked for anew with the next entry object: the run before opened no logs, the
    // one after it does so in the same process.
    write_file(scratch_ / kWexoIPMIDebugMarker, "");
    {
        WexoIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
        _WexoIPMICommandData record = GetDeviceIdRecord();
        ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
    }
    std::string internal = read_file_or_empty(scratch_ / kWexoIPMIInternalLogName, &found);
    EXPECT_TRUE(found);
    EXPECT_NE(internal.find("IPMI Request :  0x06 0x01"), std::string::npos) << internal;
    read_file_or_empty(scratch_ / kWexoIPMIUserLogName, &found);
    EXPECT_TRUE(found);
}

TEST_F(IpmiFixture, ConfigurationFileCapsTheCallersRetryCount) {
    write_file(scratch_ / kWexoIPMIConfigFileName, ConfigFile("<RetryCount>2</RetryCount><Other>9</Other>"));
    // Seven busy answers are queued, enough for the caller's RetryCount of 7, so stopping after
    // two can come from the file alone.
    controller().script({.completion_code = 0xC0}, 7);
    WexoIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
    _WexoIPMIConfiguration mine = kWexoIPMIApplicationDefaultConfiguration;
    mine.RetryCount = 7;
    _WexoIPMICommandData record = GetDeviceIdRecord(&mine);

    ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
    EXPECT_EQ(controller().requests().size(), 2u) << "the file's values are in force";
    EXPECT_EQ(record.ResponseBuffer[2], 0xC0);
    EXPECT_EQ(controller().sleeps_ms(), (std::vector<uint64_t>{50, 50})) << "keys the file lacks keep the default";
    EXPECT_EQ(record.Configuration, &mine) << "the caller's record is left as it was";
    EXPECT_EQ(mine.RetryCount, 7u);
    ipmi.Release();
}

TEST_F(IpmiFixture, ConfigurationFilesThatDoNotTakeEffect) {
    // The four texts lack the Config level, spell the device name in lower case, break off
    // unclosed, and are empty. If RetryCount 1 were taken from the first or second there would be
    // 1 request; 5 means the default stayed.
    for (const std::string& content :
         {std::string("<WexoRoot><Device name=\"Default\"><RetryCount>1</RetryCount></Device></WexoRoot>"),
          std::string("<WexoRoot><Device name=\"default\"><Config name=\"Default\"><RetryCount>1</RetryCount>"
                      "</Config></Device></WexoRoot>"),
          std::string("<WexoRoot><Device name=\"Default\">"), std::string("")}) {
        write_file(scratch_ / kWexoIPMIConfigFileName, content);
        controller().reset();
        controller().script({.completion_code = 0xC0}, 5);
        {
            WexoIPMIInterfaceImpl ipmi;
            ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
            _WexoIPMICommandData record = GetDeviceIdRecord();
            ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
            EXPECT_EQ(controller().requests().size(), 5u) << content;
        }
        // The reader outlives the entry object, so it is emptied here for the next text to be
        // read.
        WexoIPMISession::XMLConfig().Release();
    }
}

TEST_F(IpmiFixture, ConfigurationFileValuesOutOfRangeKeepTheDefault) {
    struct Case {
        const char* file;
        size_t requests;  // attempts of a request answered 0xC0 each time: the RetryCount in force
        uint64_t pause;   // the RetryInterval in force
    };
    write_file(scratch_ / kWexoIPMIDebugMarker, "");
    // Accepted are 1 to 10 for RetryCount and 0 to 10000 for RetryInterval, with both ends tried.
    // 99999999999 does not fit an int and must not slip in as a wrapped value. In the fifth row
    // RetryInterval 0 is valid and shows as one pause of 0 ms, not as the default 50.
    for (const Case& c : {Case{"<RetryCount>-1</RetryCount>", 5, 50},
                          Case{"<RetryCount>0</RetryCount>", 5, 50},
                          Case{"<RetryCount>11</RetryCount>", 5, 50},
                          Case{"<RetryCount>99999999999</RetryCount>", 5, 50},
                          Case{"<RetryCount>1</RetryCount><RetryInterval>0</RetryInterval>", 1, 0},
                          Case{"<RetryCount>10</RetryCount><RetryInterval>10000</RetryInterval>", 10, 10000},
                          Case{"<RetryInterval>-50</RetryInterval><PollingCount>-1</PollingCount>", 5, 50},
                          Case{"<RetryInterval>10001</RetryInterval>", 5, 50}}) {
        SCOPED_TRACE(c.file);
        write_file(scratch_ / kWexoIPMIConfigFileName, ConfigFile(c.file));
        controller().reset();
        // Twenty busy answers outlast the highest accepted RetryCount of 10, so a request ends by
        // its limit and not by a success.
        controller().script({.completion_code = 0xC0}, 20);
        {
            WexoIPMIInterfaceImpl ipmi;
            ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
            _WexoIPMICommandData record = GetDeviceIdRecord();
            ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
            EXPECT_EQ(controller().requests().size(), c.requests);
            EXPECT_EQ(controller().sleeps_ms(), std::vector<uint64_t>(c.requests, c.pause));
        }
        WexoIPMISession::XMLConfig().Release();
    }
    // The first row's warning is still in the log after seven further entry objects, so the log is
    // added to and not started afresh.
    EXPECT_NE(read_file_or_empty(scratch_ / kWexoIPMIInternalLogName)
                  .find("RetryCount -1 in the configuration file is outside 1 to 10, the default 5 is kept"),
              std::string::npos);
}

TEST_F(IpmiFixture, AConfigurationFileWithADocumentTypeIsRefused) {
    // Nested internal entities: each level multiplies the text by ten, and every value read would expand them
    // (six levels here; the fuzzers reached 1.2 GB from 120 KB).
    std::string laughs = "<!DOCTYPE WexoRoot [<!ENTITY l0 \"1\">";
    // Level 1 holds ten references to l0 and so ten digits; level 6 would expand to 1,000,000
    // digits from one short reference.
    for (int level = 1; level <= 6; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>\n";
    write_file(scratch_ / kWexoIPMIDebugMarker, "");
    // One small entity, the nested ones, and an external document type: what is refused is the
    // declaration itself, not its size. The three files each give a RetryCount of 2, so 2 requests
    // would mean that the file was used.
    for (const std::string& file :
         {"<!DOCTYPE WexoRoot [<!ENTITY two \"2\">]>\n" + ConfigFile("<RetryCount>&two;</RetryCount>"),
          laughs + ConfigFile("<RetryCount>2</RetryCount><RetryInterval>&l6;</RetryInterval>"),
          "<!DOCTYPE WexoRoot SYSTEM \"http://127.0.0.1:9/ipmi.dtd\">\n" + ConfigFile("<RetryCount>2</RetryCount>")}) {
        SCOPED_TRACE(file.substr(0, 60));
        write_file(scratch_ / kWexoIPMIConfigFileName, file);
        controller().reset();
        controller().script({.completion_code = 0xC0}, 5);
        {
            WexoIPMIInterfaceImpl ipmi;
            ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
            _WexoIPMICommandData record = GetDeviceIdRecord();
            ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
            EXPECT_EQ(controller().requests().size(), 5u) << "the defaults are in force";
            EXPECT_EQ(controller().sleeps_ms(), std::vector<uint64_t>(5, 50));
        }
        EXPECT_NE(read_file_or_empty(scratch_ / kWexoIPMIInternalLogName)
                      .find("Document type declaration refused, the configuration file is not used"),
                  std::string::npos);
        WexoIPMISession::XMLConfig().Release();
    }
}

TEST(WexoIPMIParseConfigInt, ReadsLikeTheCLibrary) {
    struct Case {
        const char* text;
        int value;
    };
    // Leading blanks and a sign are accepted, reading stops at the first character that is no
    // digit, and text without digits gives 0. Values beyond an int stop at its limits. The lowest
    // is written as -2147483647 - 1 because 2147483648 does not fit an int itself.
    for (Case c : {Case{"7", 7}, Case{"  +12x", 12}, Case{"\n-3", -3}, Case{"abc", 0}, Case{"", 0},
                   Case{"99999999999999999999", 2147483647}, Case{"-99999999999999999999", -2147483647 - 1}}) {
        EXPECT_EQ(WexoIPMIParseConfigInt(c.text), c.value) << c.text;
    }
}

TEST_F(IpmiFixture, WithoutFileANullConfigurationRunsWithTheSessions) {
    // Eight busy answers cover both requests: five for the session's RetryCount, then three for
    // the caller's.
    controller().script({.completion_code = 0xC0}, 8);
    WexoIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
    _WexoIPMICommandData record = GetDeviceIdRecord();
    ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
    EXPECT_EQ(controller().requests().size(), 5u) << "the session's RetryCount";
    EXPECT_EQ(record.Configuration, nullptr);

    _WexoIPMIConfiguration mine = kWexoIPMIApplicationDefaultConfiguration;
    mine.RetryCount = 3;
    // Set to a non-zero value so that the clearing checked below shows.
    mine.PollingByte = 7;
    _WexoIPMICommandData named = GetDeviceIdRecord(&mine);
    ASSERT_EQ(ipmi.IPMIRequest(&named), 0u);
    EXPECT_EQ(controller().requests().size(), 8u) << "without a file the caller's configuration serves";
    EXPECT_EQ(named.Configuration, &mine);
    EXPECT_EQ(mine.PollingByte, 0u) << "the request clears the polling fields of the caller's configuration";
    ipmi.Release();
}

TEST_F(IpmiFixture, AReusedRecordNeverHoldsMemoryTheLibraryFreed) {
    // Callers keep one record and reuse it. Had a request left the session's configuration in it, the next
    // request would write the polling fields into memory that Release or the entry object's deletion freed
    // (AddressSanitizer reports it).
    write_file(scratch_ / kWexoIPMIConfigFileName, ConfigFile("<RetryCount>2</RetryCount>"));
    // Both records outlive the inner entry object: reused has a null Configuration that must still
    // be null at the end, and named has one that must still point to mine.
    _WexoIPMIConfiguration mine = kWexoIPMIApplicationDefaultConfiguration;
    _WexoIPMICommandData reused = GetDeviceIdRecord();
    _WexoIPMICommandData named = GetDeviceIdRecord(&mine);
    {
        WexoIPMIInterfaceImpl ipmi;
        ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
        ASSERT_EQ(ipmi.IPMIRequest(&reused), 0u);
        ASSERT_EQ(ipmi.IPMIRequest(&named), 0u);
        EXPECT_EQ(ipmi.Release(), 1u);
        // A request after Release makes a new session by itself, as does the one below through an
        // entry object that was never initialised.
        ASSERT_EQ(ipmi.IPMIRequest(&reused), 0u) << "after Release";
        ASSERT_EQ(ipmi.IPMIRequest(&named), 0u);
    }
    WexoIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.IPMIRequest(&reused), 0u) << "after the entry object was deleted";
    ASSERT_EQ(ipmi.IPMIRequest(&named), 0u);
    EXPECT_EQ(reused.Configuration, nullptr);
    EXPECT_EQ(named.Configuration, &mine);
    EXPECT_EQ(reused.ResponseBuffer[2], 0x00);
    ipmi.Release();
}

TEST_F(IpmiFixture, ApplicationDefaultReachesOnlySessionsInitialisedLater) {
    controller().script({.completion_code = 0xC0}, 8);
    WexoIPMIInterfaceImpl ipmi;
    ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
    _WexoIPMIConfiguration three = kWexoIPMIApplicationDefaultConfiguration;
    three.RetryCount = 3;
    std::thread later([&] {
        ASSERT_EQ(ipmi.Initialize(&three), 0u);
        _WexoIPMICommandData record = GetDeviceIdRecord();
        ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
        ipmi.Release();
    });
    // Joining first completes the other thread's three requests before this thread sends its five,
    // so the counts 3 and 8 are exact.
    later.join();
    EXPECT_EQ(controller().requests().size(), 3u);
    _WexoIPMICommandData record = GetDeviceIdRecord();
    ASSERT_EQ(ipmi.IPMIRequest(&record), 0u);
    EXPECT_EQ(controller().requests().size(), 8u) << "this thread's session was initialised before, with 5";
    ipmi.Release();
}

TEST_F(IpmiFixture, NoDeviceNodeGives257AndLaterRequestsFailWithoutSending) {
    controller().set_nodes({});
    WexoIPMIInterfaceImpl ipmi;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ipmi.Initialize(nullptr), kWexoIPMIInitializeFailed);
    _WexoIPMICommandData record = GetDeviceIdRecord();
    EXPECT_EQ(ipmi.IPMIRequest(&record), kWexoIPMIDeviceFailure);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Can't open IPMI device\nCan't open IPMI device\n") << "the request tried the opening again";
    EXPECT_EQ(controller().send_attempts(), 0u);
    // Initialize and the request each run the full opening: 2 times 5 rounds over 3 nodes is 30
    // attempts.
    EXPECT_EQ(controller().open_attempts(), 30u);
}

TEST_F(IpmiFixture, TwoThreadsGetTwoSessionsAndReleasingOneLeavesTheOther) {
    WexoIPMIInterfaceImpl ipmi;
    std::latch firstDone(1);
    std::latch secondReleased(1);
    std::atomic<uint32_t> lateResult{0xFFFF};
    std::thread first([&] {
        ASSERT_EQ(ipmi.Initialize(nullptr), 0u);
        _WexoIPMICommandData record = GetDeviceIdRecord();
        EXPECT_EQ(ipmi.IPMIRequest(&record), 0u);
        firstDone.count_down();
        // Waiting here puts the second thread's whole session, from opening to release, between
        // the two requests of the first, which also fixes the order of the three recorded
        // requests.
        secondReleased.wait();
        _WexoIPMICommandData again = GetDeviceIdRecord();
        lateResult = ipmi.IPMIRequest(&again);
        ipmi.Release();
    });
    std::thread second([&] {
        firstDone.wait();
        // No Initialize: the first request makes and opens this thread's session.
        _WexoIPMICommandData record = GetDeviceIdRecord();
        EXPECT_EQ(ipmi.IPMIRequest(&record), 0u);
        // Counted while the first thread waits with its session open, so 2 is certain; the count
        // has to come before Release.
        EXPECT_EQ(WexoIPMISessionHandler::GetInstance()->SessionCount(), 2u);
        EXPECT_EQ(ipmi.Release(), 1u);
        secondReleased.count_down();
    });
    first.join();
    second.join();

    EXPECT_EQ(lateResult.load(), 0u);
    EXPECT_EQ(controller().opened_nodes().size(), 2u) << "one device open per thread";
    auto requests = controller().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[0].fd, requests[1].fd);
    EXPECT_EQ(requests[0].fd, requests[2].fd) << "the first thread kept its own device";
    EXPECT_EQ(controller().open_descriptors(), 0u);
}

TEST_F(IpmiFixture, EightThreadsOfAHundredRequestsEach) {
    constexpr int kThreads = 8;
    constexpr int kRequests = 100;
    WexoIPMIInterfaceImpl ipmi;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ipmi, &good, t] {
            // Even threads initialise, odd ones leave that to their first request, so both ways to
            // a session run side by side. A thread whose Initialize fails adds nothing to good,
            // and the total then falls short of 800.
            if (t % 2 == 0 && ipmi.Initialize(nullptr) != 0u) return;
            for (int i = 0; i < kRequests; ++i) {
                _WexoIPMICommandData record = GetDeviceIdRecord();
                record.RequestLength = 3;
                record.RequestBuffer[2] = static_cast<uint8_t>(i);
                if (ipmi.IPMIRequest(&record) == 0u && record.ResponseBuffer[2] == 0x00 &&
                    record.ResponseBuffer[0] == 0x07 && record.ResponseBuffer[3] == bmc_sim::DeviceId{}.device_id) {
                    ++good;
                }
            }
            ipmi.Release();
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(good.load(), kThreads * kRequests);
    auto requests = controller().requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kThreads * kRequests));
    // Requests are grouped by descriptor to tell sessions apart. That needs descriptor numbers
    // that are not handed out again after an early thread releases its device, or two threads
    // would fall into one group.
    std::map<int, std::set<uint64_t>> threadsPerFd;
    std::map<int, std::set<long>> idsPerFd;
    for (const auto& r : requests) {
        threadsPerFd[r.fd].insert(r.thread);
        idsPerFd[r.fd].insert(r.msgid);
    }
    EXPECT_EQ(threadsPerFd.size(), static_cast<size_t>(kThreads));
    for (const auto& [fd, ids] : idsPerFd) {
        EXPECT_EQ(threadsPerFd[fd].size(), 1u) << "a descriptor serves one thread";
        // A set drops duplicates, so 100 ids left from 100 requests mean that none came twice.
        EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests)) << "message ids never repeat on a descriptor";
    }
    EXPECT_EQ(controller().open_descriptors(), 0u);
}

TEST_F(IpmiFixture, DeletingOneEntryObjectEndsAllSessionsButOthersCarryOn) {
    WexoIPMIInterfaceImpl keeper;
    ASSERT_EQ(keeper.Initialize(nullptr), 0u);
    {
        WexoIPMIInterfaceImpl other;
        // This is the same thread as keeper's, so the existing session is initialised again and no
        // second device is opened; hence the count of 2 opened nodes at the end, not 3.
        ASSERT_EQ(other.Initialize(nullptr), 0u);
    }
    // Deleting other closed keeper's session with it. keeper stays usable because its next request
    // makes a new session, without another Initialize.
    EXPECT_EQ(controller().open_descriptors(), 0u);
    _WexoIPMICommandData record = GetDeviceIdRecord();
    EXPECT_EQ(keeper.IPMIRequest(&record), 0u);
    EXPECT_EQ(controller().opened_nodes().size(), 2u) << "a fresh session opened the device again";
    keeper.Release();
}

}  // namespace
