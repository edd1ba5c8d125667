/*
 * Answers touchscreen calls on top of FakeTouchscreen, which holds the state and the callbacks,
 * and adds limits, canned test answers, event pushes and two text interfaces. Configuration and
 * callback setters check their limit and then call the base method of the same name; mode setters
 * call the base method and then push an event. dump and handleShellCommand build their text in
 * memory and send it through writeAll, which sets the deadline. mCounted covers the feature and
 * callback counts, while mDumpersLock covers only the list of uids that are dumping. Shell events
 * and hwTsRunCommand share the same number parsing and push calls.
 */
#include "ExampleTouchscreen.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "CallerOutput.h"

namespace example {
namespace {

using Modes = aidl::vendor::quarn::hardware::tp::testing::TouchscreenModes;

ITPIntString record(int32_t value, std::string text) {
    ITPIntString r;
    r.intValue = value;
    r.stringValue = std::move(text);
    return r;
}

// The binder status is ok whatever value is, so a negative answer, such as the -1 of
// hwTsRunCommand for an unknown command, reaches the client in intValue and not as an exception.
ndk::ScopedAStatus reply(ITPIntString* result, int32_t value, std::string text) {
    *result = record(value, std::move(text));
    return ndk::ScopedAStatus::ok();
}

// "1,2,3" as numbers; false when a field is not a 32-bit number.
bool parseList(const std::string& text, std::vector<int32_t>* values) {
    values->clear();
    // Empty text gives no field at all, so the loop is skipped and the final emptiness test turns
    // it into false. On a failure values keeps the fields read before the bad one, so callers use
    // it only after true.
    std::istringstream in(text);
    std::string field;
    while (std::getline(in, field, ',')) {
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so a value left by an
        // earlier call would make a good number look bad.
        errno = 0;
        long long value = std::strtoll(field.c_str(), &end, 10);
        // An empty field needs its own test: for "1,,2" strtoll stops at once on the terminator,
        // which looks like a complete number. "12x" fails because end stops at the x, and
        // 2147483648 fits a long long but fails the range test.
        if (field.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) return false;
        values->push_back(static_cast<int32_t>(value));
    }
    return !values->empty();
}

bool parseNumber(const std::string& text, int32_t* value) {
    std::vector<int32_t> one;
    // parseList would take "1,2" as two numbers, so a comma is refused first. Its true also means
    // at least one value, which is what makes one[0] valid.
    if (text.find(',') != std::string::npos || !parseList(text, &one)) return false;
    *value = one[0];
    return true;
}

// Writes all of text to a caller's descriptor within kCallerWriteBudget (each dump and shell command writes once,
// so this is its whole output's): done, STATUS_TIMED_OUT, or STATUS_UNKNOWN_ERROR when fd refuses.
binder_status_t writeAll(int fd, std::string_view text, binder_status_t done = STATUS_OK) {
    // The budget starts at this call, so time spent building the text beforehand does not count
    // against it.
    const CallerWrite w = writeToCaller(fd, text, std::chrono::steady_clock::now() + kCallerWriteBudget);
    // done replaces only a complete write. A dump that reports an unknown section passes
    // STATUS_BAD_VALUE, yet returns STATUS_TIMED_OUT if the message itself could not be written in
    // time.
    return w.status == STATUS_OK ? done : w.status;
}

// A place among the dumps writing now, taken when the caller has none and one of kMaxDumpsAtOnce is free, and
// given back when it goes.
class DumpPlace {
   public:
    // Checks and insertion happen under one lock, so two dumps starting together cannot both take
    // the last place. With kMaxDumpsAtOnce at 2 and one uid in the list, a second dump from that
    // uid is refused, while one from another uid gets in. The constructor cannot return a failure,
    // so the caller must ask taken().
    DumpPlace(std::mutex& lock, std::vector<uid_t>& dumpers) : mLock(lock), mDumpers(dumpers) {
        std::lock_guard<std::mutex> hold(mLock);
        if (mDumpers.size() >= kMaxDumpsAtOnce || std::count(mDumpers.begin(), mDumpers.end(), mCaller) != 0) return;
        mDumpers.push_back(mCaller);
        mTaken = true;
    }
    ~DumpPlace() {
        // Without this test a refused dump would remove the entry of the running dump with the
        // same uid, or, if there is none, pass end() to erase, which is undefined.
        if (!mTaken) return;
        std::lock_guard<std::mutex> hold(mLock);
        // A uid is in the list at most once, so the first match is this object's own entry.
        mDumpers.erase(std::find(mDumpers.begin(), mDumpers.end(), mCaller));
    }
    DumpPlace(const DumpPlace&) = delete;
    DumpPlace& operator=(const DumpPlace&) = delete;
    bool taken() const { return mTaken; }

   private:
    // Both references point into the service, so a DumpPlace must not outlive it; dump keeps one
    // on its stack only.
    std::mutex& mLock;
    std::vector<uid_t>& mDumpers;
    // Read once, before the constructor body runs, so that the destructor looks for the same uid
    // that was inserted.
    const uid_t mCaller = AIBinder_getCallingUid();
    bool mTaken = false;
};

std::string callbacks(size_t count) { return std::to_string(count) + (count == 1 ? " callback" : " callbacks"); }

// Both configuration setters call this after finding size greater than kMaxConfigBytes: 16384
// bytes are still accepted, 16385 are not.
ndk::ScopedAStatus tooLarge(const char* what, size_t size) {
    const std::string message = std::string(what) + " of " + std::to_string(size) + " bytes is over the limit of " +
                                std::to_string(kMaxConfigBytes);
    return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, message.c_str());
}

// Keep this in step with the command names that handleShellCommand compares; nothing ties the two
// together.
constexpr const char kShellUsage[] =
        "commands:\n"
        "  help                  this text\n"
        "  touch X Y             a touch event to every touch callback\n"
        "  tp A B [TEXT...]      a touch-panel event to every touch callback\n"
        "  grip V1,V2,...        grip data to every grip callback\n"
        "  events                the events of standard input, one a line as above, all checked before any is sent\n"
        "  state                 the current state, as dump writes it\n"
        "  reset                 every mode, setting and configuration back to the start; callbacks stay\n";

}  // namespace

// Runs the same code as the shell's reset, so a new service and a reset one answer the data reads
// alike.
ExampleTouchscreen::ExampleTouchscreen() { reset(); }

// Works without mCounted: dropping configurations can only lower the feature count, so a limit
// check running at the same time cannot let too many in.
void ExampleTouchscreen::reset() {
    resetModes();
    setData(Data::Gesture, {0x01, 540, 1200, 540, 600});
    setData(Data::Grip, {0, 0, 0, 0});
    setData(Data::Roi, {12, 18, 40, 95, 40, 12});
}

ndk::ScopedAStatus ExampleTouchscreen::hwSetFeatureConfig(int32_t feature, const std::string& config, int32_t* result) {
    if (config.size() > kMaxConfigBytes) return tooLarge("a feature configuration", config.size());
    std::lock_guard<std::mutex> lock(mCounted);
    const Modes m = modes();
    // A feature already stored passes even when the map is full, because replacing it leaves the
    // count as it is. With 64 stored, setting one of those 64 works and a 65th is refused.
    if (m.features.size() >= kMaxFeatureConfigs && m.features.count(feature) == 0) {
        const std::string message = std::to_string(kMaxFeatureConfigs) +
                                    " feature configurations are stored, the limit: replace one rather than add "
                                    "feature " +
                                    std::to_string(feature);
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, message.c_str());
    }
    return FakeTouchscreen::hwSetFeatureConfig(feature, config, result);
}

// There is a single AFT configuration, which each call replaces, so only its size is limited and
// no count has to be guarded.
ndk::ScopedAStatus ExampleTouchscreen::hwTsSetAftConfig(const std::string& config, int32_t* result) {
    if (config.size() > kMaxConfigBytes) return tooLarge("an AFT configuration", config.size());
    return FakeTouchscreen::hwTsSetAftConfig(config, result);
}

// Serves both callback kinds; the type picks the count, the wording and the base method at compile
// time. Each kind has its own limit, so 64 touch callbacks leave room for 64 grip callbacks.
template <typename Callback>
ndk::ScopedAStatus ExampleTouchscreen::registerCallback(const std::shared_ptr<Callback>& callback, int32_t* result) {
    constexpr bool touch = std::is_same_v<Callback, ITPCallback>;
    // Stays held through the base call below. Otherwise two threads could both read 63, both pass
    // the test and leave 65 registered.
    std::lock_guard<std::mutex> lock(mCounted);
    if ((touch ? touchCallbackCount() : gripCallbackCount()) >= kMaxCallbacks) {
        const std::string message =
                std::to_string(kMaxCallbacks) + (touch ? " touch" : " grip") + " callbacks are registered, the limit";
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_STATE, message.c_str());
    }
    // if constexpr drops the other branch, which would not compile for this callback type. The
    // explicit FakeTouchscreen:: matters too: a plain virtual call would come back here and lock
    // the non-recursive mCounted a second time.
    if constexpr (touch) {
        return FakeTouchscreen::hwTsSetCallback(callback, result);
    } else {
        return FakeTouchscreen::hwTsSetGripCallback(callback, result);
    }
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) {
    return registerCallback(callback, result);
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                                           int32_t* result) {
    return registerCallback(callback, result);
}

// Drops the number of callbacks reached, so a mode change with no callback registered is no error.
void ExampleTouchscreen::pushModeEvent(ModeEvent event, int32_t value, const std::string& text) {
    (void)pushTPEvent(event, value, text);
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCalibrationTest(int32_t testType, ITPIntString* result) {
    return reply(result, 0, "calibration type " + std::to_string(testType) + ": pass, offset 3/255");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceMmiTest(ITPIntString* result) {
    return reply(result, 0, "capacitance: 1P-rawdata pass, 2P-noise pass, 3P-open/short pass");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsCapacitanceRunningTest(int32_t runningTestType, ITPIntString* result) {
    return reply(result, 0, "running test " + std::to_string(runningTestType) + ": pass");
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsGetChipInfo(ITPIntString* result) {
    return reply(result, 0, "example-ts-ic rev 2, firmware 0x0312, 36x18 channels");
}

// Two kinds of failure: a malformed argument raises EX_ILLEGAL_ARGUMENT, while an unknown command
// returns ok with -1 in the record. "5,7" injects a touch at 5,7; "5" alone is refused for its
// count.
ndk::ScopedAStatus ExampleTouchscreen::hwTsRunCommand(const std::string& command, const std::string& argument,
                                                      ITPIntString* result) {
    std::vector<int32_t> values;
    if (command == "inject_touch") {
        if (!parseList(argument, &values) || values.size() != 2) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "inject_touch takes x,y");
        }
        (void)pushTouch(values[0], values[1]);
        return reply(result, 0, "touch injected");
    }
    if (command == "inject_grip") {
        if (!parseList(argument, &values)) {
            return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "inject_grip takes v1,v2,...");
        }
        (void)pushGrip(values);
        return reply(result, 0, "grip injected");
    }
    return reply(result, -1, "unknown command: " + command);
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetCoverMode(bool enable, bool* result) {
    // The base setter goes first, so the event is pushed only after that call has returned. The
    // other mode setters keep this order.
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetCoverMode(enable, result);
    pushModeEvent(kCoverMode, enable, enable ? "cover closed" : "cover open");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetDozeMode(int32_t mode, int32_t arg1, int32_t arg2, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetDozeMode(mode, arg1, arg2, result);
    // The event carries only the mode; arg1 and arg2 go to the base setter alone.
    pushModeEvent(kDozeMode, mode, "doze mode " + std::to_string(mode));
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetEasyWakeupGesture(int32_t gestures, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetEasyWakeupGesture(gestures, result);
    pushModeEvent(kEasyWakeupGesture, gestures, "wake-up gestures set");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetGloveMode(bool enable, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetGloveMode(enable, result);
    pushModeEvent(kGloveMode, enable, enable ? "glove mode on" : "glove mode off");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSetRoiEnable(bool enable, bool* result) {
    ndk::ScopedAStatus status = FakeTouchscreen::hwTsSetRoiEnable(enable, result);
    pushModeEvent(kRoiEnable, enable, enable ? "ROI reporting on" : "ROI reporting off");
    return status;
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsSnrTest(int32_t* result) {
    *result = 42;  // dB
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ExampleTouchscreen::hwTsStylusCalibrationMmiTest(ITPIntString* result) {
    return reply(result, 0, "stylus calibration: pass, tilt error 0.8 deg");
}

binder_status_t ExampleTouchscreen::dump(int fd, const char** args, uint32_t numArgs) {
    // Taken before any text is built, so a refused caller costs little, and held until return, so
    // that it spans the whole write.
    const DumpPlace place(mDumpersLock, mDumpers);
    if (!place.taken()) return STATUS_WOULD_BLOCK;
    std::string text;
    for (uint32_t n = 0; n < numArgs; ++n) {
        bool known = false;
        // Sections are collected in argument order, and a repeated name appears twice. A null
        // argument counts as an empty name, which is unknown.
        text += section(args[n] != nullptr ? args[n] : "", &known);
        if (!known) {
            const std::string why = "unknown dump section '" + std::string(args[n] != nullptr ? args[n] : "") +
                                    "' (modes, features, callbacks)\n";
            // Leaves without writing the sections gathered so far: the caller gets either
            // everything asked for or only this message.
            return writeAll(fd, why, STATUS_BAD_VALUE);
        }
    }
    if (numArgs == 0) text = describe();
    return writeAll(fd, text);
}

// The names are fixed, so known is ignored. Each section reads the state for itself, so a change
// made in between may show in one and not in another.
std::string ExampleTouchscreen::describe() const {
    bool known = false;
    return section("modes", &known) + section("features", &known) + section("callbacks", &known);
}

std::string ExampleTouchscreen::section(const std::string& name, bool* known) const {
    *known = true;
    std::ostringstream out;
    if (name == "callbacks") {
        out << "callbacks: touch " << touchCallbackCount() << ", grip " << gripCallbackCount() << "\n";
        return out.str();
    }
    // A copy of the state, so the lines below agree with each other.
    const Modes m = modes();
    if (name == "features") {
        for (const auto& [feature, config] : m.features) out << "feature " << feature << ": \"" << config << "\"\n";
        return out.str();
    }
    if (name != "modes") {
        *known = false;
        return "";
    }
    auto onOff = [](bool b) { return b ? "on" : "off"; };
    // std::hex stays in force on the stream until std::dec undoes it; without that the AFT numbers
    // further down would print in hexadecimal. Gestures of 26 print as 0x1a.
    out << "glove mode: " << onOff(m.glove) << "\n"
        << "cover mode: " << onOff(m.cover) << "\n"
        << "cover window: " << onOff(m.coverWindowEnabled) << " (" << m.coverWindow[0] << "," << m.coverWindow[1]
        << ")-(" << m.coverWindow[2] << "," << m.coverWindow[3] << ")\n"
        << "doze mode: " << m.doze[0] << " " << m.doze[1] << " " << m.doze[2] << "\n"
        << "wake-up gestures: 0x" << std::hex << m.gestures << std::dec << ", reporting " << onOff(m.gestureReport)
        << "\n"
        << "ROI reporting: " << onOff(m.roi) << "\n"
        << "AFT orientation " << m.aftOrientation << ", state " << m.aftState << ", config \"" << m.aftConfig << "\"\n";
    return out.str();
}

bool ExampleTouchscreen::readShellInput(int in, std::string* input, std::string* why) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // A signal interrupted the read before any byte arrived, so it is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "standard input cannot be read: " + std::string(strerror(errno));
            return false;
        }
        if (n == 0) return true;
        input->append(buffer, static_cast<size_t>(n));
        // Tested after the append, so input can exceed the limit by at most one buffer before the
        // read stops. Exactly kMaxShellInput bytes are accepted.
        if (input->size() > kMaxShellInput) {
            *why = "more than " + std::to_string(kMaxShellInput) + " bytes of input";
            return false;
        }
    }
}

binder_status_t ExampleTouchscreen::handleShellCommand(int in, int out, int err, const char** argv, uint32_t argc) {
    std::vector<std::string> words;
    for (uint32_t n = 0; n < argc; ++n) words.emplace_back(argv[n] != nullptr ? argv[n] : "");
    // The result of writing to err is dropped: the command was wrong either way, so the answer
    // stays STATUS_BAD_VALUE.
    auto fail = [err](const std::string& why) {
        (void)writeAll(err, why + "\n");
        return STATUS_BAD_VALUE;
    };
    // One event command, its words the first of which names it: checked, and sent unless only checked. What it
    // sent, or why it is wrong.
    auto event = [this](const std::vector<std::string>& w, bool send, std::string* said) {
        // Reads w[0] unconditionally, so w must not be empty; both users rule that out first. In
        // each branch the word count is tested before the words are parsed, so no index runs past
        // the end.
        int32_t a = 0, b = 0;
        std::vector<int32_t> values;
        if (w[0] == "touch") {
            if (w.size() != 3 || !parseNumber(w[1], &a) || !parseNumber(w[2], &b)) {
                *said = "usage: touch X Y (int32s)";
                return false;
            }
            if (send) *said = "touch sent to " + callbacks(pushTouch(a, b));
        } else if (w[0] == "tp") {
            if (w.size() < 3 || !parseNumber(w[1], &a) || !parseNumber(w[2], &b)) {
                *said = "usage: tp A B [TEXT...] (A and B int32s)";
                return false;
            }
            std::string text;
            // Joins the remaining words with single spaces: tp 1 2 a b gives the text "a b", and
            // tp 1 2 gives an empty one.
            for (size_t n = 3; n < w.size(); ++n) text += (n > 3 ? " " : "") + w[n];
            if (send) *said = "tp event sent to " + callbacks(pushTPEvent(a, b, text));
        } else if (w[0] == "grip") {
            if (w.size() != 2 || !parseList(w[1], &values)) {
                *said = "usage: grip V1,V2,... (int32s)";
                return false;
            }
            if (send) *said = "grip data sent to " + callbacks(pushGrip(values));
        } else {
            *said = "unknown event '" + w[0] + "' (touch, tp, grip)";
            return false;
        }
        return true;
    };
    // No command at all counts as a request for help and succeeds.
    if (words.empty() || words[0] == "help") return writeAll(out, kShellUsage);
    const std::string& command = words[0];
    std::string said;
    if (command == "touch" || command == "tp" || command == "grip") {
        if (!event(words, true, &said)) return fail(said);
        return writeAll(out, said + "\n");
    }
    // Comes before the argument check, so a misspelt command with arguments is reported as unknown
    // and not as taking none.
    if (command != "state" && command != "reset" && command != "events") {
        return fail("unknown command '" + command + "'; 'help' lists the commands");
    }
    if (words.size() > 1) {
        return fail(command + " takes no arguments" + (command == "events" ? ": it reads its standard input" : ""));
    }
    if (command == "state") return writeAll(out, describe());
    if (command == "reset") {
        reset();
        return writeAll(out, "state reset\n");
    }
    std::string input;
    if (!readShellInput(in, &input, &said)) return fail("events: " + said + "; nothing was sent");
    // Checked whole before any of it is sent.
    std::vector<std::vector<std::string>> events;
    std::istringstream lines(input);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        std::vector<std::string> w;
        for (std::string field; fields >> field;) w.push_back(field);
        if (w.empty()) continue;
        // send is false here, so a good line has no effect and leaves said alone; the first bad
        // one ends the command with nothing sent.
        if (!event(w, false, &said)) return fail("events: line " + std::to_string(number) + ": " + said);
        events.push_back(std::move(w));
    }
    // The same words passed the same checks above, so the result needs no look. Each event
    // overwrites said, and only the total is reported.
    for (const auto& w : events) (void)event(w, true, &said);
    const size_t sent = events.size();
    return writeAll(out, std::to_string(sent) + (sent == 1 ? " event sent\n" : " events sent\n"));
}

}  // namespace example
