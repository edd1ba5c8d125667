// A local binder class for the runtime's tests: it counts what happens to it and answers a few codes.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace probe {

// A binder as a kEchoBinders call received it; no reference is kept, so compare it only while it lives.
struct Received {
    AIBinder* binder;
    bool remote;
};

struct Probe {
    Probe() = default;
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    // A binder may outlive its last visible reference for a moment (a death notice still holds it), so this
    // waits for every binder made on this probe to be destroyed, and fails the test if one is not.
    ~Probe();

    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> transactions{0};
    // Returned by every transaction when not STATUS_OK, before anything is read.
    std::atomic<binder_status_t> answer{STATUS_OK};
    // Deleted by onDestroy, when set.
    AIBinder_Weak* weakToDeleteOnDestroy = nullptr;
    // What the last kRecordRequest call received: the parcel it was handed and all of its bytes.
    const AParcel* lastRequest = nullptr;
    std::vector<uint8_t> lastRequestBytes;
    // Every binder kEchoBinders calls read, in order.
    std::mutex receivedMutex;
    std::vector<Received> received;
    // What the last dump received; the dump also writes "dump" and each argument, one a line, to its fd.
    int dumpFd = -1;
    uint32_t dumpArgs = 0;
    binder_status_t dumpAnswer = STATUS_OK;
    // The last shell command: it reads what its input holds, writes that with "out: " to its output and its
    // arguments, space-separated, to its error, and answers shellAnswer.
    uint32_t shellArgs = 0;
    binder_status_t shellAnswer = STATUS_OK;
    // The calling uid a dump or shell command saw.
    uid_t callerSeen = 0;
};

// Reads an int32 after the token and answers it plus one.
constexpr transaction_code_t kAddOne = FIRST_CALL_TRANSACTION;
// Reads an int32 count and that many binders, and answers them in the same order.
constexpr transaction_code_t kEchoBinders = FIRST_CALL_TRANSACTION + 1;
// Records the request's bytes, then writes an int32 7 into the reply.
constexpr transaction_code_t kRecordRequest = FIRST_CALL_TRANSACTION + 2;
// Reads an int32 count and that many file descriptors, and answers them in the same order.
constexpr transaction_code_t kEchoFileDescriptors = FIRST_CALL_TRANSACTION + 3;
// The last interface code.
constexpr transaction_code_t kLastCode = LAST_CALL_TRANSACTION;

// The class "test.Probe", whose onCreate takes a Probe* and keeps it as user data. It has dump and shell-command
// callbacks.
const AIBinder_Class* probeClass();
// Another class with the same descriptor.
const AIBinder_Class* probeTwinClass();
// A class with the descriptor "test.Other" and neither dump nor shell-command callback.
const AIBinder_Class* otherClass();

Probe* probeOf(AIBinder* binder);

// A request for binder (its token first), with value as the only argument; sends it with code and flags.
// On success, *reply receives the reply (null otherwise); the caller deletes it.
binder_status_t call(AIBinder* binder, transaction_code_t code, int32_t value, AParcel** reply,
                     binder_flags_t flags = 0);

// Calls kAddOne and reads the answer into *result.
binder_status_t addOne(AIBinder* binder, int32_t value, int32_t* result);

// All the bytes of a parcel without binder objects.
std::vector<uint8_t> bytesOf(const AParcel* parcel);

}  // namespace probe
