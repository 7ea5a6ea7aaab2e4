/*
 * Passes the command line to `run_main`, whose return value becomes the exit status.
 */
#include "Parcelon/run_main.h"

int main(int argc, char** argv) { return parcelon::run_main(argc, argv); }
