#pragma once

// An extraction folder for the inventory and execution actions: PIEConfig.xml, package.xml and a fake device
// module "Drivesmith", entered as the working folder for the test's lifetime (the actions write their files
// relative to it, as they do during a run).
#include "test_support/scratch_dir.h"
#include "yrsa_YrsaBaseUtils/wexo/wexo_host_facts.h"

#include <memory>
#include <string>
#include <vector>

namespace zpkg_test {

// PIEConfig.xml as the package ships it: Inventory "Drivesmith -i -o inv.xml" (600 s), Execution
// "Drivesmith -u -o update.xml" / forced "Drivesmith -u -f -o update.xml" (9900 s).
extern const char* const kShippedPieConfig;

// A payload configuration of one firmware image whose signature must be checked post-quantum.
inline constexpr const char* kPqcImage =
    R"(<PayloadConfiguration><Image type="FRMW" filename="fw.bin" id="0" PQCValidationRequired="true"/></PayloadConfiguration>)";

// A PIEConfig.xml with one Inventory and one Execution plug-in, both with Startfile Drivesmith.
std::string pieconfig_with(const std::string& inventory_command, const std::string& inventory_output,
                           const std::string& execution_command, const std::string& execution_output,
                           unsigned timeout = 600);

// One plug-in of the installation phases ("PreInstall", "PostInstall", "UnInstall") whose CliToStdout command is
// `command`.
std::string phase_plugin(const std::string& description, const std::string& command, unsigned timeout = 60);

// PIEConfig.xml `config` with the given installation-phase plug-ins added to its Plugins.
std::string pieconfig_with_phases(const std::string& phase_plugins, std::string config = kShippedPieConfig);

// PIEConfig.xml `config` with a PreInstall and a PostInstall plug-in whose commands are the scripts "PreInstall.sh"
// and "PostInstall.sh", written into the payload folder from the given shell; a phase whose shell is empty is left
// out.
std::string pieconfig_with_phase_scripts(const std::string& config, const std::string& payload,
                                         const std::string& pre_install, const std::string& post_install);

class ActionFolder {
public:
    ActionFolder();
    ~ActionFolder();
    ActionFolder(const ActionFolder&) = delete;
    ActionFolder& operator=(const ActionFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const ScratchDir& scratch() const { return scratch_; }

    // The fake module: every start appends its arguments as one line to "module.args"; it prints `stdout_text`,
    // copies `document` to the file named after -o (when given), then exits with `exit_code` (a negative code:
    // it kills itself with that signal).
    void fake_module(const std::string& document, const std::string& stdout_text = "", int exit_code = 0);
    // Argument lines of every module start so far.
    std::vector<std::string> module_starts() const;

    // os-release of the host facts in force during the test, and the kernel's machine name.
    void host(const std::string& os_release, const std::string& machine = "x86_64");

private:
    ScratchDir scratch_;
    std::string path_;
    std::string previous_cwd_;
    std::unique_ptr<WexoHostFacts> facts_;
    const WexoHostFacts* previous_facts_ = nullptr;
    bool facts_installed_ = false;
};

// The inventory document the device module's own writer produces for two drives.
std::string two_drive_inventory();

// The document with comments of at least `bytes` bytes in all around the content of its root element, half before
// it and half after it, ASCII and two-, three- and four-byte characters mixed so that reads cut through characters:
// as valid as the document, as large as asked, and with its content in the middle.
std::string padded_document(const std::string& document, size_t bytes);

// While it lives, no file this process (or a child it starts) writes may grow beyond `bytes`: a write past that
// fails with EFBIG, as one on a full disk fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long previous_soft_;
    void (*previous_handler_)(int);
};

// xmllint --noout on a file: true when it is well formed.
bool xmllint_accepts(const std::string& path, std::string* complaint = nullptr);

}  // namespace zpkg_test
