// Stub base of a local ITPGripCallback: derive from it and implement notifyGripEvents. Its binder is made on
// first asBinder (often when the object is written into a parcel) and owns the object while it lives; the
// object keeps only a weak reference to it. The version and hash are answered here and cannot be changed.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPGripCallback.h>

namespace aidl::vendor::quarn::hardware::tp {

class BnTPGripCallback : public ndk::BnCInterface<ITPGripCallback> {
   public:
    BnTPGripCallback();
    virtual ~BnTPGripCallback();

    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) final;
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) final;

   protected:
    ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::quarn::hardware::tp
