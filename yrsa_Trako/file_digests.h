#pragma once

// The two digests that prove what the staging library stages, both as lower-case hexadecimal text: MD5 through
// md5wrapper (the protocol's copy lists, chunks and manifests name MD5) and SHA-256 through CSHA, which reads
// files through CDoubleBuffering. libcrypto computes both; these classes keep the library's interfaces and texts.
//
// Failures: md5wrapper::getHashFromFile answers "-1" (no digest can equal it) for a file it cannot open or read;
// CSHA throws its texts as std::string; CDoubleBuffering throws its texts as character-string constants. Neither
// digest opens a symbolic link: a link counts as a file that cannot be opened.

#include <openssl/types.h>

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <string>

// The MD5 routines, under the names of RFC 1321, over a context the caller supplies.
class MD5 {
public:
    struct EvpContextFree {
        void operator()(EVP_MD_CTX* context) const;
    };
    struct MD5_CTX {
        std::unique_ptr<EVP_MD_CTX, EvpContextFree> evp;
    };

    // Starts a digest. Throws std::runtime_error when libcrypto offers no MD5 (a FIPS-only host).
    void MD5Init(MD5_CTX* context);
    void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
    // Writes the 16 digest bytes and clears the context.
    void MD5Final(unsigned char digest[16], MD5_CTX* context);
};

class md5wrapper {
public:
    md5wrapper();
    ~md5wrapper();
    md5wrapper(const md5wrapper&) = delete;
    md5wrapper& operator=(const md5wrapper&) = delete;

    // The MD5 of the text's bytes, 32 lower-case hexadecimal characters.
    std::string getHashFromString(std::string text);
    std::string hashit(std::string text);
    // The MD5 of the file's bytes; "-1" when the file cannot be opened or a read fails.
    std::string getHashFromFile(std::string filename);
    // 16 digest bytes as 32 lower-case hexadecimal characters.
    static std::string convToString(const unsigned char* bytes);

private:
    MD5* md5;
};

// SHA-256 of bytes, of a text or of a file.
class CSHA {
public:
    CSHA();
    ~CSHA();
    CSHA(const CSHA&) = delete;
    CSHA& operator=(const CSHA&) = delete;

    // Starts over: no data added.
    void Reset();
    // Adds bytes (a length of 0 counts as data added: the digest of no data). Throws below 0.
    void AddData(const char* data, int32_t length);
    // Writes the 32 digest bytes and starts over. Throws when nothing was added since the last start, leaving the
    // object as it was.
    void FinalDigest(char* output);
    // Digests the whole file (an empty one included) into 32 bytes. Throws when it cannot be opened or read.
    void DigestFile(const std::string& path, char* output);
    // The 64-character lower-case hexadecimal digest of a file (isFile) or of a text's bytes, with a terminating
    // zero, into `output` (65 bytes at least). A text is added to what earlier AddData calls left, without a reset.
    void CalculateSHA256(const std::string& input, bool isFile, char* output);

    // Two lower-case hexadecimal digits of a byte and a terminating zero (3 bytes).
    static void Char2Hex(unsigned char byte, char* output);
    // Two lower-case hexadecimal digits per byte, zero-terminated; the empty text for a count of 0 or less.
    static void Binary2Hex(const unsigned char* bytes, int count, char* output);
    // The byte of two hexadecimal digits (0-9 and capital A-F only); false for anything else.
    static bool Hex2Char(const char* pair, unsigned char& byte);
    // `count` bytes of `count` digit pairs; false at the first pair that is none (the bytes before it written).
    static bool Hex2Binary(const char* text, unsigned char* bytes, int count);

private:
    void start();

    bool m_bDataAdded = false;
    std::unique_ptr<EVP_MD_CTX, MD5::EvpContextFree> m_context;
};

// Reads a file in blocks through a caller's buffer of two halves, one whole half read from the file at a time.
class CDoubleBuffering {
public:
    // Checks its data (an even buffer size, a stream over an open file in good state, a default block length
    // between 1 and half the buffer) and reads the first half. The stream is a file stream, or one over a file
    // buffer bound to a descriptor already opened (as DigestFile reads the very file it opened).
    CDoubleBuffering(std::istream& file, char* buffer, int size, int defaultDataLen);

    // Copies the next block of `dataLen` bytes (-1: the default length) to `output`: the block length while the
    // file lasts, then what is left, then 0.
    int GetData(char* output, int dataLen = -1);

private:
    int readHalf(char* into);

    std::istream& m_rFile;
    int m_iSize;
    int m_iHalfSize;
    int m_iDefaultDataLen;
    int m_iPosition = 0;
    int m_iEnd = 0;
    bool m_bSecondHalf = false;
    bool m_bEndOfData = false;
    char* m_pBuffer;
};
