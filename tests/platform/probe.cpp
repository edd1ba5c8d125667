/*
 * Gives tests binder classes whose callbacks record what they are handed in a Probe and answer as
 * that Probe is set to. The Probe goes in as the creation argument and comes back as the binder's
 * user data, which is how the callbacks find it. A request built by call ends up in onTransact,
 * which counts it, applies the preset answer and then chooses by code. Creations and destructions
 * are counted, and the Probe's destructor waits for the counts to match, so a Probe must outlive
 * its binders.
 */
#include "probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace probe {
namespace {

void* onCreate(void* args) {
    ++static_cast<Probe*>(args)->created;
    return args;
}

void onDestroy(void* userData) {
    auto* probe = static_cast<Probe*>(userData);
    AIBinder_Weak_delete(probe->weakToDeleteOnDestroy);
    // Cleared so that another binder of the same probe does not delete it a second time.
    probe->weakToDeleteOnDestroy = nullptr;
    // Last: once it is counted, the probe may go.
    ++probe->destroyed;
}

// Reads a count and then that many binders, and writes them back in the same order. A count of 0
// or less gives a reply holding just the count.
binder_status_t echoBinders(Probe* probe, const AParcel* in, AParcel* out) {
    int32_t count = 0;
    if (binder_status_t status = AParcel_readInt32(in, &count); status != STATUS_OK) return status;
    if (binder_status_t status = AParcel_writeInt32(out, count); status != STATUS_OK) return status;
    for (int32_t i = 0; i < count; ++i) {
        AIBinder* binder = nullptr;
        binder_status_t status = AParcel_readStrongBinder(in, &binder);
        if (status == STATUS_OK) {
            std::lock_guard<std::mutex> lock(probe->receivedMutex);
            probe->received.push_back(Received{binder, AIBinder_isRemote(binder)});
        }
        if (status == STATUS_OK) status = AParcel_writeStrongBinder(out, binder);
        // Drops the reference the read gave: after the write, so the binder is still held while it
        // is written, and before the return, so a failed write releases it too.
        AIBinder_decStrong(binder);
        if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
}

binder_status_t echoFileDescriptors(const AParcel* in, AParcel* out) {
    int32_t count = 0;
    if (binder_status_t status = AParcel_readInt32(in, &count); status != STATUS_OK) return status;
    if (binder_status_t status = AParcel_writeInt32(out, count); status != STATUS_OK) return status;
    for (int32_t i = 0; i < count; ++i) {
        int fd = -1;
        binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
        if (status == STATUS_OK) status = AParcel_writeParcelFileDescriptor(out, fd);
        // The reply parcel holds a copy of its own, so this one is closed even if the write
        // failed. A null record gives -1, which is passed on and needs no close.
        if (fd >= 0) close(fd);
        if (status != STATUS_OK) return status;
    }
    return STATUS_OK;
}

// write may take only part of the text: of 10 bytes with 4 taken, the next round sends 6 from
// offset 4. An error ends the loop quietly.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Allocates nothing for kAddOne, nor for kEchoBinders while Probe::received has room, so that the allocation
// tests count the runtime's own allocations only.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    Probe* probe = probeOf(binder);
    ++probe->transactions;
    // A preset answer ends the transaction before the request is read or the reply written, but
    // after it was counted.
    if (binder_status_t answer = probe->answer.load(); answer != STATUS_OK) return answer;
    switch (code) {
        case kAddOne: {
            int32_t value = 0;
            binder_status_t status = AParcel_readInt32(in, &value);
            return status != STATUS_OK ? status : AParcel_writeInt32(out, value + 1);
        }
        case kEchoBinders:
            return echoBinders(probe, in, out);
        case kEchoFileDescriptors:
            return echoFileDescriptors(in, out);
        case kRecordRequest:
            probe->lastRequest = in;
            probe->lastRequestBytes = bytesOf(in);
            return AParcel_writeInt32(out, 7);
        // Unknown codes succeed with an empty reply.
        default:
            return STATUS_OK;
    }
}

binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs) {
    Probe* probe = probeOf(binder);
    probe->dumpFd = fd;
    probe->dumpArgs = numArgs;
    probe->callerSeen = AIBinder_getCallingUid();
    std::string text = "dump\n";
    for (uint32_t i = 0; i < numArgs; ++i) text += std::string(args[i]) + "\n";
    writeAll(fd, text);
    return probe->dumpAnswer;
}

binder_status_t onShellCommand(AIBinder* binder, int in, int out, int err, const char** args, uint32_t numArgs) {
    Probe* probe = probeOf(binder);
    probe->shellArgs = numArgs;
    probe->callerSeen = AIBinder_getCallingUid();
    std::string input;
    char buffer[256];
    // Reads until end of file or an error, so the sender has to close its end before any output
    // appears.
    for (ssize_t n; (n = read(in, buffer, sizeof buffer)) > 0;) input.append(buffer, static_cast<size_t>(n));
    writeAll(out, "out: " + input);
    std::string joined;
    for (uint32_t i = 0; i < numArgs; ++i) joined += (i > 0 ? " " : "") + std::string(args[i]);
    writeAll(err, joined);
    return probe->shellAnswer;
}

AIBinder_Class* defineWithDump(const char* descriptor) {
    AIBinder_Class* clazz = AIBinder_Class_define(descriptor, onCreate, onDestroy, onTransact);
    AIBinder_Class_setOnDump(clazz, onDump);
    AIBinder_Class_setHandleShellCommand(clazz, onShellCommand);
    return clazz;
}

}  // namespace

const AIBinder_Class* probeClass() {
    static const AIBinder_Class* clazz = defineWithDump("test.Probe");
    return clazz;
}

// Same descriptor as probeClass but a separate class object; its own static keeps the two pointers
// apart.
const AIBinder_Class* probeTwinClass() {
    static const AIBinder_Class* clazz = defineWithDump("test.Probe");
    return clazz;
}

const AIBinder_Class* otherClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define("test.Other", onCreate, onDestroy, onTransact);
    return clazz;
}

Probe::~Probe() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a leaked binder into a failed expectation instead of an endless wait.
    while (destroyed.load() < created.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(destroyed.load(), created.load()) << "a binder outlived its probe";
}

Probe* probeOf(AIBinder* binder) { return static_cast<Probe*>(AIBinder_getUserData(binder)); }

binder_status_t call(AIBinder* binder, transaction_code_t code, int32_t value, AParcel** reply, binder_flags_t flags) {
    *reply = nullptr;
    AParcel* in = nullptr;
    if (binder_status_t status = AIBinder_prepareTransaction(binder, &in); status != STATUS_OK) return status;
    if (binder_status_t status = AParcel_writeInt32(in, value); status != STATUS_OK) {
        AParcel_delete(in);
        return status;
    }
    // Takes over the request parcel whatever the outcome, which is why in is deleted only on the
    // failed write above.
    return AIBinder_transact(binder, code, &in, reply, flags);
}

binder_status_t addOne(AIBinder* binder, int32_t value, int32_t* result) {
    AParcel* reply = nullptr;
    binder_status_t status = call(binder, kAddOne, value, &reply);
    if (status == STATUS_OK) status = AParcel_readInt32(reply, result);
    AParcel_delete(reply);
    return status;
}

std::vector<uint8_t> bytesOf(const AParcel* parcel) {
    std::vector<uint8_t> bytes(static_cast<size_t>(AParcel_getDataSize(parcel)));
    EXPECT_EQ(STATUS_OK, AParcel_marshal(parcel, bytes.data(), 0, bytes.size()));
    return bytes;
}

}  // namespace probe
