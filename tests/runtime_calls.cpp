/*
 * Defines AIBinder_transact and AIBinder_decStrong over the runtime's own, so that calls can be
 * recorded before they are passed on. A thread-local pointer links the two sides: constructing a
 * RuntimeCalls sets it, destroying that object clears it, and the note functions add to the watch
 * it points to or do nothing. A watch must therefore be created and destroyed on the thread whose
 * calls it is to see.
 */
#include "runtime_calls.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace tptest {
namespace {

thread_local RuntimeCalls* tWatch = nullptr;

// The runtime's own definition of name, which this binary's definition hides.
template <typename F>
F runtimeFunction(const char* name) {
    // RTLD_NEXT searches only after the object making this call. A default lookup could find the
    // definition below, which would then call itself without end.
    void* function = dlsym(RTLD_NEXT, name);
    if (function == nullptr) {
        std::fprintf(stderr, "the runtime has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(function);
}

}  // namespace

bool operator==(const SentTransaction& a, const SentTransaction& b) {
    return a.binder == b.binder && a.code == b.code && a.flags == b.flags;
}

std::ostream& operator<<(std::ostream& out, const SentTransaction& sent) {
    // std::hex stays set on a stream, so it is undone for whatever the caller prints next.
    return out << "{code " << sent.code << ", flags 0x" << std::hex << sent.flags << std::dec << "}";
}

RuntimeCalls::RuntimeCalls() {
    if (tWatch != nullptr) std::abort();
    tWatch = this;
}

RuntimeCalls::~RuntimeCalls() { tWatch = nullptr; }

void RuntimeCalls::noteTransaction(const SentTransaction& sent) {
    if (tWatch != nullptr) tWatch->mTransactions.push_back(sent);
}

void RuntimeCalls::noteDecStrong() {
    if (tWatch != nullptr) ++tWatch->mDecStrongCalls;
}

std::vector<SentTransaction> RuntimeCalls::transactionsOn(AIBinder* binder) const {
    std::vector<SentTransaction> on;
    for (const SentTransaction& sent : mTransactions) {
        if (sent.binder == binder) on.push_back(sent);
    }
    return on;
}

}  // namespace tptest

using tptest::RuntimeCalls;

binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in, AParcel** out,
                                  binder_flags_t flags) {
    // Looked up once, at the first call; initialization of a static local is thread-safe.
    static const auto runtime = tptest::runtimeFunction<decltype(&AIBinder_transact)>("AIBinder_transact");
    // Recorded before the call goes on, so transactions that fail are counted as well.
    RuntimeCalls::noteTransaction({binder, code, flags});
    return runtime(binder, code, in, out, flags);
}

void AIBinder_decStrong(AIBinder* binder) {
    static const auto runtime = tptest::runtimeFunction<decltype(&AIBinder_decStrong)>("AIBinder_decStrong");
    RuntimeCalls::noteDecStrong();
    runtime(binder);
}
