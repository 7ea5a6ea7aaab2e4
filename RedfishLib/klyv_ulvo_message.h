#pragma once

// The Redfish library's message file: when a Redfish or USB NIC step fails, a user-facing message for the run's
// final report, written as "redfish_ulvo_message.json" in the working folder in the Ulvo message shape, which the
// runner's message reader (yrsa_logger/ulvo_logger.h) reads back. Every write replaces the file, so it holds the
// messages of the last write of the run.

#include <chrono>
#include <cstdint>
#include <string>

inline constexpr const char* kRedfishUlvoMessageFile = "redfish_ulvo_message.json";

// Failure kinds the library raises (the others of the table are defined for completeness).
enum KlyvUlvoFailureKind : int32_t {
    kUlvoUnknownInfo = 0,
    kUlvoUnknown = 1,
    kUlvoUsbnicEnableFailed = 2,
    kUlvoOrlixNotReady = 3,
    kUlvoBmcNotReady = 4,
    kUlvoEmptyRedfishResponse = 5,
    kUlvoIpmiCommandFailed = 6,
    kUlvoUploadIncomplete = 7,
    kUlvoUsbNetNotEnabled = 8,
    kUlvoOutOfMemory = 9,
    kUlvoJsonParseFailed = 10,
    kUlvoJobFailed = 11,
    kUlvoJobTimedOut = 12,
    kUlvoControllerKindUnknown = 13,
    kUlvoRollbackFailed = 14,
    kUlvoServiceUrlMissing = 15,
    kUlvoIpmiUnavailable = 16,
};

// One table entry as written: errorFlag goes out as the entry's messageId in decimal.
struct KlyvUlvoFailureRecord {
    int32_t errorFlag = 0;
    std::string message;
    std::string deviceName;
    std::string resolution;
    std::string severity = "Info";
};

class KlyvUlvoMessage {
public:
    // The record of a failure kind; kinds outside the table read as kind 1.
    static KlyvUlvoFailureRecord FailureRecordFor(int32_t kind);

    // A new document with the one entry of this kind, written to the file.
    static void AddUlvoMessage(int32_t kind);
    // A new document with the entries converted from a Redfish response body, written to the file.
    static void AddUlvoMessagesFromResponse(const std::string& body);
    // The controller's own messages when its failed answer has a body, else the empty-response entry; `where`
    // names the caller in the log line.
    static void AddUlvoMessagesOrEmpty(const std::string& body, const char* where);

    // The document's timestamp for a clock reading: UTC "%Y-%m-%dT%H:%M:%S", ".", three-digit milliseconds, "Z".
    static std::string FormatTimestamp(std::chrono::system_clock::time_point when);
};
