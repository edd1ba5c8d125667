/*
 * Turns a fuzz input into one binder transaction on an in-process touchscreen service or callback,
 * then checks the outcome against an independent decoder. fuzzStub reads the input front to back:
 * code, flags, the answer the implementation is to give, an optional binder, then the request
 * body. It sends the request to a per-family World kept for the whole process and compares status,
 * recorded call and reply with what the input called for. The seed writers at the end emit inputs
 * in that same byte order, so a change to the reading order in fuzzStub has to be made in seed
 * too.
 */
#include "stub_fuzzer.h"

#include <android/binder_parcel_utils.h>
#include <binder_host.h>

#include <cstring>

#include "fuzz_support.h"

namespace tpfuzz {
namespace {

// How the request starts: with the token AIBinder_prepareTransaction writes, with no token at all (the input's
// bytes are the whole request), with the token of another interface, or with the right token and flag bits
// beyond the known ones.
enum class Start : uint8_t { kToken, kRaw, kOtherToken, kTokenOddFlags };

// Binder objects a request may carry.
enum BinderKind : uint8_t {
    // No binder is written at all, whereas kNullBinder writes a binder entry that holds null.
    kNoBinder,
    kNullBinder,
    kCallbackLocal,
    kCallbackRemote,
    kGripLocal,
    kGripRemote,
    kTargetLocal,
    kTargetRemote,
    // The number of kinds, used as the modulus for the input byte. A new kind goes before it and
    // needs a case in binderOf, which otherwise yields null.
    kBinderKinds
};

// The implementation under test and the objects that requests may refer to; made once per process.
struct World {
    // Rewritten by fuzzStub for every input. The callback implementations hold its address, so a
    // World must stay where it was allocated.
    Answer answer;
    Received received;  // the callbacks'; the service records its own
    // Set for Family::kTouchscreen only. Its being null is how callsOf and lastOf know to read
    // received instead.
    std::shared_ptr<RecordingTouchscreen> touchscreen;
    std::shared_ptr<ndk::ICInterface> impl;
    ndk::SpAIBinder target;
    ndk::SpAIBinder targetRemote;
    // Callbacks of their own, answering from a fixed success.
    Answer otherAnswer;
    // Separate from received, so a call on a callback passed as an argument is not counted as a
    // call on the implementation under test.
    Received otherReceived;
    std::shared_ptr<FuzzCallback> callback;
    std::shared_ptr<FuzzGripCallback> grip;
    ndk::SpAIBinder callbackBinder, callbackRemote, gripBinder, gripRemote;
};

// Builds the World of a family on first use and returns the same one afterwards. Call counts
// therefore carry over between inputs, and callers must compare them before and after a call. The
// family's numeric value is the index, so it must stay within 0 to 2.
World& world(Family family) {
    static World* worlds[3] = {};
    World*& w = worlds[static_cast<int>(family)];
    if (w != nullptr) return *w;
    w = new World;  // never destroyed: binders may outlive static teardown
    switch (family) {
        case Family::kTouchscreen:
            w->touchscreen = ndk::SharedRefBase::make<RecordingTouchscreen>();
            w->impl = w->touchscreen;
            break;
        case Family::kCallback:
            w->impl = ndk::SharedRefBase::make<FuzzCallback>(&w->answer, &w->received);
            break;
        case Family::kGripCallback:
            w->impl = ndk::SharedRefBase::make<FuzzGripCallback>(&w->answer, &w->received);
            break;
    }
    w->target = w->impl->asBinder();
    // SpAIBinder takes over the reference it is given, so these loopback binders need no separate
    // release.
    w->targetRemote = ndk::SpAIBinder(ABinderHost_newLoopback(w->target.get()));
    w->callback = ndk::SharedRefBase::make<FuzzCallback>(&w->otherAnswer, &w->otherReceived);
    w->grip = ndk::SharedRefBase::make<FuzzGripCallback>(&w->otherAnswer, &w->otherReceived);
    w->callbackBinder = w->callback->asBinder();
    w->callbackRemote = ndk::SpAIBinder(ABinderHost_newLoopback(w->callbackBinder.get()));
    w->gripBinder = w->grip->asBinder();
    w->gripRemote = ndk::SpAIBinder(ABinderHost_newLoopback(w->gripBinder.get()));
    TPFUZZ_CHECK(w->target.get() != nullptr && w->targetRemote.get() != nullptr, "the implementation's binders");
    return *w;
}

// The calls the implementation received, and the last one.
int callsOf(const World& w) { return w.touchscreen ? static_cast<int>(w.touchscreen->count()) : w.received.calls; }
std::string lastOf(const World& w) { return w.touchscreen ? w.touchscreen->last() : w.received.last; }

// The pointer is borrowed from the World, which keeps the reference. The default case covers
// kNullBinder; buildRequest does not call this for kNoBinder.
AIBinder* binderOf(World& w, uint8_t kind) {
    switch (kind) {
        case kCallbackLocal:
            return w.callbackBinder.get();
        case kCallbackRemote:
            return w.callbackRemote.get();
        case kGripLocal:
            return w.gripBinder.get();
        case kGripRemote:
            return w.gripRemote.get();
        case kTargetLocal:
            return w.target.get();
        case kTargetRemote:
            return w.targetRemote.get();
        default:
            return nullptr;
    }
}

// The code selected by s: mostly an operation of the interface, then the meta codes, then codes that are none.
transaction_code_t pickCode(uint8_t s, const std::vector<Operation>& ops) {
    // The remainder needs a non-empty ops. With five operations, a selector of 13 gives 13 % 5 =
    // 3, the fourth entry.
    if (s < 200) return ops[s % ops.size()].code;
    if (s < 240) return s % 2 == 0 ? kVersionCode : kHashCode;
    const transaction_code_t others[] = {0u,
                                         static_cast<transaction_code_t>(ops.size() + 1),
                                         1000u,
                                         0x00fffffdu,
                                         LAST_CALL_TRANSACTION,
                                         LAST_CALL_TRANSACTION + 1u,
                                         0x5f504e47u,
                                         0x5f4e5446u,
                                         0xffffffffu,
                                         0x80000001u};
    // Selectors 240 to 255 arrive here. Since there are ten entries, 240 picks the first, 249 the
    // last, and 250 starts over.
    return others[s % (sizeof others / sizeof others[0])];
}

// Returns null when the code is not an operation of the interface, which fuzzStub uses to tell
// operations from meta and unknown codes. The result points into ops and is valid only as long as
// that vector.
const Operation* operationAt(const std::vector<Operation>& ops, transaction_code_t code) {
    for (const Operation& op : ops) {
        if (op.code == code) return &op;
    }
    return nullptr;
}

// One request as the input describes it; *bodyStart receives where the input's bytes begin.
ndk::ScopedAParcel buildRequest(World& w, Family family, Start start, uint8_t binderKind, size_t binderWord,
                                const std::vector<uint8_t>& body, int32_t* bodyStart) {
    // Must give the same parcel for the same arguments, because fuzzStub calls it a second time to
    // get a copy for the reference decoder.
    ndk::ScopedAParcel request;
    if (start == Start::kToken || start == Start::kTokenOddFlags) {
        TPFUZZ_CHECK(AIBinder_prepareTransaction(w.target.get(), request.getR()) == STATUS_OK, "prepare a request");
    } else {
        request.set(AParcel_create());
        if (start == Start::kOtherToken) {
            // The callback families borrow the touchscreen's descriptor and the touchscreen
            // borrows the callback's, so the token differs in kind from the target's own family.
            const char* other = descriptorOf(family == Family::kTouchscreen ? Family::kCallback : Family::kTouchscreen);
            AParcel_writeString(request.get(), other, static_cast<int32_t>(strlen(other)));
        } else if (binderKind == kNoBinder) {
            // The whole request is the input's bytes, of any length.
            AParcel_unmarshal(request.get(), body.data(), body.size());
            *bodyStart = 0;
            return request;
        }
    }
    *bodyStart = AParcel_getDataPosition(request.get());
    // Rounds up so that trailing bytes are kept. A body of 10 bytes makes 3 words, the last one
    // half filled.
    const size_t words = (body.size() + 3) / 4;
    // Runs one step past the last word so that a binder can also follow the whole body. An empty
    // body still gets this one step, and so its binder.
    for (size_t i = 0; i <= words; ++i) {
        // Wraps the requested place into the words + 1 possible ones. With 3 words, a binderWord
        // of 6 gives 6 % 4 = 2, so the binder goes between the second and third word.
        if (binderKind != kNoBinder && i == binderWord % (words + 1)) {
            AParcel_writeStrongBinder(request.get(), binderOf(w, binderKind));
        }
        if (i == words) break;
        // Bytes are assembled lowest first and missing ones stay zero: 01 02 03 at the end of the
        // body becomes 0x00030201.
        uint32_t word = 0;
        for (size_t b = 0; b < 4 && 4 * i + b < body.size(); ++b)
            word |= static_cast<uint32_t>(body[4 * i + b]) << (8 * b);
        AParcel_writeUint32(request.get(), word);
    }
    return request;
}

// Compares exception code, service-specific error, transport status and message one by one, so two
// errors of the same kind with different details still count as a mismatch.
void expectSameStatus(const ndk::ScopedAStatus& expected, const ndk::ScopedAStatus& got, const char* where) {
    const std::string detail =
            std::string(where) + ": expected " + expected.getDescription() + ", got " + got.getDescription();
    TPFUZZ_CHECK(expected.getExceptionCode() == got.getExceptionCode(), detail);
    TPFUZZ_CHECK(expected.getServiceSpecificError() == got.getServiceSpecificError(), detail);
    TPFUZZ_CHECK(expected.getStatus() == got.getStatus(), detail);
    // Wrapping one side in std::string makes this compare the text and not the two pointers.
    TPFUZZ_CHECK(std::string(expected.getMessage()) == got.getMessage(), detail);
}

// Call after everything expected has been read: the read position equals the size only if no bytes
// are left over.
void checkReplyEnds(const AParcel* reply, const char* what) {
    TPFUZZ_CHECK(AParcel_getDataPosition(reply) == AParcel_getDataSize(reply),
                 std::string(what) + ": the reply holds more than it should");
}

// A two-way reply of the touchscreen service: the header of the implementation's answer, then on success the
// result and the out array the implementation gave.
void checkServiceReply(const Operation& op, const Answer& answer, const AParcel* reply) {
    ndk::ScopedAStatus header;
    TPFUZZ_CHECK(AParcel_readStatusHeader(reply, header.getR()) == STATUS_OK,
                 "a two-way reply starts with a status header");
    ndk::ScopedAStatus expected = answer.status();
    expectSameStatus(expected, header, op.name);
    if (!header.isOk()) {
        checkReplyEnds(reply, "an error reply");
        return;
    }
    CallerValues read;
    // Starts from values that differ from the expected ones, so a decoder that leaves a result
    // untouched is caught. For an expected 41 the start value is -42.
    read.intResult = ~answer.intResult;
    read.boolResult = !answer.boolResult;
    read.outArray = {-1};
    TPFUZZ_CHECK(decodeResults(op, reply, &read) == STATUS_OK, std::string(op.name) + ": the results can be read");
    if (op.result == 'i') TPFUZZ_CHECK(read.intResult == answer.intResult, std::string(op.name) + ": int result");
    if (op.result == 'b') TPFUZZ_CHECK(read.boolResult == answer.boolResult, std::string(op.name) + ": bool result");
    if (op.result == 'r') TPFUZZ_CHECK(read.record == answer.record, std::string(op.name) + ": record result");
    if (op.outArray) TPFUZZ_CHECK(read.outArray == answer.array, std::string(op.name) + ": out array");
    checkReplyEnds(reply, op.name);
}

void checkMetaReply(transaction_code_t code, const AParcel* reply) {
    ndk::ScopedAStatus header;
    TPFUZZ_CHECK(AParcel_readStatusHeader(reply, header.getR()) == STATUS_OK && header.isOk(),
                 "a meta code is answered with success");
    if (code == kVersionCode) {
        int32_t version = 0;
        TPFUZZ_CHECK(AParcel_readInt32(reply, &version) == STATUS_OK && version == 1, "the version is 1");
    } else {
        std::string hash;
        TPFUZZ_CHECK(AParcel_readString(reply, &hash, ndk::AParcel_stdStringAllocator) == STATUS_OK &&
                             hash == ITouchscreen::hash,
                     "the hash is the interface's");
    }
    checkReplyEnds(reply, "a meta answer");
}

}  // namespace

// Runs one input against the family's implementation. The return value is 0 on each path; a
// mismatch is reported through TPFUZZ_CHECK.
int fuzzStub(Family family, const uint8_t* data, size_t size) {
    World& w = world(family);
    const std::vector<Operation>& ops = operationsOf(family);
    Input in(data, size);

    const transaction_code_t code = pickCode(in.byte(), ops);
    const uint8_t mode = in.byte();
    // Bit 0 of mode is the one-way choice and bits 1 and 2 are the start, so mode 4 means a
    // two-way request with another interface's token.
    const Start start = static_cast<Start>((mode >> 1) & 3);
    binder_flags_t flags = (mode & 1) != 0 ? kOneWay : kTwoWay;
    // The one-way bit is masked out of the extra flags, leaving bit 0 of mode to decide it alone.
    // The four bytes are read only for this start and shift everything behind them.
    if (start == Start::kTokenOddFlags) flags |= in.u32() & ~static_cast<binder_flags_t>(FLAG_ONEWAY);

    const uint8_t kind = in.byte();
    // Half of all byte values give a successful answer. The rest spread over the values 1 to
    // kKinds - 1.
    w.answer.kind = kind < 128 ? Answer::kOk : static_cast<Answer::Kind>(1 + kind % (Answer::kKinds - 1));
    w.answer.value = in.i32();
    w.answer.message = in.text(16);
    w.answer.intResult = in.i32();
    w.answer.boolResult = (in.byte() & 1) != 0;
    w.answer.record.intValue = in.i32();
    w.answer.record.stringValue = in.text(24);
    // Gives 0 to 8 elements, so the empty array is covered too.
    w.answer.array.assign(in.byte() % 9, 0);
    for (size_t i = 0; i < w.answer.array.size(); ++i) {
        // Each element is a different multiple, which exposes swapped or dropped entries: 41 gives
        // 41, 82, 123. Unsigned arithmetic wraps where a signed product could overflow.
        w.answer.array[i] = static_cast<int32_t>(static_cast<uint32_t>(w.answer.intResult) * (i + 1));
    }
    if (w.touchscreen) {
        // The touchscreen has to be given the answer explicitly, while the callbacks read w.answer
        // through their pointer. Clearing the calls must come before callsBefore is taken.
        w.answer.applyTo(*w.touchscreen);
        // Kept calls would grow the heap every input, and the fuzzer looks for leaks after each input that does.
        w.touchscreen->clearCalls();
    }
    const uint8_t binderKind = in.byte() % kBinderKinds;
    const size_t binderWord = in.byte();
    const std::vector<uint8_t> body = in.rest();

    int32_t bodyStart = 0;
    // Ownership is released here because AIBinder_transact takes the parcel over and sets the
    // pointer to null; a ScopedAParcel still holding it would delete it a second time.
    AParcel* request = buildRequest(w, family, start, binderKind, binderWord, body, &bodyStart).release();
    const int callsBefore = callsOf(w);
    ndk::ScopedAParcel reply;
    const binder_status_t status = AIBinder_transact(w.target.get(), code, &request, reply.getR(), flags);
    // The count is read right after the call returns, one-way or not, so this relies on the target
    // running in this process and finishing its dispatch before then.
    const int reached = callsOf(w) - callsBefore;

    TPFUZZ_CHECK(request == nullptr, "the request is consumed");
    TPFUZZ_CHECK((status == STATUS_OK) == (reply.get() != nullptr), "a reply exactly when the result is 0");
    TPFUZZ_CHECK(status == STATUS_OK || reached == 0, "a refused request reached the implementation");
    const Operation* op = operationAt(ops, code);
    TPFUZZ_CHECK(op != nullptr || reached == 0, "a code that is no operation reached the implementation");
    TPFUZZ_CHECK(reached <= 1, "one request, one call");
    // Refused by the runtime before any dispatch: another interface's token on an interface code, and flags
    // beyond one-way, clear-buffer and private-vendor.
    if (start == Start::kOtherToken && code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION) {
        TPFUZZ_CHECK(status == STATUS_BAD_TYPE, "another interface's token is refused");
    }
    constexpr binder_flags_t kKnownFlags = FLAG_ONEWAY | FLAG_PRIVATE_VENDOR | 0x20;
    // Tests the bits actually sent, since the random flags may happen to contain only known ones,
    // in which case no refusal is due.
    if ((flags & ~kKnownFlags) != 0) TPFUZZ_CHECK(status == STATUS_BAD_VALUE, "unknown flags are refused");

    // With the right token and known flags, the dispatch reads what a reference decoder reads.
    if (start == Start::kToken) {
        if (op != nullptr) {
            int32_t ignored = 0;
            // The first parcel is gone after the call, so an identical one is built and positioned
            // behind the token, where the arguments start.
            ndk::ScopedAParcel copy = buildRequest(w, family, start, binderKind, binderWord, body, &ignored);
            AParcel_setDataPosition(copy.get(), bodyStart);
            std::string arguments;
            const binder_status_t expected = decodeRequest(*op, copy.get(), &arguments);
            // Rejections must agree as well: a malformed body has to fail with the same status the
            // reference decoder returns, not merely with some error.
            TPFUZZ_CHECK(status == expected, std::string(op->name) + ": result " + std::to_string(status) +
                                                     ", the reference decoder's " + std::to_string(expected));
            if (status == STATUS_OK) {
                TPFUZZ_CHECK(reached == 1, std::string(op->name) + ": an accepted request reaches the implementation");
                TPFUZZ_CHECK(lastOf(w) == arguments,
                             "the implementation received " + lastOf(w) + ", the request holds " + arguments);
            }
        } else if (code == kVersionCode || code == kHashCode) {
            TPFUZZ_CHECK(status == STATUS_OK, "a meta code is answered");
        } else if (code >= FIRST_CALL_TRANSACTION && code <= LAST_CALL_TRANSACTION) {
            // Reached only for codes that are neither operations nor meta codes. Codes outside the
            // call range get no status check here, only the general ones above.
            TPFUZZ_CHECK(status == STATUS_UNKNOWN_TRANSACTION, "an unknown code is refused");
        }
    }

    if (status != STATUS_OK || start == Start::kTokenOddFlags) return 0;
    if ((flags & FLAG_ONEWAY) != 0) {
        TPFUZZ_CHECK(AParcel_getDataSize(reply.get()) == 0, "a one-way call has an empty reply");
        return 0;
    }
    // Two-way replies to raw or foreign-token requests are not examined further, as there is no
    // reference for their content.
    if (start != Start::kToken) return 0;
    if (code == kVersionCode || code == kHashCode) {
        checkMetaReply(code, reply.get());
    } else if (op != nullptr && family == Family::kTouchscreen) {
        checkServiceReply(*op, w.answer, reply.get());
    } else if (op != nullptr) {
        // Applies to the callback families, whose operations leave the reply empty even when they
        // were sent without the one-way flag.
        TPFUZZ_CHECK(AParcel_getDataSize(reply.get()) == 0, "a one-way operation writes no reply");
    }
    return 0;
}

namespace {

// The canonical request of op with sample values, and where its binder goes when it takes one.
std::vector<uint8_t> sampleBody(const Operation& op, uint8_t* binderKind) {
    ndk::ScopedAParcel body(AParcel_create());
    *binderKind = kNoBinder;
    // Counts up so that several integer arguments get different values, 7, 8 and so on, and a
    // mixed-up order shows.
    int32_t next = 7;
    for (const char* kind = op.inputs; *kind != '\0'; ++kind) {
        switch (*kind) {
            case 'i':
                AParcel_writeInt32(body.get(), next++);
                break;
            case 'b':
                AParcel_writeBool(body.get(), true);
                break;
            case 's':
                AParcel_writeString(body.get(), "touch", 5);
                break;
            case 'a': {
                const int32_t values[] = {3, -1, 65536};
                AParcel_writeInt32Array(body.get(), values, 3);
                break;
            }
            case 'o':
                // The caller sends only the length of an out array, here 4, not its contents.
                AParcel_writeInt32(body.get(), 4);
                break;
            case 'c':
                *binderKind = kCallbackRemote;
                break;
            case 'g':
                *binderKind = kGripRemote;
                break;
        }
    }
    // Binder arguments add no bytes to the body. They are reported through binderKind, and
    // buildRequest inserts the object when the seed runs.
    return bytesOf(body.get());
}

// A seed input: code selector, mode, answer, results, binder, body.
std::vector<uint8_t> seed(uint8_t codeSelector, uint8_t mode, uint8_t answerKind, uint8_t binderKind,
                          const std::vector<uint8_t>& body) {
    InputWriter in;
    // The order and widths must match the reads in fuzzStub. Modes whose start is kTokenOddFlags,
    // such as 6, do not fit this layout because fuzzStub would take four flag bytes after mode.
    in.byte(codeSelector).byte(mode).byte(answerKind).i32(-3).text("refused").i32(41).byte(1).i32(9).text("chip A1");
    // Array length 3, then the binder kind, then binder word 0, which puts the binder ahead of the
    // body.
    in.byte(3).byte(binderKind).byte(0).bytes(body);
    return in.data();
}

}  // namespace

void writeStubSeeds(Family family, const std::string& dir) {
    const std::vector<Operation>& ops = operationsOf(family);
    for (size_t i = 0; i < ops.size(); ++i) {
        uint8_t binderKind = kNoBinder;
        const std::vector<uint8_t> body = sampleBody(ops[i], &binderKind);
        // The index serves directly as selector, since pickCode's remainder leaves it unchanged
        // while there are at most 200 operations.
        const uint8_t selector = static_cast<uint8_t>(i);
        writeSeed(dir, std::string(ops[i].name) + "-ok", seed(selector, 0, 0, binderKind, body));
        writeSeed(dir, std::string(ops[i].name) + "-service-error", seed(selector, 0, 128, binderKind, body));
        writeSeed(dir, std::string(ops[i].name) + "-one-way", seed(selector, 1, 0, binderKind, body));
    }
    // Out-array sizes at the edges of what is accepted.
    for (size_t i = 0; i < ops.size(); ++i) {
        // Limited to operations whose only input is an out-array length, so a single integer is
        // the complete body.
        if (std::string(ops[i].inputs) != "o") continue;
        for (int32_t size : {-1, 0, kMaxOutArray, kMaxOutArray + 1}) {
            ndk::ScopedAParcel body(AParcel_create());
            AParcel_writeInt32(body.get(), size);
            writeSeed(dir, std::string(ops[i].name) + "-size-" + std::to_string(size),
                      seed(static_cast<uint8_t>(i), 0, 0, kNoBinder, bytesOf(body.get())));
        }
    }
    // In pickCode the even selector 200 gives the version code, the odd 201 the hash code, and 241
    // the second entry of the codes that are none.
    writeSeed(dir, "version", seed(200, 0, 0, kNoBinder, {}));
    writeSeed(dir, "hash", seed(201, 0, 0, kNoBinder, {}));
    writeSeed(dir, "unknown-code", seed(241, 0, 0, kNoBinder, {}));
    uint8_t binderKind = kNoBinder;
    const std::vector<uint8_t> first = sampleBody(ops[0], &binderKind);
    writeSeed(dir, "other-token", seed(0, 4, 0, binderKind, first));
    // Mode 2 selects kRaw. With kNoBinder the body is then unmarshalled as the entire request.
    writeSeed(dir, "no-token", seed(0, 2, 0, kNoBinder, first));
    // Selectors from 128 up pick answers other than the ordinary success range, so 129 to 131 step
    // through successive kinds after the 128 used above.
    writeSeed(dir, "exception", seed(0, 0, 129, binderKind, first));
    writeSeed(dir, "transport-status", seed(0, 0, 130, binderKind, first));
    writeSeed(dir, "empty-status", seed(0, 0, 131, binderKind, first));
}

}  // namespace tpfuzz
