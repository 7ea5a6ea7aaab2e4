/*
 * Builds, sends and decodes commands for a storage controller library through a CUnifiedSL8Talker.
 * A request starts as a zeroed frame, goes through send() with a list of descriptors, and its
 * outcome is read from the talker's status block, which has to be looked at before the next
 * command goes out. Queries whose answer may outgrow its buffer live in the Attempt functions,
 * which call themselves with a larger size up to a cap; the public functions start them at zero
 * resends. Progress and failures go to the caller's log sink.
 */
#include "drivesmith/sl8_command_utils.h"

#include "yrsa_YrsaBaseUtils/platform/platform_layer.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

using namespace sl8;

// One utility's log: text is appended to the stream, and each line() hands everything appended since the last
// one to the sink, which empties the stream. Without a sink nothing is written.
class Log {
public:
    explicit Log(SL8LogSink sink) : m_sink(sink) {}
    std::ostringstream& stream() { return m_stream; }
    // Adds no line break of its own; text already waiting in the stream goes out in front of the
    // new text.
    void line(const std::string& text) {
        m_stream << text;
        flush();
    }
    void flush() {
        if (m_sink != nullptr) {
            m_sink(m_stream);
        } else {
            // Without a sink nobody else empties the stream, and the text would pile up for the
            // life of the Log. Emptying it does not reset the number base, so code that writes
            // std::hex has to go back to std::dec itself.
            m_stream.str("");
        }
    }

private:
    SL8LogSink m_sink;
    std::ostringstream m_stream;
};

// One data buffer of a command: its address, its length in bytes and the way the data flows. It
// only borrows the memory, so the buffer has to outlive the send() call.
struct Descriptor {
    const void* buffer = nullptr;
    uint32_t length = 0;
    uint32_t direction = kToLibrary;
};
// Fills a position that carries no data. Descriptors are numbered by their place in the list, so
// leaving one out would shift the later buffers to wrong indexes.
inline Descriptor empty(uint32_t direction) { return {nullptr, 0, direction}; }

// A zeroed buffer of `size` bytes, or null when it cannot be had.
std::unique_ptr<uint8_t[]> zeroed(std::size_t size) { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]()); }

// The status block of the command just sent (zero when no record is held).
_SL8_RSP_STATUS_T statusOf(const CUnifiedSL8Talker& talker) {
    _SL8_RSP_STATUS_T status;
    // The copy belongs to the caller and keeps its values when the talker is used for another
    // command.
    if (const uint8_t* block = talker.statusBlock()) std::memcpy(status.bytes, block, sizeof status.bytes);
    return status;
}

// Sends one command with its descriptors in index order. True when the library returned 0 and left SLStatus 0;
// a record that cannot be allocated sends nothing and counts as a failed command.
bool send(CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t cmd, std::initializer_list<Descriptor> descriptors,
          uint32_t* codeOut = nullptr) {
    // Size of the fixed array below. Entries past the sixteenth would be dropped without a
    // message; the longest list used here has nine.
    constexpr uint32_t kMostDescriptors = 16;
    const uint32_t count = static_cast<uint32_t>(std::min<std::size_t>(descriptors.size(), kMostDescriptors));
    // The record comes first, then the buffers, then the library call. The count is announced
    // here, so it has to match the number of entries filled in below.
    uint32_t code = talker.PopulateSL8Command(ctrlId, count, kPassThruFlags, cmd);
    if (code == kSuccess) {
        // Stays in scope until ProcessLibCommand8 has returned.
        _SL8_DATA_BUF_T array[kMostDescriptors];
        uint32_t i = 0;
        for (const Descriptor& d : descriptors) {
            if (i == count) break;
            talker.PopulateDataBuffer(array, i++, reinterpret_cast<uintptr_t>(d.buffer), d.length, d.direction);
        }
        code = talker.ProcessLibCommand8(talker.commandRecord());
    }
    // Receives the code of the step that failed, or else of the library call. It can be kSuccess
    // while send() returns false, namely when SLStatus is not 0.
    if (codeOut != nullptr) *codeOut = code;
    return code == kSuccess && Get32(statusOf(talker).bytes, status::kSLStatus) == 0;
}

// A DCMD frame with its header and opcode; the mailbox is the caller's.
std::unique_ptr<uint8_t[]> dcmdFrame(uint32_t opcode) {
    // Bytes not set here stay zero, so callers write only the mailbox bytes they need. The result
    // is null when memory runs out, and callers test for that before writing.
    std::unique_ptr<uint8_t[]> frame = zeroed(kDcmdFrameSize);
    if (frame) {
        frame[0] = kHeaderType;
        Put32(frame.get(), kHeaderLength, kDcmdFrameSize);
        Put32(frame.get(), kDcmdOpcode, opcode);
    }
    return frame;
}

// Bytes needed by the words of a bitmap whose count is `count`.
uint32_t bitmapWordBytes(uint32_t count) { return 4 * ((count + 31) / 32); }
// The count sits in the first two bytes; a buffer too short to hold it is treated as an empty
// bitmap.
uint32_t bitmapCount(const uint8_t* bitmap, uint32_t size) { return size >= 2 ? Get16(bitmap, 0) : 0; }
// Testing first keeps the unsigned subtraction from wrapping to a huge value when the buffer ends
// before the words begin.
uint32_t bitmapRoom(uint32_t size) { return size > kBitmapWords ? size - kBitmapWords : 0; }

// One attempt at reading the drive bitmap. If the command fails, pairs stays as it was. If the
// bitmap is too small, the function calls itself with a size worked out from the count. If it
// fits, it is parsed. Only the attempt that fits adds to pairs, so a resend leaves no duplicates.
void getPDListAttempt(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t size, uint32_t ctrlId,
                      std::vector<DeviceIdPair>& pairs, unsigned resends) {
    Log log(sink);
    log.line("getPDList: start");
    // At least one byte is allocated, while the descriptor keeps the real size. The zero fill
    // matters too: if the library writes nothing, the count reads as 0 and no drive is listed.
    std::unique_ptr<uint8_t[]> bitmap = zeroed(std::max<uint32_t>(size, 1));
    std::unique_ptr<uint8_t[]> frame = dcmdFrame(kOpcodeDriveBitmap);
    if (!bitmap || !frame) {
        log.line("getPDList: NULL pointer");
        return;
    }
    frame[kDcmdMailbox] = kDriveBitmapMailbox;
    if (!send(talker, ctrlId, kDcmdPassThru,
              {{frame.get(), kDcmdFrameSize, kToLibrary}, empty(kToLibrary), {bitmap.get(), size, kFromLibrary}})) {
        dumpStorelibStatus(sink, statusOf(talker), kDcmdPassThru);
        log.line("getPDList: Non-zero storelib status");
    } else if (const uint32_t need = bitmapWordBytes(bitmapCount(bitmap.get(), size)); bitmapRoom(size) < need) {
        dumpStorelibStatus(sink, statusOf(talker), kDcmdPassThru);
        log.line("getPDList: resend true");
        // The sizes only grow, up to 8196 bytes for the largest 16-bit count; the cap guards against a library
        // that keeps asking for a few bytes more.
        if (resends >= kMaxResends) {
            log.line("getPDList: the library still asks for a larger bitmap after " + std::to_string(resends) +
                     " resends; no drive is listed for controller " + std::to_string(ctrlId));
        } else {
            log.line("getPDList: resending command");
            // Freed before the nested call, so that the attempts do not hold all their buffers at
            // once.
            bitmap.reset();
            frame.reset();
            // A count of 240 needs 4 * ((240 + 31) / 32) = 32 bytes of words. If the buffer had
            // room for 16, the next attempt asks for 32 + kBitmapWords, because the words start at
            // that offset.
            getPDListAttempt(sink, talker, need + kBitmapWords, ctrlId, pairs, resends + 1);
        }
    } else {
        parseMR8BitMap(bitmap.get(), size, ctrlId, pairs);
        log.line("getPDList: parsed bitmap deviceIdPair size = " + std::to_string(pairs.size()));
    }
    log.line("getPDList: exit");
}

// Tells through newSize whether an answer was cut short, by comparing the length in its header
// with the buffer: 768 in a buffer of 512 gives 768, while 400 gives 0. Without a usable header
// newSize is not written, so the caller has to set it to 0 beforehand.
bool checkHeader(SL8LogSink sink, const char* name, const _SL8_RSP_STATUS_T& status, const uint8_t* response,
                 uint32_t size, uint32_t& newSize) {
    // The size test stands before the type test and the length read, so neither goes past the end
    // of a short buffer.
    if (response == nullptr || size < kHeaderLength + 4 || (response[0] & kHeaderTypeMask) != kHeaderType) {
        dumpStorelibStatus(sink, status, kDcmdPassThru);
        Log(sink).line(std::string(name) + ": invalid header type and status not good");
        return true;
    }
    const uint32_t required = Get32(response, kHeaderLength);
    newSize = required > size ? required : 0;
    return true;
}

// A size the library asks for, kept only when it lies within what the module allocates for one answer.
bool acceptableSize(Log& log, const char* what, uint32_t size) {
    // The limit itself is still accepted. The size comes out of an answer, so this bounds what the
    // next attempt will allocate.
    if (size <= kMaxResponseSize) return true;
    log.line(std::string("WARNING: ") + what + ": the library asks for " + std::to_string(size) +
             " bytes; answers are read up to " + std::to_string(kMaxResponseSize));
    return false;
}

// Reads three answers about one drive with a single command. The sizes in request are input and
// output: each attempt allocates by them, and an answer that reports a greater length raises its
// own size before all three are fetched again.
void getDCMDPDInfoBuffersAttempt(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t deviceId,
                                 dcmdPDInfoBuffers* request, unsigned resends) {
    Log log(sink);
    log.line("getDCMDPDInfoBuffers: start");
    if (request == nullptr) return;
    request->pdStaticInfo = zeroed(std::max<uint32_t>(request->pdStaticInfoSize, 1));
    request->pdDDFType = zeroed(std::max<uint32_t>(request->pdDDFTypeSize, 1));
    request->pdDynamicInfo = zeroed(std::max<uint32_t>(request->pdDynamicInfoSize, 1));
    std::unique_ptr<uint8_t[]> frame = dcmdFrame(kOpcodePdInfo);
    if (!request->pdStaticInfo || !request->pdDDFType || !request->pdDynamicInfo || !frame) {
        // Buffers the library could not be given are not handed out either.
        request->pdStaticInfo.reset();
        request->pdDDFType.reset();
        request->pdDynamicInfo.reset();
        log.line("getDCMDPDInfoBuffers: NULL pointer");
        log.line("getDCMDPDInfoBuffers: exit");
        return;
    }
    // Only the low 16 bits of the device id reach the mailbox.
    Put16(frame.get(), kDcmdMailbox, static_cast<uint16_t>(deviceId));
    frame[kDcmdMailbox + 2] = 0;
    // Positions matter: the request is index 0, index 1 is empty, the answers are 2, 3 and 4, and
    // four empty entries bring the list to nine.
    const bool sent = send(talker, ctrlId, kDcmdPassThru,
                           {{frame.get(), kDcmdFrameSize, kToLibrary},
                            empty(kToLibrary),
                            {request->pdStaticInfo.get(), request->pdStaticInfoSize, kFromLibrary},
                            {request->pdDDFType.get(), request->pdDDFTypeSize, kFromLibrary},
                            {request->pdDynamicInfo.get(), request->pdDynamicInfoSize, kFromLibrary},
                            empty(kFromLibrary),
                            empty(kFromLibrary),
                            empty(kFromLibrary),
                            empty(kFromLibrary)});
    // Taken once for all the checks below, before a resend can replace the talker's status block.
    const _SL8_RSP_STATUS_T status = statusOf(talker);
    if (!sent) {
        dumpStorelibStatus(sink, status, kDcmdPassThru);
        log.line("getDCMDPDInfoBuffers: non-zero storelib status");
        // What a failed command left in the buffers is no answer: the caller sees zeroed buffers.
        std::fill_n(request->pdStaticInfo.get(), request->pdStaticInfoSize, 0);
        std::fill_n(request->pdDDFType.get(), request->pdDDFTypeSize, 0);
        std::fill_n(request->pdDynamicInfo.get(), request->pdDynamicInfoSize, 0);
    } else {
        // Ties an answer to the check that reads its header. The size member is a reference into
        // the request, so assigning answer.size changes the field by which the next attempt
        // allocates.
        struct Answer {
            const char* name;
            const uint8_t* response;
            uint32_t& size;
            bool (*check)(SL8LogSink, CUnifiedSL8Talker&, _SL8_RSP_STATUS_T, const uint8_t*, uint32_t, uint32_t&);
        };
        Answer answers[] = {
            {"MR8_PD_STATIC_INFO", request->pdStaticInfo.get(), request->pdStaticInfoSize,
             checkMR8PDStaticInfoHeaderForRealloc},
            {"MR8_PD_DDF_TYPE", request->pdDDFType.get(), request->pdDDFTypeSize, checkMR8PDDDFTypeHeaderForRealloc},
            {"MR8_PD_DYNAMIC_INFO", request->pdDynamicInfo.get(), request->pdDynamicInfoSize,
             checkMR8PDDynamicInfoHeaderForRealloc},
        };
        bool grown = false;
        for (Answer& answer : answers) {
            // Set anew for each answer, because a check that finds no valid header does not write
            // it.
            uint32_t newSize = 0;
            answer.check(sink, talker, status, answer.response, answer.size, newSize);
            if (newSize != 0 && acceptableSize(log, answer.name, newSize)) {
                answer.size = newSize;
                grown = true;
            }
        }
        if (grown && resends >= kMaxResends) {
            log.line("getDCMDPDInfoBuffers: the library still asks for larger buffers after " +
                     std::to_string(resends) + " resends; the answers are read as they are");
        } else if (grown) {
            // All three are dropped even if just one was too small: the nested attempt allocates
            // and requests the whole set again, and its results reach the caller through request.
            request->pdStaticInfo.reset();
            request->pdDDFType.reset();
            request->pdDynamicInfo.reset();
            frame.reset();
            log.line("getDCMDPDInfoBuffers: resending command with proper size");
            getDCMDPDInfoBuffersAttempt(sink, talker, ctrlId, deviceId, request, resends + 1);
        }
    }
    frame.reset();
    log.line("getDCMDPDInfoBuffers: exit");
}

// Shared body of the prepare and complete commands. Success takes two things: send() has to
// succeed, and the firmware status in the status block has to be 0. Each of the two failures has
// its own log line.
bool sendFwDownloadDcmd(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t driveReference,
                        uint32_t opcode, const std::string& name, const char* refusedLine, const char* dcmdName,
                        const uint8_t* timeout) {
    Log log(sink);
    log.line(name + " start");
    std::unique_ptr<uint8_t[]> frame = dcmdFrame(opcode);
    if (!frame) {
        log.line(name + " NULL pointer");
        return false;
    }
    Put32(frame.get(), kDcmdMailbox, driveReference);
    // This byte follows the four bytes of the drive reference. Without a timeout it keeps the zero
    // from dcmdFrame.
    if (timeout != nullptr) frame[kDcmdMailbox + 4] = *timeout;
    bool result = false;
    if (!send(talker, ctrlId, kDcmdPassThru, {{frame.get(), kDcmdFrameSize, kToLibrary}, empty(kToLibrary)})) {
        dumpStorelibStatus(sink, statusOf(talker), kDcmdPassThru);
        // refusedLine brings its own leading blank, so none is added here.
        log.line(name + refusedLine);
    } else if (const _SL8_RSP_STATUS_T status = statusOf(talker); Get16(status.bytes, status::kFwStatus) != 0) {
        dumpStorelibStatus(sink, status, kDcmdPassThru);
        log.line(name + " " + dcmdName + " failed");
    } else {
        result = true;
    }
    frame.reset();
    log.line(name + " exit");
    return result;
}

// Hexadecimal without prefix, each byte followed by a blank.
void hexBytes(std::ostringstream& out, const uint8_t* bytes, std::size_t count) {
    out << std::hex;
    // The cast makes the bytes print as numbers, since a uint8_t would go out as a character.
    // There is no zero padding: 0x0A and 0xFF come out as "a ff ".
    for (std::size_t i = 0; i < count; ++i) out << static_cast<unsigned>(bytes[i]) << ' ';
    out << std::dec;
}

// Fetches the static information alone, with the opcode of getDCMDPDInfoBuffers and the places of
// the other two answers left empty. The caller owns the result. It is null when memory runs out or
// the command fails; an answer that is still too long at the resend cap, or asks for more than the
// size limit, is returned as the current buffer holds it.
std::unique_ptr<uint8_t[]> getMR8PDStaticInfoAttempt(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId,
                                                     uint32_t deviceId, uint32_t size, unsigned resends) {
    Log log(sink);
    log.line("getMR8PDStaticInfo: start");
    std::unique_ptr<uint8_t[]> buffer = zeroed(std::max<uint32_t>(size, 1));
    std::unique_ptr<uint8_t[]> frame = dcmdFrame(kOpcodePdInfo);
    if (!buffer || !frame) {
        log.line("getMR8PDStaticInfo: exit");
        return nullptr;
    }
    Put16(frame.get(), kDcmdMailbox, static_cast<uint16_t>(deviceId));
    const bool sent = send(talker, ctrlId, kDcmdPassThru,
                           {{frame.get(), kDcmdFrameSize, kToLibrary}, empty(kToLibrary),
                            {buffer.get(), size, kFromLibrary}, empty(kFromLibrary), empty(kFromLibrary),
                            empty(kFromLibrary), empty(kFromLibrary), empty(kFromLibrary), empty(kFromLibrary)});
    const _SL8_RSP_STATUS_T status = statusOf(talker);
    if (!sent) {
        dumpStorelibStatus(sink, status, kDcmdPassThru);
        log.line("getMR8PDStaticInfo: non-zero storelib status");
        // After a failed command the caller gets null here, where getDCMDPDInfoBuffers leaves
        // zeroed buffers.
        buffer.reset();
    } else if (size < kHeaderLength + 4 || (buffer[0] & kHeaderTypeMask) != kHeaderType) {
        dumpStorelibStatus(sink, status, kDcmdPassThru);
        log.line("getMR8PDStaticInfo: invalid header type and status not good");
    } else if (const uint32_t required = checkMR8APIHeaderForRealloc(buffer.get(), size);
               required != 0 && resends < kMaxResends && acceptableSize(log, "getMR8PDStaticInfo", required)) {
        dumpStorelibStatus(sink, status, kDcmdPassThru);
        log.line("getMR8PDStaticInfo: resend true");
        log.line("getMR8PDStaticInfo: resending command with proper size");
        buffer.reset();
        frame.reset();
        // The shorter answer is already freed, so if the nested attempt fails the result is null
        // and not the shorter answer.
        buffer = getMR8PDStaticInfoAttempt(sink, talker, ctrlId, deviceId, required, resends + 1);
    }
    log.line("getMR8PDStaticInfo: exit");
    return buffer;
}

// Works like the drive query, but with two answers, at index 2 and index 4, that begin with an
// array header. That header holds element counts in place of a total length, so the needed size is
// calculated by checkMR8ArrayHeaderForRealloc.
void getDCMDEnclosureInfoBuffersAttempt(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId,
                                        uint32_t enclosureDeviceId, dcmdEnclInfoBuffers* request, unsigned resends) {
    Log log(sink);
    log.line("getDCMDEnclosureInfoBuffers: start");
    if (request == nullptr) return;
    request->first = zeroed(std::max<uint32_t>(request->firstSize, 1));
    request->second = zeroed(std::max<uint32_t>(request->secondSize, 1));
    std::unique_ptr<uint8_t[]> frame = dcmdFrame(kOpcodeEnclosureInfo);
    if (!request->first || !request->second || !frame) {
        request->first.reset();
        request->second.reset();
        log.line("getDCMDEnclosureInfoBuffers: NULL pointer");
        return;
    }
    Put16(frame.get(), kDcmdMailbox, static_cast<uint16_t>(enclosureDeviceId));
    if (!send(talker, ctrlId, kDcmdPassThru,
              {{frame.get(), kDcmdFrameSize, kToLibrary}, empty(kToLibrary),
               {request->first.get(), request->firstSize, kFromLibrary}, empty(kFromLibrary),
               {request->second.get(), request->secondSize, kFromLibrary}, empty(kFromLibrary),
               empty(kFromLibrary)})) {
        dumpStorelibStatus(sink, statusOf(talker), kDcmdPassThru);
        log.line("getDCMDEnclosureInfoBuffers: non-zero storelib status");
    } else {
        bool grown = false;
        // Each pair carries a pointer to the size field, so a new size lands in request, where the
        // nested attempt picks it up.
        for (auto [buffer, size] : {std::pair{request->first.get(), &request->firstSize},
                                    std::pair{request->second.get(), &request->secondSize}}) {
            uint32_t newSize = 0;
            // The order of these tests counts: the header is read only if the buffer can hold one,
            // and newSize is compared only after the check has filled it in. The comparison is
            // needed because the check does not know how large the buffer is.
            if (*size >= kArrayHeaderSize && checkMR8ArrayHeaderForRealloc(buffer, newSize) && newSize > *size &&
                acceptableSize(log, "getDCMDEnclosureInfoBuffers", newSize)) {
                *size = newSize;
                grown = true;
            }
        }
        if (grown && resends < kMaxResends) {
            request->first.reset();
            request->second.reset();
            frame.reset();
            getDCMDEnclosureInfoBuffersAttempt(sink, talker, ctrlId, enclosureDeviceId, request, resends + 1);
        }
    }
    log.line("getDCMDEnclosureInfoBuffers: exit");
}

}  // namespace

// A failed init command and a system without controllers both give 0, and the log line does not
// tell them apart.
uint16_t getNoOfControllers(SL8LogSink sink, CUnifiedSL8Talker& talker) {
    Log log(sink);
    log.line("getNoOfControllers: start");
    _SL8_CTRL_LIST_T list;
    const uint32_t code = talker.ExecuteUSL8InitCmd(&list);
    const uint16_t count = code == kSuccess ? Get16(list.bytes, kCtrlListCount) : 0;
    log.line("getNoOfControllers: exit noOfControllers = " + std::to_string(count));
    return count;
}

// Appends to pairs without clearing it, so the size logged at the end includes entries the caller
// had already put there.
void getPDList(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t bitmapSize, uint32_t ctrlId,
               std::vector<DeviceIdPair>& pairs) {
    getPDListAttempt(sink, talker, bitmapSize, ctrlId, pairs, 0);
}

// Turns each set bit below the count into a pair of ctrlId and device id, in ascending order. With
// a count of 40 and a buffer that holds both words, a second word of 0x5 has bits 0 and 2 set and
// gives the ids 32 and 34; bits 8 and up of that word are ignored.
void parseMR8BitMap(const uint8_t* bitmap, uint32_t size, uint32_t ctrlId, std::vector<DeviceIdPair>& pairs) {
    if (bitmap == nullptr) return;
    const uint32_t count = bitmapCount(bitmap, size);
    // Words the count names but the buffer does not hold are not read.
    const uint32_t words = std::min(bitmapWordBytes(count), bitmapRoom(size)) / 4;
    for (uint32_t k = 0; k < words; ++k) {
        const uint32_t word = Get32(bitmap, kBitmapWords + 4 * k);
        if (word == 0) continue;
        for (uint32_t j = 0; j < 32 && 32 * k + j < count; ++j) {
            if (word & (1u << j)) pairs.emplace_back(ctrlId, 32 * k + j);
        }
    }
}

// On return the request owns the buffers. They are null when memory ran out and zeroed when the
// command failed.
void getDCMDPDInfoBuffers(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t deviceId,
                          dcmdPDInfoBuffers* request) {
    getDCMDPDInfoBuffersAttempt(sink, talker, ctrlId, deviceId, request, 0);
}

// This check and the two after it share one signature, which lets them stand side by side in the
// Answer table; they differ only in the name they log.
bool checkMR8PDStaticInfoHeaderForRealloc(SL8LogSink sink, CUnifiedSL8Talker&, _SL8_RSP_STATUS_T status,
                                          const uint8_t* response, uint32_t size, uint32_t& newSize) {
    return checkHeader(sink, "checkMR8PDStaticInfoHeaderForRealloc", status, response, size, newSize);
}
bool checkMR8PDDDFTypeHeaderForRealloc(SL8LogSink sink, CUnifiedSL8Talker&, _SL8_RSP_STATUS_T status,
                                       const uint8_t* response, uint32_t size, uint32_t& newSize) {
    return checkHeader(sink, "checkMR8PDDDFTypeHeaderForRealloc", status, response, size, newSize);
}
bool checkMR8PDDynamicInfoHeaderForRealloc(SL8LogSink sink, CUnifiedSL8Talker&, _SL8_RSP_STATUS_T status,
                                           const uint8_t* response, uint32_t size, uint32_t& newSize) {
    return checkHeader(sink, "checkMR8PDDynamicInfoHeaderForRealloc", status, response, size, newSize);
}

bool sendPDFwDownloadPrepare(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t driveReference,
                             uint32_t timeoutSeconds) {
    // The mailbox has one byte for the timeout. Longer values are held at 255, since a plain cast
    // would wrap: 600 would become 88.
    const uint8_t timeout = static_cast<uint8_t>(std::min<uint32_t>(timeoutSeconds, 0xFF));
    return sendFwDownloadDcmd(sink, talker, ctrlId, driveReference, kOpcodeFwDownloadPrepare,
                              "sendPDFwDownloadPrepare()", " non - zero Storelib status",
                              "MR8_DCMD_PD_FW_DOWNLOAD_PREPARE", &timeout);
}

// Passes no timeout, so that mailbox byte stays 0; otherwise the frame is laid out as for the
// prepare command.
bool sendPDFwDownloadComplete(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint32_t driveReference) {
    return sendFwDownloadDcmd(sink, talker, ctrlId, driveReference, kOpcodeFwDownloadComplete,
                              "sendPDFwDownloadComplete()", " non-zero Storelib status",
                              "MR8_DCMD_PD_FW_DOWNLOAD_COMPLETE", nullptr);
}

void populateSL8SCSIPassThru(_SL8_SCSI_PASSTHRU_T& frame, uint8_t direction, uint32_t deviceId, const uint8_t* cdb,
                             uint8_t cdbLength) {
    // Cleared first, so that nothing of an earlier, longer command block is left behind a shorter
    // one when a frame is reused.
    frame = _SL8_SCSI_PASSTHRU_T{};
    // A null cdb gives length 0, and a long one is cut to kScsiMaxCdb so that the copy stays
    // inside the frame. The length byte carries the number of bytes really copied.
    const uint8_t length = cdb != nullptr ? static_cast<uint8_t>(std::min<std::size_t>(cdbLength, kScsiMaxCdb)) : 0;
    frame.bytes[0] = kHeaderType;
    Put32(frame.bytes, kHeaderLength, kScsiFrameSize);
    Put16(frame.bytes, kScsiDeviceId, static_cast<uint16_t>(deviceId));
    frame.bytes[kScsiDirection] = direction;
    frame.bytes[kScsiCdbLength] = length;
    if (length > 0) std::memcpy(frame.bytes + kScsiCdb, cdb, length);
}

// Collects the whole dump in one stream and hands it to the sink in a single call. The part after
// the common fields depends on cmd, because the extended status is laid out differently for DCMD,
// NVMe and SCSI commands; another cmd gets the common fields alone. Pass the cmd that was really
// sent, or the bytes are printed under the wrong labels.
void dumpStorelibStatus(SL8LogSink sink, const _SL8_RSP_STATUS_T& status, uint16_t cmd) {
    Log log(sink);
    std::ostringstream& out = log.stream();
    const uint8_t* s = status.bytes;
    out << "storelib databuffer dataBufStatus.dataBufStat\n";
    // The count comes from the library; only the entries the block holds are read.
    const std::size_t entries =
        std::min<std::size_t>(Get32(s, status::kDataBufferCount), status::kMaxDataBufferEntries);
    for (std::size_t i = 0; i < entries; ++i) {
        const uint8_t* entry = s + status::kDataBufferEntries + status::kDataBufferEntrySize * i;
        // Only the low three bits of the info byte are printed as the status: 0x0B shows as 3.
        out << "storelib databuffer dataBufStat.dataBuffer[" << i << "].info.status = 0x" << std::hex
            << (entry[status::kDataBufferInfo] & 0x7) << std::dec << "\n";
        out << "storelib databuffer dataBufStat.dataBuffer[" << i << "].bufferLength = 0x" << std::hex
            << Get32(entry, status::kDataBufferLength) << std::dec << "\n";
    }
    // The base stays hexadecimal for the lines that follow, down to the next std::dec.
    out << std::hex;
    out << "storelib SLExtStat = 0x" << Get32(s, status::kSLExtStat) << "\n";
    out << "storelib SLStatus = 0x" << Get32(s, status::kSLStatus) << "\n";
    out << "storelib comStatus = 0x" << Get32(s, status::kComStatus) << "\n";
    out << "storelib status.fwStatus.IOCLoginfo = 0x" << Get32(s, status::kIOCLoginfo) << "\n";
    out << "storelib status.fwStatus.IOCStatus = 0x" << Get16(s, status::kIOCStatus) << "\n";
    out << "storelib status.fwStatus.mpiFunction = 0x" << static_cast<unsigned>(s[status::kMpiFunction]) << "\n";
    out << std::dec;
    if (cmd == kDcmdPassThru) {
        const char* label = "storelib SL8_DCMD_PASSTHRU status.fwStatus.extStatus.dcmdStat.";
        out << std::hex << label << "fwStatus = 0x" << Get16(s, status::kFwStatus) << "\n"
            << label << "fwExtStatus[0] = 0x" << Get32(s, status::kFwExtStatus0) << "\n"
            << label << "fwExtStatus[1] = 0x" << Get32(s, status::kFwExtStatus1) << "\n"
            << std::dec;
    } else if (cmd == kNvmeEncapPassThru) {
        // The count is the library's own, so it is held to the room between the start of the error
        // data and the end of the extended status. A larger count cannot lead the dump past that
        // area.
        const std::size_t count = std::min<std::size_t>(Get16(s, status::kNvmeErrorCount),
                                                        status::kExtendedStatusEnd - status::kNvmeErrorData);
        out << "storelib SL8_NVME_ENCAP_PASSTHRU fwStatus.extStatus.nvmeStat.encapsulatedNVMeCmd\n";
        hexBytes(out, s + status::kNvmeCommand, status::kNvmeCommandSize);
        out << "\nstorelib SL8_NVME_ENCAP_PASSTHRU fwStatus.extStatus.nvmeStat.errorResponseCount" << std::hex
            << Get16(s, status::kNvmeErrorCount) << std::dec << "\n";
        out << "storelib SL8_NVME_ENCAP_PASSTHRU fwStatus.extStatus.nvmeStat.errorResponseData\n";
        hexBytes(out, s + status::kNvmeErrorData, count);
        out << "\n";
    } else if (cmd == kScsiPassThru) {
        // The sense length gets the same kind of cap, measured from the start of the sense data.
        const std::size_t senseLength = std::min<std::size_t>(Get32(s, status::kSenseLength),
                                                              status::kExtendedStatusEnd - status::kSenseData);
        out << "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.cdb\n";
        hexBytes(out, s + status::kScsiCdb, status::kScsiCdbSize);
        // hexBytes leaves the stream decimal, so the base has to be set again for the two states
        // below.
        out << "\n" << std::hex;
        out << "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.scsiState = "
            << Get16(s, status::kScsiState) << "\n";
        out << "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.scsiStatus = "
            << Get16(s, status::kScsiStatus) << "\n";
        out << std::dec << "storelib SL8_SCSI_PASSTHRU status.fwStatus.extStatus.scsiStat.senseData\n";
        hexBytes(out, s + status::kSenseData, senseLength);
        out << "\n";
    }
    log.flush();
}

// size is a first guess that grows when the answer reports more. Pass at least kHeaderLength + 4:
// in a smaller buffer the length cannot be read, and no resend follows.
std::unique_ptr<uint8_t[]> getMR8PDStaticInfo(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId,
                                              uint32_t deviceId, uint32_t size) {
    return getMR8PDStaticInfoAttempt(sink, talker, ctrlId, deviceId, size, 0);
}

// On return the request owns both buffers; they are null when memory ran out.
void getDCMDEnclosureInfoBuffers(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId,
                                 uint32_t enclosureDeviceId, dcmdEnclInfoBuffers* request) {
    getDCMDEnclosureInfoBuffersAttempt(sink, talker, ctrlId, enclosureDeviceId, request, 0);
}

// Reads the length without a bounds check, so the caller has to make sure that the buffer holds at
// least kHeaderLength + 4 bytes. A result of 0 means that the answer fits.
uint32_t checkMR8APIHeaderForRealloc(const uint8_t* header, uint32_t size) {
    const uint32_t required = Get32(header, kHeaderLength);
    return required > size ? required : 0;
}

// Needs kArrayHeaderSize readable bytes. It returns true, and writes newSize, only when more
// elements are available than were returned: with 20 available, 8 returned and 64 bytes each,
// newSize is 1280 + kArrayHeaderSize.
bool checkMR8ArrayHeaderForRealloc(const uint8_t* header, uint32_t& newSize) {
    if ((header[0] & kHeaderTypeMask) != kArrayHeaderType) return false;
    const uint32_t available = Get16(header, kArrayAvailable);
    if (available <= Get16(header, kArrayReturned)) return false;
    // Holding available as uint32_t keeps the product unsigned; the largest one, 65535 * 65535 =
    // 4294836225, still fits in 32 bits.
    newSize = available * Get16(header, kArrayElementSize) + kArrayHeaderSize;
    return true;
}

// Applies the arithmetic of getPDListAttempt to a bitmap already held. 0 means that the words fit;
// otherwise the result is the whole size to allocate. A count of 33 needs two words, so a buffer
// without room for them gives 8 + kBitmapWords.
uint32_t checkIfBitMapReallocNeeded(const uint8_t* bitmap, uint32_t size) {
    const uint32_t need = bitmapWordBytes(bitmapCount(bitmap, size));
    return bitmapRoom(size) < need ? need + kBitmapWords : 0;
}

uint32_t sendReceiveDiagnosticCmd(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t deviceId,
                                  uint8_t pageCode, uint16_t length, std::unique_ptr<uint8_t[]>& buffer,
                                  uint16_t& scsiStatus) {
    Log log(sink);
    // Stands for "no status obtained" and remains when the buffer or the command record cannot be
    // had.
    scsiStatus = 0xFFFF;
    // Replaces what the caller's pointer held, so the old contents are gone even if the command
    // then fails.
    buffer = zeroed(std::max<uint16_t>(length, 1));
    if (!buffer) return kRecordNotAllocated;
    // The SCSI command RECEIVE DIAGNOSTIC RESULTS, with the bit set that marks the page code as
    // valid. The length goes high byte first: 0x0234 becomes 0x02, 0x34.
    const uint8_t cdb[6] = {0x1C, 0x01, pageCode, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                            0x00};
    _SL8_SCSI_PASSTHRU_T frame;
    populateSL8SCSIPassThru(frame, kFromLibrary, deviceId, cdb, sizeof cdb);
    uint32_t code = 0;
    send(talker, ctrlId, kScsiPassThru, {{frame.bytes, kScsiFrameSize, kToLibrary}, {buffer.get(), length, kFromLibrary}},
         &code);
    // Read whether or not send() succeeded, so a failed command can report its SCSI status too.
    if (talker.statusBlock() != nullptr) scsiStatus = Get16(talker.statusBlock(), status::kScsiStatus);
    log.line("sendReceiveDiagnosticCmd: ProcessLibCommand8 return val = " + std::to_string(code));
    return code;
}

bool readBufferFromSESPage(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t deviceId,
                           uint16_t retries, uint8_t pageCode, std::unique_ptr<uint8_t[]>& buffer, uint16_t length) {
    Log log(sink);
    log.line("readBufferFromSESPage  Begin");
    bool read = false;
    // retries counts the repeats, so 0 still makes one attempt. The 32-bit counter lets the loop
    // end for 65535 retries too; a 16-bit one would wrap before it could pass 65536.
    for (uint32_t attempt = 1; attempt <= uint32_t{retries} + 1 && !read; ++attempt) {
        // The pause comes before the first attempt as well as before each repeat.
        CPlatformLayer::Sleep(5);
        log.line("readBufferFromSESPage ReceiveDiagnosticResult, trying " + std::to_string(attempt) + " time ");
        uint16_t scsiStatus = 0;
        // Each attempt allocates a new zeroed buffer, so nothing from a failed try is mixed into
        // the next answer.
        read = sendReceiveDiagnosticCmd(sink, talker, ctrlId, deviceId, pageCode, length, buffer, scsiStatus) ==
               kSuccess;
        log.line("readBufferFromSESPage ReceiveDiagnosticResult, return scsi status is " + std::to_string(scsiStatus));
    }
    log.line("readBufferFromSESPage  End");
    return read;
}

// The return value is the library's code alone. A device that did not carry out the command shows
// in scsiStatus, so the caller has to look at both.
uint32_t sendDiagnosticCmd(SL8LogSink sink, CUnifiedSL8Talker& talker, uint32_t ctrlId, uint16_t deviceId,
                           uint16_t length, const uint8_t* data, uint16_t& scsiStatus) {
    Log log(sink);
    // The SCSI command SEND DIAGNOSTIC, with the bit set that says the data is in page format. The
    // length is split as in the receive command.
    const uint8_t cdb[6] = {0x1D, 0x10, 0x00, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x00};
    _SL8_SCSI_PASSTHRU_T frame;
    populateSL8SCSIPassThru(frame, kToLibrary, deviceId, cdb, sizeof cdb);
    uint32_t code = 0;
    const bool sent = send(talker, ctrlId, kScsiPassThru,
                           {{frame.bytes, kScsiFrameSize, kToLibrary},
                            {data, data != nullptr ? length : uint32_t{0}, kToLibrary}},
                           &code);
    log.line("sendDiagnosticCmd: ProcessLibCommand8 return val = " + std::to_string(code));
    const _SL8_RSP_STATUS_T status = statusOf(talker);
    // Without a command record the copied status is zero, so scsiStatus becomes 0 here, where
    // sendReceiveDiagnosticCmd would leave 0xFFFF.
    scsiStatus = Get16(status.bytes, status::kScsiStatus);
    if (!sent) {
        dumpStorelibStatus(sink, status, kScsiPassThru);
    } else if (scsiStatus == 2) {
        // Status 2 is CHECK CONDITION in SCSI: the library call went through, but the device has
        // something to report, and the dump prints the sense data that describes it.
        dumpStorelibStatus(sink, status, kScsiPassThru);
        log.line("sendDiagnosticCmd: scsi status");
    }
    return code;
}
