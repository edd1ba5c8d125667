// The service fuzzer of the test library against services of this process: its steps reach the operations with
// the arguments they name, sound services pass, and each kind of fault a service can have is found, reported with
// its steps, replayed from them and given as tpctl command lines.
#include <aidl/vendor/quarn/hardware/tp/testing/FakeTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/ServiceFuzzer.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>

#include "ExampleTouchscreen.h"
#include "doubles.h"
#include "support.h"

namespace tptest {
namespace {

using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::testing::describe;
using aidl::vendor::quarn::hardware::tp::testing::FakeTouchscreen;
using aidl::vendor::quarn::hardware::tp::testing::FuzzFault;
using aidl::vendor::quarn::hardware::tp::testing::FuzzOptions;
using aidl::vendor::quarn::hardware::tp::testing::FuzzReport;
using aidl::vendor::quarn::hardware::tp::testing::ServiceFuzzer;
using aidl::vendor::quarn::hardware::tp::testing::tpctlReproduction;
using Recording = aidl::vendor::quarn::hardware::tp::testing::RecordingTouchscreen;

constexpr int kInputs = 1500;

FuzzOptions quick() {
    FuzzOptions options;
    options.bound = std::chrono::milliseconds(300);
    return options;
}

// Random inputs from a fixed seed, as a fuzzing engine without coverage would make them.
std::vector<uint8_t> input(std::mt19937& random) {
    std::vector<uint8_t> data(random() % 160);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    return data;
}

// Runs inputs against a new service from make each, until the first fault or kInputs of them.
FuzzReport fuzzUntilFault(ServiceFuzzer& fuzzer, const std::function<std::shared_ptr<ITouchscreen>()>& make) {
    std::mt19937 random(7);
    for (int i = 0; i < kInputs; ++i) {
        const std::vector<uint8_t> data = input(random);
        FuzzReport report = fuzzer.run(make(), data.data(), data.size());
        if (report.fault != FuzzFault::kNone) return report;
    }
    return FuzzReport{};
}

// A gate that holds a service's thread until the test ends (so that no thread outlives what it touches).
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(ServiceFuzzerSteps, EachOperationIsCalledWithTheArgumentsItsStepNames) {
    // The seeds of the calls: each operation, with the edge values at 1, 2, 3, 5... for its parameters.
    const std::vector<std::pair<std::string, std::string>> expected = {
            {"call hwSetFeatureConfig 1 \"\"", "hwSetFeatureConfig(1,\"\")"},
            {"call hwTsCalibrationTest 1", "hwTsCalibrationTest(1)"},
            {"call hwTsCapacitanceMmiTest", "hwTsCapacitanceMmiTest()"},
            {"call hwTsCapacitanceRunningTest 1", "hwTsCapacitanceRunningTest(1)"},
            {"call hwTsGetChipInfo", "hwTsGetChipInfo()"},
            {"call hwTsGetEasyWakeupGestureData 1", "hwTsGetEasyWakeupGestureData(size 1)"},
            {"call hwTsGetGripData 1", "hwTsGetGripData(size 1)"},
            {"call hwTsGetRoiData 1", "hwTsGetRoiData(size 1)"},
            {"call hwTsRunCommand \"\" \"\"", "hwTsRunCommand(\"\",\"\")"},
            {"call hwTsSetAftAlgoOrientation 1", "hwTsSetAftAlgoOrientation(1)"},
            {"call hwTsSetAftAlgoState 1", "hwTsSetAftAlgoState(1)"},
            {"call hwTsSetAftConfig \"\"", "hwTsSetAftConfig(\"\")"},
            {"call hwTsSetCallback plain", "hwTsSetCallback(proxy)"},
            {"call hwTsSetCoverMode true", "hwTsSetCoverMode(true)"},
            {"call hwTsSetCoverWindowSize true -1 2 2147483647 -2147483647",
             "hwTsSetCoverWindowSize(true,-1,2,2147483647,-2147483647)"},
            {"call hwTsSetDozeMode 1 -1 2", "hwTsSetDozeMode(1,-1,2)"},
            {"call hwTsSetEasyWakeupGesture 1", "hwTsSetEasyWakeupGesture(1)"},
            {"call hwTsSetEasyWakeupGestureReportEnable true", "hwTsSetEasyWakeupGestureReportEnable(true)"},
            {"call hwTsSetGloveMode true", "hwTsSetGloveMode(true)"},
            {"call hwTsSetGripCallback plain", "hwTsSetGripCallback(proxy)"},
            {"call hwTsSetRoiEnable true", "hwTsSetRoiEnable(true)"},
            {"call hwTsSnrTest", "hwTsSnrTest()"},
            {"call hwTsStylusCalibrationMmiTest", "hwTsStylusCalibrationMmiTest()"},
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> calls;
    for (const auto& seed : ServiceFuzzer::seeds()) {
        if (seed.first.rfind("call-", 0) == 0) calls.push_back(seed);
    }
    ASSERT_EQ(expected.size(), calls.size());
    ServiceFuzzer fuzzer(quick());
    for (size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(expected[k].first);
        const std::vector<uint8_t>& data = calls[k].second;
        EXPECT_EQ(std::vector<std::string>{expected[k].first}, ServiceFuzzer::stepsOf(data.data(), data.size()));
        auto service = ndk::SharedRefBase::make<Recording>();
        EXPECT_EQ(FuzzFault::kNone, fuzzer.run(service, data.data(), data.size()).fault);
        EXPECT_EQ(std::vector<std::string>{expected[k].second}, service->calls());
    }
}

TEST(ServiceFuzzerSteps, ReplayingTheLinesOfAnInputCallsWhatTheInputCalled) {
    // The recording service keeps dead clients' callbacks: each run with one waits the bound for nothing.
    FuzzOptions options = quick();
    options.bound = std::chrono::milliseconds(100);
    ServiceFuzzer fuzzer(options);
    std::mt19937 random(3);
    for (int i = 0; i < 200; ++i) {
        const std::vector<uint8_t> data = input(random);
        const std::vector<std::string> lines = ServiceFuzzer::stepsOf(data.data(), data.size());
        for (const std::string& line : lines) {
            std::string error;
            ASSERT_TRUE(ServiceFuzzer::isStep(line, &error)) << line << ": " << error;
        }
        auto ran = ndk::SharedRefBase::make<Recording>();
        auto replayed = ndk::SharedRefBase::make<Recording>();
        const FuzzReport first = fuzzer.run(ran, data.data(), data.size());
        const FuzzReport again = fuzzer.replay(replayed->asBinder(), lines);
        ASSERT_EQ(ran->calls(), replayed->calls()) << describe(first);
        EXPECT_EQ(first.fault, again.fault);
        EXPECT_EQ(first.steps, again.steps);
    }
}

TEST(ServiceFuzzerSteps, LinesThatAreNoStepsAreRefused) {
    const char* const lines[] = {
            "",
            "call",
            "call hwTsNoSuchOperation",
            "call hwTsSetDozeMode 1 2",
            "call hwTsSetDozeMode 1 2 2147483648",
            "call hwTsSetGloveMode yes",
            "call hwTsSetAftConfig unquoted",
            "call hwTsSetAftConfig \"open",
            "call hwTsSetAftConfig \"\\q\"",
            "call hwTsSetAftConfig \"x\"*99999999",
            "call hwTsGetGripData 1000001",
            "call hwTsSetCallback forever",
            "transact 7 two-way 0102",
            "transact 7 sometimes -",
            "dump pipe \"modes\"",
            "shell file",
            "version now",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::string error;
        EXPECT_FALSE(ServiceFuzzer::isStep(line, &error));
        EXPECT_FALSE(error.empty());
    }
    ServiceFuzzer fuzzer(quick());
    auto service = ndk::SharedRefBase::make<FakeTouchscreen>();
    const FuzzReport report = fuzzer.replay(service->asBinder(), {"version", "call hwTsSetGloveMode yes"});
    EXPECT_EQ(FuzzFault::kUnusable, report.fault);
    EXPECT_NE(std::string::npos, report.what.find("step 2")) << report.what;
}

TEST(ServiceFuzzerOnSoundServices, FindsNothing) {
    ServiceFuzzer fuzzer(quick());
    const std::vector<std::pair<const char*, std::function<std::shared_ptr<ITouchscreen>()>>> services = {
            {"the fake service", [] { return ndk::SharedRefBase::make<FakeTouchscreen>(); }},
            {"the example service", [] { return ndk::SharedRefBase::make<example::ExampleTouchscreen>(); }},
    };
    for (const auto& [name, make] : services) {
        SCOPED_TRACE(name);
        const FuzzReport report = fuzzUntilFault(fuzzer, make);
        EXPECT_EQ(FuzzFault::kNone, report.fault) << describe(report);
    }
}

// A fake service with the fault a test plants in it.
class FaultyTouchscreen : public FakeTouchscreen {
   public:
    using ITPCallback = aidl::vendor::quarn::hardware::tp::ITPCallback;

    explicit FaultyTouchscreen(std::shared_ptr<Gate> gate) : mGate(std::move(gate)) {}

    // What hwTsSetAftConfig answers before the fake does (ok: the fake answers).
    std::function<ndk::ScopedAStatus(const std::string& config, Gate& gate)> onAftConfig;
    // Asks each callback registered its version, a two-way call into the client, before answering.
    bool asksVersion = false;
    // Tells the touch callbacks of a glove mode change holding the lock that hwTsCapacitanceMmiTest waits for.
    bool eventsUnderLock = false;

    ndk::ScopedAStatus hwTsSetAftConfig(const std::string& config, int32_t* result) override {
        if (onAftConfig) {
            ndk::ScopedAStatus status = onAftConfig(config, *mGate);
            if (!status.isOk()) return status;
        }
        return FakeTouchscreen::hwTsSetAftConfig(config, result);
    }
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>& callback, int32_t* result) override {
        if (asksVersion && callback != nullptr) {
            int32_t version = 0;
            (void)callback->getInterfaceVersion(&version);
        }
        return FakeTouchscreen::hwTsSetCallback(callback, result);
    }
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override {
        if (!eventsUnderLock) return FakeTouchscreen::hwTsSetGloveMode(enable, result);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBusy = true;
        }
        pushTPEvent(1, enable, "glove");
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mBusy = false;
        }
        return FakeTouchscreen::hwTsSetGloveMode(enable, result);
    }
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(aidl::vendor::quarn::hardware::tp::ITPIntString* result) override {
        if (eventsUnderLock) {
            // As a lock taken again would: it waits for the push it is called from (or the test's end).
            std::unique_lock<std::mutex> lock(mGate->mutex);
            mGate->opened.wait(lock, [this] { return mGate->open || !busy(); });
        }
        return FakeTouchscreen::hwTsCapacitanceMmiTest(result);
    }

   private:
    bool busy() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBusy;
    }

    const std::shared_ptr<Gate> mGate;
    std::mutex mMutex;
    bool mBusy = false;
};

// A fault planted in a service, what the report says of it and how its failing step starts.
struct Finding {
    const char* name;
    FuzzFault fault;
    std::string what;
    std::string lastStep;
    std::function<void(FaultyTouchscreen&)> plant;
};

TEST(ServiceFuzzerOnFaultyServices, FindsEachFaultAndItsStepsReplayIt) {
    const std::vector<Finding> findings = {
            {"a hang on an empty string", FuzzFault::kHang, "did not end within 300 ms", "call hwTsSetAftConfig \"\"",
             [](FaultyTouchscreen& s) {
                 s.onAftConfig = [](const std::string& config, Gate& gate) {
                     if (config.empty()) gate.wait();
                     return ndk::ScopedAStatus::ok();
                 };
             }},
            {"an exception the interface does not answer", FuzzFault::kViolation,
             "answered EX_NETWORK_MAIN_THREAD (-6), which ITouchscreen does not answer", "call hwTsSetAftConfig",
             [](FaultyTouchscreen& s) {
                 s.onAftConfig = [](const std::string&, Gate&) {
                     return ndk::ScopedAStatus::fromExceptionCode(EX_NETWORK_MAIN_THREAD);
                 };
             }},
            {"a live service's answer that it is dead", FuzzFault::kViolation,
             "answered that its own transaction failed with STATUS_DEAD_OBJECT", "call hwTsSetAftConfig",
             [](FaultyTouchscreen& s) {
                 s.onAftConfig = [](const std::string&, Gate&) {
                     return ndk::ScopedAStatus::fromStatus(STATUS_DEAD_OBJECT);
                 };
             }},
            {"a callback's version asked while it registers", FuzzFault::kHang, "did not end within",
             "call hwTsSetCallback hanging", [](FaultyTouchscreen& s) { s.asksVersion = true; }},
            {"an event told under the lock its callback's call back needs", FuzzFault::kHang, "did not end within",
             "call hwTsSetGloveMode", [](FaultyTouchscreen& s) { s.eventsUnderLock = true; }},
    };
    for (const Finding& f : findings) {
        SCOPED_TRACE(f.name);
        // Shared with the services, whose threads may still leave it when the test has ended.
        auto gate = std::make_shared<Gate>();
        ServiceFuzzer fuzzer(quick());
        auto make = [&] {
            auto service = ndk::SharedRefBase::make<FaultyTouchscreen>(gate);
            f.plant(*service);
            return service;
        };
        const FuzzReport report = fuzzUntilFault(fuzzer, make);
        EXPECT_EQ(f.fault, report.fault) << describe(report);
        EXPECT_NE(std::string::npos, describe(report).find(f.what)) << describe(report);
        ASSERT_FALSE(report.steps.empty());
        EXPECT_EQ(0u, report.steps.back().rfind(f.lastStep, 0)) << describe(report);
        // The steps, run again against a new service, find the same fault.
        const FuzzReport replayed = fuzzer.replay(make()->asBinder(), report.steps);
        EXPECT_EQ(f.fault, replayed.fault) << describe(replayed);
        EXPECT_EQ(report.steps, replayed.steps);
        gate->release();
    }
}

TEST(ServiceFuzzerOnFaultyServices, ACallbackKeptAfterItsClientDiedIsALeak) {
    ServiceFuzzer fuzzer(quick());
    // The recording service keeps the last callback of each kind, dead or not.
    auto service = ndk::SharedRefBase::make<Recording>();
    const FuzzReport report = fuzzer.replay(service->asBinder(), {"call hwTsSetCallback dying", "version"});
    EXPECT_EQ(FuzzFault::kViolation, report.fault);
    EXPECT_EQ("the service still holds the callback registered at step 1, 300 ms after its client died", report.what);
    EXPECT_TRUE(service->waitForDeaths(1, std::chrono::seconds(10))) << "it was told of the death";
    // Told again of a new callback, it lets the dead one go.
    EXPECT_EQ(
            FuzzFault::kNone,
            fuzzer.replay(service->asBinder(), {"call hwTsSetCallback plain", "call hwTsSetGripCallback null"}).fault);
}

// A service of another process, as a proxy sees it: scripted answers for the version, the hash and the codes.
class Scripted {
   public:
    explicit Scripted(std::function<binder_status_t(transaction_code_t, AParcel*)> answer)
        : mRemote(ITouchscreen::descriptor, [this, answer](transaction_code_t code, const AParcel*, AParcel* out) {
              if (code == kVersionCode) return replyOk(out, [](AParcel* p) { AParcel_writeInt32(p, 1); });
              if (code == kHashCode) return replyOk(out, [](AParcel* p) { AParcel_writeString(p, kHash, 40); });
              if (mDieAt != 0 && code == mDieAt) ABinderHost_killLoopback(mRemote.binder().get());
              return answer(code, out);
          }) {}
    const ndk::SpAIBinder& binder() const { return mRemote.binder(); }
    void dieAt(transaction_code_t code) { mDieAt = code; }

   private:
    std::atomic<transaction_code_t> mDieAt{0};
    ScriptedRemote mRemote;
};

TEST(ServiceFuzzerOnRemoteServices, RepliesThatDoNotReadCodesNotRefusedAndDeathsAreFound) {
    ServiceFuzzer fuzzer(quick());
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        FuzzFault fault;
        std::string what;
    };
    const Case cases[] = {
            {"a result missing",
             {"call hwTsSnrTest", "call hwTsGetGripData 4"},
             FuzzFault::kViolation,
             "hwTsGetGripData answered success with results that do not read: STATUS_NOT_ENOUGH_DATA (-61), at step 2 "
             "(call hwTsGetGripData 4)"},
            {"an unknown code answered",
             {"transact 24 two-way -"},
             FuzzFault::kViolation,
             "code 24, no operation of ITouchscreen, was answered STATUS_OK (0) rather than "
             "STATUS_UNKNOWN_TRANSACTION"},
            {"a process that dies",
             {"call hwTsSnrTest", "call hwTsSetGloveMode true", "call hwTsSnrTest"},
             FuzzFault::kCrash,
             "the service's process died after step 2 (call hwTsSetGloveMode true)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted service([](transaction_code_t code, AParcel* out) {
            // The grip data's bool without its array; every other code a success with an int.
            if (code == 7) return replyOk(out, [](AParcel* p) { AParcel_writeBool(p, true); });
            return replyOk(out, [](AParcel* p) { AParcel_writeInt32(p, 0); });
        });
        service.dieAt(19);
        const FuzzReport report = fuzzer.replay(service.binder(), c.steps);
        EXPECT_EQ(c.fault, report.fault) << describe(report);
        EXPECT_EQ(0u, report.what.rfind(c.what, 0)) << report.what;
    }
}

TEST(ServiceFuzzerOnRemoteServices, WhatCannotBeFuzzedIsSaidSo) {
    ServiceFuzzer fuzzer(quick());
    const uint8_t data[] = {21};
    EXPECT_EQ("the service is not a vendor.quarn.hardware.tp.ITouchscreen",
              fuzzer.run(ndk::SharedRefBase::make<RecordingCallback>()->asBinder(), data, 1).what);
    EXPECT_EQ(FuzzFault::kUnusable, fuzzer.run(ndk::SpAIBinder(), data, 1).fault);
    Scripted dead([](transaction_code_t, AParcel*) { return STATUS_OK; });
    ABinderHost_killLoopback(dead.binder().get());
    const FuzzReport report = fuzzer.run(dead.binder(), data, 1);
    EXPECT_EQ(FuzzFault::kUnusable, report.fault);
    EXPECT_EQ("the service is dead before the first step", report.what);
    EXPECT_TRUE(report.steps.empty());
}

TEST(ServiceFuzzerReproduction, StepsBecomeTpctlCommandLines) {
    struct Case {
        std::vector<std::string> steps;
        std::vector<std::string> lines;
    };
    const std::string t = "tpctl --service 'my/ts' --timeout 2 ";
    const Case cases[] = {
            {{"call hwTsSetDozeMode -2147483648 0 1"}, {t + "call hwTsSetDozeMode -- -2147483648 0 1"}},
            {{"call hwTsSetAftConfig \"\"", "call hwTsRunCommand \"it's\" \"x\"*40"},
             {t + "call hwTsSetAftConfig -- ''",
              t + "call hwTsRunCommand -- 'it'\\''s' \"$(head -c 40 /dev/zero | tr '\\0' x)\""}},
            {{"call hwTsSetCallback dying", "call hwTsGetGripData 4096", "call hwTsSetGloveMode false"},
             {t + "call hwTsSetCallback --", t + "call hwTsGetGripData -- 4096", t + "call hwTsSetGloveMode -- false"}},
            {{"dump file \"modes\"", "shell null \"touch 1 2\\x0a\" \"events\""},
             {t + "dump -- 'modes'", "printf '%b' 'touch 1 2\\n' | " + t + "shell -- 'events'"}},
            // What tpctl has no command for replays in tpctl fuzz; a callback of its own with all that follows it.
            {{"transact 7 two-way ffffffff", "call hwTsGetRoiData 65536", "call hwTsSetAftConfig \"\\x01\""},
             {"tpctl fuzz 'my/ts' --timeout 2 --replay 'transact 7 two-way ffffffff'",
              "tpctl fuzz 'my/ts' --timeout 2 --replay 'call hwTsGetRoiData 65536'",
              "tpctl fuzz 'my/ts' --timeout 2 --replay 'call hwTsSetAftConfig \"\\x01\"'"}},
            {{"call hwTsSetGloveMode true", "call hwTsSetCallback hanging", "call hwTsSetGloveMode false"},
             {t + "call hwTsSetGloveMode -- true",
              "tpctl fuzz 'my/ts' --timeout 2 --replay 'call hwTsSetCallback hanging' --replay 'call hwTsSetGloveMode "
              "false'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps.front());
        EXPECT_EQ(c.lines, tpctlReproduction(c.steps, "my/ts", 2));
    }
}

}  // namespace
}  // namespace tptest
