// libFuzzer target: the proxies over replies a remote object makes up. The remote is a local binder of a class
// of the target's own with an interface's descriptor, reached through a loopback; its transaction function
// answers with the input's bytes as the reply and the input's result. Each operation of the three proxies,
// and their meta calls, is called on a fresh proxy; what it returns and what it leaves in the caller's
// variables must be what a reference reading of the same bytes gives. With --write-seeds=DIR it writes its seed
// corpus into DIR instead.
//
// Input: an operation selector, a transport selector, the caller's inputs and initial results, whether a
// callback is passed, then the reply's bytes.
#include <android/binder_parcel_utils.h>
#include <binder_host.h>

#include <functional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "wire.h"

namespace tpfuzz {
namespace {

// The far side: what its next reply is made of, and how many transactions it served.
struct Script {
    std::vector<uint8_t> reply;
    binder_status_t result = STATUS_OK;
    int transactions = 0;
};
Script script;

binder_status_t answerFromScript(AIBinder*, transaction_code_t, const AParcel*, AParcel* out) {
    ++script.transactions;
    if (script.result == STATUS_OK) {
        TPFUZZ_CHECK(AParcel_unmarshal(out, script.reply.data(), script.reply.size()) == STATUS_OK,
                     "put the reply bytes");
    }
    return script.result;
}

struct Remotes {
    ndk::SpAIBinder local[3];
    ndk::SpAIBinder remote[3];
    Answer calleeAnswer;
    Received calleeReceived;
    // The default implementations installed for unknown codes, with answers of their own.
    Answer defaultAnswer;
    Received defaultReceived;  // the default callbacks'
    std::shared_ptr<RecordingTouchscreen> defaultTouchscreen;
    std::shared_ptr<FuzzCallback> callback;
    std::shared_ptr<FuzzGripCallback> grip;
};

Remotes& remotes() {
    static Remotes* r = nullptr;  // never destroyed: binders may outlive static teardown
    if (r != nullptr) return *r;
    r = new Remotes;
    for (Family family : {Family::kTouchscreen, Family::kCallback, Family::kGripCallback}) {
        const int i = static_cast<int>(family);
        AIBinder_Class* clazz = AIBinder_Class_define(
                descriptorOf(family), [](void* args) { return args; }, [](void*) {}, &answerFromScript);
        r->local[i] = ndk::SpAIBinder(AIBinder_new(clazz, nullptr));
        r->remote[i] = ndk::SpAIBinder(ABinderHost_newLoopback(r->local[i].get()));
        TPFUZZ_CHECK(r->remote[i].get() != nullptr, "a loopback remote");
    }
    r->callback = ndk::SharedRefBase::make<FuzzCallback>(&r->calleeAnswer, &r->calleeReceived);
    r->grip = ndk::SharedRefBase::make<FuzzGripCallback>(&r->calleeAnswer, &r->calleeReceived);
    // Unknown codes fall back to default implementations that answer with values and statuses of their own, so
    // that a fallback shows (the library's own defaults answer unknown and leave everything, as no fallback would).
    r->defaultTouchscreen = ndk::SharedRefBase::make<RecordingTouchscreen>();
    ITouchscreen::setDefaultImpl(r->defaultTouchscreen);
    ITPCallback::setDefaultImpl(ndk::SharedRefBase::make<FuzzCallback>(&r->defaultAnswer, &r->defaultReceived));
    ITPGripCallback::setDefaultImpl(ndk::SharedRefBase::make<FuzzGripCallback>(&r->defaultAnswer, &r->defaultReceived));
    return *r;
}

// An operation of one of the proxies, or its version (meta 'v') or hash (meta 'h') call.
struct ProxyCall {
    Family family;
    const Operation* op;
    char meta;
};

const std::vector<ProxyCall>& proxyCalls() {
    static const std::vector<ProxyCall> calls = [] {
        std::vector<ProxyCall> list;
        for (Family family : {Family::kTouchscreen, Family::kCallback, Family::kGripCallback}) {
            for (const Operation& op : operationsOf(family)) list.push_back({family, &op, 0});
        }
        for (Family family : {Family::kTouchscreen, Family::kCallback, Family::kGripCallback}) {
            list.push_back({family, nullptr, 'v'});
            list.push_back({family, nullptr, 'h'});
        }
        return list;
    }();
    return calls;
}

std::shared_ptr<ndk::ICInterface> freshProxy(Family family, const ndk::SpAIBinder& remote) {
    switch (family) {
        case Family::kTouchscreen:
            return ITouchscreen::fromBinder(remote);
        case Family::kCallback:
            return ITPCallback::fromBinder(remote);
        case Family::kGripCallback:
            return ITPGripCallback::fromBinder(remote);
    }
    return nullptr;
}

ndk::ScopedAStatus callMeta(Family family, char meta, ndk::ICInterface& proxy, int32_t* version, std::string* hash) {
    switch (family) {
        case Family::kTouchscreen: {
            auto& p = static_cast<ITouchscreen&>(proxy);
            return meta == 'v' ? p.getInterfaceVersion(version) : p.getInterfaceHash(hash);
        }
        case Family::kCallback: {
            auto& p = static_cast<ITPCallback&>(proxy);
            return meta == 'v' ? p.getInterfaceVersion(version) : p.getInterfaceHash(hash);
        }
        case Family::kGripCallback: {
            auto& p = static_cast<ITPGripCallback&>(proxy);
            return meta == 'v' ? p.getInterfaceVersion(version) : p.getInterfaceHash(hash);
        }
    }
    fail(__FILE__, __LINE__, "no family");
}

void expectSameStatus(const ndk::ScopedAStatus& expected, const ndk::ScopedAStatus& got, const std::string& where) {
    const std::string detail = where + ": expected " + expected.getDescription() + ", got " + got.getDescription();
    TPFUZZ_CHECK(expected.getExceptionCode() == got.getExceptionCode(), detail);
    TPFUZZ_CHECK(expected.getServiceSpecificError() == got.getServiceSpecificError(), detail);
    TPFUZZ_CHECK(expected.getStatus() == got.getStatus(), detail);
    TPFUZZ_CHECK(std::string(expected.getMessage()) == got.getMessage(), detail);
}

void expectSameValues(const CallerValues& expected, const CallerValues& got, const std::string& where) {
    TPFUZZ_CHECK(expected.intResult == got.intResult, where + ": int result " + CallText::text(got.intResult) +
                                                              ", expected " + CallText::text(expected.intResult));
    TPFUZZ_CHECK(expected.boolResult == got.boolResult, where + ": bool result");
    TPFUZZ_CHECK(expected.record == got.record,
                 where + ": record " + format(got.record) + ", expected " + format(expected.record));
    TPFUZZ_CHECK(expected.outArray == got.outArray, where + ": out array " + CallText::text(got.outArray) +
                                                            ", expected " + CallText::text(expected.outArray));
}

binder_status_t pickTransport(uint8_t s) {
    if (s < 200) return STATUS_OK;
    const binder_status_t others[] = {STATUS_UNKNOWN_TRANSACTION, STATUS_DEAD_OBJECT,  STATUS_BAD_VALUE,
                                      STATUS_FAILED_TRANSACTION,  STATUS_NO_MEMORY,    STATUS_UNEXPECTED_NULL,
                                      STATUS_PERMISSION_DENIED,   STATUS_UNKNOWN_ERROR};
    return others[s % (sizeof others / sizeof others[0])];
}

// What the call must give: its status and the caller's variables, read from the reply bytes by the proxy's
// sequence (status header, then the results up to the first failing read).
ndk::ScopedAStatus expectedOutcome(const ProxyCall& call, CallerValues* values, int32_t* version, std::string* hash,
                                   bool* fromRemote) {
    *fromRemote = false;
    if (call.op != nullptr && call.op->result == 0) return ndk::ScopedAStatus::ok();  // one-way: nothing comes back
    if (script.result == STATUS_UNKNOWN_TRANSACTION) {
        // The default implementation answers: a stub's meta answers, or its answer's results and status.
        if (call.meta == 'v') *version = 1;
        if (call.meta == 'h') {
            *hash = call.family == Family::kTouchscreen ? ITouchscreen::hash
                    : call.family == Family::kCallback  ? ITPCallback::hash
                                                        : ITPGripCallback::hash;
        }
        if (call.meta != 0) return ndk::ScopedAStatus::ok();
        const Answer& answer = remotes().defaultAnswer;
        if (call.op->result == 'i') values->intResult = answer.intResult;
        if (call.op->result == 'b') values->boolResult = answer.boolResult;
        if (call.op->result == 'r') values->record = answer.record;
        if (call.op->outArray) values->outArray = answer.array;
        return answer.status();
    }
    if (script.result != STATUS_OK) return ndk::ScopedAStatus::fromStatus(script.result);
    ndk::ScopedAParcel reply(AParcel_create());
    AParcel_unmarshal(reply.get(), script.reply.data(), script.reply.size());
    ndk::ScopedAStatus header;
    if (binder_status_t status = AParcel_readStatusHeader(reply.get(), header.getR()); status != STATUS_OK) {
        return ndk::ScopedAStatus::fromStatus(status);
    }
    if (!header.isOk()) return header;
    binder_status_t status = STATUS_OK;
    if (call.meta == 'v') {
        status = AParcel_readInt32(reply.get(), version);
    } else if (call.meta == 'h') {
        status = AParcel_readString(reply.get(), hash, ndk::AParcel_stdStringAllocator);
    } else {
        status = decodeResults(*call.op, reply.get(), values);
    }
    // A meta answer is kept unless it is the cache's own mark of "not known yet".
    *fromRemote = status == STATUS_OK && !(call.meta == 'v' && *version == -1) && !(call.meta == 'h' && *hash == "-1");
    return ndk::ScopedAStatus::fromStatus(status);
}

}  // namespace
}  // namespace tpfuzz

using namespace tpfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Remotes& r = remotes();
    Input in(data, size);
    const ProxyCall& call = proxyCalls()[in.byte() % proxyCalls().size()];
    const std::string where = call.op != nullptr ? call.op->name
                              : call.meta == 'v' ? "getInterfaceVersion"
                                                 : "getInterfaceHash";
    script.result = pickTransport(in.byte());

    CallerValues values;
    const int32_t base = in.i32();
    for (int i = 0; i < 4; ++i) values.ints[i] = static_cast<int32_t>(static_cast<uint32_t>(base) + i);
    values.flag = (in.byte() & 1) != 0;
    values.texts[0] = in.text(12);
    values.texts[1] = in.text(12);
    values.inputArray.assign(in.byte() % 5, base);
    values.intResult = in.i32();
    values.boolResult = (in.byte() & 1) != 0;
    values.record.intValue = in.i32();
    values.record.stringValue = in.text(12);
    values.outArray.assign(in.byte() % 6, 77);
    if ((in.byte() & 1) != 0) {
        values.callback = r.callback;
        values.gripCallback = r.grip;
    }
    int32_t version = -5;
    std::string hash = "untouched";
    script.reply = in.rest();
    // The defaults' answer differs from every value the caller starts with.
    Answer& fallback = r.defaultAnswer;
    fallback.kind = (base & 1) != 0 ? Answer::kOk : Answer::kServiceSpecific;
    fallback.value = base ^ 0x5a5a;
    fallback.message = "default";
    fallback.intResult = ~values.intResult;
    fallback.boolResult = !values.boolResult;
    fallback.record.intValue = ~values.record.intValue;
    fallback.record.stringValue = values.record.stringValue + " from the default";
    fallback.array.assign(values.outArray.size() + 1, ~base);
    fallback.applyTo(*r.defaultTouchscreen);
    // Kept calls would grow the heap every input, and the fuzzer looks for leaks after each input that does.
    r.defaultTouchscreen->clearCalls();

    const ndk::SpAIBinder& remote = r.remote[static_cast<int>(call.family)];
    std::shared_ptr<ndk::ICInterface> proxy = freshProxy(call.family, remote);
    TPFUZZ_CHECK(proxy != nullptr && proxy->isRemote(), where + ": a proxy");

    CallerValues expected = values;
    int32_t expectedVersion = version;
    std::string expectedHash = hash;
    bool fromRemote = false;
    const ndk::ScopedAStatus expectedStatus =
            expectedOutcome(call, &expected, &expectedVersion, &expectedHash, &fromRemote);

    const int before = script.transactions;
    auto defaultCalls = [&r] { return r.defaultReceived.calls + static_cast<int>(r.defaultTouchscreen->count()); };
    const int defaultCallsBefore = defaultCalls();
    ndk::ScopedAStatus status = call.op != nullptr ? callOperation(call.family, *call.op, *proxy, &values)
                                                   : callMeta(call.family, call.meta, *proxy, &version, &hash);
    TPFUZZ_CHECK(script.transactions - before == 1, where + ": one transaction per call");
    const bool fellBack = call.op != nullptr && call.op->result != 0 && script.result == STATUS_UNKNOWN_TRANSACTION;
    TPFUZZ_CHECK(defaultCalls() - defaultCallsBefore == (fellBack ? 1 : 0),
                 where + ": the default implementation answers exactly the unknown codes");
    expectSameStatus(expectedStatus, status, where);
    expectSameValues(expected, values, where);
    TPFUZZ_CHECK(version == expectedVersion, where + ": version " + CallText::text(version));
    TPFUZZ_CHECK(hash == expectedHash, where + ": hash " + CallText::text(hash));

    if (call.meta != 0) {
        // A remote answer is kept: asked again, the proxy answers the same without a transaction. Anything else
        // is asked again, with the same outcome.
        int32_t versionAgain = -6;
        std::string hashAgain = "again";
        const int beforeAgain = script.transactions;
        ndk::ScopedAStatus again = callMeta(call.family, call.meta, *proxy, &versionAgain, &hashAgain);
        expectSameStatus(expectedStatus, again, where + " asked again");
        TPFUZZ_CHECK(script.transactions - beforeAgain == (fromRemote ? 0 : 1), where + ": the cache");
        if (expectedStatus.isOk()) {
            TPFUZZ_CHECK(call.meta == 'v' ? versionAgain == version : hashAgain == hash, where + ": the same answer");
        }
    }
    return 0;
}

namespace {

std::vector<uint8_t> seed(size_t callIndex, uint8_t transport, const std::vector<uint8_t>& reply) {
    InputWriter in;
    in.byte(static_cast<uint8_t>(callIndex)).byte(transport).i32(20).byte(1).text("mode").text("on").byte(3);
    in.i32(-1).byte(0).i32(-2).text("before").byte(2).byte(1).bytes(reply);
    return in.data();
}

std::vector<uint8_t> header(const ndk::ScopedAStatus& status, const std::function<void(AParcel*)>& rest = {}) {
    ndk::ScopedAParcel reply(AParcel_create());
    AParcel_writeStatusHeader(reply.get(), status.get());
    if (rest) rest(reply.get());
    return bytesOf(reply.get());
}

void writeSeeds(const std::string& dir) {
    const std::vector<ProxyCall>& calls = proxyCalls();
    CallerValues sample;
    sample.intResult = 1006;
    sample.boolResult = true;
    sample.record.intValue = 5;
    sample.record.stringValue = "chip A1";
    sample.outArray = {1, 4, 7};
    for (size_t i = 0; i < calls.size(); ++i) {
        const ProxyCall& call = calls[i];
        const std::string name = call.op != nullptr ? call.op->name : call.meta == 'v' ? "version" : "hash";
        const std::string prefix = std::string(descriptorOf(call.family)).substr(25) + "-" + name;
        std::vector<uint8_t> ok;
        if (call.meta == 'v') {
            ok = header(ndk::ScopedAStatus::ok(), [](AParcel* p) { AParcel_writeInt32(p, 1); });
        } else if (call.meta == 'h') {
            ok = header(ndk::ScopedAStatus::ok(),
                        [](AParcel* p) { AParcel_writeString(p, ITouchscreen::hash.data(), 40); });
        } else {
            ok = header(ndk::ScopedAStatus::ok(), [&](AParcel* p) { encodeResults(*call.op, p, sample); });
        }
        writeSeed(dir, prefix + "-ok", seed(i, 0, ok));
        if (call.op != nullptr && call.op->result == 0) continue;  // one-way: the reply is never read
        writeSeed(dir, prefix + "-service-error",
                  seed(i, 0, header(ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(-6, "busy"))));
        writeSeed(dir, prefix + "-header-only", seed(i, 0, header(ndk::ScopedAStatus::ok())));
        // An error header followed by values, which the proxy must not read.
        if (call.op != nullptr) {
            writeSeed(dir, prefix + "-error-then-values",
                      seed(i, 0, header(ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE), [&](AParcel* p) {
                               encodeResults(*call.op, p, sample);
                           })));
        }
    }
    writeSeed(dir, "unknown-transaction", seed(0, 200, {}));
    writeSeed(dir, "dead-object", seed(0, 201, {}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    handleWriteSeeds(argc, argv, &writeSeeds);
    return 0;
}
