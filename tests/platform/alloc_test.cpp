// Allocations made by the runtime on its common paths, counted through the global operator new, which this
// binary replaces (the runtime's parcels grow through the nothrow form, counted too).
#include <android/binder_ibinder.h>
#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <binder_host.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "probe.h"

namespace {
std::atomic<long> gAllocations{0};

void* countedAllocation(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that the compiler does not pair a free with the operator new it sees at a call site.
[[gnu::noinline]] void release(void* memory) noexcept { std::free(memory); }
}  // namespace

void* operator new(std::size_t size) {
    if (void* memory = countedAllocation(size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }

namespace {

long allocationsDuring(const std::function<void()>& action) {
    const long before = gAllocations.load();
    action();
    return gAllocations.load() - before;
}

class Allocations : public ::testing::Test {
   protected:
    Allocations() {
        local = AIBinder_new(probe::probeClass(), &object);
        remote = ABinderHost_newLoopback(local);
        EXPECT_TRUE(AIBinder_associateClass(remote, probe::probeClass()));
        object.received.reserve(16);  // so that recording what kEchoBinders receives allocates nothing
        for (auto& p : others) otherBinders.push_back(AIBinder_new(probe::probeClass(), &p));
        otherBinders.reserve(otherBinders.size() + 1);
    }
    ~Allocations() override {
        for (AIBinder* binder : otherBinders) AIBinder_decStrong(binder);
        AIBinder_decStrong(remote);
        AIBinder_decStrong(local);
    }

    probe::Probe object;
    probe::Probe others[5];
    AIBinder* local;
    AIBinder* remote;
    std::vector<AIBinder*> otherBinders;
};

TEST_F(Allocations, SuccessAndSmallParcelsAllocateNothing) {
    AParcel* parcel = AParcel_create();
    const char text[] = "a short string";
    struct Case {
        const char* name;
        long expected;
        std::function<void()> action;
    };
    const Case cases[] = {
            {"success statuses", 0,
             [] {
                 AStatus_delete(AStatus_newOk());
                 AStatus_delete(AStatus_fromStatus(STATUS_OK));
                 AStatus_delete(AStatus_fromExceptionCode(EX_NONE));
             }},
            // 100 bytes, then 64 and 16 for the binders: all within the 256 inline bytes.
            {"values within the inline buffer", 0,
             [&] {
                 for (int i = 0; i < 20; ++i) AParcel_writeInt32(parcel, i);
                 AParcel_writeString(parcel, text, sizeof text - 1);
             }},
            {"four binders", 0,
             [&] {
                 for (int i = 0; i < 4; ++i) AParcel_writeStrongBinder(parcel, otherBinders[static_cast<size_t>(i)]);
             }},
            {"a fifth binder grows the object table once", 1,
             [&] { AParcel_writeStrongBinder(parcel, otherBinders[4]); }},
            // 180 + 160 bytes: one geometric step holds them all.
            {"growing beyond the inline buffer", 1,
             [&] {
                 for (int i = 0; i < 20; ++i) AParcel_writeInt64(parcel, i);
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, allocationsDuring(c.action));
    }
    AParcel_delete(parcel);
}

// A thread reuses the parcels it deleted, so its calls allocate nothing once it has some; builds under
// AddressSanitizer allocate every parcel (one, the reply, per call), so that a parcel used after its delete is
// reported.
TEST_F(Allocations, ASmallCallAllocatesNoParcelOnceItsThreadHasDeletedSome) {
    // A call takes two parcels: its request and its reply.
    AParcel* request = AParcel_create();
    AParcel_delete(AParcel_create());
    AParcel_delete(request);
    const long reused = allocationsDuring([] { AParcel_delete(AParcel_create()); });
    ASSERT_LE(reused, 1);
    const long perCall = reused == 0 ? 0 : 1;
    // Binders whose loopback remotes already exist cross without allocating.
    AIBinder* otherRemote = ABinderHost_newLoopback(otherBinders[0]);
    struct Case {
        const char* name;
        AIBinder* target;
        transaction_code_t code;
        binder_flags_t flags;
        bool withBinders;
    };
    const Case cases[] = {
            {"local", local, probe::kAddOne, 0, false},
            {"loopback, two-way", remote, probe::kAddOne, 0, false},
            {"loopback, one-way", remote, probe::kAddOne, FLAG_ONEWAY, false},
            {"loopback, binders both ways", remote, probe::kEchoBinders, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AParcel* in = nullptr;
        ASSERT_EQ(STATUS_OK, AIBinder_prepareTransaction(c.target, &in));
        if (c.withBinders) {
            AParcel_writeInt32(in, 2);
            AParcel_writeStrongBinder(in, otherBinders[0]);
            AParcel_writeStrongBinder(in, otherRemote);
        } else {
            AParcel_writeInt32(in, 1);
        }
        AParcel* out = nullptr;
        binder_status_t status = STATUS_UNKNOWN_ERROR;
        EXPECT_EQ(perCall,
                  allocationsDuring([&] { status = AIBinder_transact(c.target, c.code, &in, &out, c.flags); }));
        EXPECT_EQ(STATUS_OK, status);
        AParcel_delete(out);
    }
    AIBinder_decStrong(otherRemote);
}

}  // namespace
