// Proxy of a remote ITPCallback. It owns one strong reference to the remote binder for its whole life; the
// version and hash are asked once and then served from the proxy. Obtain it through ITPCallback::fromBinder.
// Any thread may call it, several at once.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/ITPCallback.h>

#include <atomic>
#include <mutex>

namespace aidl::vendor::quarn::hardware::tp {

class BpTPCallback : public ndk::BpCInterface<ITPCallback> {
   public:
    explicit BpTPCallback(const ndk::SpAIBinder& binder);
    virtual ~BpTPCallback();

    ndk::ScopedAStatus notifyTHPEvents(int32_t first, int32_t second) override;
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override;
    ndk::ScopedAStatus getInterfaceVersion(int32_t* version) override;
    ndk::ScopedAStatus getInterfaceHash(std::string* hash) override;

   private:
    std::atomic<int32_t> cachedVersion{-1};
    std::string cachedHash = "-1";
    std::mutex cachedHashMutex;
};

}  // namespace aidl::vendor::quarn::hardware::tp
