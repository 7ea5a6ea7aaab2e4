#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace parcelon {

// True when the path does not exist (links followed; an unreadable path counts as missing).
bool path_is_missing(const std::string& path);
// Creates or truncates folder/name, mode 0666 before the umask; a failure is ignored.
void create_marker_file(const std::string& folder, const std::string& name);
// Removes folder/name; a failure is ignored.
void remove_marker_file(const std::string& folder, const std::string& name);
// The name appended to the base as a path component (an absolute name replaces the base); empty when the result
// is not valid UTF-8.
std::string join_path_text(const std::filesystem::path& base, const std::string& name);
// The path as text; empty when it is not valid UTF-8.
std::string path_to_text(const std::filesystem::path& path);
// The working folder; empty when it cannot be read or is not valid UTF-8.
std::string current_dir_text();
// Last component of the running executable's path; empty when unknown or not valid UTF-8.
std::string current_exe_name();
// Removes one trailing line feed and then, only then, one carriage return.
void trim_line_end(std::string& text);
// True in the delivered build.
bool is_release_build();

// The process's command line, recorded by main before anything else runs (the log headers print it).
void set_process_arguments(int argc, char** argv);
const std::vector<std::string>& process_arguments();

}  // namespace parcelon
