// The cost of the runtime and the interface library across processes, against a floor of raw driver calls with the
// same payload sizes, measured side by side in one run:
//   - two-way hwTsSetGloveMode from this process to a service process, against a raw two-way ping-pong whose
//     request and reply have the byte counts the library sent for that call;
//   - a one-way notifyGripEvents stream (16 ints) from the service to this process's grip callback, against a raw
//     one-way stream of the same size to a raw receiver; throughput counts the receiver's arrivals.
// The byte counts are read from the driver's own transaction log (debugfs or binderfs), after one call of each.
// The raw peer is the context manager of /dev/hwbinder, so it does not contend with the registry on /dev/binder.
//
//   xproc_bench [--two-way=2000] [--one-way=5000] [--rounds=3] [--pool-threads=N]
//
// --pool-threads sets the receiving client's ABinderProcess_setThreadPoolMaxThreadCount (0: only the thread that
// ABinderProcess_startThreadPool starts): with more than one, each one-way event tends to wake another pool thread.
// Each round measures floor and library back to back; the table shows the median of the rounds. Exit status 0
// when every call was answered correctly (a missed target is reported, not a failure), 1 otherwise.

#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <fcntl.h>
#include <linux/android/binder.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "test_touchscreen.h"
#include "xproc_support.h"

#include "raw_driver.h"

namespace xproc {
namespace {

using Clock = std::chrono::steady_clock;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;

constexpr char kRawDevice[] = "/dev/hwbinder";
constexpr size_t kGripInts = 16;
// A sender that finds the receiver's async space full retries this often before giving up.
constexpr uint32_t kMaxRetries = 1000000;

int64_t nanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// ---- The raw driver (raw_driver.h), one thread per connection ----

constexpr uint32_t kCodePing = 1;    // two-way: the request's first 4 bytes are the size of the reply
constexpr uint32_t kCodeStream = 2;  // one-way: the first 4 bytes are the event's index in its stream
constexpr uint32_t kCodeDone = 3;    // two-way: the peer answers and exits

using rawbinder::Connection;
using rawbinder::errnoText;
using rawbinder::outgoing;

binder_transaction_data readTransaction(const uint8_t* arg) { return rawbinder::readArg<binder_transaction_data>(arg); }

// What the raw receiver tells of one completed stream.
struct StreamReport {
    int64_t firstToLastNs = 0;
    uint32_t arrived = 0;
    uint32_t bad = 0;  // events of another size than the stream's first or out of order
};

// The raw peer: context manager of kRawDevice, echoing pings with replies of the size asked and counting the
// events of each one-way stream of streamLength; after each stream it writes a StreamReport to reportFd.
int rawPeer(uint32_t streamLength, int reportFd, Signal* ready) {
    Connection c;
    if (const std::string e = c.open(kRawDevice); !e.empty()) {
        std::printf("raw peer: %s\n", e.c_str());
        ready->post('x');
        return 1;
    }
    flat_binder_object manager{};
    manager.hdr.type = BINDER_TYPE_BINDER;
    if (ioctl(c.fd(), BINDER_SET_CONTEXT_MGR_EXT, &manager) < 0) {
        std::printf("raw peer: %s\n", errnoText("BINDER_SET_CONTEXT_MGR_EXT").c_str());
        ready->post('x');
        return 1;
    }
    ready->post('!');
    c.put(BC_ENTER_LOOPER);
    std::vector<uint8_t> answer;
    StreamReport report;
    uint32_t eventSize = 0;
    Clock::time_point first;
    for (;;) {
        if (std::string e = c.exchange(true); !e.empty()) {
            std::printf("raw peer: %s\n", e.c_str());
            return 1;
        }
        uint32_t cmd;
        const uint8_t* arg;
        while (c.next(&cmd, &arg)) {
            if (cmd == BR_NOOP || cmd == BR_TRANSACTION_COMPLETE) continue;
            if (cmd != BR_TRANSACTION) {
                std::printf("raw peer: unexpected return 0x%x\n", cmd);
                return 1;
            }
            const binder_transaction_data td = readTransaction(arg);
            const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
            uint32_t head = 0;
            if (td.data_size >= sizeof head) std::memcpy(&head, bytes, sizeof head);
            c.put(BC_FREE_BUFFER, td.data.ptr.buffer);
            if (td.code == kCodeStream) {
                if (report.arrived == 0) {
                    first = Clock::now();
                    eventSize = td.data_size;
                }
                if (td.data_size != eventSize || head != report.arrived) ++report.bad;
                if (++report.arrived == streamLength) {
                    report.firstToLastNs = nanosSince(first);
                    if (write(reportFd, &report, sizeof report) != sizeof report) return 1;
                    report = StreamReport{};
                }
                continue;
            }
            answer.assign(td.code == kCodePing ? head : 0, 0x5a);
            c.put(BC_REPLY, outgoing(0, 0, answer));
            if (td.code == kCodeDone) return c.exchange(false).empty() ? 0 : 1;
        }
    }
}

// ---- The library's side: a service that streams grip events, and a callback that counts them ----

class StreamingTouchscreen : public TestTouchscreen {
   public:
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback,
                                           int32_t* result) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mGrip = callback;
        }
        return TestTouchscreen::hwTsSetGripCallback(callback, result);
    }

    // "stream-grip" N: N one-way notifyGripEvents of kGripInts, element 0 the index; {sent, retries}.
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override {
        if (command != "stream-grip") return TestTouchscreen::hwTsRunCommand(command, argument, result);
        std::shared_ptr<ITPGripCallback> grip;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            grip = mGrip;
        }
        if (grip == nullptr) return ndk::ScopedAStatus::fromExceptionCode(EX_ILLEGAL_STATE);
        const int32_t count = std::atoi(argument.c_str());
        std::vector<int32_t> data(kGripInts);
        uint32_t retries = 0;
        int32_t sent = 0;
        for (; sent < count; ++sent) {
            for (size_t k = 0; k < data.size(); ++k) data[k] = sent * static_cast<int32_t>(k + 1);
            binder_status_t status;
            while ((status = grip->notifyGripEvents(data).getStatus()) == STATUS_FAILED_TRANSACTION &&
                   retries < kMaxRetries) {
                ++retries;
                sched_yield();  // the receiver's async space is full: let it drain
            }
            if (status != STATUS_OK) break;
        }
        result->intValue = sent;
        result->stringValue = std::to_string(retries);
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::mutex mMutex;
    std::shared_ptr<ITPGripCallback> mGrip;
};

int serveStreaming(Signal* ready) {
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    ABinderProcess_startThreadPool();
    auto service = ndk::SharedRefBase::make<StreamingTouchscreen>();
    if (AServiceManager_addService(service->asBinder().get(), kServiceName) != EX_NONE) return 1;
    ready->post('!');
    ABinderProcess_joinThreadPool();
    return 1;
}

// Counts the events of one stream at a time and times the first arrival to the last; the driver delivers one-way
// calls to one object one after the other, so the counter orders them.
class CountingGripCallback : public BnTPGripCallback {
   public:
    void expect(uint32_t length) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLength = length;
        mArrived.store(0);
        mBadCount.store(0);
    }

    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override {
        // Acquire and release: the events run on any pool thread, each after the one before it.
        const uint32_t index = mArrived.load(std::memory_order_acquire);
        const auto now = Clock::now();
        if (index == 0) mFirst = now;
        const bool good = data.size() == kGripInts && data[0] == static_cast<int32_t>(index) &&
                          data[kGripInts - 1] == static_cast<int32_t>(index * kGripInts);
        if (!good) mBadCount.fetch_add(1, std::memory_order_relaxed);
        if (index + 1 == mLength) {
            std::lock_guard<std::mutex> lock(mMutex);
            mLastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mFirst).count();
            mArrived.store(index + 1);
            mDone.notify_all();
        } else {
            mArrived.store(index + 1, std::memory_order_release);
        }
        return ndk::ScopedAStatus::ok();
    }

    StreamReport wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mDone.wait(lock, [this] { return mArrived.load() >= mLength; });
        StreamReport report;
        report.firstToLastNs = mLastNs;
        report.arrived = mArrived.load();
        report.bad = mBadCount.exchange(0);
        return report;
    }

   private:
    std::mutex mMutex;
    std::condition_variable mDone;
    uint32_t mLength = 0;
    std::atomic<uint32_t> mArrived{0};
    std::atomic<uint32_t> mBadCount{0};
    Clock::time_point mFirst;
    int64_t mLastNs = 0;
};

// ---- The driver's transaction log: what the library actually sent ----

struct Logged {
    std::string type;  // "call", "reply" or "async"
    int fromProc = 0;
    int toProc = 0;
    int dataSize = 0;
    int offsetsSize = 0;
    int ret = 0;
};

std::vector<Logged> readTransactionLog() {
    std::vector<Logged> entries;
    for (const char* path : {"/sys/kernel/debug/binder/transaction_log", "/dev/binderfs/binder_logs/transaction_log"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            Logged e;
            char type[16];
            char context[64];
            int id, fromThread, toThread, node, handle;
            if (std::sscanf(line.c_str(), "%d: %15s from %d:%d to %d:%d context %63s node %d handle %d size %d:%d ret %d",
                            &id, type, &e.fromProc, &fromThread, &e.toProc, &toThread, context, &node, &handle,
                            &e.dataSize, &e.offsetsSize, &e.ret) == 12) {
                e.type = type;
                entries.push_back(e);
            }
        }
        if (!entries.empty()) break;
    }
    return entries;
}

// The data size of the newest successful entry of type from one process to another, or -1.
int loggedSize(const std::vector<Logged>& log, const char* type, int fromProc, int toProc) {
    for (auto e = log.rbegin(); e != log.rend(); ++e) {
        if (e->type == type && e->fromProc == fromProc && e->toProc == toProc && e->ret == 0 && e->offsetsSize == 0)
            return e->dataSize;
    }
    return -1;
}

// ---- The measurement ----

int g_errors = 0;

void fail(const std::string& what) {
    std::printf("xproc_bench: FAIL: %s\n", what.c_str());
    ++g_errors;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Options {
    uint32_t twoWay = 2000;
    uint32_t oneWay = 5000;
    uint32_t rounds = 3;
    int32_t poolThreads = -1;  // the receiving client's ABinderProcess_setThreadPoolMaxThreadCount; -1 the default
};

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--pool-threads=", 0) == 0) {
            char* end = nullptr;
            const unsigned long value = std::strtoul(arg.c_str() + 15, &end, 10);
            if (*end != '\0' || end == arg.c_str() + 15 || value > 64) return false;
            options->poolThreads = static_cast<int32_t>(value);
            continue;
        }
        uint32_t* target = arg.rfind("--two-way=", 0) == 0  ? &options->twoWay
                           : arg.rfind("--one-way=", 0) == 0 ? &options->oneWay
                           : arg.rfind("--rounds=", 0) == 0  ? &options->rounds
                                                             : nullptr;
        if (target == nullptr) return false;
        char* end = nullptr;
        const unsigned long value = std::strtoul(arg.c_str() + arg.find('=') + 1, &end, 10);
        if (*end != '\0' || value < 2 || value > 1000000) return false;
        *target = static_cast<uint32_t>(value);
    }
    return true;
}

int run(const Options& options) {
    // Every child is forked before this process opens a driver or starts a thread.
    int reports[2];
    if (pipe2(reports, O_CLOEXEC) < 0) return 1;
    Signal rawUp;
    Child raw([&] {
        close(reports[0]);
        return rawPeer(options.oneWay, reports[1], &rawUp);
    });
    close(reports[1]);
    rawUp.closeWriter();
    if (rawUp.wait() != '!') {
        fail("the raw peer did not become the manager of " + std::string(kRawDevice));
        return 1;
    }
    bool registryUp = false;
    Child registry = startServiceManager({}, &registryUp);
    if (!registryUp) {
        fail("the registry did not start");
        return 1;
    }
    Signal serviceUp;
    Child service([&] { return serveStreaming(&serviceUp); });
    serviceUp.closeWriter();
    if (serviceUp.wait() != '!') {
        fail("the service did not start");
        return 1;
    }

    if (options.poolThreads >= 0) ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(options.poolThreads));
    ABinderProcess_startThreadPool();
    std::shared_ptr<ITouchscreen> ts = ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kServiceName)));
    if (ts == nullptr) {
        fail("no proxy for " + std::string(kServiceName));
        return 1;
    }
    auto grip = ndk::SharedRefBase::make<CountingGripCallback>();
    int32_t registered = 0;
    if (!ts->hwTsSetGripCallback(grip, &registered).isOk()) {
        fail("hwTsSetGripCallback");
        return 1;
    }

    // One call of each kind, then the sizes the driver saw for them.
    bool on = false;
    const bool warm = ts->hwTsSetGloveMode(true, &on).isOk() && on;
    const std::vector<Logged> afterCall = readTransactionLog();
    ITPIntString streamed;
    grip->expect(1);
    const bool warmStream = ts->hwTsRunCommand("stream-grip", "1", &streamed).isOk() && streamed.intValue == 1;
    grip->wait();
    const std::vector<Logged> afterStream = readTransactionLog();
    if (!warm || !warmStream) {
        fail("the first hwTsSetGloveMode or grip event failed");
        return 1;
    }
    if (afterCall.empty()) {
        fail("no driver transaction log (debugfs binder/transaction_log or binderfs binder_logs) to size the calls");
        return 1;
    }
    const int self = getpid();
    const int request = loggedSize(afterCall, "call", self, service.pid());
    const int reply = loggedSize(afterCall, "reply", service.pid(), self);
    const int event = loggedSize(afterStream, "async", service.pid(), self);
    if (request < 4 || reply < 0 || event < 4) {
        fail("the transaction log lacks the calls: request " + std::to_string(request) + ", reply " +
             std::to_string(reply) + ", event " + std::to_string(event));
        return 1;
    }
    std::printf("xproc_bench: the driver carried hwTsSetGloveMode as %d + %d bytes, notifyGripEvents(%zu ints) as %d\n",
                request, reply, kGripInts, event);

    Connection c;
    if (const std::string e = c.open(kRawDevice); !e.empty()) {
        fail(e);
        return 1;
    }
    std::vector<uint8_t> ping(static_cast<size_t>(request), 0xa5);
    const uint32_t replySize = static_cast<uint32_t>(reply);
    std::memcpy(ping.data(), &replySize, sizeof replySize);
    std::vector<uint8_t> answer;
    std::vector<uint8_t> eventBytes(static_cast<size_t>(event), 0x3c);

    std::vector<double> rawCallNs, libCallNs, rawEventNs, libEventNs, libSendNs;
    uint32_t rawRetries = 0;
    uint32_t libRetries = 0;
    for (uint32_t round = 0; round < options.rounds && g_errors == 0; ++round) {
        // Two-way: the floor, then the library.
        auto start = Clock::now();
        for (uint32_t i = 0; i < options.twoWay; ++i) {
            if (std::string e = rawbinder::call(c, kCodePing, 0, ping, &answer);
                !e.empty() || answer.size() != replySize) {
                fail("raw ping " + std::to_string(i) + ": " + (e.empty() ? "wrong reply size" : e));
                break;
            }
        }
        rawCallNs.push_back(static_cast<double>(nanosSince(start)) / options.twoWay);
        start = Clock::now();
        for (uint32_t i = 0; i < options.twoWay; ++i) {
            const bool enable = (i & 1) != 0;
            bool result = !enable;
            if (!ts->hwTsSetGloveMode(enable, &result).isOk() || result != enable) {
                fail("hwTsSetGloveMode call " + std::to_string(i));
                break;
            }
        }
        libCallNs.push_back(static_cast<double>(nanosSince(start)) / options.twoWay);

        // One-way: the floor, then the library; each timed by its receiver, first arrival to last.
        for (uint32_t i = 0; i < options.oneWay; ++i) {
            std::memcpy(eventBytes.data(), &i, sizeof i);
            bool full = false;
            std::string e;
            while (!(e = rawbinder::call(c, kCodeStream, TF_ONE_WAY, eventBytes, &answer, &full)).empty() && full &&
                   rawRetries < kMaxRetries) {
                ++rawRetries;
                full = false;
                sched_yield();
            }
            if (!e.empty()) {
                fail("raw event " + std::to_string(i) + ": " + e);
                return 1;
            }
        }
        StreamReport rawReport;
        if (read(reports[0], &rawReport, sizeof rawReport) != sizeof rawReport) {
            fail("the raw receiver sent no report");
            return 1;
        }
        grip->expect(options.oneWay);
        start = Clock::now();
        if (!ts->hwTsRunCommand("stream-grip", std::to_string(options.oneWay), &streamed).isOk() ||
            streamed.intValue != static_cast<int32_t>(options.oneWay)) {
            fail("the service sent " + std::to_string(streamed.intValue) + " grip events");
            return 1;
        }
        // The command returns once the service has sent the last event: the sender's own pace.
        libSendNs.push_back(static_cast<double>(nanosSince(start)) / options.oneWay);
        libRetries += static_cast<uint32_t>(std::atoi(streamed.stringValue.c_str()));
        const StreamReport libReport = grip->wait();
        if (rawReport.bad != 0 || libReport.bad != 0)
            fail(std::to_string(rawReport.bad) + " raw and " + std::to_string(libReport.bad) +
                 " library events arrived out of order or malformed");
        rawEventNs.push_back(static_cast<double>(rawReport.firstToLastNs) / (rawReport.arrived - 1));
        libEventNs.push_back(static_cast<double>(libReport.firstToLastNs) / (libReport.arrived - 1));
        std::printf("xproc_bench: round %u: two-way %.1f / %.1f us a call, one-way %.1f / %.1f us an event "
                    "(floor / library; the library's sender took %.1f)\n",
                    round + 1, rawCallNs.back() / 1000, libCallNs.back() / 1000, rawEventNs.back() / 1000,
                    libEventNs.back() / 1000, libSendNs.back() / 1000);
    }
    if (rawbinder::call(c, kCodeDone, 0, {}, &answer).empty()) c.exchange(false);
    if (raw.wait() != 0) fail("the raw peer did not end cleanly");
    if (g_errors != 0) return 1;

    const double rawCallUs = median(rawCallNs) / 1000, libCallUs = median(libCallNs) / 1000;
    const double rawRate = 1e9 / median(rawEventNs), libRate = 1e9 / median(libEventNs);
    const double callRatio = libCallUs / rawCallUs, rateRatio = libRate / rawRate;
    std::printf("\nxproc_bench: median of %u rounds; %u two-way calls and %u one-way events a round; the receiving "
                "client's pool at most %s threads\n",
                options.rounds, options.twoWay, options.oneWay,
                options.poolThreads < 0 ? "15 (the default)" : std::to_string(options.poolThreads).c_str());
    std::printf("%-34s %-10s %-22s %-22s %-7s %-8s %s\n", "measure", "bytes", "library", "raw floor", "ratio",
                "target", "");
    std::printf("%-34s %-10s %8.1f us/call %5s %8.1f us/call %5s %-7.2f %-8s %s\n", "two-way hwTsSetGloveMode",
                (std::to_string(request) + "+" + std::to_string(reply)).c_str(), libCallUs, "", rawCallUs, "", callRatio,
                "<= 1.30", callRatio <= 1.3 ? "met" : "MISSED");
    std::printf("%-34s %-10d %8.0f events/s %4s %8.0f events/s %4s %-7.2f %-8s %s\n",
                "one-way notifyGripEvents(16 ints)", event, libRate, "", rawRate, "", rateRatio, ">= 0.70",
                rateRatio >= 0.7 ? "met" : "MISSED");
    std::printf("(one-way sends retried for a full receiver: %u raw, %u library)\n", rawRetries, libRetries);

    // Where the one-way time goes: the same events through the in-process loopback, sender and receiver on this
    // thread and no driver, cost the library's and runtime's own work on both sides.
    ndk::SpAIBinder loop(ABinderHost_newLoopback(grip->asBinder().get()));
    std::shared_ptr<ITPGripCallback> local = ITPGripCallback::fromBinder(loop);
    std::vector<int32_t> data(kGripInts);
    grip->expect(options.oneWay);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < options.oneWay && local != nullptr; ++i) {
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<int32_t>(i * (k + 1));
        if (!local->notifyGripEvents(data).isOk()) break;
    }
    const double loopUs = static_cast<double>(nanosSince(start)) / options.oneWay / 1000;
    if (local == nullptr || grip->wait().bad != 0) return 1;
    std::printf("(for comparison, notifyGripEvents through the in-process loopback, no driver: %.1f us an event)\n",
                loopUs);
    return 0;
}

}  // namespace
}  // namespace xproc

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    xproc::Options options;
    if (!xproc::parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [--two-way=2000] [--one-way=5000] [--rounds=3] [--pool-threads=N]\n", argv[0]);
        return 2;
    }
    const int rc = xproc::run(options);
    std::printf("xproc_bench: %s\n", rc == 0 ? "done" : "FAIL");
    return rc;
}
