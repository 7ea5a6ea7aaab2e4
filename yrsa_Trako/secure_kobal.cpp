// The secureKobal object: construction and destruction.
#include "yrsa_Trako/secure_kobal.h"

#include <sstream>

secureKobal::secureKobal() {
    // The members took their initial values above; the debug log comes first so that everything after it is
    // logged.
    openKobalDebugLog(__FILE__, __LINE__);
}

secureKobal::~secureKobal() { closeKobalDebugLog(); }

int Ascii2Hex(const std::string& text) {
    std::istringstream in(text);
    int value = 0;
    in >> std::hex >> value;
    return in.fail() ? 0 : value;
}
