#include "yrsa_lockdown_mgr/brand_details.h"

#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/identity_bridge_standin/identity_bridge_standin.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parcelon;
using namespace zpkg_test;

namespace {

using Calls = std::vector<std::string>;

// A script whose library starts and reports the given status. What a test does not set stays at
// the script's default; without a manufacturer, for instance, the record's manufacturer name ends
// up empty.
IdentityBridgeScript controller(int32_t status) {
    IdentityBridgeScript s;
    s.ipmi_available = true;
    s.pm_status = status;
    return s;
}

// Uses a store of its own rather than pm_static_struct(), because a filled record is not read
// again and would carry one test's brand into the next.
class BrandDetails : public testing::Test {
protected:
    void SetUp() override { reset_identity_bridge(); }

    // One first call on a fresh record; returns the rewritten text.
    std::string first_call(const IdentityBridgeScript& script, std::string text = "") {
        // The script has to be in place before the request, which queries the bridge at once. On a
        // store that is already filled, a new script would have no effect.
        set_identity_bridge_script(script);
        store.get_brand_details(text);
        return text;
    }

    BrandDetailsStore store;
};

}  // namespace

// Runs one request per status and checks the whole outcome: status, type, names and the exact
// bridge calls.
TEST_F(BrandDetails, IdentityModuleStatusDecidesTheRecord) {
    struct Case {
        const char* name;
        int32_t status;
        std::optional<std::string> default_name, product_name;
        SEBrandInfoStatus info_status;
        SEBrandType type;
    };
    using S = SEBrandInfoStatus;
    using T = SEBrandType;
    // Two pairs of cases show the precedence. A missing default name makes a debrand fail, but not
    // a string rebrand, where the product name has the last word. An empty product name fails a
    // complete rebrand even though the default name is there.
    const Case cases[] = {
        {"no identity module", 0, "D", "P", S::SEBISUnavailable, T::SEBTDefault},
        {"debrand", 1, "PowerBox", std::nullopt, S::SEBISAvailable, T::SEBTDebrand},
        {"debrand without default name", 1, std::nullopt, std::nullopt, S::SEBISIPMISubSystemFailure, T::SEBTDebrand},
        {"debrand with empty default name", 1, "", std::nullopt, S::SEBISIPMISubSystemFailure, T::SEBTDebrand},
        {"string rebrand", 2, "PowerBox", "Acme Box", S::SEBISAvailable, T::SEBTStringRebrand},
        {"string rebrand, default name missing", 2, std::nullopt, "Acme Box", S::SEBISAvailable, T::SEBTStringRebrand},
        {"complete rebrand, empty product name", 3, "PowerBox", "", S::SEBISIPMISubSystemFailure,
         T::SEBTCompleteRebrand},
        {"complete rebrand, no product name", 3, "PowerBox", std::nullopt, S::SEBISIPMISubSystemFailure,
         T::SEBTCompleteRebrand},
        {"maker brand", 4, "D", "P", S::SEBISAvailable, T::SEBTZorvbrand},
        {"status 5", 5, "D", "P", S::SEBISIPMISubSystemFailure, T::SEBTDefault},
        {"negative status", -1, "D", "P", S::SEBISIPMISubSystemFailure, T::SEBTDefault},
        {"large status", 99, "D", "P", S::SEBISIPMISubSystemFailure, T::SEBTDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the call list, so that the comparison at the end of the loop sees this case's
        // calls alone.
        reset_identity_bridge();
        // A store filled by the previous case would return early and not ask the bridge.
        BrandDetailsStore fresh;
        IdentityBridgeScript script = controller(c.status);
        script.default_product_name = c.default_name;
        script.product_name = c.product_name;
        script.manufacturer = "Acme";
        script.system_id = "0A1B";
        script.locked = true;
        set_identity_bridge_script(script);
        // The text is beside the point here; an empty one is enough to trigger the fill.
        std::string text;
        fresh.get_brand_details(text);
        SEBrandInfo info = fresh.snapshot();
        EXPECT_TRUE(info.is_initialized);
        EXPECT_TRUE(info.is_locked);
        // Compared as text so that a mismatch prints the enumerators' names.
        EXPECT_EQ(to_text(info.brand_info_status), to_text(c.info_status));
        EXPECT_EQ(to_text(info.branding_type), to_text(c.type));
        // Statuses 0, 4, 5, -1 and 99 must not ask for names, so the scripted "D" and "P" must not
        // turn up in the record.
        bool asks_names = c.status >= 1 && c.status <= 3;
        // A null and an empty name leave the same empty field.
        EXPECT_EQ(info.default_product_name, asks_names && c.default_name ? *c.default_name : "");
        EXPECT_EQ(info.product_name, (c.status == 2 || c.status == 3) && c.product_name ? *c.product_name : "");
        // The manufacturer and system id are asked for every status but 0.
        EXPECT_EQ(info.manufacturer_name, c.status == 0 ? "" : "Acme");
        EXPECT_EQ(info.system_id, c.status == 0 ? "" : "0A1B");

        // The lists are compared in full, so an extra, missing or reordered call fails the case.
        // The release has to come last, after the queries that need the library.
        Calls expected = {"InitIPMILibrary", "GetPMStatus", "getlockdownstatus"};
        if (asks_names) expected.push_back("GetDefaultProductName");
        if (c.status == 2 || c.status == 3) expected.push_back("GetProductName");
        if (c.status != 0) {
            expected.push_back("get_system_manufacturer");
            expected.push_back("GetDefaultSystemID");
        }
        expected.push_back("ReleaseIPMILibrary");
        EXPECT_EQ(identity_bridge_calls(), expected);
    }
}

// One text holds all the patterns. "Zorv, Inc." vanishes whole because the legal name is empty,
// and the support address goes the same way. "zorvVersion" stays because the manufacturer is
// known, and the final "zorv" because matching respects case. "ZorvZorv" shows that adjacent hits
// are both replaced.
TEST_F(BrandDetails, RebrandStepReplacesInOrder) {
    IdentityBridgeScript script = controller(2);
    script.default_product_name = "PowerBox";
    script.product_name = "Acme Box";
    script.manufacturer = "A&B";
    const std::string text = "Zorv, Inc. ships the Zorv Varnak R770 (zorvVersion 2); see http://www.zorv.com/support. "
                             "Zorv recommends Halvern, Drenmark and Sylvane servers. ZorvZorv zorv";
    EXPECT_EQ(first_call(script, text),
              " ships the A&amp;B  R770 (zorvVersion 2); see . A&amp;B recommends ,  and  servers. A&amp;BA&amp;B zorv");
    // Every later text is rewritten with the stored record, without asking the controller again.
    size_t calls = identity_bridge_calls().size();
    std::string again = "<Display><![CDATA[Zorv Sylvane]]></Display>";
    store.get_brand_details(again);
    EXPECT_EQ(again, "<Display><![CDATA[A&amp;B ]]></Display>");
    EXPECT_EQ(identity_bridge_calls().size(), calls);
}

// With no manufacturer, "Zorv recommends" has to turn into the service provider's phrase before
// the bare name is deleted. "by Zorv, Inc. for Zorv" shrinks to "by  for ", with its blanks kept.
TEST_F(BrandDetails, UnknownManufacturerRemovesTheMakersName) {
    IdentityBridgeScript script = controller(1);
    script.default_product_name = "PowerBox";
    EXPECT_EQ(first_call(script, "Zorv recommends <SoftwareComponent zorvVersion=\"1\"> by Zorv, Inc. for Zorv"),
              "The service provider recommends <SoftwareComponent Version=\"1\"> by  for ");
}

TEST_F(BrandDetails, ManufacturerIsEscapedForAttributeText) {
    IdentityBridgeScript script = controller(3);
    script.product_name = "P";
    // Covers all the escaped characters but the ampersand, which the replacement test has. The
    // quotes that already stand around "Zorv" in the text stay raw, since only the inserted name
    // is escaped.
    script.manufacturer = "<\"O'Neil\">\r\n";
    EXPECT_EQ(first_call(script, "a=\"Zorv\""), "a=\"&lt;&quot;O&apos;Neil&quot;&gt;&#xD;&#xA;\"");
}

// The text holds a pattern from each group, so a rebrand that slipped through would show. Three
// cases stop at the default type, the other three at the maker's name.
TEST_F(BrandDetails, TextsStayAsTheyAreWhenNoRebrandApplies) {
    const std::string text = "Zorv, Inc. Zorv recommends Varnak zorvVersion http://www.zorv.com/support";
    struct Case {
        const char* name;
        IdentityBridgeScript script;
    };
    // A default script does not let the library start, so nothing is stored and the initial record
    // applies.
    IdentityBridgeScript absent;
    IdentityBridgeScript none = controller(0);
    IdentityBridgeScript maker_brand = controller(4);
    // The type for status 4 does not stop the rewriting by itself; the maker's name does.
    maker_brand.manufacturer = "Zorv";
    IdentityBridgeScript failure = controller(-1);
    // The bridge hands "Zorv Inc." over as "Zorv ": still the maker, whatever the identity module says.
    IdentityBridgeScript maker_with_blank = controller(2);
    maker_with_blank.product_name = "P";
    maker_with_blank.manufacturer = "Zorv ";
    IdentityBridgeScript maker_exact = controller(3);
    // No product name is scripted, so the record's status is a failure while its type is still a
    // complete rebrand. The name check alone keeps this text.
    maker_exact.manufacturer = "Zorv";
    const Case cases[] = {
        {"controller absent", absent},           {"no identity module", none},
        {"maker brand", maker_brand},            {"failed status", failure},
        {"maker with trailing blank", maker_with_blank}, {"maker", maker_exact},
    };
    for (const auto& c : cases) {
        reset_identity_bridge();
        BrandDetailsStore fresh;
        set_identity_bridge_script(c.script);
        // The request rewrites in place, so each case gets its own copy of the shared text.
        std::string copy = text;
        fresh.get_brand_details(copy);
        EXPECT_EQ(copy, text) << c.name;
    }
    // A name that only starts with the maker's is another manufacturer.
    IdentityBridgeScript other = controller(2);
    other.product_name = "P";
    other.manufacturer = "Zorvian";
    // The fixture's store is still unused here, so this is its first fill. The result also shows
    // that the inserted "Zorvian" is not searched for "Zorv" again.
    EXPECT_EQ(first_call(other, "Zorv"), "Zorvian");
}

// A failed start must not mark the record as initialized, or the brand would stay unknown for the
// rest of the process.
TEST_F(BrandDetails, NothingIsStoredWhileTheIpmiLibraryCannotStart) {
    std::string text = "Zorv";
    store.get_brand_details(text);
    EXPECT_EQ(text, "Zorv");
    EXPECT_FALSE(store.snapshot().is_initialized);
    // The release follows a failed start as well.
    EXPECT_EQ(identity_bridge_calls(), (Calls{"InitIPMILibrary", "ReleaseIPMILibrary"}));

    // The next call tries again and, once the controller answers, stores its record.
    IdentityBridgeScript script = controller(2);
    script.product_name = "P";
    script.manufacturer = "Acme";
    set_identity_bridge_script(script);
    // The same text is passed again; the first request left it at "Zorv", so there is still a name
    // to replace.
    store.get_brand_details(text);
    EXPECT_EQ(text, "Acme");
    EXPECT_TRUE(store.snapshot().is_initialized);
}

TEST_F(BrandDetails, DefaultProductName) {
    std::string text = "kept";
    get_default_product_name(text);  // null from the bridge
    EXPECT_EQ(text, "kept");
    IdentityBridgeScript script = controller(1);
    // Unlike the null before, an empty name is an answer and clears the text.
    script.default_product_name = "";
    set_identity_bridge_script(script);
    get_default_product_name(text);
    EXPECT_EQ(text, "");
    // The literal is split because a hex escape takes all hex digits that follow, and the B of
    // "Box" is one. The single byte FF comes back as the three bytes EF BF BD, the UTF-8 form of
    // the replacement character U+FFFD.
    script.default_product_name = "Power\xFF" "Box";  // bytes that are not UTF-8 are replaced
    set_identity_bridge_script(script);
    get_default_product_name(text);
    EXPECT_EQ(text, "Power\xEF\xBF\xBD" "Box");
}

TEST(BrandRecord, DebugNotation) {
    SEBrandInfo info;
    info.manufacturer_name = "A\"B";
    // The whole line is compared, so a field added, renamed or moved in debug_text has to be
    // changed here and in the run test's expected log too. The manufacturer's inner quote must
    // come out with a backslash.
    EXPECT_EQ(debug_text(info),
              "SEBrandInfo { is_initialized: false, brand_info_status: SEBISUnavailable, branding_type: SEBTDefault, "
              "manufacturer_name: \"A\\\"B\", system_id: \"\", product_name: \"\", default_product_name: \"\", "
              "branding_information_path: \"\", url: \"\", legal_name: \"\", is_locked: false, ipmi_driver_error: 0, "
              "branding_information_populated: false, product_code: 7 }");
}

// The process-wide record in a black-box run: filled once, then "PM data available." and no further questions.
TEST(BrandDetailsRun, FilledOnceThenReused) {
    ScratchDir scratch;
    IdentityBridgeScript script = controller(2);
    script.default_product_name = "PowerBox";
    script.product_name = "Acme Box";
    script.manufacturer = "A&B";
    script.system_id = "0A1B";
    // The program runs in its own process and cannot see a script set in this one, so the script
    // travels as a file.
    write_file(scratch / "bridge.txt", identity_bridge_script_text(script));
    write_file(scratch / "text.txt", "Zorv, Inc. Zorv Varnak");

    PackageRun run;
    run.isolation.env = {"ZPKG_IDENTITY_BRIDGE_SCRIPT=" + (scratch / "bridge.txt"),
                         "ZPKG_IDENTITY_BRIDGE_CALLS=" + (scratch / "calls.txt"),
                         "ZPKG_PROBE_BRAND_TEXT=" + (scratch / "text.txt")};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // "Zorv, Inc. Zorv Varnak" loses its first and last name and keeps both blanks, giving "
    // A&amp;B ". With the blank after "brand1:" that makes two in front of the name.
    EXPECT_NE(r.out.find("brand1:  A&amp;B \nbrand2:  A&amp;B \n"), std::string::npos) << r.out;
    // Two texts were rewritten, yet the calls appear once.
    EXPECT_EQ(read_file(scratch / "calls.txt"),
              "InitIPMILibrary\nGetPMStatus\ngetlockdownstatus\nGetDefaultProductName\nGetProductName\n"
              "get_system_manufacturer\nGetDefaultSystemID\nReleaseIPMILibrary\n");

    auto texts = logged_texts(r);
    // Entries logged before the first bridge answer are skipped; from there on the sequence must
    // be unbroken.
    auto first = std::find(texts.begin(), texts.end(), "default product name is PowerBox");
    ASSERT_NE(first, texts.end());
    // A rewrite that goes through logs nothing, so the second request's "PM data available."
    // follows the record directly.
    const std::vector<std::string> expected = {
        "default product name is PowerBox",
        "product name is Acme Box",
        "PM String Rebrand or Complete Rebrand Mode: Product Name is Acme Box",
        "PM String Rebrand Mode: ",
        "manufacturer name is A&B",
        "PM Manufacturer Name: A&B",
        "Default system id is 0A1B",
        "Default system id: 0A1B",
        "SEBrandInfo { is_initialized: true, brand_info_status: SEBISAvailable, branding_type: SEBTStringRebrand, "
        "manufacturer_name: \"A&B\", system_id: \"0A1B\", product_name: \"Acme Box\", default_product_name: "
        "\"PowerBox\", branding_information_path: \"\", url: \"\", legal_name: \"\", is_locked: false, "
        "ipmi_driver_error: 0, branding_information_populated: false, product_code: 7 }",
        "PM data available.",
    };
    // Stops the test when the log is too short, because the range built next would run past its
    // end.
    ASSERT_GE(texts.end() - first, static_cast<long>(expected.size()));
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "PM data available."), 1);
}

TEST(BrandDetailsRun, AbsentControllerIsLoggedAndTextsStay) {
    ScratchDir scratch;
    write_file(scratch / "text.txt", "Zorv Varnak");
    PackageRun run;
    // No bridge script is named, so the library does not start in the program.
    run.isolation.env = {"ZPKG_PROBE_BRAND_TEXT=" + (scratch / "text.txt")};
    auto r = run.run(scratch);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("brand1: Zorv Varnak\nbrand2: Zorv Varnak\n"), std::string::npos) << r.out;
    auto texts = logged_texts(r);
    // Nothing is stored after a failed start, so both requests try the library again.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Unable to load the WexoIPMI Library. Returning NULL"), 2);
    // The rewriting step runs after a failed fill too, and finds the default type both times.
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Default PM or no Identity Module installed, no need to process anything."),
              2);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "PM data available."), 0);
}
