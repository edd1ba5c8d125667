// The cost of the runtime and the interface library across processes, against a floor of raw driver calls with the
// same payload sizes, measured side by side in one run:
//   - two-way hwTsSetGloveMode, and two-way hwTsGetGripData of 4096 ints, from this process to a service process,
//     each against a raw two-way ping-pong whose request and reply have the byte counts the library sent;
//   - a stream of one-way notifyGripEvents (16 ints) from the service to a receiving client's callback, once to a
//     client with the default pool and once to one with a single pool thread, against a raw one-way stream of the
//     same size to a raw receiver; timed by the receiver from the first arrival to the last;
//   - the same bytes between two processes over a Unix seqpacket socket (ping-pong and stream): what this machine
//     takes to move them at all, shown against the raw driver floor, with no target;
//   - the user and system CPU per call of each side (getrusage), library against floor;
//   - 1, 2 and 4 client threads calling hwTsSetGloveMode through one proxy, against one thread;
//   - two-way hwTsSetGloveMode over the socket transport, from a process of its own with a registry and service of
//     its own, against the same raw driver floor.
// The byte counts are read from the driver's own transaction log (debugfs or binderfs), after one call of each.
// The raw peer is the context manager of /dev/hwbinder, so it does not contend with the registry on /dev/binder.
//
// With BINDER_TRANSPORT=socket it measures the socket transport alone, with no driver, against a raw blocking Unix
// stream socket moving the bytes the transport put on its socket for each (counted at its sendmsg and recvmsg, see
// SocketTraffic): two-way hwTsSetGloveMode and hwTsGetGripData(4096 ints), the default pool's one-way stream;
// 1, 2, 4 and 8 fresh client processes calling at once (aggregate rate, p50 and p99 a call); the first call of a
// fresh process (connect, lookup, call) from its start; the user-space instructions a small call costs the client
// process (callgrind, when valgrind is installed); and what an idle connected client adds to the service's and the
// registry's resident memory. Its registry listens on a socket in a directory of its own, whatever BINDER_SOCKET
// says. Fresh processes are this program run again (see Fresh).
//
//   xproc_bench [--two-way=2000] [--one-way=5000] [--rounds=5]
//
// Each round measures every row's floor and library back to back. The tables show the median of the rounds (a
// ratio is the median of the rounds' ratios; CPU is summed over all rounds, see cpuNow) and each target as met or
// MISSED. Exit status 0 when every call was answered correctly (a missed target is reported, not a failure), 1
// otherwise.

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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <time.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "raw_driver.h"
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without valgrind's header there is no valgrind to count with: the row says so.
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#endif
#include "test_touchscreen.h"
#include "xproc_support.h"

namespace xproc {
namespace {

using Clock = std::chrono::steady_clock;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;

constexpr char kRawDevice[] = "/dev/hwbinder";
constexpr size_t kGripInts = 16;
constexpr size_t kLargeGripInts = 4096;
constexpr unsigned kClientThreads[] = {1, 2, 4};
// A sender that finds the receiver's async space full retries this often before giving up.
constexpr uint32_t kMaxRetries = 1000000;

int64_t nanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Reads or writes all of one fixed-size record on a pipe; false at end of file or on an error.
template <typename T>
bool readRecord(int fd, T* record) {
    ssize_t n;
    while ((n = read(fd, record, sizeof *record)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof *record);
}
template <typename T>
bool writeRecord(int fd, const T& record) {
    ssize_t n;
    while ((n = write(fd, &record, sizeof record)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof record);
}

// ---- Processor time ----

// User and system CPU time, in nanoseconds.
struct Cpu {
    double userNs = 0;
    double sysNs = 0;
};

Cpu operator-(const Cpu& a, const Cpu& b) { return {a.userNs - b.userNs, a.sysNs - b.sysNs}; }
Cpu& operator+=(Cpu& a, const Cpu& b) {
    a.userNs += b.userNs;
    a.sysNs += b.sysNs;
    return a;
}

// The CPU time of this process (RUSAGE_SELF, its ended threads included) or of the calling thread (RUSAGE_THREAD).
// The kernel splits a task's exact run time into user and system time by sampling at its ticks, so the split is
// only as good as the number of ticks behind it: the tables sum it over every round.
Cpu cpuNow(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + t.tv_usec * 1e3; };
    return {ns(usage.ru_utime), ns(usage.ru_stime)};
}

// ---- The raw driver (raw_driver.h), one thread per connection ----

constexpr uint32_t kCodePing = 1;    // two-way: the request's first 4 bytes are the size of the reply
constexpr uint32_t kCodeStream = 2;  // one-way: the first 4 bytes are the event's index in its stream
constexpr uint32_t kCodeDone = 3;    // two-way: the peer answers and exits
constexpr uint32_t kCodeUsage = 4;   // two-way: the reply is the peer's Cpu so far

using rawbinder::Connection;
using rawbinder::errnoText;
using rawbinder::outgoing;

binder_transaction_data readTransaction(const uint8_t* arg) { return rawbinder::readArg<binder_transaction_data>(arg); }

// What a receiver tells of one completed stream.
struct StreamReport {
    int64_t firstToLastNs = 0;
    uint32_t arrived = 0;
    uint32_t bad = 0;  // events of another size than the stream's first or out of order
};

// Counts the events of one stream: each must have the first event's size and the next index. True when the
// stream's last event has arrived; *report then holds the stream and the counter starts over.
class StreamCounter {
   public:
    explicit StreamCounter(uint32_t length) : mLength(length) {}

    bool arrive(size_t size, uint32_t index, StreamReport* report) {
        const auto now = Clock::now();
        if (mReport.arrived == 0) {
            mFirst = now;
            mSize = size;
        }
        if (size != mSize || index != mReport.arrived) ++mReport.bad;
        if (++mReport.arrived < mLength) return false;
        mReport.firstToLastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - mFirst).count();
        *report = mReport;
        mReport = StreamReport{};
        return true;
    }

   private:
    const uint32_t mLength;
    StreamReport mReport;
    size_t mSize = 0;
    Clock::time_point mFirst;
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
    StreamCounter counter(streamLength);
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
                StreamReport report;
                if (counter.arrive(td.data_size, head, &report) && !writeRecord(reportFd, report)) return 1;
                continue;
            }
            if (td.code == kCodeUsage) {
                const Cpu used = cpuNow(RUSAGE_SELF);
                answer.resize(sizeof used);
                std::memcpy(answer.data(), &used, sizeof used);
            } else {
                answer.assign(td.code == kCodePing ? head : 0, 0x5a);
            }
            c.put(BC_REPLY, outgoing(0, 0, answer));
            if (td.code == kCodeDone) return c.exchange(false).empty() ? 0 : 1;
        }
    }
}

// The raw peer's CPU so far, asked with a two-way call.
bool rawPeerCpu(Connection& c, Cpu* cpu) {
    std::vector<uint8_t> answer;
    if (!rawbinder::call(c, kCodeUsage, 0, {}, &answer).empty() || answer.size() != sizeof *cpu) return false;
    std::memcpy(cpu, answer.data(), sizeof *cpu);
    return true;
}

// ---- The same bytes over a Unix socket ----
// Messages on a SOCK_SEQPACKET or a blocking SOCK_STREAM pair, each as long as the library's in the same row,
// beginning with a SocketHeader: a ping's argument is the length of its answer, a stream event's its index in the
// stream. The answers are bare bytes of the length asked.

constexpr uint32_t kSocketPing = 1;
constexpr uint32_t kSocketStream = 2;
constexpr uint32_t kSocketDone = 3;  // the peer exits

struct SocketHeader {
    uint32_t size;  // the whole message's, so that a stream can be cut into messages
    uint32_t kind;
    uint32_t argument;
};

// Sends all of data (one send unless a signal cuts it short); false on an error.
bool sendAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly size bytes; false at end of file or on an error.
bool receiveAll(int fd, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Cuts what a socket brings into messages, reading as much as has arrived at a time, as a stream transport's
// reader would. On a seqpacket socket each read is one message.
class MessageReader {
   public:
    explicit MessageReader(int fd) : mFd(fd), mBuffer(kCapacity) {}

    // The next message's header and its bytes (valid until the next call); false at end of file, on an error or
    // for a size that no message of this program has.
    bool next(SocketHeader* header, const uint8_t** bytes) {
        for (;;) {
            if (mEnd - mBegin >= sizeof *header) {
                std::memcpy(header, &mBuffer[mBegin], sizeof *header);
                if (header->size < sizeof *header || header->size > kCapacity) return false;
                if (mEnd - mBegin >= header->size) {
                    *bytes = &mBuffer[mBegin];
                    mBegin += header->size;
                    return true;
                }
            }
            std::memmove(mBuffer.data(), &mBuffer[mBegin], mEnd - mBegin);
            mEnd -= mBegin;
            mBegin = 0;
            const ssize_t n = recv(mFd, &mBuffer[mEnd], mBuffer.size() - mEnd, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            mEnd += static_cast<size_t>(n);
        }
    }

   private:
    static constexpr size_t kCapacity = 64 * 1024;
    const int mFd;
    std::vector<uint8_t> mBuffer;
    size_t mBegin = 0;
    size_t mEnd = 0;
};

// The socket's peer: answers pings with the length asked and, after each stream of streamLength events, sends a
// StreamReport back. Ends at kSocketDone or when the other end is closed.
int socketPeer(int fd, uint32_t streamLength) {
    MessageReader reader(fd);
    std::vector<uint8_t> answer;
    StreamCounter counter(streamLength);
    SocketHeader header;
    const uint8_t* bytes;
    while (reader.next(&header, &bytes)) {
        if (header.kind == kSocketPing) {
            answer.assign(header.argument, 0x5a);
            if (!sendAll(fd, answer.data(), answer.size())) return 1;
        } else if (header.kind == kSocketStream) {
            StreamReport report;
            if (counter.arrive(header.size, header.argument, &report) && !sendAll(fd, &report, sizeof report)) return 1;
        } else {
            return header.kind == kSocketDone ? 0 : 1;
        }
    }
    return 0;
}

// ---- What the socket transport puts on its sockets ----
// xproc_bench is linked with --wrap for sendmsg and recvmsg, the only calls by which the transport moves bytes, so
// each thread counts what the transport sent and received; the floors' send and recv are not counted.

struct SocketTraffic {
    uint64_t sent = 0;
    uint64_t received = 0;
};
thread_local SocketTraffic tTraffic;

// ---- The library's side: a service that streams grip events, and receivers that count them ----

// The service's CPU so far is the answer to "usage" as "USER_NS SYS_NS".
bool serviceCpu(ITouchscreen& ts, Cpu* cpu) {
    ITPIntString answer;
    return ts.hwTsRunCommand("usage", "", &answer).isOk() &&
           std::sscanf(answer.stringValue.c_str(), "%lf %lf", &cpu->userNs, &cpu->sysNs) == 2;
}

class StreamingTouchscreen : public TestTouchscreen {
   public:
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>& callback, int32_t* result) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mGrip = callback;
        }
        return TestTouchscreen::hwTsSetGripCallback(callback, result);
    }

    // "stream-grip" N: N one-way notifyGripEvents of kGripInts, element 0 the index; {sent, "RETRIES BYTES"},
    // BYTES what the socket transport sent for the first event (0 over the driver).
    // "usage": this process's CPU so far; {0, "USER_NS SYS_NS"}.
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override {
        if (command == "usage") {
            const Cpu used = cpuNow(RUSAGE_SELF);
            char text[64];
            std::snprintf(text, sizeof text, "%.0f %.0f", used.userNs, used.sysNs);
            result->intValue = 0;
            result->stringValue = text;
            return ndk::ScopedAStatus::ok();
        }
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
        uint64_t firstEventBytes = 0;
        int32_t sent = 0;
        for (; sent < count; ++sent) {
            for (size_t k = 0; k < data.size(); ++k) data[k] = sent * static_cast<int32_t>(k + 1);
            const uint64_t before = tTraffic.sent;
            binder_status_t status;
            while ((status = grip->notifyGripEvents(data).getStatus()) == STATUS_FAILED_TRANSACTION &&
                   retries < kMaxRetries) {
                ++retries;
                sched_yield();  // the receiver's async space is full: let it drain
            }
            if (status != STATUS_OK) break;
            if (sent == 0) firstEventBytes = tTraffic.sent - before;
        }
        result->intValue = sent;
        result->stringValue = std::to_string(retries) + " " + std::to_string(firstEventBytes);
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::mutex mMutex;
    std::shared_ptr<ITPGripCallback> mGrip;
};

// The service keeps the runtime's default pool, which the driver grows as concurrent calls need it.
int serveStreaming(Signal* ready) {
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

// What a receiving client tells of one stream it asked the service for.
struct ReceiverReport {
    StreamReport stream;
    Cpu receiver;        // the receiving process over the stream
    Cpu sender;          // the service over the stream
    int64_t sendNs = 0;  // the service's send loop
    uint32_t retries = 0;
    uint32_t eventBytes = 0;  // the socket transport's first event
    uint32_t ok = 0;          // 1 when the service sent every event and every CPU sample was taken
};

// A receiving client: a process of its own with a pool of poolThreads (-1 the runtime's default), which for each
// stream length read from `commands` registers its callback, has the service stream that many events to it and
// writes a ReceiverReport to `reports`. A length of 0 or the end of `commands` ends it.
int receiveStreams(int32_t poolThreads, int commands, int reports, Signal* ready) {
    if (poolThreads >= 0) ABinderProcess_setThreadPoolMaxThreadCount(static_cast<uint32_t>(poolThreads));
    ABinderProcess_startThreadPool();
    std::shared_ptr<ITouchscreen> ts =
            ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kServiceName)));
    auto grip = ndk::SharedRefBase::make<CountingGripCallback>();
    ready->post(ts != nullptr ? '!' : 'x');
    if (ts == nullptr) return 1;
    uint32_t length = 0;
    while (readRecord(commands, &length) && length != 0) {
        ReceiverReport report;
        int32_t registered = 0;
        Cpu senderBefore;
        if (ts->hwTsSetGripCallback(grip, &registered).isOk() && serviceCpu(*ts, &senderBefore)) {
            const Cpu before = cpuNow(RUSAGE_SELF);
            grip->expect(length);
            ITPIntString streamed;
            const auto start = Clock::now();
            if (ts->hwTsRunCommand("stream-grip", std::to_string(length), &streamed).isOk() &&
                streamed.intValue == static_cast<int32_t>(length)) {
                report.sendNs = nanosSince(start);
                const bool counted =
                        std::sscanf(streamed.stringValue.c_str(), "%u %u", &report.retries, &report.eventBytes) == 2;
                report.stream = grip->wait();
                report.receiver = cpuNow(RUSAGE_SELF) - before;
                Cpu senderAfter;
                if (counted && serviceCpu(*ts, &senderAfter)) {
                    report.sender = senderAfter - senderBefore;
                    report.ok = 1;
                }
            }
        }
        if (!writeRecord(reports, report)) return 1;
    }
    return 0;
}

// This process's handle on a receiving client: the child and the two pipes to it.
class Receiver {
   public:
    // Forks the client; ready() tells whether it found the service.
    explicit Receiver(int32_t poolThreads) {
        int commands[2];
        int reports[2];
        if (pipe2(commands, O_CLOEXEC) < 0 || pipe2(reports, O_CLOEXEC) < 0) return;
        Signal up;
        mChild = Child([&] {
            close(commands[1]);
            close(reports[0]);
            return receiveStreams(poolThreads, commands[0], reports[1], &up);
        });
        close(commands[0]);
        close(reports[1]);
        mCommands = commands[1];
        mReports = reports[0];
        up.closeWriter();
        mReady = up.wait() == '!';
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
        if (mCommands >= 0) close(mCommands);
        if (mReports >= 0) close(mReports);
    }

    bool ready() const { return mReady; }
    pid_t pid() const { return mChild.pid(); }

    // One stream of `length` events to this client; false if the client did not answer.
    bool stream(uint32_t length, ReceiverReport* report) {
        return writeRecord(mCommands, length) && readRecord(mReports, report);
    }

    // Asks the client to end; its exit status (0 when it ended cleanly).
    int finish() {
        const uint32_t stop = 0;
        writeRecord(mCommands, stop);
        return mChild.wait();
    }

   private:
    Child mChild;
    int mCommands = -1;
    int mReports = -1;
    bool mReady = false;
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
            if (std::sscanf(line.c_str(),
                            "%d: %15s from %d:%d to %d:%d context %63s node %d handle %d size %d:%d ret %d", &id, type,
                            &e.fromProc, &fromThread, &e.toProc, &toThread, context, &node, &handle, &e.dataSize,
                            &e.offsetsSize, &e.ret) == 12) {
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
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One measurement of a row: the time per call (two-way) or per event at the receiver (one-way), and the CPU of the
// calling or sending side and of the serving or receiving side over all `calls`.
struct Measure {
    double ns = 0;
    uint32_t calls = 0;
    Cpu caller;
    Cpu callee;
};

// `calls` two-way calls, call(i) making the i-th and returning "" or what was wrong with it. The caller's CPU is
// getrusage(callerWho)'s; calleeCpu(Cpu*) asks the other side for its own.
template <typename Call, typename CalleeCpu>
bool timeTwoWay(uint32_t calls, int callerWho, CalleeCpu calleeCpu, Call call, Measure* m) {
    Cpu calleeBefore, calleeAfter;
    if (!calleeCpu(&calleeBefore)) return false;
    const Cpu before = cpuNow(callerWho);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) {
        if (const std::string e = call(i); !e.empty()) {
            fail(e + " (call " + std::to_string(i) + ")");
            return false;
        }
    }
    m->ns = static_cast<double>(nanosSince(start)) / calls;
    m->caller = cpuNow(callerWho) - before;
    if (!calleeCpu(&calleeAfter)) return false;
    m->callee = calleeAfter - calleeBefore;
    m->calls = calls;
    return true;
}

// Pings of the given size over the raw driver, each answered with replySize bytes. The client's CPU is this
// thread's, the only one on the raw connection.
bool rawTwoWay(Connection& c, const std::vector<uint8_t>& ping, uint32_t replySize, uint32_t calls, Measure* m) {
    std::vector<uint8_t> answer;
    return timeTwoWay(
            calls, RUSAGE_THREAD, [&](Cpu* cpu) { return rawPeerCpu(c, cpu); },
            [&](uint32_t) -> std::string {
                const std::string e = rawbinder::call(c, kCodePing, 0, ping, &answer);
                if (!e.empty()) return "raw ping: " + e;
                return answer.size() == replySize ? "" : "raw ping: wrong reply size";
            },
            m);
}

// Library calls, call(i) making the i-th and checking its answer. The client's CPU is this process's, the
// runtime's pool included.
template <typename Call>
bool libraryTwoWay(ITouchscreen& ts, uint32_t calls, const char* name, Call call, Measure* m) {
    return timeTwoWay(
            calls, RUSAGE_SELF, [&](Cpu* cpu) { return serviceCpu(ts, cpu); },
            [&](uint32_t i) { return call(i) ? std::string() : std::string(name) + " failed"; }, m);
}

// A raw one-way stream of `calls` events of eventBytes' size to the raw peer, which reports on reportFd.
bool rawOneWay(Connection& c, std::vector<uint8_t>& eventBytes, uint32_t calls, int reportFd, uint32_t* retries,
               Measure* m) {
    Cpu peerBefore, peerAfter;
    if (!rawPeerCpu(c, &peerBefore)) return false;
    const Cpu before = cpuNow(RUSAGE_THREAD);
    std::vector<uint8_t> unused;
    for (uint32_t i = 0; i < calls; ++i) {
        std::memcpy(eventBytes.data(), &i, sizeof i);
        bool full = false;
        std::string e;
        while (!(e = rawbinder::call(c, kCodeStream, TF_ONE_WAY, eventBytes, &unused, &full)).empty() && full &&
               *retries < kMaxRetries) {
            ++*retries;
            full = false;
            sched_yield();
        }
        if (!e.empty()) {
            fail("raw event " + std::to_string(i) + ": " + e);
            return false;
        }
    }
    StreamReport report;
    if (!readRecord(reportFd, &report)) {
        fail("the raw receiver sent no report");
        return false;
    }
    m->caller = cpuNow(RUSAGE_THREAD) - before;
    if (!rawPeerCpu(c, &peerAfter)) return false;
    m->callee = peerAfter - peerBefore;
    if (report.bad != 0) fail(std::to_string(report.bad) + " raw events arrived out of order or malformed");
    m->ns = static_cast<double>(report.firstToLastNs) / (report.arrived - 1);
    m->calls = calls;
    return true;
}

// The library's stream of `calls` events to one receiving client.
bool libraryOneWay(Receiver& receiver, uint32_t calls, uint32_t* retries, double* sendNs, Measure* m) {
    ReceiverReport report;
    if (!receiver.stream(calls, &report) || report.ok != 1) {
        fail("a stream of " + std::to_string(calls) + " grip events to pid " + std::to_string(receiver.pid()));
        return false;
    }
    if (report.stream.bad != 0 || report.stream.arrived != calls) {
        fail(std::to_string(report.stream.bad) + " library events arrived out of order or malformed, " +
             std::to_string(report.stream.arrived) + " of " + std::to_string(calls) + " counted");
        return false;
    }
    *retries += report.retries;
    *sendNs = static_cast<double>(report.sendNs) / calls;
    m->ns = static_cast<double>(report.stream.firstToLastNs) / (calls - 1);
    m->caller = report.sender;
    m->callee = report.receiver;
    m->calls = calls;
    return true;
}

// The same bytes as a two-way row over the socket: time only.
bool socketTwoWay(int fd, const std::vector<uint8_t>& request, uint32_t replySize, uint32_t calls, Measure* m) {
    std::vector<uint8_t> reply(replySize);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < calls; ++i) {
        if (!sendAll(fd, request.data(), request.size()) || !receiveAll(fd, reply.data(), reply.size())) {
            fail("socket ping " + std::to_string(i) + ": " + std::strerror(errno));
            return false;
        }
    }
    m->ns = static_cast<double>(nanosSince(start)) / calls;
    m->calls = calls;
    return true;
}

// The same bytes as a one-way stream over the socket, timed by its receiver.
bool socketOneWay(int fd, std::vector<uint8_t>& event, uint32_t calls, Measure* m) {
    for (uint32_t i = 0; i < calls; ++i) {
        const SocketHeader header{static_cast<uint32_t>(event.size()), kSocketStream, i};
        std::memcpy(event.data(), &header, sizeof header);
        if (!sendAll(fd, event.data(), event.size())) {
            fail("socket event " + std::to_string(i) + ": " + std::strerror(errno));
            return false;
        }
    }
    StreamReport report;
    if (!receiveAll(fd, &report, sizeof report) || report.bad != 0) {
        fail("the socket's receiver sent no report or saw events out of order");
        return false;
    }
    m->ns = static_cast<double>(report.firstToLastNs) / (report.arrived - 1);
    m->calls = calls;
    return true;
}

// Counts down once per thread; wait() returns when every one has.
class Latch {
   public:
    explicit Latch(unsigned count) : mCount(count) {}
    void countDown() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCount > 0 && --mCount == 0) mZero.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mMutex);
        mZero.wait(lock, [this] { return mCount == 0; });
    }

   private:
    std::mutex mMutex;
    std::condition_variable mZero;
    unsigned mCount;
};

// The calls per second of `threads` client threads calling hwTsSetGloveMode through one proxy, `calls` each,
// timed from their common start to the end of the last. Each makes one call before the start, so a thread's
// first contact with the driver is not timed. 0 when a call failed.
double callsPerSecond(ITouchscreen& ts, unsigned threads, uint32_t calls) {
    Latch ready(threads);
    Latch go(1);
    std::atomic<uint32_t> failed{0};
    std::vector<std::thread> clients;
    for (unsigned t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            bool result = false;
            if (!ts.hwTsSetGloveMode(true, &result).isOk() || !result) failed.fetch_add(1);
            ready.countDown();
            go.wait();
            for (uint32_t i = 0; i < calls; ++i) {
                const bool enable = (i & 1) != 0;
                result = !enable;
                if (!ts.hwTsSetGloveMode(enable, &result).isOk() || result != enable) {
                    failed.fetch_add(1);
                    break;
                }
            }
        });
    }
    ready.wait();
    const auto start = Clock::now();
    go.countDown();
    for (std::thread& client : clients) client.join();
    const double seconds = static_cast<double>(nanosSince(start)) / 1e9;
    if (failed.load() != 0) {
        fail(std::to_string(failed.load()) + " of " + std::to_string(threads) + " client threads had a call fail");
        return 0;
    }
    return threads * calls / seconds;
}

// ---- The tables ----

int g_met = 0;
int g_missed = 0;

// "<= 1.10  met" or ">= 0.85  MISSED", counted.
std::string verdict(double value, bool atMost, double target) {
    const bool met = atMost ? value <= target : value >= target;
    ++(met ? g_met : g_missed);
    char text[32];
    std::snprintf(text, sizeof text, "%s %.2f  %s", atMost ? "<=" : ">=", target, met ? "met" : "MISSED");
    return text;
}

// One row of the main table and its rounds.
struct Row {
    std::string name;
    std::string bytes;
    bool twoWay;
    double target;           // two-way: the most time per call against the floor; one-way: the least rate
    std::string socketName;  // the row of the same bytes over the socket; empty for none
    bool cpuTarget = true;   // whether the CPU table holds the library to the floor's user time
    std::vector<Measure> floor{}, library{}, socket{};
};

// Time per call, or events per second, for a row's kind.
std::string speed(const Row& row, double ns) {
    char text[32];
    if (row.twoWay)
        std::snprintf(text, sizeof text, "%9.1f us/call", ns / 1000);
    else
        std::snprintf(text, sizeof text, "%8.0f events/s", 1e9 / ns);
    return text;
}

// The median over rounds of `of`'s time against the floor's: as time for a two-way row, as rate for a stream.
double medianRatio(const Row& row, const std::vector<Measure>& of) {
    std::vector<double> ratios;
    for (size_t i = 0; i < of.size() && i < row.floor.size(); ++i)
        ratios.push_back(row.twoWay ? of[i].ns / row.floor[i].ns : row.floor[i].ns / of[i].ns);
    return median(ratios);
}

double medianNs(const std::vector<Measure>& measures) {
    std::vector<double> ns;
    for (const Measure& m : measures) ns.push_back(m.ns);
    return median(ns);
}

// CPU per call of one side over every round.
Cpu cpuPerCall(const std::vector<Measure>& measures, bool caller) {
    Cpu total;
    uint32_t calls = 0;
    for (const Measure& m : measures) {
        total += caller ? m.caller : m.callee;
        calls += m.calls;
    }
    return calls == 0 ? Cpu{} : Cpu{total.userNs / calls, total.sysNs / calls};
}

// Every table's columns: a name, the bytes or threads, two figures, a ratio and its target.
constexpr char kHeader[] = "%-52s %-10s %17s %17s %-6s %s\n";
constexpr char kLine[] = "%-52s %-10s %17s %17s %-6.2f %s\n";

// floorName heads the floor's column.
void printSpeeds(const std::vector<Row>& rows, const char* floorName) {
    std::printf(kHeader, "measure", "bytes", "library", floorName, "ratio", "target");
    for (const Row& row : rows) {
        const double ratio = medianRatio(row, row.library);
        std::printf(kLine, row.name.c_str(), row.bytes.c_str(), speed(row, medianNs(row.library)).c_str(),
                    speed(row, medianNs(row.floor)).c_str(), ratio, verdict(ratio, row.twoWay, row.target).c_str());
    }
    if (std::none_of(rows.begin(), rows.end(), [](const Row& row) { return !row.socketName.empty(); })) return;
    std::printf("\n");
    std::printf(kHeader, "the same bytes over a Unix socket", "bytes", "socket", "raw floor", "ratio", "");
    for (const Row& row : rows) {
        if (row.socketName.empty()) continue;
        std::printf(kLine, row.socketName.c_str(), row.bytes.c_str(), speed(row, medianNs(row.socket)).c_str(),
                    speed(row, medianNs(row.floor)).c_str(), medianRatio(row, row.socket), "-");
    }
}

// User and system CPU per call of each side, library against floor; the target is on user time.
void printCpu(const std::vector<Row>& rows) {
    std::printf("\n");
    std::printf(kHeader, "CPU per call or event, us: user + system", "side", "library", "raw floor", "user", "target");
    for (const Row& row : rows) {
        for (const bool caller : {true, false}) {
            const char* side = row.twoWay ? (caller ? "client" : "service") : (caller ? "sender" : "receiver");
            const Cpu library = cpuPerCall(row.library, caller), floor = cpuPerCall(row.floor, caller);
            char libraryText[32], floorText[32];
            std::snprintf(libraryText, sizeof libraryText, "%6.1f + %6.1f", library.userNs / 1000,
                          library.sysNs / 1000);
            std::snprintf(floorText, sizeof floorText, "%6.1f + %6.1f", floor.userNs / 1000, floor.sysNs / 1000);
            const char* name = caller ? row.name.c_str() : "";
            if (!row.cpuTarget) {
                std::printf("%-52s %-10s %17s %17s %-6s %s\n", name, side, libraryText, floorText, "-", "");
                continue;
            }
            if (floor.userNs <= 0) {
                std::printf("%-52s %-10s %17s %17s %-6s %s\n", name, side, libraryText, floorText, "-",
                            "(no user time sampled for the floor)");
                continue;
            }
            const double ratio = library.userNs / floor.userNs;
            std::printf(kLine, name, side, libraryText, floorText, ratio, verdict(ratio, true, 1.5).c_str());
        }
    }
}

// Calls per second through one proxy, and the median of each round's ratio to one thread's.
void printScaling(const std::vector<std::vector<double>>& rates) {
    std::printf("\n");
    std::printf(kHeader, "hwTsSetGloveMode through one proxy", "threads", "library", "", "ratio", "target");
    for (size_t t = 0; t < rates.size(); ++t) {
        std::vector<double> ratios;
        for (size_t i = 0; i < rates[t].size(); ++i) ratios.push_back(rates[t][i] / rates[0][i]);
        const double ratio = median(ratios);
        char rate[32];
        std::snprintf(rate, sizeof rate, "%8.0f calls/s", median(rates[t]));
        const std::string threads = std::to_string(kClientThreads[t]);
        std::printf(kLine, "", threads.c_str(), rate, "", ratio,
                    t + 1 == rates.size() ? verdict(ratio, false, 3.0).c_str() : "");
    }
}

struct Options {
    uint32_t twoWay = 2000;
    uint32_t oneWay = 5000;
    uint32_t rounds = 5;
};

bool parse(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        uint32_t* target = arg.rfind("--two-way=", 0) == 0   ? &options->twoWay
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

// A raw ping of `size` bytes asking for a reply of replySize; a socket message of the same size.
std::vector<uint8_t> rawPing(int size, int replySize) {
    std::vector<uint8_t> ping(static_cast<size_t>(size), 0xa5);
    const uint32_t reply = static_cast<uint32_t>(replySize);
    std::memcpy(ping.data(), &reply, sizeof reply);
    return ping;
}
std::vector<uint8_t> socketPing(int size, int replySize) {
    std::vector<uint8_t> ping(static_cast<size_t>(size), 0xa5);
    const SocketHeader header{static_cast<uint32_t>(size), kSocketPing, static_cast<uint32_t>(replySize)};
    std::memcpy(ping.data(), &header, sizeof header);
    return ping;
}

// Forks socketPeer on one end of a new pair of the given type; *fd the other end, or -1 (after fail()).
Child startSocketPeer(int type, uint32_t streamLength, int* fd) {
    int sockets[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sockets) < 0) {
        fail(errnoText("socketpair"));
        return Child();
    }
    Child child([&] {
        close(sockets[0]);
        return socketPeer(sockets[1], streamLength);
    });
    close(sockets[1]);
    *fd = sockets[0];
    return child;
}

// The line above the tables: what was measured, and where.
void printRun(const Options& options) {
    utsname system{};
    uname(&system);
    std::printf(
            "\nxproc_bench: median of %u rounds; %u two-way calls and %u one-way events a row and round; %ld CPUs "
            "online; kernel %s\n",
            options.rounds, options.twoWay, options.oneWay, sysconf(_SC_NPROCESSORS_ONLN), system.release);
}

// TestTouchscreen fills grip data with 3 i + 1 at index i.
constexpr int32_t gripElement(size_t i) { return static_cast<int32_t>(3 * i + 1); }

// The i-th call of a two-way row: glove mode on for odd i, off for even, and the service's answer checked.
bool setGlove(ITouchscreen& ts, uint32_t i) {
    const bool enable = (i & 1) != 0;
    bool result = !enable;
    return ts.hwTsSetGloveMode(enable, &result).isOk() && result == enable;
}

// The library's processes: a registry, the streaming service, up to two receiving clients (the first with the
// default pool, the second with a single pool thread) and this process's proxy to the service. The children go
// with it.
struct LibrarySide {
    Child registry;
    Child service;
    std::unique_ptr<Receiver> pooled;
    std::unique_ptr<Receiver> single;
    std::shared_ptr<ITouchscreen> ts;

    // Forks the children, then starts this process's pool; false (after fail()) when one did not come up.
    bool start(unsigned receivers) {
        bool registryUp = false;
        registry = startServiceManager({}, &registryUp);
        if (!registryUp) {
            fail("the registry did not start");
            return false;
        }
        Signal serviceUp;
        service = Child([&] { return serveStreaming(&serviceUp); });
        serviceUp.closeWriter();
        if (serviceUp.wait() != '!') {
            fail("the service did not start");
            return false;
        }
        if (receivers > 0) pooled = std::make_unique<Receiver>(-1);
        if (receivers > 1) single = std::make_unique<Receiver>(0);
        if ((pooled != nullptr && !pooled->ready()) || (single != nullptr && !single->ready())) {
            fail("a receiving client did not find the service");
            return false;
        }
        ABinderProcess_startThreadPool();
        ts = ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_waitForService(kServiceName)));
        if (ts == nullptr) fail("no proxy for " + std::string(kServiceName));
        return ts != nullptr;
    }
};

// Puts this process, and the children it forks from now on, on the socket transport with a registry socket in a
// directory of its own, removed with this object (after the registry that listens there has gone).
class PrivateRegistrySocket {
   public:
    PrivateRegistrySocket() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/xproc-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            fail(errnoText("mkdtemp " + pattern));
            return;
        }
        mDir = pattern;
        setenv("BINDER_TRANSPORT", "socket", 1);
        setenv("BINDER_SOCKET", (mDir + "/servicemanager").c_str(), 1);
    }
    PrivateRegistrySocket(const PrivateRegistrySocket&) = delete;
    PrivateRegistrySocket& operator=(const PrivateRegistrySocket&) = delete;
    ~PrivateRegistrySocket() {
        if (mDir.empty()) return;
        unlink((mDir + "/servicemanager").c_str());
        rmdir(mDir.c_str());
    }

    bool ok() const { return !mDir.empty(); }

   private:
    std::string mDir;
};

// What the socket transport sent for one two-way call (the request) and read for it (the reply), measured on a
// warm call; -1 and -1 when the call failed or its thread did not read its own reply.
template <typename Call>
std::pair<int, int> socketCallBytes(Call call) {
    if (!call(1)) return {-1, -1};
    const SocketTraffic before = tTraffic;
    if (!call(0)) return {-1, -1};
    const int request = static_cast<int>(tTraffic.sent - before.sent);
    const int reply = static_cast<int>(tTraffic.received - before.received);
    if (request <= 0 || reply <= 0) return {-1, -1};
    return {request, reply};
}

// Two-way hwTsSetGloveMode over the socket transport beside the driver's rows: a child of its own, forked before
// the benchmark opens the driver, with a registry and service of its own on a private socket. It answers each
// measure() with a Measure of that many calls; its CPU is its whole process's and the service's, as the
// library's rows over the driver count theirs.
class SocketCaller {
   public:
    SocketCaller() {
        int commands[2];
        int reports[2];
        if (pipe2(commands, O_CLOEXEC) < 0 || pipe2(reports, O_CLOEXEC) < 0) return;
        mChild = Child([&] {
            close(commands[1]);
            close(reports[0]);
            return serve(commands[0], reports[1]);
        });
        close(commands[0]);
        close(reports[1]);
        mCommands = commands[1];
        mReports = reports[0];
        std::pair<int, int> bytes{-1, -1};
        if (readRecord(mReports, &bytes)) mBytes = bytes;
    }
    SocketCaller(const SocketCaller&) = delete;
    SocketCaller& operator=(const SocketCaller&) = delete;
    ~SocketCaller() {
        if (mCommands >= 0) close(mCommands);
        if (mReports >= 0) close(mReports);
    }

    // The request's and reply's bytes on the socket; {-1, -1} when the child did not get that far.
    std::pair<int, int> bytes() const { return mBytes; }

    bool measure(uint32_t calls, Measure* m) {
        if (!writeRecord(mCommands, calls) || !readRecord(mReports, m) || m->calls != calls) {
            fail("two-way hwTsSetGloveMode over sockets, pid " + std::to_string(mChild.pid()));
            return false;
        }
        return true;
    }

    // Asks the child to end; its exit status.
    int finish() {
        const uint32_t stop = 0;
        writeRecord(mCommands, stop);
        return mChild.wait();
    }

   private:
    static int serve(int commands, int reports) {
        PrivateRegistrySocket socket;
        LibrarySide library;
        const bool up = socket.ok() && library.start(0);
        const std::pair<int, int> bytes = up ? socketCallBytes([&](uint32_t i) { return setGlove(*library.ts, i); })
                                             : std::pair<int, int>{-1, -1};
        if (!writeRecord(reports, bytes) || bytes.first < 0) return 1;
        uint32_t calls;
        while (readRecord(commands, &calls) && calls != 0) {
            Measure m;
            ITouchscreen& ts = *library.ts;
            if (!libraryTwoWay(
                        ts, calls, "hwTsSetGloveMode", [&](uint32_t i) { return setGlove(ts, i); }, &m))
                m.calls = 0;
            if (!writeRecord(reports, m)) return 1;
        }
        return 0;
    }

    Child mChild;
    int mCommands = -1;
    int mReports = -1;
    std::pair<int, int> mBytes{-1, -1};
};

int run(const Options& options) {
    // Every child is forked before this process opens a driver or starts a thread; the socket caller first, so
    // that it inherits nothing of the driver.
    SocketCaller overSockets;
    if (overSockets.bytes().first < 0) {
        fail("the caller over sockets did not reach its service");
        return 1;
    }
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
    int sock = -1;
    Child socketChild = startSocketPeer(SOCK_SEQPACKET, options.oneWay, &sock);
    if (sock < 0) return 1;
    LibrarySide library;
    if (!library.start(2)) return 1;
    ITouchscreen& ts = *library.ts;
    Receiver& pooled = *library.pooled;
    Receiver& single = *library.single;
    const Child& service = library.service;
    const auto glove = [&](uint32_t i) { return setGlove(ts, i); };
    std::vector<int32_t> gripData(kLargeGripInts);
    const auto grip = [&](uint32_t) {
        bool result = false;
        return ts.hwTsGetGripData(&gripData, &result).isOk() && result && gripData.size() == kLargeGripInts &&
               gripData[kLargeGripInts - 1] == gripElement(kLargeGripInts - 1);
    };

    // One call of each kind, then the sizes the driver saw for them.
    const bool warmGlove = glove(1);
    const std::vector<Logged> afterGlove = readTransactionLog();
    const bool warmGrip = grip(0);
    const std::vector<Logged> afterGrip = readTransactionLog();
    ReceiverReport warm, warmSingle;
    const bool warmStream =
            pooled.stream(1, &warm) && warm.ok == 1 && single.stream(1, &warmSingle) && warmSingle.ok == 1;
    const std::vector<Logged> afterStream = readTransactionLog();
    if (!warmGlove || !warmGrip || !warmStream) {
        fail("the first hwTsSetGloveMode, hwTsGetGripData or grip event failed");
        return 1;
    }
    if (afterGlove.empty()) {
        fail("no driver transaction log (debugfs binder/transaction_log or binderfs binder_logs) to size the calls");
        return 1;
    }
    const int self = getpid();
    const int gloveRequest = loggedSize(afterGlove, "call", self, service.pid());
    const int gloveReply = loggedSize(afterGlove, "reply", service.pid(), self);
    const int gripRequest = loggedSize(afterGrip, "call", self, service.pid());
    const int gripReply = loggedSize(afterGrip, "reply", service.pid(), self);
    const int event = loggedSize(afterStream, "async", service.pid(), pooled.pid());
    // Both floors put a header at the start of a request.
    const int header = sizeof(SocketHeader);
    if (gloveRequest < header || gloveReply < 0 || gripRequest < header || gripReply < 0 || event < header) {
        fail("the transaction log lacks the calls: " + std::to_string(gloveRequest) + "+" + std::to_string(gloveReply) +
             ", " + std::to_string(gripRequest) + "+" + std::to_string(gripReply) + ", event " + std::to_string(event));
        return 1;
    }
    std::printf(
            "xproc_bench: the driver carried hwTsSetGloveMode as %d + %d bytes, hwTsGetGripData(%zu ints) as "
            "%d + %d, notifyGripEvents(%zu ints) as %d\n",
            gloveRequest, gloveReply, kLargeGripInts, gripRequest, gripReply, kGripInts, event);
    // The service's pool grows to serve concurrent calls as they come; let it reach its size before any timing.
    callsPerSecond(ts, kClientThreads[std::size(kClientThreads) - 1], 50);

    Connection c;
    if (const std::string e = c.open(kRawDevice); !e.empty()) {
        fail(e);
        return 1;
    }
    const std::string event16 = std::to_string(event);
    const std::pair<int, int> socketBytes = overSockets.bytes();
    std::vector<Row> rows = {
            {"two-way hwTsSetGloveMode", std::to_string(gloveRequest) + "+" + std::to_string(gloveReply), true, 1.10,
             "ping-pong as hwTsSetGloveMode"},
            {"two-way hwTsSetGloveMode over the socket transport",
             std::to_string(socketBytes.first) + "+" + std::to_string(socketBytes.second), true, 1.0, "", false},
            {"two-way hwTsGetGripData(4096 ints)", std::to_string(gripRequest) + "+" + std::to_string(gripReply), true,
             1.15, "ping-pong as hwTsGetGripData(4096 ints)"},
            {"one-way notifyGripEvents(16 ints), default pool", event16, false, 0.90, "stream as notifyGripEvents"},
            {"one-way notifyGripEvents(16 ints), one pool thread", event16, false, 0.95, ""},
    };
    Row& small = rows[0];
    Row& smallOverSockets = rows[1];
    Row& large = rows[2];
    Row& pooledStream = rows[3];
    Row& singleStream = rows[4];
    const std::vector<uint8_t> smallPing = rawPing(gloveRequest, gloveReply);
    const std::vector<uint8_t> smallSocket = socketPing(gloveRequest, gloveReply);
    const std::vector<uint8_t> largePing = rawPing(gripRequest, gripReply);
    const std::vector<uint8_t> largeSocket = socketPing(gripRequest, gripReply);
    std::vector<uint8_t> rawEvent(static_cast<size_t>(event), 0x3c);
    std::vector<uint8_t> socketEvent(static_cast<size_t>(event), 0x3c);

    std::vector<std::vector<double>> rates(std::size(kClientThreads));
    uint32_t rawRetries = 0;
    uint32_t libRetries = 0;
    for (uint32_t round = 0; round < options.rounds && g_errors == 0; ++round) {
        const uint32_t n = options.twoWay;
        const uint32_t events = options.oneWay;
        Measure m[12];
        double pooledSendNs = 0, singleSendNs = 0;
        const bool measured =
                rawTwoWay(c, smallPing, gloveReply, n, &m[0]) &&
                libraryTwoWay(ts, n, "hwTsSetGloveMode", glove, &m[1]) &&
                socketTwoWay(sock, smallSocket, gloveReply, n, &m[2]) && rawTwoWay(c, largePing, gripReply, n, &m[3]) &&
                libraryTwoWay(ts, n, "hwTsGetGripData", grip, &m[4]) &&
                socketTwoWay(sock, largeSocket, gripReply, n, &m[5]) &&
                rawOneWay(c, rawEvent, events, reports[0], &rawRetries, &m[6]) &&
                libraryOneWay(pooled, events, &libRetries, &pooledSendNs, &m[7]) &&
                socketOneWay(sock, socketEvent, events, &m[8]) &&
                rawOneWay(c, rawEvent, events, reports[0], &rawRetries, &m[9]) &&
                libraryOneWay(single, events, &libRetries, &singleSendNs, &m[10]) && overSockets.measure(n, &m[11]);
        if (!measured) {
            fail("round " + std::to_string(round + 1) + " could not be measured");
            break;
        }
        small.floor.push_back(m[0]);
        small.library.push_back(m[1]);
        small.socket.push_back(m[2]);
        smallOverSockets.floor.push_back(m[0]);
        smallOverSockets.library.push_back(m[11]);
        large.floor.push_back(m[3]);
        large.library.push_back(m[4]);
        large.socket.push_back(m[5]);
        pooledStream.floor.push_back(m[6]);
        pooledStream.library.push_back(m[7]);
        pooledStream.socket.push_back(m[8]);
        singleStream.floor.push_back(m[9]);
        singleStream.library.push_back(m[10]);
        for (size_t t = 0; t < std::size(kClientThreads); ++t)
            rates[t].push_back(callsPerSecond(ts, kClientThreads[t], n));
        std::printf(
                "xproc_bench: round %u, us a call or event, floor / library / socket: hwTsSetGloveMode %.1f / %.1f "
                "/ %.1f, hwTsGetGripData %.1f / %.1f / %.1f; streams %.1f / %.1f / %.1f and with one pool thread "
                "%.1f / %.1f (the library's sender took %.1f and %.1f); calls/s with 1, 2, 4 threads %.0f, %.0f, "
                "%.0f; hwTsSetGloveMode over sockets %.1f\n",
                round + 1, m[0].ns / 1000, m[1].ns / 1000, m[2].ns / 1000, m[3].ns / 1000, m[4].ns / 1000,
                m[5].ns / 1000, m[6].ns / 1000, m[7].ns / 1000, m[8].ns / 1000, m[9].ns / 1000, m[10].ns / 1000,
                pooledSendNs / 1000, singleSendNs / 1000, rates[0].back(), rates[1].back(), rates[2].back(),
                m[11].ns / 1000);
    }
    std::vector<uint8_t> answer;
    if (rawbinder::call(c, kCodeDone, 0, {}, &answer).empty()) c.exchange(false);
    if (raw.wait() != 0) fail("the raw peer did not end cleanly");
    const SocketHeader done{sizeof done, kSocketDone, 0};
    if (!sendAll(sock, &done, sizeof done) || socketChild.wait() != 0) fail("the socket's peer did not end cleanly");
    if (pooled.finish() != 0 || single.finish() != 0) fail("a receiving client did not end cleanly");
    if (overSockets.finish() != 0) fail("the caller over sockets did not end cleanly");
    if (g_errors != 0) return 1;

    printRun(options);
    printSpeeds(rows, "raw floor");
    printCpu(rows);
    printScaling(rates);
    std::printf("\n(one-way sends retried for a full receiver: %u raw, %u library)\n", rawRetries, libRetries);

    // Where the one-way time goes: the same events through the in-process loopback, sender and receiver on this
    // thread and no driver, cost the library's and runtime's own work on both sides.
    auto counter = ndk::SharedRefBase::make<CountingGripCallback>();
    ndk::SpAIBinder loop(ABinderHost_newLoopback(counter->asBinder().get()));
    std::shared_ptr<ITPGripCallback> local = ITPGripCallback::fromBinder(loop);
    std::vector<int32_t> data(kGripInts);
    counter->expect(options.oneWay);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < options.oneWay && local != nullptr; ++i) {
        for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<int32_t>(i * (k + 1));
        if (!local->notifyGripEvents(data).isOk()) break;
    }
    const double loopUs = static_cast<double>(nanosSince(start)) / options.oneWay / 1000;
    if (local == nullptr || counter->wait().bad != 0) return 1;
    std::printf("(for comparison, notifyGripEvents through the in-process loopback, no driver: %.1f us an event)\n",
                loopUs);
    std::printf("xproc_bench: targets: %d met, %d MISSED\n", g_met, g_missed);
    return 0;
}

// ---- The socket transport alone: fresh processes ----
// A row that needs processes with nothing of the runtime started (a first call, many clients, memory per client,
// a run under callgrind) runs this program again, `xproc_bench --child=KIND ARG...`, with BINDER_SOCKET as this
// process set it. The child reads a byte on its standard input before it measures, writes its report to standard
// output as lines of numbers and, for "idle", stays until its input ends.

// A fresh process of this program, its standard input and output pipes held here; killed with this handle.
class Fresh {
   public:
    // callgrindOut: run under callgrind, its profile written there (empty: run directly).
    explicit Fresh(const std::vector<std::string>& args, const std::string& callgrindOut = "") {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return;
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return;
        self[n] = '\0';
        std::vector<std::string> argv;
        if (!callgrindOut.empty()) {
            argv = {"valgrind", "-q", "--tool=callgrind", "--callgrind-out-file=" + callgrindOut};
        }
        argv.push_back(self);
        argv.insert(argv.end(), args.begin(), args.end());
        mChild = Child([&] {
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) return 126;
            std::vector<char*> pointers;
            for (std::string& arg : argv) pointers.push_back(arg.data());
            pointers.push_back(nullptr);
            execvp(pointers[0], pointers.data());
            return 127;
        });
        close(in[0]);
        close(out[1]);
        mIn = in[1];
        mOut = fdopen(out[0], "r");
    }
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    ~Fresh() {
        if (mIn >= 0) close(mIn);
        if (mOut != nullptr) std::fclose(mOut);
    }

    // The next line of its report, without its newline; false at its end.
    bool line(std::string* text) {
        char buffer[256];
        if (mOut == nullptr || std::fgets(buffer, sizeof buffer, mOut) == nullptr) return false;
        *text = buffer;
        if (!text->empty() && text->back() == '\n') text->pop_back();
        return true;
    }
    bool go() { return mIn >= 0 && writeRecord(mIn, '!'); }
    // Ends its input and reaps it: its exit status.
    int finish() {
        if (mIn >= 0) close(mIn);
        mIn = -1;
        return mChild.wait();
    }
    pid_t pid() const { return mChild.pid(); }

   private:
    Child mChild;
    int mIn = -1;
    FILE* mOut = nullptr;
};

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A raw Unix stream socket listening at path, served by a process of its own with a thread per connection, each
// running socketPeer.
Child startSocketListener(const std::string& path, uint32_t streamLength) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, 64) < 0) {
        fail(errnoText("listening at " + path));
        if (fd >= 0) close(fd);
        return Child();
    }
    Child child([&] {
        for (;;) {
            const int peer = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                if (errno == EINTR) continue;
                return 1;
            }
            std::thread([peer, streamLength] {
                socketPeer(peer, streamLength);
                close(peer);
            }).detach();
        }
    });
    close(fd);
    return child;
}

int connectTo(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// One raw ping of the request's size, its reply of the reply's size read back whole.
bool rawSocketCall(int fd, const std::vector<uint8_t>& ping, std::vector<uint8_t>* answer) {
    return sendAll(fd, ping.data(), ping.size()) && receiveAll(fd, answer->data(), answer->size());
}

// What a fresh process measures: a call as the library makes it, or as the floor does over a raw socket.
struct FreshCaller {
    std::shared_ptr<ITouchscreen> ts;  // the library's, when set
    int fd = -1;                       // the floor's
    std::vector<uint8_t> ping, answer;

    // The floor's, with args PATH REQUEST REPLY: connects; the library's: looks the service up.
    bool open(bool floor, char** args, int count) {
        if (!floor) {
            ts = ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kServiceName)));
            return ts != nullptr;
        }
        if (count < 3) return false;
        fd = connectTo(args[0]);
        ping = socketPing(std::atoi(args[1]), std::atoi(args[2]));
        answer.resize(static_cast<size_t>(std::atoi(args[2])));
        return fd >= 0;
    }
    bool call(uint32_t i) { return ts != nullptr ? setGlove(*ts, i) : rawSocketCall(fd, ping, &answer); }
};

// The child's side of Fresh. KIND is first-call, calls, idle or instructions, each with floor- before it for the
// raw socket's (whose arguments begin PATH REQUEST REPLY); calls and instructions take a count last.
int runChild(const std::string& kind, int argc, char** argv, int64_t startNs) {
    const bool floor = kind.rfind("floor-", 0) == 0;
    const std::string what = floor ? kind.substr(6) : kind;
    const int fixed = floor ? 3 : 0;
    FreshCaller caller;
    if (what == "first-call") {
        // From this process's start: what a program that makes one call waits for.
        if (!caller.open(floor, argv, argc) || !caller.call(1)) return 1;
        std::printf("%lld\n", static_cast<long long>(monotonicNs() - startNs));
        return 0;
    }
    if (!caller.open(floor, argv, argc) || argc < fixed + (what == "idle" ? 0 : 1)) return 1;
    const uint32_t calls = what == "idle" ? 0 : static_cast<uint32_t>(std::atoi(argv[fixed]));
    for (uint32_t i = 0; i < 100; ++i) {
        if (!caller.call(i)) return 1;
    }
    std::printf("up\n");
    char go;
    if (what == "idle") {
        while (readRecord(0, &go)) {
        }
        return 0;
    }
    if (!readRecord(0, &go)) return 1;
    if (what == "instructions") {
        // Every thread's cost from here to the dump, in one profile.
        CALLGRIND_ZERO_STATS;
        for (uint32_t i = 0; i < calls; ++i) {
            if (!caller.call(i)) return 1;
        }
        CALLGRIND_DUMP_STATS;
        std::printf("done\n");
        return 0;
    }
    if (what != "calls") return 2;
    std::vector<int64_t> latencies(calls);
    const int64_t begin = monotonicNs();
    int64_t last = begin;
    for (uint32_t i = 0; i < calls; ++i) {
        if (!caller.call(i)) return 1;
        const int64_t now = monotonicNs();
        latencies[i] = now - last;
        last = now;
    }
    std::printf("%lld %lld\n", static_cast<long long>(begin), static_cast<long long>(last));
    for (const int64_t ns : latencies) std::printf("%lld\n", static_cast<long long>(ns));
    return 0;
}

// The arguments of a child of KIND for the library (floor false) or the raw socket's floor.
struct FreshKind {
    std::string listener;  // the raw socket's path
    int request = 0, reply = 0;

    std::vector<std::string> args(bool floor, const std::string& kind, const std::vector<std::string>& more) const {
        std::vector<std::string> all = {"--child=" + std::string(floor ? "floor-" : "") + kind};
        if (floor) all.insert(all.end(), {listener, std::to_string(request), std::to_string(reply)});
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// A first call of a fresh process, from its start to the answer, in ns; -1 when it failed.
double firstCall(const FreshKind& kind, bool floor) {
    Fresh child(kind.args(floor, "first-call", {}));
    std::string text;
    const bool got = child.line(&text);
    return child.finish() == 0 && got ? std::atof(text.c_str()) : -1;
}

// `clients` fresh processes making `calls` calls each at once: their aggregate rate and per-call p50 and p99 (ns).
struct Scaling {
    double rate = 0, p50 = 0, p99 = 0;
};
constexpr unsigned kScalingClients[] = {1, 2, 4, 8};
bool scaling(const FreshKind& kind, bool floor, unsigned clients, uint32_t calls, Scaling* result) {
    std::vector<std::unique_ptr<Fresh>> children;
    std::string text;
    for (unsigned c = 0; c < clients; ++c) {
        children.push_back(std::make_unique<Fresh>(kind.args(floor, "calls", {std::to_string(calls)})));
        if (!children.back()->line(&text) || text != "up") return false;
    }
    for (auto& child : children) child->go();
    int64_t first = INT64_MAX, last = 0;
    std::vector<double> latencies;
    for (auto& child : children) {
        long long begin, end;
        if (!child->line(&text) || std::sscanf(text.c_str(), "%lld %lld", &begin, &end) != 2) return false;
        first = std::min<int64_t>(first, begin);
        last = std::max<int64_t>(last, end);
        while (child->line(&text)) latencies.push_back(std::atof(text.c_str()));
        if (child->finish() != 0) return false;
    }
    if (latencies.size() != static_cast<size_t>(clients) * calls || last <= first) return false;
    std::sort(latencies.begin(), latencies.end());
    result->rate = static_cast<double>(latencies.size()) * 1e9 / static_cast<double>(last - first);
    result->p50 = latencies[latencies.size() / 2];
    result->p99 = latencies[latencies.size() * 99 / 100];
    return true;
}

// A process's resident memory, in bytes (smaps_rollup's Rss); -1 when it cannot be read.
double residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        long kb;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) return static_cast<double>(kb) * 1024;
    }
    return -1;
}

// What each of `clients` idle connected clients adds to the service's and the registry's resident memory: the
// second batch of that many, so that what the first grew once (the pool's threads up to their limit, the
// allocator's arenas for them) is not counted per client. False when a client did not come up.
bool memoryPerClient(const FreshKind& kind, pid_t service, pid_t registry, unsigned clients, double* perService,
                     double* perRegistry) {
    std::string text;
    std::vector<std::unique_ptr<Fresh>> idle;
    double serviceBefore = -1, registryBefore = -1;
    for (int batch = 0; batch < 2; ++batch) {
        for (unsigned c = 0; c < clients; ++c) {
            idle.push_back(std::make_unique<Fresh>(kind.args(false, "idle", {})));
            if (!idle.back()->line(&text) || text != "up") return false;
        }
        // A connection idle for the transport's receive timeout (200 ms) is no longer read by a thread of its own.
        usleep(500 * 1000);
        if (batch == 0) {
            serviceBefore = residentBytes(service);
            registryBefore = residentBytes(registry);
        }
    }
    *perService = (residentBytes(service) - serviceBefore) / clients;
    *perRegistry = (residentBytes(registry) - registryBefore) / clients;
    for (auto& child : idle) child->finish();
    return serviceBefore >= 0 && registryBefore >= 0;
}

// User-space instructions a call costs a fresh client process (all its threads), counted by callgrind over `calls`
// calls after a warm-up; -1 when valgrind is not installed or the run failed.
double instructionsPerCall(const FreshKind& kind, bool floor, uint32_t calls, const std::string& dir) {
    if (std::system("valgrind --version >/dev/null 2>&1") != 0) return -1;
    // XPROC_BENCH_PROFILES names a directory to keep the profiles in (callgrind_annotate reads them).
    const char* keep = std::getenv("XPROC_BENCH_PROFILES");
    const std::string out = (keep != nullptr && *keep != '\0' ? std::string(keep) : dir) +
                            (floor ? "/callgrind.floor" : "/callgrind.library");
    double total = -1;
    {
        Fresh child(kind.args(floor, "instructions", {std::to_string(calls)}), out);
        std::string text;
        if (!child.line(&text) || text != "up" || !child.go() || !child.line(&text) || text != "done" ||
            child.finish() != 0) {
            return -1;
        }
    }
    // The first dump is the calls'; the profile at the end (the unlabelled file) holds only what came after.
    std::ifstream in(out + ".1");
    std::string line;
    while (std::getline(in, line)) {
        long long n;
        if (std::sscanf(line.c_str(), "summary: %lld", &n) == 1 || std::sscanf(line.c_str(), "totals: %lld", &n) == 1)
            total = static_cast<double>(n);
    }
    if (keep == nullptr || *keep == '\0') {
        unlink(out.c_str());
        unlink((out + ".1").c_str());
    }
    return total < 0 ? -1 : total / calls;
}

std::string fixed(double value, const char* format) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The socket rows' targets, each said once: times and rates as ratios to the raw socket's, instructions a call,
// kB per client.
struct SocketTargets {
    double smallCall = 1.05;     // at most, two-way hwTsSetGloveMode
    double largeCall = 1.10;     // at most, two-way hwTsGetGripData(4096 ints)
    double stream = 0.95;        // at least, the one-way stream's rate
    double clientsRate = 0.95;   // at least, the aggregate rate of N fresh client processes
    double clientsP99 = 1.2;     // at most, their p99 a call
    double firstCall = 2.0;      // at most, a fresh process's first call
    double instructions = 1000;  // at most, a small call's, client side
    double serviceKb = 8;        // at most, per idle connected client
    double registryKb = 1;
};
constexpr SocketTargets kSocketTargets;

// One line of the socket table; the verdict counts toward the summary.
void socketLine(const std::string& name, const std::string& library, const std::string& floor, double ratio,
                bool atMost, double target) {
    std::printf(kLine, name.c_str(), "", library.c_str(), floor.c_str(), ratio, verdict(ratio, atMost, target).c_str());
}

int runSockets(const Options& options) {
    PrivateRegistrySocket registrySocket;
    if (!registrySocket.ok()) return 1;
    int sock = -1;
    Child socketChild = startSocketPeer(SOCK_STREAM, options.oneWay, &sock);
    if (sock < 0) return 1;
    LibrarySide library;
    if (!library.start(1)) return 1;
    ITouchscreen& ts = *library.ts;
    Receiver& pooled = *library.pooled;
    const auto glove = [&](uint32_t i) { return setGlove(ts, i); };
    std::vector<int32_t> gripData(kLargeGripInts);
    const auto grip = [&](uint32_t) {
        bool result = false;
        return ts.hwTsGetGripData(&gripData, &result).isOk() && result && gripData.size() == kLargeGripInts &&
               gripData[kLargeGripInts - 1] == gripElement(kLargeGripInts - 1);
    };

    const auto [request, reply] = socketCallBytes(glove);
    const auto [gripRequest, gripReply] = socketCallBytes(grip);
    ReceiverReport warm;
    if (request < 0 || gripRequest < 0 || !pooled.stream(1, &warm) || warm.ok != 1) {
        fail("the first hwTsSetGloveMode, hwTsGetGripData or grip event failed");
        return 1;
    }
    const int event = static_cast<int>(warm.eventBytes);
    if (request < static_cast<int>(sizeof(SocketHeader)) || event < static_cast<int>(sizeof(SocketHeader))) {
        fail("the transport's sendmsg was not counted: " + std::to_string(request) + "+" + std::to_string(reply) +
             ", event " + std::to_string(event));
        return 1;
    }
    std::printf(
            "xproc_bench: the socket transport carried hwTsSetGloveMode as %d + %d bytes, hwTsGetGripData(%zu ints) "
            "as %d + %d, notifyGripEvents(%zu ints) as %d\n",
            request, reply, kLargeGripInts, gripRequest, gripReply, kGripInts, event);
    FreshKind kind;
    kind.listener = std::string(std::getenv("BINDER_SOCKET")) + ".raw";
    kind.request = request;
    kind.reply = reply;
    Child listener = startSocketListener(kind.listener, options.oneWay);
    if (!listener.held()) return 1;
    const std::string dir = kind.listener.substr(0, kind.listener.rfind('/'));

    std::vector<Row> rows = {
            {"two-way hwTsSetGloveMode", std::to_string(request) + "+" + std::to_string(reply), true,
             kSocketTargets.smallCall, ""},
            {"two-way hwTsGetGripData(4096 ints)", std::to_string(gripRequest) + "+" + std::to_string(gripReply), true,
             kSocketTargets.largeCall, ""},
            {"one-way notifyGripEvents(16 ints), default pool", std::to_string(event), false, kSocketTargets.stream,
             ""},
    };
    const std::vector<uint8_t> ping = socketPing(request, reply);
    const std::vector<uint8_t> gripPing = socketPing(gripRequest, gripReply);
    std::vector<uint8_t> socketEvent(static_cast<size_t>(event), 0x3c);
    std::vector<std::vector<Scaling>> floorScaling(std::size(kScalingClients)),
            libraryScaling(std::size(kScalingClients));
    std::vector<double> firstLibrary, firstFloor;
    uint32_t retries = 0;
    const uint32_t perClient = std::max<uint32_t>(options.twoWay / 4, 100);
    for (uint32_t round = 0; round < options.rounds && g_errors == 0; ++round) {
        Measure m[6];
        double sendNs = 0;
        bool measured = socketTwoWay(sock, ping, static_cast<uint32_t>(reply), options.twoWay, &m[0]) &&
                        libraryTwoWay(ts, options.twoWay, "hwTsSetGloveMode", glove, &m[1]) &&
                        socketTwoWay(sock, gripPing, static_cast<uint32_t>(gripReply), options.twoWay / 4, &m[2]) &&
                        libraryTwoWay(ts, options.twoWay / 4, "hwTsGetGripData", grip, &m[3]) &&
                        socketOneWay(sock, socketEvent, options.oneWay, &m[4]) &&
                        libraryOneWay(pooled, options.oneWay, &retries, &sendNs, &m[5]);
        for (size_t t = 0; measured && t < std::size(kScalingClients); ++t) {
            Scaling f, l;
            measured = scaling(kind, true, kScalingClients[t], perClient, &f) &&
                       scaling(kind, false, kScalingClients[t], perClient, &l);
            floorScaling[t].push_back(f);
            libraryScaling[t].push_back(l);
        }
        // A fresh process's start swings with the machine's load: the median of a few, floor and library in turn.
        std::vector<double> floorStarts, libraryStarts;
        for (int i = 0; measured && i < 5; ++i) {
            floorStarts.push_back(firstCall(kind, true));
            libraryStarts.push_back(firstCall(kind, false));
        }
        const bool started = std::none_of(floorStarts.begin(), floorStarts.end(), [](double ns) { return ns < 0; }) &&
                             std::none_of(libraryStarts.begin(), libraryStarts.end(), [](double ns) { return ns < 0; });
        const double firstF = started ? median(floorStarts) : -1;
        const double firstL = started ? median(libraryStarts) : -1;
        if (!measured || firstF < 0 || firstL < 0) {
            fail("round " + std::to_string(round + 1) + " could not be measured");
            break;
        }
        firstFloor.push_back(firstF);
        firstLibrary.push_back(firstL);
        for (size_t r = 0; r < rows.size(); ++r) {
            rows[r].floor.push_back(m[2 * r]);
            rows[r].library.push_back(m[2 * r + 1]);
        }
        std::printf(
                "xproc_bench: round %u, us, raw socket / library: hwTsSetGloveMode %.1f / %.1f, hwTsGetGripData "
                "%.1f / %.1f, stream %.2f / %.2f (the library's sender took %.2f), 8 clients %.0f / %.0f calls/s, "
                "first call %.0f / %.0f\n",
                round + 1, m[0].ns / 1000, m[1].ns / 1000, m[2].ns / 1000, m[3].ns / 1000, m[4].ns / 1000,
                m[5].ns / 1000, sendNs / 1000, floorScaling.back().back().rate, libraryScaling.back().back().rate,
                firstF / 1000, firstL / 1000);
    }
    double perService = -1, perRegistry = -1;
    const unsigned kMemoryClients = 32;
    if (g_errors == 0 && !memoryPerClient(kind, library.service.pid(), library.registry.pid(), kMemoryClients,
                                          &perService, &perRegistry)) {
        fail("the idle clients for memory did not come up");
    }
    const uint32_t traced = 2000;
    const double floorInstructions = g_errors == 0 ? instructionsPerCall(kind, true, traced, dir) : -1;
    const double libraryInstructions = g_errors == 0 ? instructionsPerCall(kind, false, traced, dir) : -1;
    const SocketHeader done{sizeof done, kSocketDone, 0};
    if (!sendAll(sock, &done, sizeof done) || socketChild.wait() != 0) fail("the socket's peer did not end cleanly");
    if (pooled.finish() != 0) fail("the receiving client did not end cleanly");
    listener.kill();
    unlink(kind.listener.c_str());
    if (g_errors != 0) return 1;

    printRun(options);
    printSpeeds(rows, "raw socket");
    std::printf("\n");
    std::printf(kHeader, "fresh client processes", "", "library", "raw socket", "ratio", "target");
    for (size_t t = 0; t < std::size(kScalingClients); ++t) {
        std::vector<double> rate, p99, lp50, lp99, fp50, fp99, lrate, frate;
        for (size_t r = 0; r < libraryScaling[t].size(); ++r) {
            const Scaling& l = libraryScaling[t][r];
            const Scaling& f = floorScaling[t][r];
            rate.push_back(l.rate / f.rate);
            p99.push_back(l.p99 / f.p99);
            lrate.push_back(l.rate);
            frate.push_back(f.rate);
            lp50.push_back(l.p50);
            lp99.push_back(l.p99);
            fp50.push_back(f.p50);
            fp99.push_back(f.p99);
        }
        const std::string n = std::to_string(kScalingClients[t]);
        socketLine(n + " client processes, aggregate calls/s", fixed(median(lrate), "%9.0f calls/s"),
                   fixed(median(frate), "%9.0f calls/s"), median(rate), false, kSocketTargets.clientsRate);
        socketLine(n + " client processes, p50 / p99 us a call",
                   fixed(median(lp50) / 1000, "%6.1f") + " / " + fixed(median(lp99) / 1000, "%6.1f"),
                   fixed(median(fp50) / 1000, "%6.1f") + " / " + fixed(median(fp99) / 1000, "%6.1f"), median(p99), true,
                   kSocketTargets.clientsP99);
    }
    std::vector<double> firstRatio;
    for (size_t r = 0; r < firstLibrary.size(); ++r) firstRatio.push_back(firstLibrary[r] / firstFloor[r]);
    socketLine("first call of a fresh process (connect, lookup, call)", fixed(median(firstLibrary) / 1000, "%9.1f us"),
               fixed(median(firstFloor) / 1000, "%9.1f us"), median(firstRatio), true, kSocketTargets.firstCall);
    if (libraryInstructions > 0 && floorInstructions > 0) {
        std::printf(kLine, "user-space instructions a small call, client side", "",
                    fixed(libraryInstructions, "%9.0f").c_str(), fixed(floorInstructions, "%9.0f").c_str(),
                    libraryInstructions / floorInstructions,
                    (verdict(libraryInstructions, true, kSocketTargets.instructions) + " instructions").c_str());
    } else {
        std::printf("%-52s (valgrind not installed or its run failed: not measured)\n",
                    "user-space instructions a small call, client side");
    }
    std::printf("\n");
    std::printf(kHeader, "memory per connected client, kB resident", "", "per client", "", "", "target");
    std::printf("%-52s %-10s %17s %17s %-6s %s\n", "in the service", "", fixed(perService / 1024, "%9.1f kB").c_str(),
                "", "", verdict(perService / 1024, true, kSocketTargets.serviceKb).c_str());
    std::printf("%-52s %-10s %17s %17s %-6s %s\n", "in the registry", "", fixed(perRegistry / 1024, "%9.1f kB").c_str(),
                "", "", verdict(perRegistry / 1024, true, kSocketTargets.registryKb).c_str());
    std::printf("xproc_bench: targets: %d met, %d MISSED\n", g_met, g_missed);
    return 0;
}

}  // namespace
}  // namespace xproc

extern "C" {
ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);
ssize_t __real_recvmsg(int fd, msghdr* message, int flags);

ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags) {
    const ssize_t n = __real_sendmsg(fd, message, flags);
    if (n > 0) xproc::tTraffic.sent += static_cast<uint64_t>(n);
    return n;
}

ssize_t __wrap_recvmsg(int fd, msghdr* message, int flags) {
    const ssize_t n = __real_recvmsg(fd, message, flags);
    if (n > 0) xproc::tTraffic.received += static_cast<uint64_t>(n);
    return n;
}
}

int main(int argc, char** argv) {
    const int64_t startNs = xproc::monotonicNs();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && std::strncmp(argv[1], "--child=", 8) == 0)
        return xproc::runChild(argv[1] + 8, argc - 2, argv + 2, startNs);
    xproc::Options options;
    if (!xproc::parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s [--two-way=2000] [--one-way=5000] [--rounds=5]\n", argv[0]);
        return 2;
    }
    const char* transport = std::getenv("BINDER_TRANSPORT");
    const bool sockets = transport != nullptr && std::strcmp(transport, "socket") == 0;
    const int rc = sockets ? xproc::runSockets(options) : xproc::run(options);
    std::printf("xproc_bench: %s\n", rc == 0 ? "done" : "FAIL");
    return rc;
}
