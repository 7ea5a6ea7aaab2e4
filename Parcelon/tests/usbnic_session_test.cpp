// The USB NIC session against the scripted Redfish entry points: which controller calls a run's begin and end
// make for each state the interface can be found in. The log lines are checked by the black-box runs of
// rollback_run_test.cpp.
#include "Parcelon/usbnic_session.h"

#include "test_support/fs_helpers.h"
#include "test_support/redfish_standin/redfish_standin.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Calls = std::vector<std::string>;

class UsbNicSession : public testing::Test {
protected:
    void SetUp() override {
        reset_redfish();
        start_ = std::filesystem::current_path();
        std::filesystem::current_path(scratch_.path());
    }
    void TearDown() override {
        end_usbnic_session();  // never leave a session to the next test
        std::filesystem::current_path(start_);
        reset_redfish();
    }
    void config(const std::string& bytes) { write_file(scratch_ / "config.xml", bytes); }

    ScratchDir scratch_;
    std::filesystem::path start_;
};

}  // namespace

TEST_F(UsbNicSession, TheEndUndoesOnlyASwitchOnOfItsOwn) {
    struct Case {
        const char* what;
        int32_t status, enable_rc, disable_rc;
        Calls at_begin, at_end;
    };
    const Case cases[] = {
        {"already on", 1, 0, 0, {"usbnic_get_status"}, {}},
        {"off, switched on", 0, 0, 0, {"usbnic_get_status", "usbnic_enable"}, {"usbnic_disable"}},
        {"off, switch-on failed", 0, 0xE000, 0, {"usbnic_get_status", "usbnic_enable"}, {}},
        // Whether it was on before is unknown, so it stays on.
        {"unknown, switched on", 2, 0, 0, {"usbnic_get_status", "usbnic_enable"}, {}},
        {"unknown raw value", -7, 0, 0, {"usbnic_get_status", "usbnic_enable"}, {}},
        // A failed switch-off keeps the record, so the guard's discard tries once more.
        {"switch-off fails", 0, 0, 0xE000, {"usbnic_get_status", "usbnic_enable"},
         {"usbnic_disable", "usbnic_disable"}},
    };
    config(utf16le_with_bom("<Config><Item>USB_NIC</Item></Config>"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_redfish();
        RedfishScript script;
        script.usbnic_status = c.status;
        script.usbnic_enable_rc = c.enable_rc;
        script.usbnic_disable_rc = c.disable_rc;
        set_redfish_script(script);
        begin_usbnic_session();
        EXPECT_EQ(redfish_calls(), c.at_begin);
        reset_redfish();
        set_redfish_script(script);
        end_usbnic_session();
        EXPECT_EQ(redfish_calls(), c.at_end);
        // The slot is empty now: a second end changes nothing.
        reset_redfish();
        end_usbnic_session();
        EXPECT_EQ(redfish_calls(), Calls{});
    }
}

TEST_F(UsbNicSession, OnlyAConfigNamingUsbNicOpensASession) {
    struct Case {
        const char* what;
        std::optional<std::string> config;
        bool session;
    };
    const Case cases[] = {
        {"no config.xml", std::nullopt, false},
        {"config.xml without USB_NIC", utf16le_with_bom("<Config><Item>SOL</Item></Config>"), false},
        {"plain-text config.xml is read as UTF-16", "<Config>USB_NIC</Config>", false},
        {"empty config.xml", "", false},
        // A plain search of the text: a comment counts, and so does any letter case.
        {"inside a comment", utf16le_with_bom("<Config><!-- Usb_Nic --></Config>"), true},
        {"big-endian", utf16be_with_bom("<Config>usb_nic</Config>"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(scratch_ / "config.xml");
        if (c.config) config(*c.config);
        reset_redfish();
        EXPECT_EQ(checkRedfishModuleExists(), c.session);
        begin_usbnic_session();
        EXPECT_EQ(redfish_calls(), (c.session ? Calls{"usbnic_get_status", "usbnic_enable"} : Calls{}));
        end_usbnic_session();
    }
}

TEST_F(UsbNicSession, AnUnreadableConfigOpensNoSession) {
    // A folder opens but cannot be read as a file.
    std::filesystem::create_directory(scratch_ / "config.xml");
    EXPECT_FALSE(checkRedfishModuleExists());
    begin_usbnic_session();
    EXPECT_EQ(redfish_calls(), Calls{});
}

TEST_F(UsbNicSession, ASecondBeginKeepsTheFirstRecordedState) {
    config(utf16le_with_bom("<Config>USB_NIC</Config>"));
    begin_usbnic_session();  // found off, switched on
    RedfishScript now_on;
    now_on.usbnic_status = 1;
    set_redfish_script(now_on);
    begin_usbnic_session();
    EXPECT_EQ(redfish_calls(), (Calls{"usbnic_get_status", "usbnic_enable"}));
    reset_redfish();
    end_usbnic_session();
    EXPECT_EQ(redfish_calls(), Calls{"usbnic_disable"});
}

TEST(UsbNicStateGuard, ADiscardedGuardRestoresWhatItChanged) {
    reset_redfish();
    {
        UsbNicStateGuard guard(0, true);
    }
    {
        UsbNicStateGuard unchanged(0, false);
        UsbNicStateGuard found_on(1, true);
    }
    EXPECT_EQ(redfish_calls(), Calls{"usbnic_disable"});
    reset_redfish();
    UsbNicStateGuard guard(0, true);
    guard.restore();
    EXPECT_FALSE(guard.changed());
}
