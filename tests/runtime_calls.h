// What the code under test asks of the runtime, watched on the calling thread.
//
// The test binaries define AIBinder_transact and AIBinder_decStrong themselves. The dynamic linker binds the
// libraries' calls, and the helper layer's inline ones, to these definitions first; each passes the call on to
// the runtime's own function and, while a RuntimeCalls lives on the calling thread, records it there. Calls
// made on other threads are not seen.
#pragma once

#include <android/binder_ibinder.h>

#include <ostream>
#include <vector>

namespace tptest {

struct SentTransaction {
    AIBinder* binder;
    transaction_code_t code;
    binder_flags_t flags;
};
bool operator==(const SentTransaction& a, const SentTransaction& b);
std::ostream& operator<<(std::ostream& out, const SentTransaction& sent);

// Watches the calling thread from construction to destruction; watches do not nest.
class RuntimeCalls {
   public:
    RuntimeCalls();
    ~RuntimeCalls();
    RuntimeCalls(const RuntimeCalls&) = delete;
    RuntimeCalls& operator=(const RuntimeCalls&) = delete;

    // The AIBinder_transact calls on binder, in order.
    std::vector<SentTransaction> transactionsOn(AIBinder* binder) const;
    // How many AIBinder_decStrong calls were made, on any binder or on null.
    int decStrongCalls() const { return mDecStrongCalls; }

    // Called by the interposed functions: record a call in the calling thread's watch, if it has one.
    static void noteTransaction(const SentTransaction& sent);
    static void noteDecStrong();

   private:
    std::vector<SentTransaction> mTransactions;
    int mDecStrongCalls = 0;
};

}  // namespace tptest
