// A shell command's input, read only while the caller that gave it is there.
//
// The descriptor is the caller's own open file (a pipe, a file, its terminal), shared with it: a service that read
// it for as long as it stays open would go on taking what is typed there after the caller has gone. So it is read
// until its end, but no longer than its caller lives (a process that has ended, or whose pid names another process
// since, ends the reading at the next look, kLookEveryMs at most apart), nor past a size and a time. A read waits
// only for bytes that poll and FIONREAD have said are there. A terminal this process may not read (it runs in the
// terminal's background and ignores SIGTTIN, as tp-service does) ends the reading with a message.
//
// Threads: any; nothing is shared between calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tptools {

constexpr std::chrono::milliseconds kLookEveryMs{100};
// How long a shell command's input may take to end, however slowly it comes.
constexpr std::chrono::minutes kMaxShellInputTime{10};

// A process as /proc shows it when made: gone() once it has ended (a zombie included) or its pid names a
// process started since. A pid of 0 or less (a caller in another pid namespace), or one /proc does not show, is
// never gone.
class CallerProcess {
   public:
    explicit CallerProcess(pid_t pid);
    bool gone() const;
    pid_t pid() const { return mPid; }

   private:
    pid_t mPid;
    unsigned long long mStart;  // its start time (processStartTime); 0 when unknown
};

// Reads fd to its end into *input: true, or false with *why (for people) when the caller went first, more than
// maxBytes came, maxTime passed or fd could not be read; nothing is kept then.
bool readCallerInput(int fd, const CallerProcess& caller, size_t maxBytes, std::chrono::milliseconds maxTime,
                     std::string* input, std::string* why);

}  // namespace tptools
