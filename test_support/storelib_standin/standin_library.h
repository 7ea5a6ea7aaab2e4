#pragma once

// What the stand-in storelib libraries share: little-endian field access, their own file name, the scenario file
// (named after the library's file, so each variant of a family has its own) and the journal of calls.
//
// Included by the one source file of each stand-in library after it has defined kFolderVariable (the environment
// variable naming the stand-in's folder) and kJournalName. Everything here has internal linkage on purpose: each
// loaded copy keeps its own state, and no symbol of it can make a copy impossible to unload.

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using nlohmann::json;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        text += b;
    }
    return text;
}
std::string hex_id(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

std::string own_file_name() {
    static const std::string name = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&own_file_name), &info) == 0 || info.dli_fname == nullptr) {
            return std::string("?");
        }
        std::string path = info.dli_fname;
        return path.substr(path.rfind('/') + 1);
    }();
    return name;
}

std::string folder() {
    const char* dir = std::getenv(kFolderVariable);
    return dir ? dir : "";
}
std::string scenario_path() { return folder() + "/" + own_file_name() + ".json"; }

std::FILE*& journal_file() {
    static std::FILE* file = nullptr;
    return file;
}

// Kept open between calls (a download sends thousands of chunks); each line is flushed at once so a test reading
// the journal while the copy is loaded sees every call.
void journal(json entry) {
    if (folder().empty()) return;
    std::FILE*& file = journal_file();
    if (file == nullptr) file = std::fopen((folder() + "/" + kJournalName).c_str(), "ae");
    if (file == nullptr) return;
    entry["lib"] = own_file_name();
    const std::string line = entry.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

// The scenario as the file holds it. Parsed again only when the file changed since the last call, so that a
// download of thousands of chunks does not parse it thousands of times.
struct CachedScenario {
    json doc = json::object();
    bool present = false;
    struct stat seen {};
};
CachedScenario& cache() {
    static CachedScenario cached;
    return cached;
}
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
json& load_scenario() {
    CachedScenario& cached = cache();
    struct stat now {};
    if (::stat(scenario_path().c_str(), &now) != 0) {
        cached = CachedScenario{};
        return cached.doc;
    }
    if (cached.present && same_file(cached.seen, now)) return cached.doc;
    std::ifstream in(scenario_path());
    json s = json::parse(in, nullptr, /*allow_exceptions=*/false);
    cached.doc = s.is_object() ? s : json::object();
    cached.present = true;
    cached.seen = now;
    return cached.doc;
}
void save_scenario(const json& s) {
    {
        std::ofstream out(scenario_path(), std::ios::trunc);
        out << s.dump(1);
    }
    CachedScenario& cached = cache();
    cached.present = ::stat(scenario_path().c_str(), &cached.seen) == 0;
}

__attribute__((constructor)) void on_load() { journal({{"text", "load"}}); }
__attribute__((destructor)) void on_unload() {
    journal({{"text", "unload"}});
    if (std::FILE*& file = journal_file()) {
        std::fclose(file);
        file = nullptr;
    }
}

}  // namespace
