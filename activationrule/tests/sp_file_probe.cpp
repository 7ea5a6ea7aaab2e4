// Reads one file with SPModuleFile in a process of its own, so that the message catalogue cache starts empty:
// prints "read <unicode flag>" and the text, or "code <error code>" and the exception's message.

#include "activationrule/sp_exception.h"
#include "activationrule/sp_module_file.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <file>\n";
        return 2;
    }
    try {
        const SPModuleFile file{SPString(argv[1])};
        std::cout << "read " << file.IsUnicode() << '\n' << file.GetText();
    } catch (const SPException& error) {
        std::cout << "code " << error.GetCode() << '\n' << error.GetMessage();
    }
    return 0;
}
