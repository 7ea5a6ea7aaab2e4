/*
 * Builds the surroundings for in-process action tests: PIEConfig.xml texts, a scratch folder with
 * a shell script playing the device module, sample XML documents and a file size cap. ActionFolder
 * and FileSizeLimit change state of the whole process (working directory, host facts, resource
 * limit, signal handler) and put it back in their destructors, so nested objects must end in
 * reverse order. Test and fake module talk through files: fake_module() writes what the script
 * replays, and the script appends its arguments to module.args, which module_starts() reads back.
 */
#include "yrsa_action_invoker/tests/action_folder.h"

#include "test_support/fs_helpers.h"
#include "yrsa_YrsaBaseUtils/device/inventory_xml_writer.h"
#include "yrsa_YrsaBaseUtils/device/tests/sample_records.h"
#include "yrsa_YrsaBaseUtils/sysio/spawn.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zpkg_test {

// Tests compare log lines and module arguments with these command lines literally, and
// pieconfig_with_phases() looks for the closing Plugins tag with its two-space indent, so edits
// here reach further than this text.
const char* const kShippedPieConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<PIEConfig SchemaVersion="1.5">
  <Runtime><OperatingSystem>lx</OperatingSystem></Runtime>
  <CopyRequired>0</CopyRequired>
  <RedfishRollbackRequired>1</RedfishRollbackRequired>
  <Plugins>
    <Plugin type="0" description="Inventory" timeout="600">
      <Startfile>Drivesmith</Startfile>
      <CliToStdout><Command>Drivesmith -i</Command></CliToStdout>
      <CliToFile><Command>Drivesmith -i -o inv.xml</Command><Output>inv.xml</Output></CliToFile>
    </Plugin>
    <Plugin type="1" description="Execution" timeout="9900">
      <CliToStdout><Command>Drivesmith -u</Command></CliToStdout>
      <CliToFile><Command>Drivesmith -u -o update.xml</Command><Output>update.xml</Output></CliToFile>
      <CliforceToStdout><Command>Drivesmith -u -f</Command></CliforceToStdout>
      <CliforceToFile><Command>Drivesmith -u -f -o update.xml</Command><Output>update.xml</Output></CliforceToFile>
    </Plugin>
  </Plugins>
</PIEConfig>
)";

// The strings go in without XML escaping: a ">" redirection is legal element text, but "&" or "<"
// would break the document. The forced command is the plain one with " -f" at its end, even after
// a redirection.
std::string pieconfig_with(const std::string& inventory_command, const std::string& inventory_output,
                           const std::string& execution_command, const std::string& execution_output,
                           unsigned timeout) {
    auto plugin = [&](const char* description, const std::string& command, const std::string& output) {
        return std::string("    <Plugin type=\"0\" description=\"") + description + "\" timeout=\"" +
               std::to_string(timeout) + "\">\n      <Startfile>Drivesmith</Startfile>\n" +
               "      <CliToFile><Command>" + command + "</Command><Output>" + output + "</Output></CliToFile>\n" +
               "      <CliforceToFile><Command>" + command + " -f</Command><Output>" + output +
               "</Output></CliforceToFile>\n    </Plugin>\n";
    };
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig SchemaVersion=\"1.5\">\n  <Plugins>\n" +
           plugin("Inventory", inventory_command, inventory_output) +
           plugin("Execution", execution_command, execution_output) + "  </Plugins>\n</PIEConfig>\n";
}

std::string phase_plugin(const std::string& description, const std::string& command, unsigned timeout) {
    return "<Plugin type=\"2\" description=\"" + description + "\" timeout=\"" + std::to_string(timeout) +
           "\"><CliToStdout><Command>" + command + "</Command></CliToStdout></Plugin>";
}

std::string pieconfig_with_phases(const std::string& phase_plugins, std::string config) {
    // New plug-ins land after the existing ones. A config without this exactly indented tag makes
    // find() return npos, and insert() then throws std::out_of_range.
    config.insert(config.find("  </Plugins>"), phase_plugins + "\n");
    return config;
}

std::string pieconfig_with_phase_scripts(const std::string& config, const std::string& payload,
                                         const std::string& pre_install, const std::string& post_install) {
    std::string plugins;
    for (const auto& [kind, shell] : {std::pair{"PreInstall", pre_install}, {"PostInstall", post_install}}) {
        if (shell.empty()) continue;
        const std::string command = std::string(kind) + ".sh";
        plugins += phase_plugin(kind, command);
        // The trailing "exit 0" hides a failing last command; a phase that should fail has to call
        // exit itself in the given shell.
        write_script(payload + "/" + command, shell + "\nexit 0");
    }
    return plugins.empty() ? config : pieconfig_with_phases(plugins, config);
}

ActionFolder::ActionFolder() : path_(scratch_.mkdir("extract")) {
    char buffer[4096];
    previous_cwd_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("cannot enter " + path_);
    write_file(path_ + "/PIEConfig.xml", kShippedPieConfig);
}

// The body runs before the members are destroyed, so the process stops using facts_ and leaves the
// scratch folder while both still exist.
ActionFolder::~ActionFolder() {
    if (facts_installed_) InstallHostFacts(previous_facts_);
    (void)::chdir(previous_cwd_.c_str());
}

void ActionFolder::fake_module(const std::string& document, const std::string& stdout_text, int exit_code) {
    write_file(path_ + "/module.document", document);
    write_file(path_ + "/module.stdout", stdout_text);
    // A shell can end by a signal only by sending it to itself: -9 becomes "kill -9 $$", while 3
    // becomes "exit 3".
    std::string ending = exit_code < 0 ? "kill -" + std::to_string(-exit_code) + " $$\n"
                                       : "exit " + std::to_string(exit_code) + "\n";
    // The data files are found through $0, whatever the working directory, but the -o path is
    // relative to the caller's. The loop remembers the previous argument: for "-u -o update.xml",
    // prev is "-o" when a is "update.xml", so that becomes out. Without -o nothing is copied.
    write_script(path_ + "/Drivesmith",
                 "here=\"$(dirname \"$0\")\"\n"
                 "echo \"$*\" >> \"$here/module.args\"\n"
                 "cat \"$here/module.stdout\"\n"
                 "out=\nprev=\n"
                 "for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done\n"
                 "[ -n \"$out\" ] && cp \"$here/module.document\" \"$out\"\n" +
                     ending);
}

std::vector<std::string> ActionFolder::module_starts() const {
    return lines_of(read_file_or_empty(path_ + "/module.args"));
}

void ActionFolder::host(const std::string& os_release, const std::string& machine) {
    const std::string root = scratch_.mkdir("host");
    write_file(root + "/etc/os-release", os_release);
    // On a second call the original facts go back first; otherwise previous_facts_ would end up
    // pointing at the object that the assignment below destroys.
    if (facts_installed_) InstallHostFacts(previous_facts_);
    facts_ = std::make_unique<WexoHostFacts>(root, [machine](struct utsname* names) {
        std::strncpy(names->sysname, "Linux", sizeof names->sysname - 1);
        std::strncpy(names->machine, machine.c_str(), sizeof names->machine - 1);
        return 0;
    });
    previous_facts_ = InstallHostFacts(facts_.get());
    facts_installed_ = true;
}

std::string two_drive_inventory() {
    ScratchDir scratch;
    device_test::RecordList records;
    device_test::addSampleDrive(records);
    CDeviceInfo& second = device_test::addSampleDrive(records);
    second.setPCIInfo(0xa824, 0x2000, 0x144d, 0x1f2e);
    second.setDisplay("Ent NVMe U.2 3.2TB");
    second.setVersion("1.4.0");
    second.setEnumId("Serial Number: S4XYZ789");
    {
        CInventoryXMLWriter writer;
        if (!writer.GetXML(records.list(), scratch / "inv.xml")) throw std::runtime_error("inventory writer failed");
    }
    return read_file(scratch / "inv.xml");
}

std::string padded_document(const std::string& document, size_t bytes) {
    // One piece is 22 bytes and holds no "--", which XML forbids inside a comment. For bytes = 100
    // the comment grows 5, 27, 49, 71, stops past 50, and ends at 74 with its terminator.
    const std::string piece = "drive \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe; ";
    std::string comment = "<!-- ";
    while (comment.size() < bytes / 2) comment += piece;
    comment += "-->";
    std::string padded = document;
    // Steps over the XML declaration and other "<?" instructions to the root's start tag; a
    // comment or DOCTYPE ahead of the root would be mistaken for it.
    size_t root = padded.find('<');
    while (root != std::string::npos && padded.compare(root, 2, "<?") == 0) root = padded.find('<', root + 1);
    const size_t content = root == std::string::npos ? root : padded.find('>', root);
    const size_t end = padded.rfind("</");
    if (content == std::string::npos || end == std::string::npos || end < content)
        throw std::runtime_error("document without a root element");
    // The later position is filled first, so that the offset in content still holds for the second
    // insertion.
    padded.insert(end, comment);
    return padded.insert(content + 1, comment);
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("getrlimit failed");
    previous_soft_ = limit.rlim_cur;
    // The signal would end the test process; ignored, the write reports EFBIG instead.
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered; the untouched hard limit is what lets the destructor raise
    // it again without privileges.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit;
    (void)::getrlimit(RLIMIT_FSIZE, &limit);
    // The limit is lifted before the signal handler returns, so no write in between can meet the
    // cap with the signal active.
    limit.rlim_cur = previous_soft_;
    (void)::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous_handler_);
}

// Checks well-formedness, not validity against a DTD, and --nonet keeps xmllint off the network.
// The complaint receives standard error on success too, replacing its old content.
bool xmllint_accepts(const std::string& path, std::string* complaint) {
    sysio::SpawnResult r = sysio::spawn({"xmllint", "--noout", "--nonet", path});
    if (complaint) *complaint = r.err;
    return r.exited() && r.exit_code() == 0;
}

}  // namespace zpkg_test
