// Builds against an installed copy of the libraries and asks a local service for its version and hash.
#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>

#include <cstdio>

namespace {
// Shows that an installed copy compiles, links and answers: a minimal callback is turned into a
// binder, back into its interface, and asked for its version and hash. The exit code carries the
// verdict.
class Callback : public aidl::vendor::quarn::hardware::tp::BnTPCallback {
   public:
    ndk::ScopedAStatus notifyTHPEvents(int32_t, int32_t) override { return ndk::ScopedAStatus::ok(); }
    ndk::ScopedAStatus notifyTPEvents(int32_t, int32_t, const std::string&) override {
        return ndk::ScopedAStatus::ok();
    }
};
}  // namespace

int main() {
    using aidl::vendor::quarn::hardware::tp::ITPCallback;
    auto callback = ITPCallback::fromBinder(ndk::SharedRefBase::make<Callback>()->asBinder());
    int32_t version = 0;
    std::string hash;
    // The order matters: the null test stops the chain before any call through callback, and the
    // values are compared only after both queries succeeded.
    if (callback == nullptr || !callback->getInterfaceVersion(&version).isOk() ||
        !callback->getInterfaceHash(&hash).isOk() || version != 1 || hash != ITPCallback::hash) {
        std::fprintf(stderr, "installed library does not answer as expected\n");
        return 1;
    }
    std::printf("installed library: %s version %d hash %s\n", ITPCallback::descriptor, version, hash.c_str());
    return 0;
}
