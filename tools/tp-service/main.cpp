// tp-service: registers the reference touchscreen service and serves it from the binder thread pool, pushing
// scheduled or scripted events to every registered callback; `tp-service --help` lists the options.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "callers.h"
#include "command_line.h"
#include "options.h"
#include "registration.h"
#include "script.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the events on a thread of its own until stop().
class Player {
   public:
    Player(std::shared_ptr<example::ExampleTouchscreen> service, tptools::ServiceOptions options,
           std::vector<tptools::ScriptEvent> script)
        : mService(std::move(service)), mOptions(std::move(options)), mScript(std::move(script)) {}

    void start() {
        mThread = std::thread([this] { run(); });
    }
    // Sets the flag under the mutex, so a waiter cannot miss it between testing mStopped and going
    // to sleep, then waits for the thread to end. Without a started thread there is nothing to
    // join, and the call just returns.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopped = true;
        }
        mWake.notify_all();
        if (mThread.joinable()) mThread.join();
    }

   private:
    // False once stopped.
    bool sleepUntil(Clock::time_point when) {
        std::unique_lock<std::mutex> lock(mMutex);
        // wait_until returns the predicate's value: false at the deadline, true on a stop. A
        // deadline already past returns at once, and a stop wins even then.
        return !mWake.wait_until(lock, when, [this] { return mStopped; });
    }

    // Waits for the listeners, then loops: take the earliest due time of the script, the touches
    // and the grip data, sleep until it, and push at most one event from each source that is due.
    void run() {
        // Clients register through binder threads; the counts are looked at every 10 ms until enough are there.
        while (!tptools::listenersReady(mOptions, mScript, mService->touchCallbackCount(),
                                        mService->gripCallbackCount())) {
            if (!sleepUntil(Clock::now() + std::chrono::milliseconds(10))) return;
        }
        // Delays count from the moment the listeners are there, not from the start of the process.
        const Clock::time_point start = Clock::now();
        Clock::time_point nextScript = start;
        size_t scriptAt = 0;
        // Each afterMs counts from the event before: delays of 100 and 50 fall due 100 and 150 ms
        // after start.
        if (!mScript.empty()) nextScript += std::chrono::milliseconds(mScript[0].afterMs);
        const auto touchEvery = std::chrono::milliseconds(mOptions.touchEveryMs);
        const auto gripEvery = std::chrono::milliseconds(mOptions.gripEveryMs);
        // The first scheduled event comes one full interval after start. An interval of 0 leaves a
        // due time equal to start, which the checks on the option below keep from being used.
        Clock::time_point nextTouch = start + touchEvery, nextGrip = start + gripEvery;
        uint32_t touches = 0, grips = 0;
        for (;;) {
            Clock::time_point next = Clock::time_point::max();
            if (scriptAt < mScript.size()) next = std::min(next, nextScript);
            if (mOptions.touchEveryMs > 0) next = std::min(next, nextTouch);
            if (mOptions.gripEveryMs > 0) next = std::min(next, nextGrip);
            // Nothing is scheduled and the script is played out, so the thread sleeps without a
            // deadline until stop().
            if (next == Clock::time_point::max()) {
                std::unique_lock<std::mutex> lock(mMutex);
                mWake.wait(lock, [this] { return mStopped; });
                return;
            }
            if (!sleepUntil(next)) return;
            const Clock::time_point now = Clock::now();
            // A following event with delay 0 is already due, so the next turn plays it without
            // sleeping. When several sources are due together, the script goes first, then touch,
            // then grip.
            if (scriptAt < mScript.size() && nextScript <= now) {
                play(mScript[scriptAt]);
                if (++scriptAt < mScript.size()) nextScript += std::chrono::milliseconds(mScript[scriptAt].afterMs);
            }
            if (mOptions.touchEveryMs > 0 && nextTouch <= now) {
                int32_t x = 0, y = 0;
                tptools::scheduledTouch(++touches, &x, &y);
                (void)mService->pushTouch(x, y);
                // Advanced from the due time rather than from now, so lateness does not add up.
                // With a 10 ms interval, a push due at 10 that ends at 35 is followed at once by
                // those due at 20 and 30, and the next waits for 40.
                nextTouch += touchEvery;
            }
            if (mOptions.gripEveryMs > 0 && nextGrip <= now) {
                (void)mService->pushGrip(tptools::scheduledGrip(++grips));
                nextGrip += gripEvery;
            }
        }
    }

    // Sends one script event with the push call of its type. The results are dropped, so a push
    // that reports failure does not end the replay.
    void play(const tptools::ScriptEvent& event) {
        switch (event.type) {
            case tptools::ScriptEvent::Touch:
                (void)mService->pushTouch(event.first, event.second);
                break;
            case tptools::ScriptEvent::TP:
                (void)mService->pushTPEvent(event.first, event.second, event.text);
                break;
            case tptools::ScriptEvent::Grip:
                (void)mService->pushGrip(event.values);
                break;
        }
    }

    std::shared_ptr<example::ExampleTouchscreen> mService;
    const tptools::ServiceOptions mOptions;
    const std::vector<tptools::ScriptEvent> mScript;
    // Guards mStopped. The options and the script are const and set before the thread starts, so
    // the thread reads them without it.
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mStopped = false;
    std::thread mThread;
};

}  // namespace

int main(int argc, char** argv) {
    tptools::ServiceOptions options;
    std::string error;
    if (!tptools::parseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
        std::fputs(tptools::usageErrorText("tp-service", error).c_str(), stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(tptools::serviceUsage().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tp-service %s\n", TP_VERSION);
        return 0;
    }
    std::vector<tptools::ScriptEvent> script;
    if (!options.script.empty() && !tptools::loadScript(options.script, &script, &error)) {
        std::fprintf(stderr, "tp-service: bad script: %s\n", error.c_str());
        return 2;
    }
    if (options.check) {
        std::printf("tp-service: %s: %zu events, good\n", options.script.c_str(), script.size());
        return 0;
    }

    tptools::applyEndpoint(options.endpoint);
    // Blocked before any thread starts, so every thread inherits the mask and only sigwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Run in a terminal's background, a read or write of that terminal (a shell command's caller's) would stop the
    // whole service; ignored, it fails instead, and the command says so.
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);

    std::unique_ptr<tptools::Fake> fake;
    if (!options.fake.empty()) {
        fake = std::make_unique<tptools::Fake>(options.fake, [](const std::string& why) {
            // One write, then the end a crash would be to the caller: no reply, no cleanup.
            const std::string line = "tp-service: " + why + "\n";
            (void)!write(2, line.data(), line.size());
            _exit(3);
        });
    }
    auto service = ndk::SharedRefBase::make<tptools::TrustedTouchscreen>(
            tptools::CallerPolicy::standard(std::vector<uid_t>(options.allowUids.begin(), options.allowUids.end())),
            std::move(fake));
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    tptools::Registration registration(service->asBinder(), options.name, options.replace ? ABINDERHOST_ADD_REPLACE : 0,
                                       stderr);
    ABinderHost_ServiceHolder replaced{};
    if (std::string why; !registration.add(&replaced, &why)) {
        std::fprintf(stderr, "tp-service: cannot register %s: %s\n", options.name.c_str(), why.c_str());
        return 1;
    }
    // Watched before the service says it serves, so that what the watch holds is there from then on.
    registration.keep();
    std::printf("tp-service: serving %s", options.name.c_str());
    if (options.touchEveryMs > 0) std::printf(", a touch every %u ms", options.touchEveryMs);
    if (options.gripEveryMs > 0) std::printf(", grip data every %u ms", options.gripEveryMs);
    if (!script.empty()) std::printf(", %zu scripted events from %s", script.size(), options.script.c_str());
    if (options.waitCallbacks > 0) std::printf(" once %u clients listen", options.waitCallbacks);
    if (!options.fake.empty()) std::printf(", a fake: %s", tptools::fakeSummary(options.fake).c_str());
    if (replaced.pid != 0) {
        std::printf(", in place of pid %d (%s, uid %u), which gets the name back should this one end first",
                    static_cast<int>(replaced.pid), replaced.process, static_cast<unsigned>(replaced.uid));
    }
    std::printf("\n");
    std::fflush(stdout);

    Player player(service, options, std::move(script));
    player.start();
    int signalNumber = 0;
    while (sigwait(&stopSignals, &signalNumber) != 0) {
    }
    player.stop();
    std::printf("tp-service: stopping on %s\n", signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stdout);
    // The pool's threads never return: end the process without destroying what they may be using.
    _exit(0);
}
