// Test tool: runs CSMBIOSInventory operations named on the command line, in order, and prints one line each, so
// that black-box tests read the host's SMBIOS sources at their production paths inside the namespace harness.
//
//   load                          Initialize: "load: <0|1> source=<sysfs|mem|esxi|none>"
//   get:<Name>                    BiosVersion, VendorName, ProductName, ManufacturerName, SerialNumber, OEMName,
//                                 SystemID, SystemIdFromMemory, OSType: "<Name>: [text]"
//   struct:<type>:<instance>      "struct <type> <instance>: length=<n> handle=<n>" or "... missing"
//   data:<type>:<offset>:<length>:<instance>   "data ...: true [text]" (type 208: hex bytes) or "... false"
//   count:<type> | token:<hex> | cmos | enclosure | oem:<instance> | nvmeraid | terminate
//   bdf:<type>:<valueOffset>:<stringOffset>:<bus>:<devfn>:<busOffset>:<devfnOffset>
#include "yrsa_YrsaBaseUtils/smbios/smbios_inventory.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Cuts at every colon and keeps empty parts, so "count:9" gives "count" and "9", and "load" gives
// itself alone. There is always at least one part, which main relies on when it reads a[0]. In the
// last round colon is npos, and substr cuts the oversized length down to the rest of the text.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// from_chars leaves value alone when the text does not begin with a number or overflows a long, so
// both give -1. A leading minus is accepted ("-104"), characters after the digits are ignored, and
// a "0x" prefix is not understood: in base 16, "0x5c" stops at the x and gives 0.
long number(const std::string& text, int base = 10) {
    long value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return value;
}

std::string hex_bytes(const std::string& bytes) {
    std::string out;
    char b[4];
    // The unsigned type matters: a plain char of 80h or above could be negative and print as eight
    // digits. As it is, a space, two digits and the terminating null just fill b.
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof(b), out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

void print(const std::string& line) { std::printf("%s\n", line.c_str()); }

}  // namespace

// One inventory serves the whole command line, so each operation sees the state the earlier ones
// left behind, and their order is part of the test. An operation with the wrong number of parts
// matches no branch and ends in the unknown case.
int main(int argc, char** argv) {
    CSMBIOSInventory inventory;
    for (int i = 1; i < argc; ++i) {
        const std::string op = argv[i];
        const std::vector<std::string> a = split(op);
        const std::string& what = a[0];
        if (what == "load") {
            bool loaded = inventory.Initialize();
            // The order of the tests decides the word: a failed load gives "none" whatever the
            // other queries say, ESXi mode goes before a mapped table, and "sysfs" is what remains
            // when neither holds.
            const char* source = !loaded ? "none" : inventory.esxiMode() ? "esxi" : inventory.mappedTable() ? "mem" : "sysfs";
            print(std::string("load: ") + (loaded ? "1" : "0") + " source=" + source);
        } else if (what == "get" && a.size() == 2) {
            const std::string& n = a[1];
            std::string v;
            if (n == "BiosVersion") v = inventory.GetBiosVersion();
            else if (n == "VendorName") v = inventory.GetVendorName();
            else if (n == "ProductName") v = inventory.GetProductName();
            else if (n == "ManufacturerName") v = inventory.GetManufacturerName();
            else if (n == "SerialNumber") v = inventory.GetSerialNumber();
            else if (n == "OEMName") v = inventory.GetOEMName();
            else if (n == "SystemID") v = inventory.GetSystemID();
            else if (n == "SystemIdFromMemory") v = inventory.GetSystemIdFromMemory();
            else if (n == "OSType") v = inventory.GetOSType();
            else v = "?unknown getter";
            // An unknown getter name shows up inside the brackets and the run goes on, unlike an
            // unknown operation, which ends it.
            print(n + ": [" + v + "]");
        } else if (what == "struct" && a.size() == 3) {
            int length = 0;
            const uint8_t* s = nullptr;
            std::string head = "struct " + a[1] + " " + a[2] + ": ";
            // s is read only after the call returned true. The handle is the little-endian word at
            // offsets 2 and 3 of the structure, so bytes 34 12 print as 4660.
            if (inventory.getSMBIOSStruct(length, s, static_cast<int>(number(a[1])), static_cast<int>(number(a[2]))))
                print(head + "length=" + std::to_string(length) + " handle=" + std::to_string(s[2] | (s[3] << 8)));
            else
                print(head + "missing");
        } else if (what == "data" && a.size() == 5) {
            std::string text;
            const int type = static_cast<int>(number(a[1]));
            // The instance comes last on the command line and in the call, behind the output text.
            // The printed line names only type and offset, so two operations that differ in length
            // or instance print the same head.
            bool ok = inventory.getDataFromTable(type, static_cast<int>(number(a[2])), static_cast<int>(number(a[3])),
                                                 text, static_cast<int>(number(a[4])));
            std::string shown = type == 208 ? hex_bytes(text) : text;
            print("data " + a[1] + " " + a[2] + ": " + (ok ? "true [" + shown + "]" : "false"));
        } else if (what == "count" && a.size() == 2) {
            print("count " + a[1] + ": " +
                  std::to_string(inventory.GetDeviceCountMatchingStructNumber(static_cast<uint32_t>(number(a[1])))));
        } else if (what == "token" && a.size() == 2) {
            // The token is read as hexadecimal, so "token:5c" looks for 005Ch, while the output
            // repeats the text as it was typed.
            print("token " + a[1] + ": " +
                  (inventory.findToken(static_cast<uint16_t>(number(a[1], 16))) ? "true" : "false"));
        } else if (what == "cmos") {
            // The result is stored first because the operands of + have no fixed order: inside one
            // expression the flag could be read before the query had run.
            bool ok = inventory.GetCMOSEqEFIVarData();
            print(std::string("cmos: ") + (ok ? "true" : "false") + " flag=" + std::to_string(inventory.cmosEqEfiFlag()));
        } else if (what == "enclosure") {
            uint8_t e = 0;
            // to_string widens the byte to an int, so it prints as a number and not as a
            // character: 83h gives 131, lock bit included.
            if (inventory.GetEnclosureType(e)) print("enclosure: " + std::to_string(e));
            else print("enclosure: none");
        } else if (what == "oem" && a.size() == 2) {
            std::vector<std::string> strings;
            bool ok = inventory.getOEMStringsFromTable(strings, static_cast<int>(number(a[1])));
            std::string line = "oem " + a[1] + ": " + (ok ? "true" : "false");
            // The strings are printed whatever ok says, so a failed call that left some in the
            // list would show them.
            for (const auto& s : strings) line += " [" + s + "]";
            print(line);
        } else if (what == "nvmeraid") {
            print(std::string("nvmeraid: ") + (inventory.getNVMERAIDMode() ? "true" : "false"));
        } else if (what == "bdf" && a.size() == 8) {
            // Eight parts are the name and seven numbers. For "bdf:9:13:4:152:8:15:16" the type 9
            // structures are searched for bus 152 at offset 15 and device-function 8 at offset 16;
            // the value is taken from offset 13 and the string from offset 4.
            SMBIOSSlotRequest request;
            request.structureType = static_cast<int32_t>(number(a[1]));
            request.valueOffset = static_cast<int32_t>(number(a[2]));
            request.stringOffset = static_cast<int32_t>(number(a[3]));
            SMBIOSPciMatch match{static_cast<int32_t>(number(a[4])), static_cast<int32_t>(number(a[5])),
                                 static_cast<int32_t>(number(a[6])), static_cast<int32_t>(number(a[7]))};
            // The call hands its results back in request, so it has to finish before the line is
            // put together.
            bool ok = inventory.GetDataWithMatchingBDF(match, request);
            print("bdf: " + std::string(ok ? "true" : "false") + " value=" + std::to_string(request.value) + " [" +
                  request.text + "]");
        } else if (what == "terminate") {
            // The same object stays in use, so operations placed after this one show how a
            // terminated inventory answers.
            inventory.Terminate();
            print("terminate: done");
        } else {
            // The remaining operations are not run. Status 2 makes run_clean fail the case, so a
            // mistyped operation in a test does not go unnoticed.
            print(op + ": ?unknown operation");
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}
