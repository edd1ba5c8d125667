/*
 * Encodes a record of an integer and a string behind a byte count that includes the count itself.
 * Writer and reader must keep the same field order, while the count lets them differ in how many
 * fields they know.
 */
#include <aidl/vendor/quarn/hardware/tp/ITPIntString.h>

#include <limits>

#include "Codec.h"

namespace aidl::vendor::quarn::hardware::tp {

const char* ITPIntString::descriptor = "vendor.quarn.hardware.tp.ITPIntString";

binder_status_t ITPIntString::readFromParcel(const AParcel* parcel) {
    const int32_t start = AParcel_getDataPosition(parcel);
    int32_t size = 0;
    if (binder_status_t status = AParcel_readInt32(parcel, &size); status != STATUS_OK) return status;
    if (size < 4) return STATUS_BAD_VALUE;
    // Compared by subtraction, because start + size could overflow int32_t.
    if (start > std::numeric_limits<int32_t>::max() - size) return STATUS_BAD_VALUE;
    const int32_t end = start + size;

    // A shorter record leaves the fields it lacks as they are; a longer one is skipped to its end.
    if (AParcel_getDataPosition(parcel) < end) {
        if (binder_status_t status = Codec<int32_t>::read(parcel, &intValue); status != STATUS_OK) return status;
        // With start 100 and size 8, end is 108: the integer fills bytes 104 to 107, so no string
        // is read.
        if (AParcel_getDataPosition(parcel) < end) {
            if (binder_status_t status = Codec<std::string>::read(parcel, &stringValue); status != STATUS_OK) {
                return status;
            }
        }
    }
    (void)AParcel_setDataPosition(parcel, end);
    return STATUS_OK;
}

binder_status_t ITPIntString::writeToParcel(AParcel* parcel) const {
    const int32_t start = AParcel_getDataPosition(parcel);
    // Holds the place of the size, unknown until the fields are written; a record from 100 to 120
    // gets 20 here.
    if (binder_status_t status = Codec<int32_t>::write(parcel, 0); status != STATUS_OK) return status;
    if (binder_status_t status = Codec<int32_t>::write(parcel, intValue); status != STATUS_OK) return status;
    if (binder_status_t status = Codec<std::string>::write(parcel, stringValue); status != STATUS_OK) return status;
    // Kept so that later writes follow the record once the size has been filled in.
    const int32_t end = AParcel_getDataPosition(parcel);
    (void)AParcel_setDataPosition(parcel, start);
    (void)AParcel_writeInt32(parcel, end - start);
    (void)AParcel_setDataPosition(parcel, end);
    return STATUS_OK;
}

}  // namespace aidl::vendor::quarn::hardware::tp
