/*
 * Sends hand-made requests to binders, and builds remote objects that answer from a test's
 * handler. A ScriptedRemote makes a local binder with itself as user data and wraps it in a
 * loopback; a transaction on the loopback reaches onTransactForClass, which records the code and
 * then runs the handler. Handlers write their answers with replyOk or replyError, and readStatus
 * takes the header off a reply before its results can be read.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <map>

namespace tptest {

ndk::ScopedAParcel newRequest(AIBinder* binder) {
    ndk::ScopedAParcel request;
    EXPECT_EQ(STATUS_OK, AIBinder_prepareTransaction(binder, request.getR()));
    return request;
}

Reply transact(AIBinder* binder, transaction_code_t code, ndk::ScopedAParcel request, binder_flags_t flags) {
    Reply reply;
    AParcel* in = request.release();
    reply.status = AIBinder_transact(binder, code, &in, reply.parcel.getR(), flags);
    // AIBinder_transact takes the request over through the double pointer, so this frees only what
    // it may have left in in.
    AParcel_delete(in);
    return reply;
}

ndk::ScopedAStatus readStatus(const AParcel* reply) {
    ndk::ScopedAStatus status;
    binder_status_t read = AParcel_readStatusHeader(reply, status.getR());
    EXPECT_EQ(STATUS_OK, read) << "no status header in the reply";
    if (read != STATUS_OK) return ndk::ScopedAStatus::fromStatus(read);
    return status;
}

binder_status_t replyOk(AParcel* out, const std::function<void(AParcel*)>& write) {
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    binder_status_t status = AParcel_writeStatusHeader(out, ok.get());
    // write is optional, and calling an empty std::function would throw. What it returns from its
    // own writes is not seen here; only the header's status is.
    if (status == STATUS_OK && write) write(out);
    return status;
}

binder_status_t replyError(AParcel* out, binder_exception_t exception) {
    ndk::ScopedAStatus error = ndk::ScopedAStatus::fromExceptionCode(exception);
    return AParcel_writeStatusHeader(out, error.get());
}

namespace {
const AIBinder_Class* scriptedClass(const char* descriptor) {
    static std::mutex mutex;
    // Never destroyed, so the classes, which live for the rest of the process, stay reachable at exit.
    static auto& classes = *new std::map<std::string, AIBinder_Class*>;
    std::lock_guard<std::mutex> lock(mutex);
    // A reference to the map's slot: the first use of a descriptor inserts null, and the
    // assignment below fills it, so later remotes with that descriptor share one class.
    AIBinder_Class*& clazz = classes[descriptor];
    if (clazz == nullptr) {
        // The create function hands its argument back as user data, and the destroy function frees
        // nothing, because the ScriptedRemote belongs to the test. It must outlive the
        // transactions sent to it.
        clazz = AIBinder_Class_define(
                descriptor, [](void* args) { return args; }, [](void*) {}, &ScriptedRemote::onTransactForClass);
    }
    return clazz;
}
}  // namespace

ScriptedRemote::ScriptedRemote(const char* descriptor, Handler handler) : mHandler(std::move(handler)) {
    mLocal = ndk::SpAIBinder(AIBinder_new(scriptedClass(descriptor), this));
    mRemote = ndk::SpAIBinder(ABinderHost_newLoopback(mLocal.get()));
}

ScriptedRemote::~ScriptedRemote() = default;

binder_status_t ScriptedRemote::onTransactForClass(AIBinder* binder, transaction_code_t code, const AParcel* in,
                                                   AParcel* out) {
    auto* self = static_cast<ScriptedRemote*>(AIBinder_getUserData(binder));
    {
        // The lock ends before the handler runs, so a handler may call codes() or count(), or
        // cause a nested transaction, without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> lock(self->mMutex);
        self->mCodes.push_back(code);
    }
    return self->mHandler(code, in, out);
}

std::vector<transaction_code_t> ScriptedRemote::codes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCodes;
}

int ScriptedRemote::count(transaction_code_t code) const {
    std::lock_guard<std::mutex> lock(mMutex);
    int n = 0;
    for (transaction_code_t c : mCodes) n += c == code;
    return n;
}

}  // namespace tptest
