// An example touchscreen service, built on the fake service of the test doubles, which keeps the panel's modes and
// settings and the registered callbacks. On top of it the example answers the tests and the chip information with
// plausible records, pushes a touch-panel event to every touch callback for each mode change, and takes touch or
// grip events injected with hwTsRunCommand("inject_touch", "x,y") or hwTsRunCommand("inject_grip",
// "v1,v2,..."). dump() writes the state through the caller's descriptor (so its size is no transaction's);
// handleShellCommand offers a few commands of its own, listed by its "help". Neither waits on a reader past
// kCallerWriteBudget (CallerOutput.h).
//
// Limits: what clients can make it keep is bounded, and what goes past a limit is refused with a status that says
// so: at most kMaxFeatureConfigs feature configurations (replacing a stored one is always taken), each and the AFT
// configuration at most kMaxConfigBytes; at most kMaxCallbacks callbacks of each kind.
//
// Callbacks are kept in registration order (registering one again does nothing). A callback whose process died is
// dropped, on its death notice or when a push answers STATUS_DEAD_OBJECT; one whose process is dead when it is
// registered is not kept (the registration answers -1, as for a null callback).
//
// Threads: any binder thread may call it; events are pushed with no lock held.
#pragma once

#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "CallerOutput.h"

namespace example {

using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITPIntString;

// Event codes of notifyTPEvents: the first argument names what changed, the second its new value.
enum ModeEvent : int32_t {
    kGloveMode = 1,
    kCoverMode = 2,
    kDozeMode = 3,
    kRoiEnable = 4,
    kEasyWakeupGesture = 5,
};

constexpr size_t kMaxFeatureConfigs = 64;
constexpr size_t kMaxConfigBytes = 16384;
constexpr size_t kMaxCallbacks = 64;
// What the shell's "events" command reads from its input at most.
constexpr size_t kMaxShellInput = 1 << 20;
// Dumps writing at once, at most one of each uid: a dump is open to every caller and may hold a binder thread for
// the whole kCallerWriteBudget, so that callers that never read take at most this many (tp-service has four).
constexpr size_t kMaxDumpsAtOnce = 2;

class ExampleTouchscreen : public aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen {
   public:
    ExampleTouchscreen();

    // EX_ILLEGAL_ARGUMENT for a configuration over kMaxConfigBytes, EX_ILLEGAL_STATE for a new feature past
    // kMaxFeatureConfigs or a callback past kMaxCallbacks; nothing is kept then.
    ndk::ScopedAStatus hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override;
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override;

    ndk::ScopedAStatus hwTsCalibrationTest(int32_t testType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) override;
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString* result) override;
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override;
    ndk::ScopedAStatus hwTsSetCoverMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) override;
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) override;
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSetRoiEnable(bool enable, bool* result) override;
    ndk::ScopedAStatus hwTsSnrTest(int32_t* result) override;
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString* result) override;
    // With no arguments the whole state; arguments name the sections to write ("modes", "features",
    // "callbacks"). STATUS_BAD_VALUE for an unknown section (its name and the sections go to fd); when fd has not
    // taken all within kCallerWriteBudget STATUS_TIMED_OUT, when it refuses STATUS_UNKNOWN_ERROR; while
    // kMaxDumpsAtOnce others or one of the caller's uid write, STATUS_WOULD_BLOCK at once with nothing written.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;
    // The commands "help" lists: events to the callbacks, the state, a reset. Output to out, errors to err;
    // STATUS_OK, STATUS_BAD_VALUE for an unknown command or bad arguments; STATUS_TIMED_OUT or
    // STATUS_UNKNOWN_ERROR when the descriptor written to has not taken all within kCallerWriteBudget or refuses.
    binder_status_t handleShellCommand(int in, int out, int err, const char** argv, uint32_t argc) override;

    // The current state, one "name: value" line each.
    std::string describe() const;
    // Forgets every mode, setting and configuration and answers the data reads as when it was made; the callbacks
    // stay registered.
    void reset();

   protected:
    // Reads the "events" command's input to its end, on the binder thread serving the command: true, or false with
    // *why (past kMaxShellInput, a read error). This one reads for as long as in stays open; a service whose
    // callers may go away before their input ends bounds it by them.
    virtual bool readShellInput(int in, std::string* input, std::string* why);

   private:
    template <typename Callback>
    ndk::ScopedAStatus registerCallback(const std::shared_ptr<Callback>& callback, int32_t* result);
    std::string section(const std::string& name, bool* known) const;
    void pushModeEvent(ModeEvent event, int32_t value, const std::string& text);

    // Held over a count and the change that follows it, so that each limit is exact.
    std::mutex mCounted;
    std::mutex mDumpersLock;
    std::vector<uid_t> mDumpers;  // the callers' uids of the dumps writing now
};

}  // namespace example
