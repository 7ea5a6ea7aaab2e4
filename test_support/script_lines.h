#pragma once

// The scripts and journals of the test stand-ins keep one value per line; a value's own line breaks travel as "\n".

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zpkg_test {

inline std::string unescape_newlines(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline std::string escape_newlines(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The "key=value" lines of a stand-in's script, in order, values with their line breaks restored; other lines
// are skipped.
inline std::vector<std::pair<std::string, std::string>> script_settings(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> settings;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        settings.emplace_back(std::string(line.substr(0, eq)), unescape_newlines(line.substr(eq + 1)));
    }
    return settings;
}

// Appends `call` as one line to the journal file the environment variable `variable` names, when it is set: the
// journal outlives the process, so black-box tests read what a stand-in linked into a program was asked.
inline void journal_call(const char* variable, std::string_view call) {
    const char* path = std::getenv(variable);
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = std::string(call) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace zpkg_test
