// What a call costs, each figure beside a floor measured in the same run: the summary printed at the end is a
// table of ratios, so that a noisy machine moves both sides together.
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/CallbackList.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_parcel_utils.h>
#include <benchmark/benchmark.h>
#include <binder_host.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"

using namespace aidl::vendor::quarn::hardware::tp;

namespace {

// A service that does the least an implementation can do for the measured operations.
class BenchTouchscreen : public BnTouchscreen {
   public:
    // Copies the argument into the result and returns the shared success status, so the time
    // measured around this method is close to pure call overhead.
    ndk::ScopedAStatus hwTsSetGloveMode(bool enable, bool* result) override {
        *result = enable;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus hwTsRunCommand(const std::string& command, const std::string& argument,
                                      ITPIntString* result) override {
        // The value depends on both lengths, so both strings must arrive whole: the 2x64 B
        // benchmark gets 64 + 64 = 128.
        result->intValue = static_cast<int32_t>(command.size() + argument.size());
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus hwTsGetGripData(std::vector<int32_t>* data, bool* result) override {
        // The vector comes in at the size the caller asked for and is filled in place. Growing or
        // shrinking it here would make BM_Loopback_GripData fail its size check.
        int32_t* p = data->data();
        for (size_t i = 0; i < data->size(); ++i) p[i] = static_cast<int32_t>(i);
        *result = true;
        return ndk::ScopedAStatus::ok();
    }
// Body shared by the operations no benchmark measures. It reports success and leaves the output
// arguments as they came, so a benchmark that starts calling one of them must give it a real body
// first.
#define TP_BENCH_UNUSED(...) \
    { return ndk::ScopedAStatus::ok(); }
    ndk::ScopedAStatus hwSetFeatureConfig(int32_t, const std::string&, int32_t*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsCalibrationTest(int32_t, ITPIntString*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsCapacitanceMmiTest(ITPIntString*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsCapacitanceRunningTest(int32_t, ITPIntString*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsGetChipInfo(ITPIntString*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsGetEasyWakeupGestureData(std::vector<int32_t>*, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsGetRoiData(std::vector<int32_t>*, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetAftAlgoOrientation(int32_t, int32_t*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetAftAlgoState(int32_t, int32_t*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetAftConfig(const std::string&, int32_t*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetCallback(const std::shared_ptr<ITPCallback>&, int32_t*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetCoverMode(bool, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetCoverWindowSize(bool, int32_t, int32_t, int32_t, int32_t, bool*) override
            TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetDozeMode(int32_t, int32_t, int32_t, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetEasyWakeupGesture(int32_t, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetEasyWakeupGestureReportEnable(bool, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetGripCallback(const std::shared_ptr<ITPGripCallback>&, int32_t*) override
            TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSetRoiEnable(bool, bool*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsSnrTest(int32_t*) override TP_BENCH_UNUSED();
    ndk::ScopedAStatus hwTsStylusCalibrationMmiTest(ITPIntString*) override TP_BENCH_UNUSED();
#undef TP_BENCH_UNUSED
};

// Receiver of the one-way benchmarks. DoNotOptimize makes the data count as used, so the work of
// delivering it can't be dropped as dead code.
class BenchGripCallback : public BnTPGripCallback {
   public:
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override {
        benchmark::DoNotOptimize(data.data());
        return ndk::ScopedAStatus::ok();
    }
};

// One service, its loopback and a client's proxy, shared by every benchmark.
struct World {
    // Members are initialized in the order they are declared, and each initializer uses earlier
    // members: the loopback needs the service's binder and the proxy needs the loopback. Keep this
    // order when adding or moving fields.
    std::shared_ptr<BenchTouchscreen> service = ndk::SharedRefBase::make<BenchTouchscreen>();
    ndk::SpAIBinder remote{ABinderHost_newLoopback(service->asBinder().get())};
    std::shared_ptr<ITouchscreen> proxy = ITouchscreen::fromBinder(remote);
    // Goes through fromBinder on the service's own binder instead of a loopback.
    // BM_LocalFromBinder_GloveMode compares a call through this pointer with one through service.
    std::shared_ptr<ITouchscreen> local = ITouchscreen::fromBinder(service->asBinder());
    std::shared_ptr<BenchGripCallback> grip = ndk::SharedRefBase::make<BenchGripCallback>();
    ndk::SpAIBinder gripRemote{ABinderHost_newLoopback(grip->asBinder().get())};
    std::shared_ptr<ITPGripCallback> gripProxy = ITPGripCallback::fromBinder(gripRemote);
};
World& world() {
    // Allocated once and deliberately never deleted, so no binder is torn down by static
    // destructors at exit. Initialization of a function-local static is thread-safe, which matters
    // because the multi-threaded benchmarks call this from several threads.
    static World* w = new World;
    return *w;
}

// The bytes a request of the given operation carries: the interface token, then the arguments.
std::vector<uint8_t> requestBytes(AIBinder* binder, const std::function<void(AParcel*)>& write) {
    // Builds a real request with the same calls a proxy would use, then flattens it to plain
    // bytes. The token comes first and the arguments last, so the floors find their arguments by
    // counting back from the end and need not know how long the token is.
    ndk::ScopedAParcel parcel;
    AIBinder_prepareTransaction(binder, parcel.getR());
    write(parcel.get());
    // The size must be read after write has run, since it then covers the arguments as well as the
    // token.
    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel.get())));
    AParcel_marshal(parcel.get(), bytes.data(), 0, bytes.size());
    return bytes;
}

// The floor of one boundary crossing: the request's bytes copied once, the implementation called, the
// reply's bytes copied once (call writes them straight into the caller's buffer); nothing allocated.
template <typename Call>
void crossingFloor(benchmark::State& state, const std::vector<uint8_t>& request, size_t replySize, Call call) {
    // Both buffers are made before the timed loop, so the floor itself allocates nothing. The 8
    // spare bytes give out valid storage even when replySize is 0, as in the one-way case.
    std::vector<uint8_t> in(request.size());
    std::vector<uint8_t> out(replySize + 8);
    for (auto _ : state) {
        // Stands for carrying the request across. The DoNotOptimize calls make the compiler treat
        // the buffers as read and changed elsewhere, so it can neither remove the copies nor read
        // the arguments straight from request.
        std::memcpy(in.data(), request.data(), request.size());
        benchmark::DoNotOptimize(in.data());
        call(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// ---- 1. fromBinder of a local binder against a direct virtual call -----------------------------------------

void BM_LocalFromBinder_GloveMode(benchmark::State& state) {
    ITouchscreen* ts = world().local.get();
    bool result = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ts->hwTsSetGloveMode(true, &result));
    }
}
void BM_Direct_GloveMode(benchmark::State& state) {
    ITouchscreen* ts = world().service.get();
    // Hides where the pointer came from. Otherwise the compiler could work out the concrete class,
    // call the method directly or inline it, and the baseline would no longer be a virtual call.
    // The floors below do the same with impl.
    benchmark::DoNotOptimize(ts);
    bool result = false;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ts->hwTsSetGloveMode(true, &result));
    }
}
// The registered names, with their argument and thread suffixes, are the keys printSummary looks
// up. Renaming a benchmark without changing its row in the ratio table makes that row print "not
// run".
BENCHMARK(BM_LocalFromBinder_GloveMode);
BENCHMARK(BM_Direct_GloveMode);

// ---- 2. two-way calls over the loopback against the crossing floor -----------------------------------------

void BM_Loopback_GloveMode(benchmark::State& state) {
    bool result = false;
    for (auto _ : state) {
        // The status lives inside the loop, so creating, checking and destroying it are part of
        // the measured cost, as they are for a real caller.
        ndk::ScopedAStatus status = world().proxy->hwTsSetGloveMode(true, &result);
        if (!status.isOk()) state.SkipWithError("hwTsSetGloveMode failed");
    }
}
void BM_Floor_GloveMode(benchmark::State& state) {
    std::vector<uint8_t> request = requestBytes(world().remote.get(), [](AParcel* p) { AParcel_writeBool(p, true); });
    ITouchscreen* impl = world().service.get();
    benchmark::DoNotOptimize(impl);
    // The reply is 8 bytes: a zero status word, then the bool widened to an int32.
    crossingFloor(state, request, 8, [&](const uint8_t* in, uint8_t* reply) {
        int32_t enable = 0;
        // The bool was the last thing written and takes 4 bytes, so it is read from the final 4
        // bytes of the request.
        std::memcpy(&enable, in + request.size() - 4, 4);
        bool result = false;
        ndk::ScopedAStatus status = impl->hwTsSetGloveMode(enable != 0, &result);
        int32_t words[2] = {0, result};
        std::memcpy(reply, words, 8);
    });
}
BENCHMARK(BM_Loopback_GloveMode);
BENCHMARK(BM_Floor_GloveMode);

// The same call with a monitor attached that reads every record (tpctl monitor's cost to the monitored side: a
// record built and written per side of the crossing); BM_Loopback_GloveMode is the cost with none attached.
void BM_Loopback_GloveModeMonitored(benchmark::State& state) {
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv in the reader takes exactly one record
    // and no framing is needed.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 ||
        ABinderHost_attachMonitor(world().remote.get(), pair[1]) != STATUS_OK) {
        state.SkipWithError("no monitor");
        return;
    }
    close(pair[1]);
    // Drains the socket for the whole run, so that records do not pile up in it. The loop ends
    // when recv returns 0 or an error, which the shutdown after the measurement brings about.
    std::thread reader([fd = pair[0]] {
        std::vector<char> buffer(ABINDERHOST_TAP_MAX_RECORD);
        while (recv(fd, buffer.data(), buffer.size(), 0) > 0) {
        }
    });
    bool result = false;
    for (auto _ : state) {
        ndk::ScopedAStatus status = world().proxy->hwTsSetGloveMode(true, &result);
        if (!status.isOk()) state.SkipWithError("hwTsSetGloveMode failed");
    }
    // The order matters. shutdown wakes the reader out of a blocking recv, join waits for it, and
    // then the descriptor is closed. Closing first might leave the reader blocked, or let it read
    // from an unrelated descriptor that was given the same number.
    shutdown(pair[0], SHUT_RDWR);
    reader.join();
    close(pair[0]);
    // The next call finds the monitor gone and turns the tap off.
    (void)world().proxy->hwTsSetGloveMode(true, &result);
}
BENCHMARK(BM_Loopback_GloveModeMonitored);

// The floor below uses the length 64 in its offsets and copies, so this string and those numbers
// must change together.
const std::string k64(64, 'c');

void BM_Loopback_RunCommand64(benchmark::State& state) {
    ITPIntString result;
    for (auto _ : state) {
        ndk::ScopedAStatus status = world().proxy->hwTsRunCommand(k64, k64, &result);
        if (!status.isOk()) state.SkipWithError("hwTsRunCommand failed");
    }
}
void BM_Floor_RunCommand64(benchmark::State& state) {
    std::vector<uint8_t> request = requestBytes(world().remote.get(), [](AParcel* p) {
        AParcel_writeString(p, k64.data(), 64);
        AParcel_writeString(p, k64.data(), 64);
    });
    ITouchscreen* impl = world().service.get();
    benchmark::DoNotOptimize(impl);
    // The implementation receives strings; the floor keeps them, as a service would, but reuses their storage.
    std::string command(64, '\0');
    std::string argument(64, '\0');
    crossingFloor(state, request, 20, [&](const uint8_t* in, uint8_t* reply) {
        // The floor takes the two strings as the last two 72-byte blocks of the request, with the
        // characters 4 bytes into each block. They are therefore copied from tail + 4 and tail +
        // 76.
        const size_t tail = request.size() - 2 * 72;
        std::memcpy(&command[0], in + tail + 4, 64);
        std::memcpy(&argument[0], in + tail + 72 + 4, 64);
        ITPIntString result;
        ndk::ScopedAStatus status = impl->hwTsRunCommand(command, argument, &result);
        // Five words make the 20 bytes passed to crossingFloor as the reply size. The fourth is
        // the computed value, here 128. Changing the number of words means changing both 20s.
        int32_t words[5] = {0, 1, 16, result.intValue, 0};
        std::memcpy(reply, words, 20);
    });
}
BENCHMARK(BM_Loopback_RunCommand64);
BENCHMARK(BM_Floor_RunCommand64);

void BM_Loopback_GripData(benchmark::State& state) {
    // Its size is the number of elements asked for. The vector is reused across iterations, so its
    // storage can stay in place while the size remains the same.
    std::vector<int32_t> data(static_cast<size_t>(state.range(0)));
    bool result = false;
    for (auto _ : state) {
        ndk::ScopedAStatus status = world().proxy->hwTsGetGripData(&data, &result);
        // The size is checked as well as the status: a reply with fewer elements would copy less
        // and look faster than it is.
        if (!status.isOk() || data.size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("hwTsGetGripData failed");
        }
    }
    // Counts the payload once at 4 bytes per element, so 4096 elements are 16384 bytes per
    // iteration. The floor counts in the same way, which keeps the two throughput columns
    // comparable.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
void BM_Floor_GripData(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    // The vector is an output, so the request carries just its element count and no elements. The
    // payload travels in the reply alone.
    std::vector<uint8_t> request =
            requestBytes(world().remote.get(), [n](AParcel* p) { AParcel_writeInt32(p, static_cast<int32_t>(n)); });
    ITouchscreen* impl = world().service.get();
    benchmark::DoNotOptimize(impl);
    std::vector<int32_t> data(n);
    // Reply size is three head words plus the elements: 12 + 4 * 16 = 76 bytes for 16 elements and
    // 16396 for 4096.
    crossingFloor(state, request, 12 + 4 * n, [&](const uint8_t* in, uint8_t* reply) {
        int32_t size = 0;
        std::memcpy(&size, in + request.size() - 4, 4);
        // Takes the size from the request, as a receiving side must. It equals n each time, so the
        // vector made before the loop is not reallocated.
        data.resize(static_cast<size_t>(size));
        bool result = false;
        ndk::ScopedAStatus status = impl->hwTsGetGripData(&data, &result);
        int32_t head[3] = {0, result, static_cast<int32_t>(data.size())};
        std::memcpy(reply, head, 12);
        std::memcpy(reply + 12, data.data(), 4 * data.size());
    });
    state.SetBytesProcessed(state.iterations() * state.range(0) * 4);
}
BENCHMARK(BM_Loopback_GripData)->Arg(16)->Arg(4096);
BENCHMARK(BM_Floor_GripData)->Arg(16)->Arg(4096);

// ---- 3. a one-way event over the loopback against the crossing floor ---------------------------------------

const std::vector<int32_t> kGrip16(16, 7);

// notifyGripEvents has no output, so the status tells whether the event was sent and there is no
// result to check.
void BM_Loopback_NotifyGrip16(benchmark::State& state) {
    for (auto _ : state) {
        ndk::ScopedAStatus status = world().gripProxy->notifyGripEvents(kGrip16);
        if (!status.isOk()) state.SkipWithError("notifyGripEvents failed");
    }
}
void BM_Floor_NotifyGrip16(benchmark::State& state) {
    std::vector<uint8_t> request =
            requestBytes(world().gripRemote.get(), [](AParcel* p) { AParcel_writeInt32Array(p, kGrip16.data(), 16); });
    ITPGripCallback* impl = world().grip.get();
    benchmark::DoNotOptimize(impl);
    // Reused for every event, which keeps allocation out of the floor. The real receiving stub has
    // to make a vector for each event, and that difference is part of the ratio.
    std::vector<int32_t> data(16);
    crossingFloor(state, request, 0, [&](const uint8_t* in, uint8_t*) {
        // The 16 elements are the last thing in the request, so they are its final 16 * 4 = 64
        // bytes.
        std::memcpy(data.data(), in + request.size() - 64, 64);
        ndk::ScopedAStatus status = impl->notifyGripEvents(data);
    });
}
BENCHMARK(BM_Loopback_NotifyGrip16);
BENCHMARK(BM_Floor_NotifyGrip16);

// ---- 4. parcel writes and reads against memcpy of the same bytes -------------------------------------------

void BM_Parcel_Int32Array(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> source(n, 3);
    std::vector<int32_t> target(n);
    // A single parcel serves all iterations, so after it has grown once the loop measures writing
    // and reading rather than buffer growth.
    ndk::ScopedAParcel parcel(AParcel_create());
    for (auto _ : state) {
        // Rewinds so that the write replaces the previous contents. After a read the position is
        // at the end, and without this each iteration would append and the parcel would keep
        // growing. The second rewind lets the read start at the data just written.
        AParcel_setDataPosition(parcel.get(), 0);
        binder_status_t written = AParcel_writeInt32Array(parcel.get(), source.data(), static_cast<int32_t>(n));
        AParcel_setDataPosition(parcel.get(), 0);
        binder_status_t read = AParcel_readInt32Array(parcel.get(), &target, ndk::AParcel_stdVectorAllocator<int32_t>);
        if (written != STATUS_OK || read != STATUS_OK) state.SkipWithError("int32 array round trip failed");
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n) * 4);
}
void BM_Memcpy_Int32Array(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> source(n, 3);
    // One extra word stands for the element count a parcel stores ahead of an array. Copying to
    // stage + 1 puts the payload at the same 4-byte offset.
    std::vector<int32_t> stage(n + 1);
    std::vector<int32_t> target(n);
    for (auto _ : state) {
        std::memcpy(stage.data() + 1, source.data(), 4 * n);
        // Separates the two copies. Without it the compiler could merge them into one copy from
        // source to target, and the baseline would do half the work.
        benchmark::DoNotOptimize(stage.data());
        std::memcpy(target.data(), stage.data() + 1, 4 * n);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n) * 4);
}
// The payloads are 4 bytes, 4 KiB and 4 MiB. The smallest shows the fixed cost per call and the
// largest shows copy speed. Of the three ratios, printSummary sets a target for the largest alone.
BENCHMARK(BM_Parcel_Int32Array)->Arg(1)->Arg(1024)->Arg(1048576);
BENCHMARK(BM_Memcpy_Int32Array)->Arg(1)->Arg(1024)->Arg(1048576);

void BM_Parcel_String4096(benchmark::State& state) {
    const std::string source(4096, 's');
    std::string target;
    ndk::ScopedAParcel parcel(AParcel_create());
    for (auto _ : state) {
        AParcel_setDataPosition(parcel.get(), 0);
        binder_status_t written = AParcel_writeString(parcel.get(), source.data(), 4096);
        AParcel_setDataPosition(parcel.get(), 0);
        binder_status_t read = AParcel_readString(parcel.get(), &target, ndk::AParcel_stdStringAllocator);
        if (written != STATUS_OK || read != STATUS_OK) state.SkipWithError("string round trip failed");
        benchmark::DoNotOptimize(target.data());
    }
}
void BM_Memcpy_String4096(benchmark::State& state) {
    const std::string source(4096, 's');
    // The text is staged at offset 4, after room for a length, and ends at byte 4100 of 4104,
    // which leaves 4 bytes for a terminator and its padding.
    std::vector<char> stage(4096 + 8);
    std::string target(4096, '\0');
    for (auto _ : state) {
        std::memcpy(stage.data() + 4, source.data(), 4096);
        benchmark::DoNotOptimize(stage.data());
        std::memcpy(&target[0], stage.data() + 4, 4096);
        benchmark::DoNotOptimize(target.data());
    }
}
BENCHMARK(BM_Parcel_String4096);
BENCHMARK(BM_Memcpy_String4096);

// ---- 5. the cached version and hash against a local answer ------------------------------------------------

void BM_Proxy_Version(benchmark::State& state) {
    // The call before the loop fills the proxy's cache, so the first timed iteration does not
    // include fetching the version from the other side.
    int32_t version = 0;
    (void)world().proxy->getInterfaceVersion(&version);
    for (auto _ : state) {
        ndk::ScopedAStatus status = world().proxy->getInterfaceVersion(&version);
        benchmark::DoNotOptimize(version);
    }
}
void BM_Local_Version(benchmark::State& state) {
    ITouchscreen* impl = world().service.get();
    benchmark::DoNotOptimize(impl);
    int32_t version = 0;
    for (auto _ : state) {
        ndk::ScopedAStatus status = impl->getInterfaceVersion(&version);
        benchmark::DoNotOptimize(version);
    }
}
// As with the version, one untimed call comes first. It also gives hash its storage, so later
// iterations can assign into the same buffer.
void BM_Proxy_Hash(benchmark::State& state) {
    std::string hash;
    (void)world().proxy->getInterfaceHash(&hash);
    for (auto _ : state) {
        ndk::ScopedAStatus status = world().proxy->getInterfaceHash(&hash);
        benchmark::DoNotOptimize(hash.data());
    }
}
void BM_Local_Hash(benchmark::State& state) {
    ITouchscreen* impl = world().service.get();
    benchmark::DoNotOptimize(impl);
    std::string hash;
    for (auto _ : state) {
        ndk::ScopedAStatus status = impl->getInterfaceHash(&hash);
        benchmark::DoNotOptimize(hash.data());
    }
}
BENCHMARK(BM_Proxy_Version);
BENCHMARK(BM_Local_Version);
BENCHMARK(BM_Proxy_Hash);
BENCHMARK(BM_Local_Hash);

// ---- 7. threads calling through one proxy ------------------------------------------------------------------

void BM_Loopback_GloveModeThreads(benchmark::State& state) {
    bool result = false;
    // Each thread takes its own shared_ptr to the one proxy before timing starts. The loop then
    // skips world() and its initialization check, and the threads contend on the proxy and what
    // lies behind it.
    std::shared_ptr<ITouchscreen> proxy = world().proxy;
    for (auto _ : state) {
        ndk::ScopedAStatus status = proxy->hwTsSetGloveMode(true, &result);
        if (!status.isOk()) state.SkipWithError("hwTsSetGloveMode failed");
    }
    // Makes the library report items_per_second, which Collector stores as the rate. The
    // thread-scaling rows use that rate, and without this line they would print "not run".
    state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is what shows scaling: when two threads finish twice the calls in the same time,
// the rate doubles. UseRealTime also adds "/real_time" to the name, which the keys in printSummary
// include.
BENCHMARK(BM_Loopback_GloveModeThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The same calls with nothing shared between the threads: each has its own service, loopback and proxy. What this
// gains over one proxy is what the shared reference counts of one binder and one implementation cost.
void BM_OwnProxy_GloveModeThreads(benchmark::State& state) {
    // A local variable, and the library runs this function once in each thread, so each thread
    // builds its own set. That happens before the loop and is not timed.
    World own;
    bool result = false;
    for (auto _ : state) {
        ndk::ScopedAStatus status = own.proxy->hwTsSetGloveMode(true, &result);
        if (!status.isOk()) state.SkipWithError("hwTsSetGloveMode failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OwnProxy_GloveModeThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// ---- 8. death links: many on one recipient against one recipient each --------------------------------------

// N loopback remotes of N local objects of a class that answers nothing, made once per benchmark.
class Remotes {
   public:
    explicit Remotes(size_t n) {
        // Static, so the class is defined once for the process however many Remotes are made. Its
        // callbacks capture nothing, which lets them convert to the plain function pointers the C
        // API takes.
        static const AIBinder_Class* clazz = AIBinder_Class_define(
                "tpbench.Idle", [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t {
                    return STATUS_UNKNOWN_TRANSACTION;
                });
        for (size_t i = 0; i < n; ++i) {
            // Element i of mLocals is the object behind element i of mRemotes. Each SpAIBinder
            // takes over the reference returned to it and releases it when the vectors are
            // destroyed.
            mLocals.emplace_back(AIBinder_new(clazz, nullptr));
            mRemotes.emplace_back(ABinderHost_newLoopback(mLocals.back().get()));
        }
    }
    size_t size() const { return mRemotes.size(); }
    AIBinder* operator[](size_t i) const { return mRemotes[i].get(); }

   private:
    // Keeps the local objects alive as long as their remotes. Members are destroyed in reverse
    // order, so the remotes go before the objects they lead to.
    std::vector<ndk::SpAIBinder> mLocals;
    std::vector<ndk::SpAIBinder> mRemotes;
};

// Registered because a recipient needs a callback. The objects outlive the links made in the
// loops, so no death is expected to be reported.
void onBenchDied(void*) {}

// Links one recipient to each of N remotes (how a service watches its clients), then unlinks them all.
void BM_DeathLinks_OneRecipient(benchmark::State& state) {
    Remotes remotes(static_cast<size_t>(state.range(0)));
    ndk::ScopedAIBinder_DeathRecipient recipient(AIBinder_DeathRecipient_new(onBenchDied));
    for (auto _ : state) {
        // Every link is in place before the first unlink, so the one recipient holds N links at
        // its peak. A cost per link that grows with the number already held shows up as a ratio
        // well above 1 against the benchmark below.
        for (size_t i = 0; i < remotes.size(); ++i) {
            if (AIBinder_linkToDeath(remotes[i], recipient.get(), &remotes) != STATUS_OK) {
                state.SkipWithError("linkToDeath failed");
            }
        }
        for (size_t i = 0; i < remotes.size(); ++i) {
            // An unlink must name the same recipient and cookie as its link, so &remotes is passed
            // both times. Each iteration ends with no links left, so the next one starts from the
            // same state.
            if (AIBinder_unlinkToDeath(remotes[i], recipient.get(), &remotes) != STATUS_OK) {
                state.SkipWithError("unlinkToDeath failed");
            }
        }
    }
}
// The same links and unlinks, each remote with a recipient of its own.
void BM_DeathLinks_RecipientEach(benchmark::State& state) {
    Remotes remotes(static_cast<size_t>(state.range(0)));
    std::vector<ndk::ScopedAIBinder_DeathRecipient> recipients;
    // The recipients are made before the loop, so their creation is not timed and the two
    // benchmarks differ only in how links are spread over recipients.
    for (size_t i = 0; i < remotes.size(); ++i) recipients.emplace_back(AIBinder_DeathRecipient_new(onBenchDied));
    for (auto _ : state) {
        for (size_t i = 0; i < remotes.size(); ++i) {
            if (AIBinder_linkToDeath(remotes[i], recipients[i].get(), &remotes) != STATUS_OK) {
                state.SkipWithError("linkToDeath failed");
            }
        }
        for (size_t i = 0; i < remotes.size(); ++i) {
            if (AIBinder_unlinkToDeath(remotes[i], recipients[i].get(), &remotes) != STATUS_OK) {
                state.SkipWithError("unlinkToDeath failed");
            }
        }
    }
}
// Both benchmarks need the same unit. Collector keeps times in each benchmark's own unit and
// printSummary divides them without converting.
BENCHMARK(BM_DeathLinks_OneRecipient)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeathLinks_RecipientEach)->Arg(16384)->Unit(benchmark::kMillisecond);

// ---- 9. a service's callback list: adding and removing one client's callback beside many ----------------------

// A client's grip callback that takes nothing, seen by the service through a loopback.
class NullGrip : public aidl::vendor::quarn::hardware::tp::BnTPGripCallback {
   public:
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>&) override { return ndk::ScopedAStatus::ok(); }
};
// One complete client. As in World, the fields are initialized in order and each uses the one
// before it.
struct GripClient {
    std::shared_ptr<NullGrip> local = ndk::SharedRefBase::make<NullGrip>();
    ndk::SpAIBinder remote{ABinderHost_newLoopback(local->asBinder().get())};
    std::shared_ptr<ITPGripCallback> proxy = ITPGripCallback::fromBinder(remote);
};

// Adding links the callback's death and removing unlinks it: the cost must not grow with range(0) kept already.
void BM_CallbackList_AddRemove(benchmark::State& state) {
    aidl::vendor::quarn::hardware::tp::CallbackList<ITPGripCallback> list;
    // Default-constructs each element separately, so every client has its own callback, loopback
    // and proxy, and the list holds range(0) distinct binders.
    std::vector<GripClient> kept(static_cast<size_t>(state.range(0)));
    for (GripClient& client : kept) (void)list.add(client.proxy);
    GripClient one;
    for (auto _ : state) {
        // Adding and then removing the same callback brings the list back to range(0) entries, so
        // the list size stays the same for every iteration. The ratio of the 4096 run to the 16
        // run then shows whether the cost depends on it.
        if (list.add(one.proxy) != STATUS_OK || !list.remove(one.proxy)) state.SkipWithError("add or remove failed");
    }
}
BENCHMARK(BM_CallbackList_AddRemove)->Arg(16)->Arg(4096);

// Collects every run for the summary, while the console shows them as usual.
class Collector : public benchmark::ConsoleReporter {
   public:
    // With repetitions, the median of them stands for the benchmark; otherwise its one run.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // A failed run leaves no entry, so a ratio that needs it prints "not run" rather than
            // a figure from an aborted measurement.
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Lets plain runs and medians through and drops other aggregates such as the mean and
            // standard deviation, which would otherwise overwrite the time under the same name.
            if (run.run_type != Run::RT_Iteration && !median) continue;
            // run_name carries no aggregate suffix, so a median lands under the same key as the
            // runs it was computed from.
            const std::string name = run.run_name.str();
            // Once a median is stored, a plain run can't replace it, whatever order the reports
            // come in. Before that the latest plain run wins.
            if (!median && mMedians.count(name) != 0) continue;
            if (median) mMedians.insert(name);
            mTime[name] = run.GetAdjustedRealTime();
            // The counter is present where a benchmark called SetItemsProcessed, so mRate has
            // entries for the thread benchmarks and mTime for every run kept.
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end()) mRate[name] = items->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string& name) const { return find(mTime, name); }
    double rate(const std::string& name) const { return find(mRate, name); }

   private:
    // Returns 0 for an unknown name, which printSummary takes to mean that the benchmark did not
    // run.
    static double find(const std::map<std::string, double>& m, const std::string& name) {
        auto it = m.find(name);
        return it == m.end() ? 0 : it->second;
    }
    std::set<std::string> mMedians;
    std::map<std::string, double> mTime;
    std::map<std::string, double> mRate;
};

// Heap allocations per call, counted over many calls.
template <typename F>
double allocationsPer(F call) {
    constexpr int kCalls = 1000;
    // One uncounted call first, so that storage set up on first use and kept for later is not
    // charged to the steady state.
    call();
    tpbench::countAllocations(true);
    uint64_t before = tpbench::allocations();
    for (int i = 0; i < kCalls; ++i) call();
    uint64_t after = tpbench::allocations();
    tpbench::countAllocations(false);
    // An average: 1000 allocations over the 1000 calls give 1.00. Allocations by other threads
    // count too, so nothing else should be running while this measures.
    return static_cast<double>(after - before) / kCalls;
}

void printSummary(const Collector& c) {
    // One row of the table: measured divided by floor, both given as benchmark names. A target of
    // 0 means the ratio is printed for information, with "-" as target and no verdict.
    struct Ratio {
        const char* what;
        std::string measured;
        std::string floor;
        double target;
        bool rate = false;  // a throughput ratio, which must reach the target
    };
    const Ratio ratios[] = {
            {"local fromBinder call / direct virtual call", "BM_LocalFromBinder_GloveMode", "BM_Direct_GloveMode",
             1.05},
            {"two-way hwTsSetGloveMode / crossing floor", "BM_Loopback_GloveMode", "BM_Floor_GloveMode", 2.5},
            {"two-way hwTsRunCommand 2x64 B / crossing floor", "BM_Loopback_RunCommand64", "BM_Floor_RunCommand64",
             2.5},
            {"two-way hwTsGetGripData 16 / crossing floor", "BM_Loopback_GripData/16", "BM_Floor_GripData/16", 2.5},
            {"two-way hwTsGetGripData 4096 / crossing floor", "BM_Loopback_GripData/4096", "BM_Floor_GripData/4096",
             1.5},
            {"one-way notifyGripEvents 16 / crossing floor", "BM_Loopback_NotifyGrip16", "BM_Floor_NotifyGrip16", 2.5},
            {"parcel int32[1] write+read / memcpy", "BM_Parcel_Int32Array/1", "BM_Memcpy_Int32Array/1", 0},
            {"parcel int32[1024] write+read / memcpy", "BM_Parcel_Int32Array/1024", "BM_Memcpy_Int32Array/1024", 0},
            {"parcel int32[1048576] write+read / memcpy", "BM_Parcel_Int32Array/1048576",
             "BM_Memcpy_Int32Array/1048576", 1.3},
            {"parcel string 4096 B write+read / memcpy", "BM_Parcel_String4096", "BM_Memcpy_String4096", 1.3},
            {"proxy getInterfaceVersion (cached) / local", "BM_Proxy_Version", "BM_Local_Version", 3},
            {"proxy getInterfaceHash (cached) / local", "BM_Proxy_Hash", "BM_Local_Hash", 3},
            {"2 threads / 1 thread through one proxy", "BM_Loopback_GloveModeThreads/real_time/threads:2",
             "BM_Loopback_GloveModeThreads/real_time/threads:1", 1.8, true},
            {"4 threads / 1 thread through one proxy", "BM_Loopback_GloveModeThreads/real_time/threads:4",
             "BM_Loopback_GloveModeThreads/real_time/threads:1", 0, true},
            {"2 threads / 1 thread, a proxy each", "BM_OwnProxy_GloveModeThreads/real_time/threads:2",
             "BM_OwnProxy_GloveModeThreads/real_time/threads:1", 0, true},
            {"4 threads / 1 thread, a proxy each", "BM_OwnProxy_GloveModeThreads/real_time/threads:4",
             "BM_OwnProxy_GloveModeThreads/real_time/threads:1", 0, true},
            {"16k death links on one recipient / 16k recipients", "BM_DeathLinks_OneRecipient/16384",
             "BM_DeathLinks_RecipientEach/16384", 2},
            {"callback list add+remove, 4096 kept / 16 kept", "BM_CallbackList_AddRemove/4096",
             "BM_CallbackList_AddRemove/16", 1.5},
    };
    std::printf("\n%-52s %10s %8s  %s\n", "ratio", "measured", "target", "");
    for (const Ratio& r : ratios) {
        // Time rows pass when the ratio is low and rate rows when it is high, so both sides of a
        // row come from the same kind of figure.
        double a = r.rate ? c.rate(r.measured) : c.time(r.measured);
        double b = r.rate ? c.rate(r.floor) : c.time(r.floor);
        // Happens when a filter on the command line left out either benchmark or when it failed.
        // It also keeps the division below from having a zero divisor.
        if (a == 0 || b == 0) {
            std::printf("%-52s %10s\n", r.what, "not run");
            continue;
        }
        double ratio = a / b;
        // For a time row with target 2.5, a ratio of 2.40 is "met" and 2.60 is "MISSED". For a
        // rate row with target 1.8 it is the other way round: 1.90 is "met" and 1.70 is "MISSED".
        const char* verdict = r.target == 0 ? "" : (r.rate ? ratio >= r.target : ratio <= r.target) ? "met" : "MISSED";
        char target[16] = "-";
        if (r.target != 0) std::snprintf(target, sizeof target, "%s%.2f", r.rate ? ">=" : "<=", r.target);
        std::printf("%-52s %10.2f %8s  %s\n", r.what, ratio, target, verdict);
    }

    // Allocations: a thread reuses the parcels it deleted and a success shares one status object, so a steady
    // call allocates nothing; the receiving stub of notifyGripEvents makes the vector its implementation takes.
    World& w = world();
    bool result = false;
    double call = allocationsPer([&] { (void)w.proxy->hwTsSetGloveMode(true, &result); });
    double oneway = allocationsPer([&] { (void)w.gripProxy->notifyGripEvents(kGrip16); });
    ndk::SpAIBinder local = w.service->asBinder();
    // Transacts on the service's local binder, with no proxy or loopback between, so it counts
    // what the receiving side and its two parcels cost. The reply belongs to the caller and is
    // deleted each round, which lets the next round reuse it.
    double dispatch = allocationsPer([&] {
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        AIBinder_prepareTransaction(local.get(), &in);
        AParcel_writeBool(in, true);
        AIBinder_transact(local.get(), 19, &in, &out, FLAG_PRIVATE_VENDOR);
        AParcel_delete(in);
        AParcel_delete(out);
    });
    std::printf("\n%-52s %10s %8s  %s\n", "heap allocations", "per call", "allowed", "");
    auto line = [](const char* what, double n, int allowed) {
        // Compares the exact average, not the two decimals shown. A single allocation in 1000
        // calls is 0.001, which prints as 0.00 and still counts as "MISSED" where 0 is allowed.
        std::printf("%-52s %10.2f %8d  %s\n", what, n, allowed, n <= allowed ? "met" : "MISSED");
    };
    line("two-way hwTsSetGloveMode", call, 0);
    line("one-way notifyGripEvents (the stub's vector)", oneway, 1);
    line("dispatch of code 19, its request and reply parcels", dispatch, 0);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows from argv, so anything left is a mistyped or
    // unknown option, and the program stops before a long run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    // The collector is passed as the display reporter, so it must outlive this call and
    // printSummary must come after it. The summary's verdicts are printed only and do not affect
    // the exit code.
    benchmark::RunSpecifiedBenchmarks(&collector);
    printSummary(collector);
    benchmark::Shutdown();
    return 0;
}
