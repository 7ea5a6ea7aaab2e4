// The package executable's run sequence over the stand-in front end (test only).
#include "Parcelon/run_main.h"

int main(int argc, char** argv) { return parcelon::run_main(argc, argv); }
