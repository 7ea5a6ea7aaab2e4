/*
 * Turns the module's arguments into flags and file names that the rest of the program reads
 * through the getters. One loop walks the arguments from left to right and stores each option as
 * it is met, so order matters for the debug log name. A rejected line prints the usage text and
 * returns false, with whatever was stored before it still set. When no "-d" was given, a marker
 * file in the working folder can switch debugging on at the end.
 */
#include "drivesmith/command_line_parser.h"

#include "yrsa_YrsaBaseUtils/platform/logger.h"
#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <cstring>
#include <iostream>

const char CCommandLineParser::kUsageText[] =
    "\n"
    "Usage: -h\n"
    "\tProvides detailed help information\n"
    "\n"
    "Usage: -i [-o <output filename>] [-debug]\n"
    "\tProvides inventory information of all identified devices.\n"
    "\t-o Specifies the output filename.\n"
    "\t-d Specifies to create a debug log file.\n"
    "\n"
    "Usage: -u [-s <image folder>] [-f] [-o <output filename>] [-debug [filename]]\n"
    "===========================================================================\n";

CCommandLineParser::CCommandLineParser() = default;

CCommandLineParser::~CCommandLineParser() = default;

void CCommandLineParser::printUsage() { std::cout << kUsageText << std::flush; }

bool CCommandLineParser::parseCLI(int argc, char* argv[]) {
    if (argc <= 1 || argv == nullptr) {
        printUsage();
        return false;
    }

    // "-i" and "-u" choose the debug log name that "-d" or the debug marker falls back on; the later one wins.
    std::string pendingDebugName;
    // The position is a member that starts at 1, past the program's name, and is not reset: an
    // object can parse one command line only.
    while (m_argIndex < argc) {
        const char* arg = argv[m_argIndex++];
        // A null entry becomes an empty text, which matches no option and so ends in the usage
        // text.
        if (arg == nullptr) arg = "";

        if (std::strcmp(arg, "-i") == 0) {
            m_inventory = true;
            pendingDebugName = "debug_inv.log";
        } else if (std::strcmp(arg, "-u") == 0) {
            m_update = true;
            pendingDebugName = "debug_update.log";
        } else if (std::strcmp(arg, "-o") == 0) {
            if (m_argIndex >= argc || argv[m_argIndex] == nullptr) {
                printUsage();
                return false;
            }
            // Whatever follows is the file name, even a text that looks like an option.
            m_outputFileName = argv[m_argIndex++];
        } else if (std::strcmp(arg, "-d") == 0) {
            CPlatformLayer::CreateEmptyQulmDebuLogFile();
            // Takes the name chosen so far: "-i -d" logs to debug_inv.log, "-i -d my.log" to
            // my.log.
            m_debugFileName = pendingDebugName;
            m_debug = true;
            if (m_argIndex >= argc) return true;
            const char* next = argv[m_argIndex];
            // A text starting with '-' is left for the next round as an option.
            if (next != nullptr && next[0] != '-') {
                m_debugFileName = next;
                ++m_argIndex;
            }
        } else if (std::strcmp(arg, "-f") == 0) {
            m_forceMode = true;
        } else if (std::strcmp(arg, "-v") == 0) {
            m_verify = true;
        } else if (std::strcmp(arg, "-h") == 0) {
            printUsage();
            // Ends parsing as a success; options after "-h" are not read.
            return true;
        } else {
            printUsage();
            return false;
        }
    }

    if (m_debug) return true;
    // The package runner switches debugging on by leaving the marker in the working folder.
    if (CPlatformLayer::IsFileExits(strEnableLogFileName)) {
        m_debugFileName = pendingDebugName;
        m_debug = true;
    }
    return true;
}
