#pragma once

// wexoipmi-raw: sends one raw IPMI request through the library and prints the response, to check by hand that a
// host's management controller answers.
//
//   wexoipmi-raw [BYTE...]     bytes in hexadecimal: network function, command, data; "06 01" (Get Device ID)
//                              when none is given. A single argument may hold several bytes separated by blanks.
//
// Exit status: 0 a response arrived (its completion code is printed, whatever it is); 1 the library could not be
// initialised or no usable response arrived; 2 a bad command line.

#include <ostream>
#include <string>
#include <vector>

int RunWexoIpmiRaw(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
