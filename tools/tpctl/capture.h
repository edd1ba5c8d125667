// The runtime's tap records (ABinderHost_TapRecord, binder_host.h) as tpctl reads them, and the capture files
// tpctl monitor writes them to.
//
// A capture is pcapng (little-endian): a section header naming the format in its comment, one interface of link
// type LINKTYPE_USER0 (147) with nanosecond time stamps, and one enhanced packet block per record, the packet
// being the record exactly as the monitored process wrote it and its time stamp the call's start. So a capture
// keeps everything a live monitor saw, later versions' fields included, and packet viewers open it as they are.
//
// Plain values and functions; a writer or reader is used by one thread at a time. Errors: false with *error
// saying why, for people.
#pragma once

#include <binder_host.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tptools {

// One record, its parts apart. Every size in the header has been checked against the bytes.
struct TapEvent {
    ABinderHost_TapRecord header{};
    std::string descriptor;
    std::string request;  // the kept bytes
    std::string reply;
    std::vector<ABinderHost_TapObject> requestObjects;
    std::vector<ABinderHost_TapObject> replyObjects;
    std::string raw;  // the record as received
};

// Splits a record; false for one whose sizes do not add up, or of a version below 1.
bool parseTapRecord(const void* bytes, size_t size, TapEvent* event, std::string* error);

constexpr uint16_t kCaptureLinkType = 147;  // LINKTYPE_USER0

class CaptureWriter {
   public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;
    // Creates (or truncates) path and writes the section and interface headers.
    bool open(const std::string& path, std::string* error);
    // Appends one record, stamped with its call's start; flushed, so that a capture cut short keeps what it had.
    bool write(const TapEvent& event, std::string* error);
    bool close(std::string* error);

   private:
    bool put(const std::string& block, std::string* error);
    std::FILE* mFile = nullptr;
    std::string mPath;
};

// Calls each with every record of the capture at path, in order, until it returns false. Blocks of other types
// are skipped; a record of another interface's link type, a block cut short or one over 16 MiB is an error.
bool readCapture(const std::string& path, const std::function<bool(const TapEvent&)>& each, std::string* error);

}  // namespace tptools
