// Test support: crafted transactions on local binders, and remote objects whose replies a test scripts.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_parcel_utils.h>
#include <binder_host.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tptest {

constexpr transaction_code_t kVersionCode = 0xFFFFFF;
constexpr transaction_code_t kHashCode = 0xFFFFFE;
constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOneWay = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;
constexpr char kHash[] = "842c154279f441f2f4cbc3386520859e725978de";

// A request for binder, holding its interface token; fails the test if none can be made.
ndk::ScopedAParcel newRequest(AIBinder* binder);

// The outcome of a crafted transaction: the runtime's status and the reply (null unless the status is 0).
struct Reply {
    binder_status_t status = STATUS_OK;
    ndk::ScopedAParcel parcel;
    int32_t size() const { return parcel.get() ? AParcel_getDataSize(parcel.get()) : 0; }
};
Reply transact(AIBinder* binder, transaction_code_t code, ndk::ScopedAParcel request, binder_flags_t flags = kTwoWay);

// Reads a status header from reply; the status is success when the header says so.
ndk::ScopedAStatus readStatus(const AParcel* reply);

// A remote object with the given interface descriptor whose transactions go to handler. It is a local binder
// of a class of the test's own, reached through a loopback, so proxies of the library talk to it.
class ScriptedRemote {
   public:
    using Handler = std::function<binder_status_t(transaction_code_t code, const AParcel* in, AParcel* out)>;
    ScriptedRemote(const char* descriptor, Handler handler);
    ~ScriptedRemote();
    ScriptedRemote(const ScriptedRemote&) = delete;
    ScriptedRemote& operator=(const ScriptedRemote&) = delete;

    // The loopback remote binder.
    const ndk::SpAIBinder& binder() const { return mRemote; }
    // The far side itself, a local binder of the test's own class.
    const ndk::SpAIBinder& local() const { return mLocal; }
    // The test's own class of the far side.
    const AIBinder_Class* clazz() const { return AIBinder_getClass(mLocal.get()); }
    // The codes received so far, in order (the descriptor query of the loopback not included).
    std::vector<transaction_code_t> codes() const;
    int count(transaction_code_t code) const;

    // The transaction function of the scripted classes.
    static binder_status_t onTransactForClass(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                              AParcel* out);

   private:
    Handler mHandler;
    mutable std::mutex mMutex;
    std::vector<transaction_code_t> mCodes;
    ndk::SpAIBinder mLocal;
    ndk::SpAIBinder mRemote;
};

// Replies: a success header followed by what write adds, or an error header alone.
binder_status_t replyOk(AParcel* out, const std::function<void(AParcel*)>& write = {});
binder_status_t replyError(AParcel* out, binder_exception_t exception);

// Counts instances of a type, to see exactly when an object is destroyed.
template <typename T>
struct Counted {
    static inline std::atomic<int> live{0};
    Counted() { ++live; }
    ~Counted() { --live; }
};

}  // namespace tptest
