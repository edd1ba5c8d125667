// The input of a shell command, handed to the service through a socket of tpctl's own rather than as tpctl's own
// descriptor: tpctl copies its input into the socket for as long as the command runs, so that the service never
// reads tpctl's terminal or pipe itself (a service in that terminal's background would be stopped by it, and
// one left reading after tpctl gave up would take what is typed next), and the input ends when tpctl stops
// relaying: at its own end, when the command returns, at the time-out, or when tpctl ends.
//
// Ownership: the relay owns tpctl's end of the socket and its thread; the service's end (serviceEnd) is shared
// with whoever passes it on, so that a call given up on still holds it. Threads: start and stop from one thread;
// the copying runs on a thread of its own and never blocks on either side (poll first).
#pragma once

#include <android/binder_auto_utils.h>

#include <memory>
#include <string>
#include <thread>

namespace tptools {

class InputRelay {
   public:
    InputRelay() = default;
    ~InputRelay() { stop(); }
    InputRelay(const InputRelay&) = delete;
    InputRelay& operator=(const InputRelay&) = delete;

    // Starts copying from (not owned; left open, its file's flags untouched). False with *error when no socket or
    // thread can be had.
    bool start(int from, std::string* error);
    // The descriptor to give the service: its input.
    const std::shared_ptr<ndk::ScopedFileDescriptor>& serviceEnd() const { return mServiceEnd; }
    // Ends the copying; the service reads the end of its input once the bytes copied so far. Idempotent.
    void stop();

   private:
    void copy();

    int mFrom = -1;
    std::shared_ptr<ndk::ScopedFileDescriptor> mServiceEnd;
    ndk::ScopedFileDescriptor mOwnEnd;
    ndk::ScopedFileDescriptor mStopRead, mStopWrite;  // a pipe: a byte, or its close, stops the copying
    std::thread mThread;
};

}  // namespace tptools
