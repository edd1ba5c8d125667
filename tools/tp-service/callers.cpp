/*
 * Puts a uid check in front of the touchscreen service. createBinder gives the service's binder a
 * class whose transaction function is guardedTransact; that function refuses untrusted callers of
 * an operation, lets the fake delay or answer a trusted one, and passes what remains to
 * TouchscreenOps::onTransact. Codes outside the operations' range skip the check. Shell commands
 * do not pass through the operations' check, so handleShellCommand asks the same policy itself.
 */
#include "callers.h"

#include <unistd.h>

#include "ITouchscreenOps.h"
#include "shell_input.h"

namespace tptools {

using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::TouchscreenOps;

namespace {

binder_status_t guardedTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    const bool operation = code >= FIRST_CALL_TRANSACTION && code < FIRST_CALL_TRANSACTION + TouchscreenOps::kCount;
    if (operation) {
        // The static cast holds because this binder class is used only in createBinder, with a
        // TrustedTouchscreen behind it.
        auto service =
                std::static_pointer_cast<TrustedTouchscreen>(ndk::ICInterface::ICInterfaceData::getInterface(binder));
        if (service == nullptr) return STATUS_DEAD_OBJECT;
        const uid_t caller = AIBinder_getCallingUid();
        if (!service->policy().trusts(caller)) {
            const std::string message = service->policy().refusal(caller, "the touchscreen's operations");
            ndk::ScopedAStatus refused = ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_SECURITY, message.c_str());
            // The refusal is a status header in the reply, so the transaction itself succeeds when
            // the write does.
            return AParcel_writeStatusHeader(out, refused.get());
        }
        binder_status_t answered = STATUS_OK;
        // When serve returns false, perhaps after a delay, the real operation runs below.
        if (service->fake() != nullptr && service->fake()->serve(code, out, &answered)) return answered;
    }
    return TouchscreenOps::onTransact(binder, code, in, out);
}

}  // namespace

CallerPolicy CallerPolicy::standard(const std::vector<uid_t>& allowed) {
    std::set<uid_t> trusted(allowed.begin(), allowed.end());
    trusted.insert(getuid());
    trusted.insert(0);
    return CallerPolicy(std::move(trusted));
}

std::string CallerPolicy::refusal(uid_t uid, const std::string& what) const {
    std::string list;
    for (uid_t t : mTrusted) list += (list.empty() ? "" : ", ") + std::to_string(t);
    return "uid " + std::to_string(uid) + " may not use " + what + ": tp-service answers only uids " + list +
           " (start it with --allow-uid " + std::to_string(uid) + " to trust this one)";
}

binder_status_t TrustedTouchscreen::handleShellCommand(int in, int out, int err, const char** argv, uint32_t argc) {
    const uid_t caller = AIBinder_getCallingUid();
    // Nothing is written for a refused caller: its descriptors are its own to stall.
    if (!mPolicy.trusts(caller)) return STATUS_PERMISSION_DENIED;
    return ExampleTouchscreen::handleShellCommand(in, out, err, argv, argc);
}

bool TrustedTouchscreen::readShellInput(int in, std::string* input, std::string* why) {
    return readCallerInput(in, CallerProcess(AIBinder_getCallingPid()), example::kMaxShellInput, kMaxShellInputTime,
                           input, why);
}

ndk::SpAIBinder TrustedTouchscreen::createBinder() {
    // Defined once and shared by later instances. The cast below matters because AIBinder_new
    // takes a void pointer that the class reads back as an ICInterface.
    static AIBinder_Class* const guarded = ndk::ICInterface::defineClass(ITouchscreen::descriptor, guardedTransact);
    AIBinder* binder = AIBinder_new(guarded, static_cast<ndk::ICInterface*>(this));
    if (binder != nullptr) AIBinder_markVintfStability(binder);
    return ndk::SpAIBinder(binder);
}

}  // namespace tptools
