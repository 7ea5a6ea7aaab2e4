// The digests of the upload archive written at the end of every run, before the temporary folder goes.
#include "Parcelon/tests/probe/probe_harness.h"
#include "test_support/fs_helpers.h"
#include "test_support/scratch_dir.h"
#include "test_support/zip_fixture/zip_fixture.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <gtest/gtest.h>

using namespace zpkg_test;

namespace {

// Digest by the coreutils tool, fed on standard input.
std::string sha256_text(const std::string& data) {
    ScratchDir scratch;
    // The bytes go to the tool through a file, so zero bytes and multi-megabyte contents arrive
    // unchanged, and empty data still gives an empty file with a digest of its own.
    write_file(scratch / "digest.in", data);
    // The tool prints the digest, then the file name. SHA-256 is 256 bits, so its hex form is
    // exactly the first 64 characters.
    return sysio::spawn({"sha256sum", scratch / "digest.in"}).out.substr(0, 64);
}

// A run whose temporary folder /tmp/run holds the given temp.exe (or none).
IsolatedResult run_with_temp_exe(const ScratchDir& scratch, const std::string& temp_exe_setup) {
    PackageRun run;
    // The && means the given command runs only once the folder exists. It must be a real shell
    // command: a case that wants no temp.exe passes "true".
    run.isolation.setup = "mkdir -p /tmp/run && " + temp_exe_setup;
    run.isolation.env = {"ZPKG_PROBE_TEMP_DIR=/tmp/run"};
    return run.run(scratch);
}

// The debug lines between "delete_temp_dir -begin" and the folder's own lines, without their prefixes.
std::vector<std::string> listing_lines(const std::string& log) {
    std::vector<std::string> lines;
    bool inside = false;
    for (const auto& line : lines_of(log)) {
        // The prefix ends in "] : ", which itself contains ": ", so the search starts 4 characters
        // on. Two more ": " separators are then passed and the rest is the text: "[t] : a: b: hash
        // of f: 12" gives "hash of f: 12", its own colon kept.
        auto text_at = line.find(": ", line.find("] : ") + 4);
        if (line.empty() || text_at == std::string::npos) continue;
        text_at = line.find(": ", text_at + 2);
        if (text_at == std::string::npos) continue;
        std::string text = line.substr(text_at + 2);
        if (text == "delete_temp_dir -begin") {
            inside = true;
            continue;
        }
        // Tested before the push, so the closing line is never returned. Without a closing line,
        // everything up to the end of the log is.
        if (text == "Temp dir exist" || text == "Temp dir does not exist") break;
        if (inside) lines.push_back(text);
    }
    return lines;
}

}  // namespace

TEST(PackageFileList, DigestsTheUploadArchiveAndEachMemberBeforeTheFolderIsDeleted) {
    ScratchDir scratch;
    // 3 << 20 is 3,145,728 bytes, so one member is far larger than the others.
    const std::string image(3 << 20, '\x3c');
    const std::string zip = crafted_zip({{.name = "package.xml", .data = "<Package/>"},
                                         {.name = "package.xml.sign", .data = "signature"},
                                         {.name = "payload/", .data = ""},
                                         {.name = "payload/fw.bin", .data = image}});
    write_file(scratch / "temp.exe", zip);
    auto r = run_with_temp_exe(scratch, "cp '" + (scratch / "temp.exe") + "' /tmp/run/temp.exe");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Whole vectors are compared, so a missing, extra or reordered line fails. Members are
    // expected in archive order, and the folder entry carries the digest of empty input.
    EXPECT_EQ(listing_lines(support_log(r)),
              (std::vector<std::string>{"SHA-256 hash of /tmp/run/temp.exe: " + sha256_text(zip),
                                        "Extracting contents of /tmp/run/temp.exe:",
                                        "- package.xml: " + sha256_text("<Package/>"),
                                        "- package.xml.sign: " + sha256_text("signature"),
                                        "- payload/: " + sha256_text(""),
                                        "- payload/fw.bin: " + sha256_text(image)}))
        << support_log(r);
    EXPECT_FALSE(exists(r.root + "/tmp/run"));
}

TEST(PackageFileList, EachFailureIsOneLine) {
    struct Case {
        const char* what;
        std::string bytes;               // temp.exe's content
        std::string setup;               // empty: temp.exe is a copy of `bytes`
        std::vector<std::string> lines;  // "@" stands for the digest of `bytes`; "..." ends a line's fixed start
    };
    // Flag bit 0 marks a zip member as encrypted. The intact member comes last to show that two
    // failures before it do not stop the listing.
    const std::string damaged = crafted_zip({{.name = "first", .data = std::string(5000, 'f'), .damage_data = true},
                                             {.name = "locked", .data = "x", .flags = 1},
                                             {.name = "last", .data = "fine"}});
    std::vector<Case> cases = {
        {"no upload", "", "true", {"temp.exe does not exist"}},
        {"not an archive", "not a zip", "",
         {"SHA-256 hash of /tmp/run/temp.exe: @",
          "Error opening file /tmp/run/temp.exe : invalid Zip archive: Could not find central directory end"}},
        {"damaged and encrypted members", damaged, "",
         {"SHA-256 hash of /tmp/run/temp.exe: @", "Extracting contents of /tmp/run/temp.exe:",
          "Error reading file from first: invalid Zip archive: ...",
          "Error accessing file in  /tmp/run/temp.exe : unsupported Zip archive: Encrypted files are not supported",
          "- last: " + sha256_text("fine")}},
        {"a link is not followed", "", "printf secret > /tmp/secret && ln -s /tmp/secret /tmp/run/temp.exe",
         {"Error opening file /tmp/run/temp.exe : Too many levels of symbolic links",
          "Error opening file /tmp/run/temp.exe : Too many levels of symbolic links"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        write_file(scratch / "temp.exe", c.bytes);
        // A non-empty setup replaces the copy, so in those cases temp.exe in the run's folder does
        // not come from `bytes`.
        auto r = run_with_temp_exe(scratch, c.setup.empty() ? "cp '" + (scratch / "temp.exe") + "' /tmp/run/" : c.setup);
        auto lines = listing_lines(support_log(r));
        // This has to be an ASSERT, as the loop below indexes both vectors with the same i.
        ASSERT_EQ(lines.size(), c.lines.size()) << support_log(r);
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string expected = c.lines[i];
            if (auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, sha256_text(c.bytes));
            // The size check keeps the subtraction from wrapping on short lines; a bare "..."
            // would be compared literally.
            if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
                // Searching backwards from position 0 can match only at the start, so this is a
                // prefix test and whatever follows the fixed part is accepted.
                EXPECT_EQ(lines[i].rfind(expected.substr(0, expected.size() - 3), 0), 0u) << lines[i];
            } else {
                EXPECT_EQ(lines[i], expected);
            }
        }
    }
}
