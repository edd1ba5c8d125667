// Stub base of a local ITouchscreen: a service derives from it and implements the 23 operations. Its binder is
// made on first asBinder (when the service is published or written into a parcel) and owns the object while
// it lives; the object keeps only a weak reference to it. The version and hash are answered here and cannot
// be changed.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>

namespace aidl::vendor::quarn::hardware::tp {

class BnTouchscreen : public ndk::BnCInterface<ITouchscreen> {
   public:
    BnTouchscreen();
    virtual ~BnTouchscreen();

    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) final;
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) final;

   protected:
    ndk::SpAIBinder createBinder() override;
};

}  // namespace aidl::vendor::quarn::hardware::tp
