/*
 * Logs SHA-256 digests of temp.exe, first of the file as a whole and then of the members it holds
 * as a zip archive. The file is opened twice: log_file_digest reads one descriptor to its end, and
 * the archive reader gets a second one that starts at offset zero. Data passes through 64 KiB
 * stack buffers into a Sha256 object, one per file or member. Failures are logged, not returned,
 * and a failed whole-file digest does not stop the member listing.
 */
#include "Parcelon/package_file_list.h"

#include "yrsa_common_utility/text_codec.h"
#include "yrsa_logger/package_log.h"
#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"
#include "yrsa_pkg_extractor/zip_reader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace parcelon {

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Incremental SHA-256: the upload archive and its members are digested as they are read, not held whole.
class Sha256 {
public:
    // A null ctx_ is the single failure state: a failed allocation, init or update leaves it null,
    // later updates do nothing and hex() returns empty text.
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
    }
    bool ok() const { return static_cast<bool>(ctx_); }
    void update(const char* data, size_t size) {
        if (ctx_ && EVP_DigestUpdate(ctx_.get(), data, size) != 1) ctx_.reset();
    }
    // 64 lowercase hexadecimal digits, or empty when the digest failed.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Finalising ends the digest, so hex() is good for one call, after the last update.
        if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return {};
        static const char* const kHex = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first: byte 0x3f gives "3" then "f", and the 32 bytes of SHA-256 give 64
            // digits.
            text += kHex[digest[i] >> 4];
            text += kHex[digest[i] & 0xf];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx_;
};

sysio::UniqueFd open_no_follow(const std::string& path) {
    return sysio::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

void log_file_digest(const std::string& path) {
    sysio::UniqueFd fd = open_no_follow(path);
    if (!fd) {
        log_message("Error opening file " + path + " : " + std::strerror(errno), LogKind::DebugOnly);
        return;
    }
    Sha256 sha;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_message("Error reading file " + path + ": " + std::strerror(errno), LogKind::DebugOnly);
            return;
        }
        if (n == 0) break;
        sha.update(buffer, static_cast<size_t>(n));
    }
    log_message("SHA-256 hash of " + path + ": " + sha.hex(), LogKind::DebugOnly);
}

}  // namespace

void list_package_files(const std::string& folder) {
    const std::string path = folder + "/temp.exe";
    struct stat st;
    // lstat looks at the entry itself, so a link, even a dangling one, passes here and is then
    // refused by the opens below.
    if (::lstat(path.c_str(), &st) != 0) {
        log_message("temp.exe does not exist", LogKind::DebugOnly);
        return;
    }
    log_file_digest(path);

    sysio::UniqueFd fd = open_no_follow(path);
    if (!fd) {
        log_message("Error opening file " + path + " : " + std::strerror(errno), LogKind::DebugOnly);
        return;
    }
    std::string error;
    auto archive = zip::ZipArchive::open(fd.get(), error);
    if (!archive) {
        log_message("Error opening file " + path + " : " + error, LogKind::DebugOnly);
        return;
    }
    log_message("Extracting contents of " + path + ":", LogKind::DebugOnly);
    for (size_t i = 0; i < archive->entries().size(); ++i) {
        const std::string name = utf8_lossy(archive->entries()[i].name);
        auto member = archive->open_member(i, error);
        if (!member) {
            log_message("Error accessing file in  " + path + " : " + error, LogKind::DebugOnly);
            continue;
        }
        Sha256 sha;
        char buffer[64 * 1024];
        ptrdiff_t n;
        while ((n = member->read(buffer, sizeof buffer)) > 0) sha.update(buffer, static_cast<size_t>(n));
        // The loop ends on 0 at the end of the member or on a negative error. After an error the
        // digest would cover only part of the content, so it is not logged and the next member
        // follows.
        if (n < 0) {
            log_message("Error reading file from " + name + ": " + member->error(), LogKind::DebugOnly);
            continue;
        }
        log_message("- " + name + ": " + sha.hex(), LogKind::DebugOnly);
    }
}

}  // namespace parcelon
