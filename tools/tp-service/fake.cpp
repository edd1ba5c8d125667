/*
 * Makes the service fail, wait or end on request. parseFakeAnswer and parseFakeDelay each read one
 * OPERATION=VALUE argument into a FakeBehaviour, keyed by transaction code, and explain a refusal
 * through error; fakeSummary turns the result back into text. For a call, serve consults that
 * behaviour in a fixed order, first the end, then the delay, then the answer. The tables of
 * accepted names are filled by asking the runtime's naming functions about ranges of numbers, so
 * the spellings are the runtime's own.
 */
#include "fake.h"

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <chrono>
#include <climits>
#include <thread>

#include "command_line.h"
#include "errors.h"
#include "numbers.h"
#include "operations.h"
#include "printable.h"

namespace tptools {
namespace {

// The numbers the runtime has names for: exceptions are small negatives, statuses negative errnos or just above
// INT32_MIN (as the NDK defines them).
template <typename Name>
void namedIn(int64_t low, int64_t high, Name name, const char* unknown, std::map<std::string, int32_t>* names) {
    // A text equal to unknown marks a number without a name, so unknown must match the naming
    // function's fallback exactly or the gaps would enter the table.
    for (int64_t v = low; v <= high; ++v) {
        const std::string text = name(static_cast<int32_t>(v));
        if (text != unknown) names->emplace(text, static_cast<int32_t>(v));
    }
}

const std::map<std::string, int32_t>& exceptions() {
    // Built on the first call, where the language lets only one thread initialise a static, and
    // never freed, so the reference stays valid until the process ends.
    static const auto* const names = [] {
        auto* m = new std::map<std::string, int32_t>;
        namedIn(-256, 0, exceptionName, "unknown exception", m);
        return m;
    }();
    return *names;
}

const std::map<std::string, int32_t>& statuses() {
    static const auto* const names = [] {
        auto* m = new std::map<std::string, int32_t>;
        namedIn(-256, 0, statusName, "unknown status", m);
        namedIn(INT32_MIN, INT32_MIN + 64, statusName, "unknown status", m);
        return m;
    }();
    return *names;
}

// Why name is no answer --answer gives, for the names the runtime has that are none; empty otherwise.
std::string notAnAnswer(const std::string& name) {
    if (name == "EX_NONE" || name == "STATUS_OK") return name + " is no failure: without --answer the service answers";
    if (name == "EX_TRANSACTION_FAILED") {
        return "EX_TRANSACTION_FAILED is a transport failure, given by its status (such as STATUS_DEAD_OBJECT)";
    }
    if (name == "EX_HAS_REPLY_HEADER") return "EX_HAS_REPLY_HEADER is a reply's framing, no answer";
    return "";
}

// "OP=REST" into the operation's name, its code and REST; what names the form in a message ("ANSWER").
bool splitOperation(const std::string& value, const char* what, const char* example, std::string* op, uint32_t* code,
                    std::string* rest, std::string* error) {
    // The first '=' ends the name, so a message may hold others: "EX_SECURITY:a=b" stays whole in
    // rest. An empty name, as in "=X", is refused like a missing '='.
    const size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) {
        *error = std::string("takes OPERATION=") + what + " (such as " + example + "), not '" + value + "'";
        return false;
    }
    const std::string name = value.substr(0, equals);
    const Operation* found = findOperation(name);
    if (found == nullptr) {
        const std::string hint = unknownOperationHint(name);
        *error = "names no operation '" + name + "'" + (hint.empty() ? " (tpctl describe lists the operations)" : hint);
        return false;
    }
    *op = name;
    *code = found->code;
    *rest = value.substr(equals + 1);
    return true;
}

const char* operationName(uint32_t code) {
    for (const Operation& op : operations()) {
        if (op.code == code) return op.name;
    }
    return "?";
}

}  // namespace

std::vector<std::string> fakeAnswerNames() {
    std::vector<std::string> names;
    for (const auto* table : {&exceptions(), &statuses()}) {
        for (const auto& [name, value] : *table) {
            if (notAnAnswer(name).empty()) names.push_back(name);
        }
    }
    return names;
}

// Takes the value apart from the left: "hwTsSnrTest=EX_SERVICE_SPECIFIC:-5:busy" gives the
// operation, the exception, the code -5 and the message "busy". For other exceptions everything
// after the first colon is the message, further colons included. behaviour is touched only in the
// last step, so a refused value leaves it as it was.
bool parseFakeAnswer(const std::string& value, FakeBehaviour* behaviour, std::string* error) {
    std::string op, rest;
    uint32_t code = 0;
    if (!splitOperation(value, "ANSWER", "hwTsSnrTest=EX_ILLEGAL_STATE:busy", &op, &code, &rest, error)) return false;
    const size_t colon = rest.find(':');
    const std::string name = rest.substr(0, colon);
    std::string message = colon == std::string::npos ? "" : rest.substr(colon + 1);
    FakeAnswer answer;
    if (!notAnAnswer(name).empty()) {
        *error = notAnAnswer(name);
        return false;
    }
    if (auto e = exceptions().find(name); e != exceptions().end()) {
        answer.exception = e->second;
        if (answer.exception == EX_SERVICE_SPECIFIC) {
            const size_t next = message.find(':');
            const std::string number = message.substr(0, next);
            // An empty code, as in "EX_SERVICE_SPECIFIC:", fails parseInt32, while 0xffffffff is
            // taken as -1.
            if (colon == std::string::npos || !parseInt32(number, &answer.serviceSpecific)) {
                *error = "EX_SERVICE_SPECIFIC takes its error code (" + op + "=EX_SERVICE_SPECIFIC:CODE[:MESSAGE])" +
                         (colon == std::string::npos ? "" : ", not '" + number + "': " + int32Problem(number));
                return false;
            }
            message = next == std::string::npos ? "" : message.substr(next + 1);
        }
    } else if (auto s = statuses().find(name); s != statuses().end()) {
        if (colon != std::string::npos) {
            *error = name + " is a transport status, which carries no message: only an exception does";
            return false;
        }
        answer.status = s->second;
    } else {
        *error = "takes an exception or a status (such as EX_ILLEGAL_STATE or STATUS_DEAD_OBJECT), not '" + name + "'" +
                 didYouMean(name, fakeAnswerNames());
        return false;
    }
    // Measured once the service-specific code is cut off, and in bytes rather than characters.
    if (message.size() > kMaxFakeMessage) {
        *error = "takes a message of at most " + std::to_string(kMaxFakeMessage) + " bytes, not " +
                 std::to_string(message.size());
        return false;
    }
    answer.message = message;
    // emplace keeps an existing entry, so a second answer for the same operation is reported, not
    // substituted.
    if (!behaviour->answers.emplace(code, std::move(answer)).second) {
        *error = "gives " + op + " one answer, not two";
        return false;
    }
    return true;
}

bool parseFakeDelay(const std::string& value, FakeBehaviour* behaviour, std::string* error) {
    std::string op, rest;
    uint32_t code = 0;
    if (!splitOperation(value, "TIME", "hwTsSnrTest=15s", &op, &code, &rest, error)) return false;
    int64_t ms = 0;
    std::string why;
    if (!parseDuration(rest, 0, kMaxFakeDelayMs, &ms, &why)) {
        *error = "of " + op + " " + why;
        return false;
    }
    if (!behaviour->delaysMs.emplace(code, ms).second) {
        *error = "gives " + op + " one delay, not two";
        return false;
    }
    return true;
}

std::string fakeSummary(const FakeBehaviour& behaviour) {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (const auto& [code, a] : behaviour.answers) {
        // EX_NONE means the answer is a status; parseFakeAnswer refuses EX_NONE as a name, so it
        // cannot be confused with a requested exception.
        std::string what = a.exception == EX_NONE ? statusName(a.status) : exceptionName(a.exception);
        if (a.exception == EX_SERVICE_SPECIFIC) what += " " + std::to_string(a.serviceSpecific);
        add(std::string(operationName(code)) + " answers " + what + (a.message.empty() ? "" : " " + quoted(a.message)));
    }
    for (const auto& [code, ms] : behaviour.delaysMs) {
        add(std::string(operationName(code)) + " waits " + durationText(ms));
    }
    // dieAfter counts the calls let through first, so 0 ends at call 1; a negative value means no
    // end.
    if (behaviour.dieAfter >= 0) add("ends at call " + std::to_string(behaviour.dieAfter + 1));
    return text;
}

// Returns true when the call is settled, with the transaction's result in *status, and false to
// let guardedTransact run the real operation. With dieAfter 3, calls 1 to 3 pass and call 4 ends.
bool Fake::serve(uint32_t code, AParcel* out, binder_status_t* status) {
    // Calls to operations without a scripted answer count too; the local copy keeps the test and
    // the message on one number.
    const int64_t call = ++mCalls;
    if (mBehaviour.dieAfter >= 0 && call > mBehaviour.dieAfter) {
        mDie("ending at call " + std::to_string(call) + " (" + operationName(code) + "), as --die-after " +
             std::to_string(mBehaviour.dieAfter) + " asks");
        *status = STATUS_DEAD_OBJECT;
        return true;
    }
    if (auto d = mBehaviour.delaysMs.find(code); d != mBehaviour.delaysMs.end()) {
        // Blocks the thread that runs this call, before a scripted answer and before the real
        // operation alike.
        std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
    }
    const auto a = mBehaviour.answers.find(code);
    if (a == mBehaviour.answers.end()) return false;
    const FakeAnswer& answer = a->second;
    if (answer.exception == EX_NONE) {
        *status = answer.status;
        return true;
    }
    // The result of writing the header becomes the status, so a failed write still settles the
    // call and the real operation does not run after it.
    const char* message = answer.message.c_str();
    const ndk::ScopedAStatus reply =
            answer.exception == EX_SERVICE_SPECIFIC
                    ? ndk::ScopedAStatus::fromServiceSpecificErrorWithMessage(answer.serviceSpecific, message)
                    : ndk::ScopedAStatus::fromExceptionCodeWithMessage(answer.exception, message);
    *status = AParcel_writeStatusHeader(out, reply.get());
    return true;
}

}  // namespace tptools
