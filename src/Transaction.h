// The machinery that the package's three interfaces share: the proxy's call sequence, the stub's dispatch
// frame, and the family operations (fromBinder, interface references, default slot, binder creation).
//
// An interface is described once, as an Operations table of (code, member function) entries. The proxy's
// methods call Operations::call with their member function, which finds the code in the table; the transaction
// function is Operations::onTransact, which dispatches through the same table. The parameter kinds come from
// the member functions' signatures (Signature.h).
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_stability.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Codec.h"
#include "Signature.h"

namespace aidl::vendor::quarn::hardware::tp {
namespace {

constexpr char kInterfaceHash[] = "842c154279f441f2f4cbc3386520859e725978de";
constexpr transaction_code_t kVersionCode = 0xFFFFFF;
constexpr transaction_code_t kHashCode = 0xFFFFFE;
constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOneWay = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;

// ---- Proxy side -------------------------------------------------------------------------------------------

template <typename Sig, size_t K, typename A>
binder_status_t writeRequestParam(AParcel* request, const A& arg) {
    using P = typename Method<Sig>::template ParamAt<K>;
    if constexpr (P::kIsInput) return Codec<typename P::Value>::write(request, arg);
    if constexpr (P::kIsOut) return OutArray::writeSize(request, *arg);
    return STATUS_OK;
}

template <typename Sig, size_t K, typename A>
binder_status_t readReplyOut(const AParcel* reply, A& arg) {
    if constexpr (Method<Sig>::template ParamAt<K>::kIsOut) return Codec<std::vector<int32_t>>::read(reply, arg);
    return STATUS_OK;
}

template <typename Sig, typename Args, size_t... K>
binder_status_t writeRequest(AParcel* request, const Args& args, std::index_sequence<K...>) {
    binder_status_t status = STATUS_OK;
    (void)(((status = writeRequestParam<Sig, K>(request, std::get<K>(args))) == STATUS_OK) && ...);
    return status;
}

// The result first, then the out-parameters in declaration order, up to the first failing read.
template <typename Sig, typename Args, size_t... K>
binder_status_t readReply(const AParcel* reply, Args& args, std::index_sequence<K...>) {
    constexpr size_t n = sizeof...(K);
    binder_status_t status = STATUS_OK;
    if constexpr (n > 0) {
        using Last = typename Method<Sig>::template ParamAt<n - 1>;
        if constexpr (Last::kIsResult) status = Codec<typename Last::Value>::read(reply, std::get<n - 1>(args));
    }
    if (status != STATUS_OK) return status;
    (void)(((status = readReplyOut<Sig, K>(reply, std::get<K>(args))) == STATUS_OK) && ...);
    return status;
}

// One call through proxy: prepare, write the inputs, transact, and for a two-way call read the status header and
// the results. On STATUS_UNKNOWN_TRANSACTION the family's default implementation, if installed, answers
// instead. *answered (when given) becomes true only when the remote object answered with success and every
// result was read.
template <auto M, typename I = typename Method<decltype(M)>::Interface, typename... A>
ndk::ScopedAStatus transact(ndk::ICInterface& proxy, transaction_code_t code, binder_flags_t flags, bool* answered,
                            A&&... args) {
    using Sig = decltype(M);
    using Seq = std::index_sequence_for<A...>;
    auto argTuple = std::forward_as_tuple(args...);
    ndk::ScopedAParcel request;
    ndk::ScopedAParcel reply;
    // One reference for the whole call: threads calling through one proxy share its binder's count.
    const ndk::SpAIBinder binder = proxy.asBinder();
    binder_status_t status = AIBinder_prepareTransaction(binder.get(), request.getR());
    if (status == STATUS_OK) status = writeRequest<Sig>(request.get(), argTuple, Seq{});
    if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);

    status = AIBinder_transact(binder.get(), code, request.getR(), reply.getR(), flags);
    if (status == STATUS_UNKNOWN_TRANSACTION) {
        if (I* fallback = I::getDefaultImpl().get()) return (fallback->*M)(args...);
    }
    if (status != STATUS_OK || (flags & FLAG_ONEWAY) != 0) return ndk::ScopedAStatus::fromStatus(status);

    ndk::ScopedAStatus remote;
    status = AParcel_readStatusHeader(reply.get(), remote.getR());
    if (status != STATUS_OK) return ndk::ScopedAStatus::fromStatus(status);
    if (!remote.isOk()) return remote;
    status = readReply<Sig>(reply.get(), argTuple, Seq{});
    if (status == STATUS_OK && answered != nullptr) *answered = true;
    return ndk::ScopedAStatus::fromStatus(status);
}

// The remote version, asked until one call succeeds and its answer is read whole, then served from cache; a
// failed read is returned and the next call asks again. No lock: concurrent first callers may each ask, and each
// stores the same answer.
template <typename I>
ndk::ScopedAStatus remoteVersion(ndk::ICInterface& proxy, std::atomic<int32_t>& cache, int32_t* version) {
    if (int32_t known = cache.load(std::memory_order_relaxed); known != -1) {
        *version = known;
        return ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    bool answered = false;
    ndk::ScopedAStatus status = transact<&I::getInterfaceVersion>(proxy, kVersionCode, kTwoWay, &answered, version);
    if (answered) cache.store(*version, std::memory_order_relaxed);
    return status;
}

// The remote hash, kept as the version is once read whole; asked under the lock, so concurrent first callers ask
// once.
template <typename I>
ndk::ScopedAStatus remoteHash(ndk::ICInterface& proxy, std::mutex& mutex, std::string& cache, std::string* hash) {
    std::lock_guard<std::mutex> lock(mutex);
    if (cache != "-1") {
        *hash = cache;
        return ndk::ScopedAStatus::fromStatus(STATUS_OK);
    }
    bool answered = false;
    ndk::ScopedAStatus status = transact<&I::getInterfaceHash>(proxy, kHashCode, kTwoWay, &answered, hash);
    if (answered) cache = *hash;
    return status;
}

// ---- Stub side --------------------------------------------------------------------------------------------

template <typename Sig, size_t K, typename L>
binder_status_t readRequestParam(const AParcel* request, L& local) {
    using P = typename Method<Sig>::template ParamAt<K>;
    if constexpr (P::kIsInput) return Codec<typename P::Value>::read(request, &local);
    if constexpr (P::kIsOut) return OutArray::readSize(request, &local);
    return STATUS_OK;
}

template <typename Sig, size_t K, typename L>
binder_status_t writeReplyOut(AParcel* reply, const L& local) {
    if constexpr (Method<Sig>::template ParamAt<K>::kIsOut) return Codec<std::vector<int32_t>>::write(reply, local);
    return STATUS_OK;
}

// What the implementation receives for local K: the value itself for an input, a pointer to it otherwise.
template <typename Sig, size_t K, typename L>
decltype(auto) argument(L& local) {
    if constexpr (Method<Sig>::template ParamAt<K>::kIsInput) {
        return (local);
    } else {
        return &local;
    }
}

// Reads the inputs, calls the implementation and, for a two-way operation, writes the status header and, on
// success, the result and the out-parameters. The result is only the decoding or encoding status.
template <auto M, bool kOneway, typename I, size_t... K>
binder_status_t dispatch(I* impl, const AParcel* request, AParcel* reply, std::index_sequence<K...>) {
    using Sig = decltype(M);
    typename Method<Sig>::Locals locals;
    binder_status_t status = STATUS_OK;
    (void)(((status = readRequestParam<Sig, K>(request, std::get<K>(locals))) == STATUS_OK) && ...);
    if (status != STATUS_OK) return status;

    ndk::ScopedAStatus result = (impl->*M)(argument<Sig, K>(std::get<K>(locals))...);
    if constexpr (kOneway) {
        return STATUS_OK;
    } else {
        if (result.get() == nullptr) result = ndk::ScopedAStatus::ok();
        status = AParcel_writeStatusHeader(reply, result.get());
        if (status != STATUS_OK || !result.isOk()) return status;
        constexpr size_t n = sizeof...(K);
        if constexpr (n > 0) {
            using Last = typename Method<Sig>::template ParamAt<n - 1>;
            if constexpr (Last::kIsResult) status = Codec<typename Last::Value>::write(reply, std::get<n - 1>(locals));
        }
        if (status != STATUS_OK) return status;
        (void)(((status = writeReplyOut<Sig, K>(reply, std::get<K>(locals))) == STATUS_OK) && ...);
        return status;
    }
}

// The version and hash are answered from the interface's constants, never by the implementation.
template <typename I>
binder_status_t writeMetaAnswer(AParcel* reply, transaction_code_t code) {
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    if (binder_status_t status = AParcel_writeStatusHeader(reply, ok.get()); status != STATUS_OK) return status;
    return code == kVersionCode ? AParcel_writeInt32(reply, I::version) : Codec<std::string>::write(reply, I::hash);
}

template <transaction_code_t Code, auto M>
struct Op {
    static constexpr transaction_code_t kCode = Code;
    static constexpr auto kMethod = M;
};

template <auto M>
struct Tag {};

// The one table of an interface: its operations in code order, and whether they are one-way.
template <typename I, bool kOneway, typename... Ops>
struct Operations {
    static constexpr transaction_code_t kCount = sizeof...(Ops);
    static constexpr bool kIsOneway = kOneway;

    static constexpr bool inCodeOrder() {
        transaction_code_t expected = FIRST_CALL_TRANSACTION;
        return ((Ops::kCode == expected++) && ...);
    }
    static_assert(inCodeOrder(), "operations are listed by code, from 1");

    template <auto M>
    static constexpr transaction_code_t codeOf() {
        return ((std::is_same_v<Tag<M>, Tag<Ops::kMethod>> ? Ops::kCode : 0) + ...);
    }

    // The proxy side of operation M.
    template <auto M, typename... A>
    static ndk::ScopedAStatus call(ndk::ICInterface& proxy, A&&... args) {
        constexpr transaction_code_t code = codeOf<M>();
        static_assert(code != 0, "not an operation of this interface");
        return transact<M>(proxy, code, kOneway ? kOneWay : kTwoWay, nullptr, std::forward<A>(args)...);
    }

    // The interface's transaction function. The implementation is borrowed: the binder's user data owns it until
    // the binder is destroyed, and whoever runs a call on the binder holds a reference to it for the call. So the
    // threads that call one object share no count of its implementation.
    static binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
        if (code == kVersionCode || code == kHashCode) return writeMetaAnswer<I>(out, code);
        if (code < FIRST_CALL_TRANSACTION || code > kCount) return STATUS_UNKNOWN_TRANSACTION;
        const auto* data = static_cast<const ndk::ICInterface::ICInterfaceData*>(AIBinder_getUserData(binder));
        ndk::ICInterface* impl = data != nullptr ? data->interface.get() : nullptr;
        if (impl == nullptr) return STATUS_DEAD_OBJECT;
        using Dispatch = binder_status_t (*)(I*, const AParcel*, AParcel*);
        static constexpr Dispatch kDispatch[] = {&dispatchOp<Ops::kMethod>...};
        return kDispatch[code - FIRST_CALL_TRANSACTION](static_cast<I*>(impl), in, out);
    }

   private:
    template <auto M>
    static binder_status_t dispatchOp(I* impl, const AParcel* in, AParcel* out) {
        return dispatch<M, kOneway>(impl, in, out, std::make_index_sequence<Method<decltype(M)>::kCount>{});
    }
};

// ---- Family operations ------------------------------------------------------------------------------------

template <typename I, typename Bp>
std::shared_ptr<I> fromBinder(const ndk::SpAIBinder& binder, const AIBinder_Class* clazz) {
    if (!AIBinder_associateClass(binder.get(), clazz)) return nullptr;
    if (std::shared_ptr<ndk::ICInterface> local = ndk::ICInterface::asInterface(binder.get())) {
        return std::static_pointer_cast<I>(local);
    }
    return ndk::SharedRefBase::make<Bp>(binder);
}

template <typename I>
binder_status_t writeInterface(AParcel* parcel, const std::shared_ptr<I>& instance) {
    if (instance == nullptr) return AParcel_writeStrongBinder(parcel, nullptr);
    return AParcel_writeStrongBinder(parcel, instance->asBinder().get());
}

template <typename I>
binder_status_t readInterface(const AParcel* parcel, std::shared_ptr<I>* instance) {
    ndk::SpAIBinder binder;
    if (binder_status_t status = AParcel_readStrongBinder(parcel, binder.getR()); status != STATUS_OK) return status;
    *instance = I::fromBinder(binder);
    return STATUS_OK;
}

template <typename I>
bool setDefault(std::shared_ptr<I>& slot, const std::shared_ptr<I>& impl) {
    if (impl == nullptr) return false;
    slot = impl;
    return true;
}

// A new local binder whose user data owns object.
inline ndk::SpAIBinder newLocalBinder(const AIBinder_Class* clazz, ndk::ICInterface* object) {
    AIBinder* binder = AIBinder_new(clazz, object);
    if (binder != nullptr) AIBinder_markVintfStability(binder);
    return ndk::SpAIBinder(binder);
}

inline ndk::ScopedAStatus unknownTransaction() { return ndk::ScopedAStatus::fromStatus(STATUS_UNKNOWN_TRANSACTION); }

inline ndk::ScopedAStatus answer(int32_t value, int32_t* out) {
    *out = value;
    return ndk::ScopedAStatus::ok();
}
inline ndk::ScopedAStatus answer(const std::string& value, std::string* out) {
    *out = value;
    return ndk::ScopedAStatus::ok();
}

}  // namespace
}  // namespace aidl::vendor::quarn::hardware::tp
