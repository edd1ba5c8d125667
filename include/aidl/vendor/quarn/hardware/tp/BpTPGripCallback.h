// Proxy of a remote ITPGripCallback. It owns one strong reference to the remote binder for its whole life; the
// version and hash are asked once and then served from the proxy. Obtain it through
// ITPGripCallback::fromBinder. Any thread may call it, several at once.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPGripCallback.h>

#include <atomic>
#include <mutex>

namespace aidl::vendor::quarn::hardware::tp {

class BpTPGripCallback : public ndk::BpCInterface<ITPGripCallback> {
   public:
    explicit BpTPGripCallback(const ndk::SpAIBinder& binder);
    virtual ~BpTPGripCallback();

    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override;
    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) override;
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) override;

   private:
    std::atomic<int32_t> cachedVersion{-1};
    std::string cachedHash = "-1";
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::quarn::hardware::tp
