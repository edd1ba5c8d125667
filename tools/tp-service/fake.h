// tp-service as a fake a client's developer scripts from the command line: chosen operations answer a chosen
// exception (with a message) or a transport status in place of their work, chosen operations are delayed before
// they are served, and the process ends, unanswered, at the call after the N-th (--answer, --delay, --die-after).
// Operations are named as the tools' operation table names them (operations.h), which follows the wire table;
// exceptions and statuses as the runtime prints them (errors.h).
//
// Ownership: a Fake owns its behaviour, which never changes, and the count of calls. Threads: any binder thread
// may call serve(). Errors: the parse functions return false with a message that names the fault and hints at the
// right form.
#pragma once

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tptools {

// What an operation answers in place of its work: an exception other than EX_NONE (EX_SERVICE_SPECIFIC with its
// error code) and its message, or a transport status (no message) that the transaction itself returns.
struct FakeAnswer {
    binder_exception_t exception = EX_NONE;  // EX_NONE: a status
    int32_t serviceSpecific = 0;
    binder_status_t status = STATUS_OK;
    std::string message;
};

constexpr size_t kMaxFakeMessage = 4096;
constexpr int64_t kMaxFakeDelayMs = 3600000;
constexpr int64_t kMaxDieAfter = 1000000000;

struct FakeBehaviour {
    std::map<uint32_t, FakeAnswer> answers;  // by transaction code
    std::map<uint32_t, int64_t> delaysMs;    // likewise
    int64_t dieAfter = -1;                   // -1: never
    bool empty() const { return answers.empty() && delaysMs.empty() && dieAfter < 0; }
};

// "OP=EXCEPTION[:MESSAGE]", "OP=EX_SERVICE_SPECIFIC:CODE[:MESSAGE]" or "OP=STATUS" into behaviour; an operation
// answered twice is an error.
bool parseFakeAnswer(const std::string& value, FakeBehaviour* behaviour, std::string* error);
// "OP=TIME" (the tools' durations, 0 to an hour) into behaviour; an operation delayed twice is an error.
bool parseFakeDelay(const std::string& value, FakeBehaviour* behaviour, std::string* error);

// The names --answer takes: every exception but EX_NONE, EX_HAS_REPLY_HEADER and EX_TRANSACTION_FAILED (a
// transport failure is given by its status), and every status but STATUS_OK; as the runtime names them.
std::vector<std::string> fakeAnswerNames();

// What the fake does, as tp-service says at its start: hwTsSnrTest answers EX_ILLEGAL_STATE "busy"; ... (a
// message quoted and escaped, printable.h); empty for no fake behaviour.
std::string fakeSummary(const FakeBehaviour& behaviour);

class Fake {
   public:
    // die: called in place of the call after the dieAfter-th, with what to say ("ending at call 4 (hwTsSnrTest),
    // as --die-after 3 asks"); the tool's says it and ends the process. Should it return, the call fails with
    // STATUS_DEAD_OBJECT.
    Fake(FakeBehaviour behaviour, std::function<void(const std::string&)> die)
        : mBehaviour(std::move(behaviour)), mDie(std::move(die)) {}

    // For each call of operation code of a trusted caller, before it is served: counts it, ends the process past
    // the count, waits its delay; then true with *status, the transaction's result, when the call is answered here
    // (its status header written to out, or a transport status), false when the service is to serve it.
    bool serve(uint32_t code, AParcel* out, binder_status_t* status);

   private:
    const FakeBehaviour mBehaviour;
    const std::function<void(const std::string&)> mDie;
    std::atomic<int64_t> mCalls{0};
};

}  // namespace tptools
