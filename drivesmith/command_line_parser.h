#pragma once

#include <string>

// The device module's command line: "-i", "-u", "-o <file>", "-d [file]", "-f", "-v", "-h". Options match only
// as exactly these two characters.
class CCommandLineParser {
public:
    CCommandLineParser();
    virtual ~CCommandLineParser();

    // Parses the whole command line once. False means rejected; the usage text has then been printed.
    bool parseCLI(int argc, char* argv[]);
    void printUsage();

    std::string getDebugFilename() const { return m_debugFileName; }
    std::string getOutputFileName() const { return m_outputFileName; }
    bool isInventory() const { return m_inventory; }
    bool isUpdate() const { return m_update; }
    bool isDebug() const { return m_debug; }
    bool isForceMode() const { return m_forceMode; }
    bool isVerify() const { return m_verify; }

    // The usage text, byte for byte as the package's tooling shows it (it names "-debug" and "-s", which the
    // parser does not accept).
    static const char kUsageText[];

private:
    std::string m_debugFileName;
    std::string m_outputFileName;
    bool m_forceMode = false;
    bool m_debug = false;
    bool m_inventory = false;
    bool m_update = false;
    bool m_verify = false;
    int m_argIndex = 1;
};
