#pragma once

// Reads a module log back as its entries: the source file's base name, the line and the message of each entry. A
// message of several lines (a status block dump) keeps its line breaks.

#include <regex>
#include <string>
#include <vector>

namespace drivesmith_test {

struct LogEntry {
    std::string file;
    int line = 0;
    std::string message;
};

inline std::vector<LogEntry> log_entries(const std::string& text) {
    static const std::regex head(R"(^\[[^\]]*\] : *([^:]+): *([0-9]+): (.*)$)");
    std::vector<LogEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string row = text.substr(start, end - start);
        std::smatch m;
        if (std::regex_match(row, m, head)) {
            entries.push_back({m[1], std::stoi(m[2]), m[3]});
        } else if (!entries.empty()) {
            entries.back().message += "\n" + row;
        }
        start = end + 1;
    }
    return entries;
}

inline std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> messages;
    for (const LogEntry& e : log_entries(text)) messages.push_back(e.message);
    return messages;
}

}  // namespace drivesmith_test
