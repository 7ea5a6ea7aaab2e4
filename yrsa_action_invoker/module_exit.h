#pragma once

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_action_invoker/module_runner.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parcelon {

// What the inventory and execution actions share about one device-module run.

// The exit code of a child that exited; nothing when it ended on a signal or never started (wait status 1).
std::optional<int> normal_exit_code(int wait_status);

// The platform's text for how a child ended: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status);

// Cuts a plug-in command line at the first of the tokens (tried in list order) that occurs anywhere in it: the
// token and everything after it go, a blank before it stays. True when the command was cut, so that the module's
// standard output is to be written to the plug-in's output file instead.
bool cut_at_redirection(std::string& command, const std::vector<std::string>& tokens);

// Creates or truncates a file for writing (mode 0666 before the umask; a symbolic link at the path is refused).
sysio::UniqueFd create_text_file(const std::string& path);
// Writes all bytes; false on a write error.
bool write_all(int fd, std::string_view bytes);

enum class TextFileWrite { Written, CreateFailed, WriteFailed };

// create_text_file, then write_all. A write that fails leaves the file empty, never holding the text's start only.
TextFileWrite write_text_file(const std::string& path, std::string_view text);

// The same with the module's whole standard output as the text (ModuleRunResult::stdout_document, invalid UTF-8
// replaced as in the run summary), read in pieces from its file. Output that was not kept whole (no such file, or a
// failed write to it) is a WriteFailed too: the result file is left empty rather than cut.
TextFileWrite write_module_output(const ModuleRunResult& run, const std::string& path);

}  // namespace parcelon
