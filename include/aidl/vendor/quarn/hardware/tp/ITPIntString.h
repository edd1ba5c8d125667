// The integer-and-string result record of six ITouchscreen operations. A plain value: copy it freely; a parcel
// is used by one thread at a time.
//
// In a parcel it is size-prefixed: int32 total size (counted from the record's start, the size field
// included), int32 intValue, then stringValue. A reader skips what follows the fields it knows up to the
// record's end, and leaves fields that a shorter record does not carry as they were.
#pragma once

#include <android/binder_parcel.h>

#include <cstdint>
#include <string>

namespace aidl::vendor::quarn::hardware::tp {

class ITPIntString {
   public:
    static const char* descriptor;

    int32_t intValue = 0;
    std::string stringValue;

    // STATUS_BAD_VALUE for a size below 4 or one that runs past a 32-bit position; a failed field read
    // returns its status with the fields read before it already written.
    binder_status_t readFromParcel(const AParcel* parcel);
    binder_status_t writeToParcel(AParcel* parcel) const;

    friend bool operator==(const ITPIntString& a, const ITPIntString& b) {
        return a.intValue == b.intValue && a.stringValue == b.stringValue;
    }
    friend bool operator!=(const ITPIntString& a, const ITPIntString& b) { return !(a == b); }
};

}  // namespace aidl::vendor::quarn::hardware::tp
