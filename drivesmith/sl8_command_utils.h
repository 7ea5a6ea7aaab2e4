#pragma once

// Free functions that turn one request to a Ravox 12 controller into storelib8 commands: they build the request
// frames, send them through a CUnifiedSL8Talker, check the answer, grow response buffers the library reports too
// short and send again, turn a drive bitmap into drive ids, and log the library's status block when a command
// fails. Each takes a log sink first (null: no log lines) and the talker second. Failures are results and log
// lines only; nothing is thrown.

#include "drivesmith/storelib8_records.h"
#include "drivesmith/storelib8_talker.h"

#include <cstdint>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

using SL8LogSink = void (*)(std::ostringstream&);

// (controller id, device id) of one drive.
using DeviceIdPair = std::pair<uint32_t, uint32_t>;

namespace sl8 {

// MR8 header of every frame and response: low 6 bits of byte 0 the type, 32 bits at 4 the length or, in a
// response, the size the complete answer needs.
inline constexpr uint8_t kHeaderType = 0x39, kArrayHeaderType = 0x3A, kHeaderTypeMask = 0x3F;
inline constexpr std::size_t kHeaderLength = 4;

// DCMD frame.
inline constexpr uint32_t kDcmdFrameSize = 112;
inline constexpr std::size_t kDcmdOpcode = 8, kDcmdMailbox = 16;
inline constexpr uint32_t kOpcodeDriveBitmap = 0x00010000;
inline constexpr uint32_t kOpcodePdInfo = 0x02010000;
inline constexpr uint32_t kOpcodeFwDownloadPrepare = 0x020F0100;   // MR8_DCMD_PD_FW_DOWNLOAD_PREPARE
inline constexpr uint32_t kOpcodeFwDownloadComplete = 0x020F0200;  // MR8_DCMD_PD_FW_DOWNLOAD_COMPLETE
inline constexpr uint32_t kOpcodeEnclosureInfo = 0x05010000;
inline constexpr uint8_t kDriveBitmapMailbox = 0x10;

// SCSI pass-through frame.
inline constexpr uint32_t kScsiFrameSize = 56;
inline constexpr std::size_t kScsiDeviceId = 20, kScsiDirection = 22, kScsiCdbLength = 23, kScsiCdb = 24;
inline constexpr std::size_t kScsiMaxCdb = 32;

// MR8_BITMAP: 16-bit count, then from offset 4 one 32-bit word per 32 device-id positions.
inline constexpr std::size_t kBitmapWords = 4;
inline constexpr uint32_t kBitmapInitialSize = 8;

// MR8_ARRAY_HEADER.
inline constexpr std::size_t kArrayAvailable = 2, kArrayReturned = 4, kArrayElementSize = 6;
inline constexpr uint32_t kArrayHeaderSize = 8;

// The largest response buffer a library may ask the module to allocate, and how many times one request is sent
// again with grown buffers. One resend is what a library that answers sensibly needs.
inline constexpr uint32_t kMaxResponseSize = 64 * 1024;
inline constexpr unsigned kMaxResends = 4;

}  // namespace sl8

// A drive-information request: the three response buffers, allocated by getDCMDPDInfoBuffers and released with
// the record, and their sizes (set by the caller, raised when the library asks for more).
struct dcmdPDInfoBuffers {
    std::unique_ptr<uint8_t[]> pdStaticInfo;   // MR8_PD_STATIC_INFO
    std::unique_ptr<uint8_t[]> pdDDFType;      // MR8_PD_DDF_TYPE
    std::unique_ptr<uint8_t[]> pdDynamicInfo;  // MR8_PD_DYNAMIC_INFO
    uint32_t pdStaticInfoSize = 0;
    uint32_t pdDynamicInfoSize = 0;
    uint32_t pdDDFTypeSize = 0;
};

// An enclosure-information request, used the same way.
struct dcmdEnclInfoBuffers {
    std::unique_ptr<uint8_t[]> first;
    std::unique_ptr<uint8_t[]> second;
    uint32_t firstSize = 0;
    uint32_t secondSize = 0;
};

// The SCSI pass-through frame.
struct _SL8_SCSI_PASSTHRU_T {
    uint8_t bytes[sl8::kScsiFrameSize] = {};
};

// The number of controllers SL8_INIT_LIB reports; 0 when it fails.
uint16_t getNoOfControllers(SL8LogSink sink, CUnifiedSL8Talker& talker);

// Appends the drives of controller `ctrlId` to `pairs`, in ascending device-id order, asking for the drive bitmap
// in a buffer of `bitmapSize` bytes first and again in a larger one when the controller has more positions.
void getPDList(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t bitmapSize, uint32_t ctrlId,
               std::vector<DeviceIdPair>& pairs);

// Appends (ctrlId, id) for every set bit of the bitmap below its count; reads only the words within `size`.
void parseMR8BitMap(const uint8_t* bitmap, uint32_t size, uint32_t ctrlId, std::vector<DeviceIdPair>& pairs);

// Fetches one drive's static information, DDF type and dynamic information into freshly allocated buffers of the
// request's sizes, sending again with larger buffers when the library asks for them. After a failed command the
// buffers are zero.
void getDCMDPDInfoBuffers(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t deviceId,
                          dcmdPDInfoBuffers* request);

// The response header checks of the drive-information answer: `newSize` becomes the size the answer needs when it
// exceeds `size`, else 0; unchanged (after logging the status block) when the header type is not 0x39.
bool checkMR8PDStaticInfoHeaderForRealloc(SL8LogSink sink, CUnifiedSL8Talker& talker, _SL8_RSP_STATUS_T status,
                                          const uint8_t* response, uint32_t size, uint32_t& newSize);
bool checkMR8PDDDFTypeHeaderForRealloc(SL8LogSink sink, CUnifiedSL8Talker& talker, _SL8_RSP_STATUS_T status,
                                       const uint8_t* response, uint32_t size, uint32_t& newSize);
bool checkMR8PDDynamicInfoHeaderForRealloc(SL8LogSink sink, CUnifiedSL8Talker& talker, _SL8_RSP_STATUS_T status,
                                           const uint8_t* response, uint32_t size, uint32_t& newSize);

// The firmware-download DCMDs around a drive's image download; false when the library or the controller
// refuses them.
bool sendPDFwDownloadPrepare(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t driveReference,
                             uint32_t timeoutSeconds);
bool sendPDFwDownloadComplete(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t driveReference);

// Fills the frame for one CDB (at most 32 bytes are taken).
void populateSL8SCSIPassThru(_SL8_SCSI_PASSTHRU_T& frame, uint8_t direction, uint32_t deviceId, const uint8_t* cdb,
                             uint8_t cdbLength);

// Writes the status block of a failed command to the sink, with the extended status of its command code.
void dumpStorelibStatus(SL8LogSink sink, const _SL8_RSP_STATUS_T& status, uint16_t cmd);

// Requests no flow of the module sends.
std::unique_ptr<uint8_t[]> getMR8PDStaticInfo(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId,
                                              uint32_t deviceId, uint32_t size);
void getDCMDEnclosureInfoBuffers(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId,
                                 uint32_t enclosureDeviceId, dcmdEnclInfoBuffers* request);
// The size the answer needs when it exceeds `size`, else 0.
uint32_t checkMR8APIHeaderForRealloc(const uint8_t* header, uint32_t size);
// True with `newSize` = available × element size + 8 for an array header with more elements available than
// returned.
bool checkMR8ArrayHeaderForRealloc(const uint8_t* header, uint32_t& newSize);
// The bitmap size the count needs when `size` is too small for it, else 0.
uint32_t checkIfBitMapReallocNeeded(const uint8_t* bitmap, uint32_t size);
// RECEIVE DIAGNOSTIC RESULTS of one page into a fresh buffer of `length` bytes; the library's code.
uint32_t sendReceiveDiagnosticCmd(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t deviceId,
                                  uint8_t pageCode, uint16_t length, std::unique_ptr<uint8_t[]>& buffer,
                                  uint16_t& scsiStatus);
// The same with up to `retries` further attempts, each after a pause of 5 seconds.
bool readBufferFromSESPage(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t deviceId,
                           uint16_t retries, uint8_t pageCode, std::unique_ptr<uint8_t[]>& buffer, uint16_t length);
// SEND DIAGNOSTIC with the caller's parameter list; the library's code.
uint32_t sendDiagnosticCmd(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t deviceId,
                           uint16_t length, const uint8_t* data, uint16_t& scsiStatus);
