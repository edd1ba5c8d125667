// One thread's conversation with the binder driver: its queue of commands, its read buffer, and the loop that
// serves what the driver hands it (while it waits for a reply, or for good as a pool thread).
//
// The state of a thread is made on its first use and released when the thread exits, after every C++
// thread-local destructor of the thread has run, so runtime calls from those destructors (and from static
// destructors on the main thread, whose state is never released) find it alive; a call made even later starts a
// fresh state, released in turn. Only its own thread touches it.
#pragma once

#include <android/binder_ibinder.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver_wire.h"
#include "transport.h"

namespace hostbinder {

// Commands made on any thread (reference changes, death notices), sent at once through that thread's state.
class CommandList {
   public:
    void put(uint32_t cmd, const void* arg, size_t size);
    // A command whose argument is binder_handle_cookie, which is packed: 4 + 8 bytes.
    void putHandleCookie(uint32_t cmd, uint32_t handle, uint64_t cookie);
    bool empty() const { return mBytes.empty(); }
    // STATUS_OK once the driver consumed every command; a failure status otherwise.
    binder_status_t send();

   private:
    std::vector<uint8_t> mBytes;
};

class ThreadState;

// The calling thread's state; null only when no memory is left for it.
ThreadState* currentThreadState();

// Sends wire to handle on the calling thread; a two-way call waits for the reply (serving calls that arrive
// meanwhile) and fills reply (empty on entry). A failure status when no state can be made.
binder_status_t driverTransact(uint32_t handle, transaction_code_t code, const WireBuffer& wire, binder_flags_t flags,
                               AParcel* reply);

// Serves the driver on the calling thread until the connection fails. entered: the thread joined on its own
// (ABinderProcess_joinThreadPool or the pool's first thread) rather than at the driver's request.
void driverJoinLoop(bool entered);

// Encodes parcel for the driver, registering the local binders it carries as nodes being sent. The caller calls
// finishSend(wire objects) once the driver has taken the buffer (or refused it).
binder_status_t encodeForDriver(const AParcel& parcel, WireBuffer* wire, std::vector<AIBinder*>* sending);
void finishSend(const std::vector<AIBinder*>& sending);

}  // namespace hostbinder
