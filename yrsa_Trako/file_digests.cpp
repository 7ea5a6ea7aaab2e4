// MD5 and SHA-256 digests of texts and files (libcrypto's EVP digests), and the double-buffered file reader.
#include "yrsa_Trako/file_digests.h"

#include "yrsa_YrsaBaseUtils/sysio/unique_fd.h"

#include <ext/stdio_filebuf.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <optional>
#include <stdexcept>

namespace {

constexpr size_t kMd5Bytes = 16;
constexpr unsigned kSha256Bytes = 32;
constexpr size_t kFileBlock = 1024;
// The buffer and block DigestFile reads a file with.
constexpr int kDigestBufferBytes = 1024;
constexpr int kDigestBlockBytes = 384;

constexpr char saucHex[] = "0123456789abcdef";

std::unique_ptr<EVP_MD_CTX, MD5::EvpContextFree> newContext() {
    std::unique_ptr<EVP_MD_CTX, MD5::EvpContextFree> context(EVP_MD_CTX_new());
    if (context == nullptr) throw std::bad_alloc();
    return context;
}

// The value of one hexadecimal digit (0-9, A-F); -1 for any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---- MD5

void MD5::EvpContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

void MD5::MD5Init(MD5_CTX* context) {
    if (context->evp == nullptr) context->evp = newContext();
    if (EVP_DigestInit_ex(context->evp.get(), EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("MD5 is not available from libcrypto");
    }
}

void MD5::MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen) {
    if (inputLen == 0) return;
    if (EVP_DigestUpdate(context->evp.get(), input, inputLen) != 1) {
        throw std::runtime_error("MD5 update failed");
    }
}

void MD5::MD5Final(unsigned char digest[16], MD5_CTX* context) {
    unsigned int length = 0;
    const int done = EVP_DigestFinal_ex(context->evp.get(), digest, &length);
    EVP_MD_CTX_reset(context->evp.get());
    if (done != 1 || length != kMd5Bytes) throw std::runtime_error("MD5 final failed");
}

md5wrapper::md5wrapper() : md5(new MD5) {}

md5wrapper::~md5wrapper() { delete md5; }

std::string md5wrapper::getHashFromString(std::string text) {
    MD5::MD5_CTX context;
    md5->MD5Init(&context);
    md5->MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()));
    unsigned char digest[kMd5Bytes];
    md5->MD5Final(digest, &context);
    return convToString(digest);
}

std::string md5wrapper::hashit(std::string text) { return getHashFromString(std::move(text)); }

std::string md5wrapper::getHashFromFile(std::string filename) {
    // A digest of what could be read before a read error would pass for the file's: any failure is "-1". A link is
    // not opened: its digest would vouch for whatever it names at the moment.
    sysio::UniqueFd file(::open(filename.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return "-1";
    try {
        MD5::MD5_CTX context;
        md5->MD5Init(&context);
        unsigned char block[kFileBlock];
        for (;;) {
            const ssize_t got = ::read(file.get(), block, sizeof block);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return "-1";
            if (got == 0) break;
            md5->MD5Update(&context, block, static_cast<unsigned int>(got));
        }
        unsigned char digest[kMd5Bytes];
        md5->MD5Final(digest, &context);
        return convToString(digest);
    } catch (const std::runtime_error&) {
        return "-1";
    }
}

std::string md5wrapper::convToString(const unsigned char* bytes) {
    std::string text;
    text.reserve(2 * kMd5Bytes);
    for (size_t i = 0; i < kMd5Bytes; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// ---- SHA-256

CSHA::CSHA() : m_context(newContext()) { start(); }

CSHA::~CSHA() = default;

void CSHA::start() {
    if (EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available from libcrypto");
    }
    m_bDataAdded = false;
}

void CSHA::Reset() { start(); }

void CSHA::AddData(const char* data, int32_t length) {
    if (length < 0) throw std::string("FileDigest ERROR: in CSHA::AddData(), Data Length should be >= 0!");
    if (length > 0 && EVP_DigestUpdate(m_context.get(), data, static_cast<size_t>(length)) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
    m_bDataAdded = true;
}

void CSHA::FinalDigest(char* output) {
    if (!m_bDataAdded) throw std::string("FileDigest ERROR: in CSHA::FinalDigest(), No data Added before call!");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const int done = EVP_DigestFinal_ex(m_context.get(), digest, &length);
    start();
    if (done != 1 || length != kSha256Bytes) throw std::runtime_error("SHA-256 final failed");
    std::memcpy(output, digest, kSha256Bytes);
}

void CSHA::DigestFile(const std::string& path, char* output) {
    // A link is not opened (its digest would vouch for whatever it names at the moment); the stream reads the very
    // file opened so, through its descriptor: no second open by name, nor one through /proc, which a rescue system
    // or an ESXi host may not have mounted.
    sysio::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    std::optional<__gnu_cxx::stdio_filebuf<char>> source;
    if (opened.valid()) {
        source.emplace(opened.get(), std::ios::in | std::ios::binary);
        // The file buffer closes the descriptor from here on.
        if (source->is_open()) opened.release();
    }
    if (!source || !source->is_open()) {
        throw std::string("FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot open File " + path + "!");
    }
    std::istream file(&*source);
    Reset();
    // An empty file has a digest too: that of no data.
    AddData(nullptr, 0);
    char buffer[kDigestBufferBytes] = {};
    CDoubleBuffering reader(file, buffer, kDigestBufferBytes, kDigestBlockBytes);
    char block[kDigestBlockBytes];
    for (int got = reader.GetData(block); got > 0; got = reader.GetData(block)) AddData(block, got);
    // A read error ends the reading like the end of the file would: what was read is not the file's digest.
    if (file.bad()) {
        Reset();
        throw std::string("FileDigest ERROR: in IMessageDigest::DigestFile(): Cannot read File " + path + "!");
    }
    source->close();
    FinalDigest(output);
}

void CSHA::CalculateSHA256(const std::string& input, bool isFile, char* output) {
    char digest[64] = {};
    if (isFile) {
        DigestFile(input, digest);
    } else {
        AddData(input.data(), static_cast<int32_t>(input.size()));
        FinalDigest(digest);
    }
    Binary2Hex(reinterpret_cast<const unsigned char*>(digest), kSha256Bytes, output);
}

void CSHA::Char2Hex(unsigned char byte, char* output) {
    output[0] = saucHex[byte >> 4];
    output[1] = saucHex[byte & 0x0F];
    output[2] = '\0';
}

void CSHA::Binary2Hex(const unsigned char* bytes, int count, char* output) {
    output[0] = '\0';
    for (int i = 0; i < count; ++i) Char2Hex(bytes[i], output + 2 * i);
}

bool CSHA::Hex2Char(const char* pair, unsigned char& byte) {
    const int high = hexDigit(pair[0]);
    const int low = high < 0 ? -1 : hexDigit(pair[1]);
    if (high < 0 || low < 0) return false;
    byte = static_cast<unsigned char>(high << 4 | low);
    return true;
}

bool CSHA::Hex2Binary(const char* text, unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        if (!Hex2Char(text + 2 * i, bytes[i])) return false;
    }
    return true;
}

// ---- CDoubleBuffering

CDoubleBuffering::CDoubleBuffering(std::istream& file, char* buffer, int size, int defaultDataLen)
    : m_rFile(file), m_iSize(size), m_iHalfSize(size / 2), m_iDefaultDataLen(defaultDataLen), m_pBuffer(buffer) {
    if (size % 2 != 0) throw "CDoubleBuffering: m_iSize should be Even Number!";
    const auto* source = dynamic_cast<const std::filebuf*>(file.rdbuf());
    if (source == nullptr || !source->is_open() || file.bad()) {
        throw "CDoubleBuffering: Referenced File not Opened or in Bad State!";
    }
    if (defaultDataLen < 1 || defaultDataLen > m_iHalfSize) throw "CDoubleBuffering: Illegal Construction Data!";
    m_iEnd = readHalf(m_pBuffer);
}

int CDoubleBuffering::readHalf(char* into) {
    m_rFile.read(into, m_iHalfSize);
    return static_cast<int>(m_rFile.gcount());
}

int CDoubleBuffering::GetData(char* output, int dataLen) {
    if (dataLen == -1) dataLen = m_iDefaultDataLen;
    if (dataLen < 1 || dataLen > m_iHalfSize) throw "CDoubleBuffering::GetData(): Illegal iDataLen!";
    if (m_bEndOfData) return 0;

    int end = m_iPosition + dataLen;
    if (end < m_iEnd) {
        std::memcpy(output, m_pBuffer + m_iPosition, static_cast<size_t>(dataLen));
        m_iPosition = end;
        return dataLen;
    }
    if (m_rFile.eof() || m_rFile.bad()) {
        m_bEndOfData = true;
        const int left = m_iEnd - m_iPosition;
        std::memcpy(output, m_pBuffer + m_iPosition, static_cast<size_t>(left));
        return left;
    }
    if (!m_bSecondHalf) {
        m_iEnd += readHalf(m_pBuffer + m_iEnd);
        if (m_iEnd < end) {
            m_bEndOfData = true;
            const int left = m_iEnd - m_iPosition;
            std::memcpy(output, m_pBuffer + m_iPosition, static_cast<size_t>(left));
            return left;
        }
        std::memcpy(output, m_pBuffer + m_iPosition, static_cast<size_t>(dataLen));
        m_iPosition = end;
        m_bSecondHalf = true;
        return dataLen;
    }
    // In the second half: the next half of the file goes into the first, and the block wraps round.
    const int count = readHalf(m_pBuffer);
    m_iEnd = count;
    end %= m_iSize;
    const int tail = m_iSize - m_iPosition;
    std::memcpy(output, m_pBuffer + m_iPosition, static_cast<size_t>(tail));
    if (count < end) {
        m_bEndOfData = true;
        std::memcpy(output + tail, m_pBuffer, static_cast<size_t>(count));
        return tail + count;
    }
    std::memcpy(output + tail, m_pBuffer, static_cast<size_t>(dataLen - tail));
    m_iPosition = end;
    m_bSecondHalf = false;
    return dataLen;
}
