// Checks the binder driver's complaints in the kernel log about what the suite's processes sent it. The driver
// reports most protocol misuse (a reference command on an unknown handle, freeing an unknown buffer, a death
// notice asked for twice, a looper registered without a request) only there, so this runs after the other tests
// and fails on any binder line the suite does not provoke on purpose.
//
// Only lines after the suite's last "xproc: suite start" mark count (suite.sh writes it where /dev/kmsg is
// writable); without the mark, or without the right to read the log, there is nothing to check and it says so.
#include <sys/klog.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What the suite provokes on purpose.
const char* const kProvoked[] = {
        "BINDER_SET_CONTEXT_MGR already set",  // a second context manager
        "ioctl 4018620d",                      // ... refused with EBUSY
        "undelivered",                         // work still queued for a process that has ended or been killed
        "still active",                        // a process killed in the middle of a transaction
        "send failed reply",                   // ... whose caller is then told
        "no address space",                    // a transaction larger than the receiver's mapping
        "cannot allocate buffer",              // ... said another way
        "/-28, size",                          // ... and the transaction failing with ENOSPC
        "allocated: ",                         // ... and the mapping's account printed with it
        "transaction failed",
        "cannot find target node",   // a call to handle 0 while no registry runs
        "call to 0:0 failed",        // ... and its failure
        "callbacks suppressed",      // the driver's rate limit on its own messages
        "/29189/",                   // BR_DEAD_REPLY: a call to a process the suite has killed or stopped
        "binder_alloc_buf, no vma",  // ... a one-way one that reaches it while it is torn down
        "reply target not found",    // a stopped process's reply to a caller that timed out and exited
};

// What the hostile peers of hostile_xproc provoke on purpose, and only they: the driver refusing transactions
// whose offsets or objects it cannot take (each refusal logs its cause, then the failed transaction).
const char* const kProvokedByHostilePeers[] = {
        "got transaction with invalid offset",                 // an offset past the data, misaligned, or at junk
        "got transaction with invalid data ptr",               // objects that overlap or come out of order
        "got transaction with invalid offsets size",           // an offsets size that is no multiple of 8
        "got transaction to invalid handle",                   // a call to a handle the peer does not own
        "got transaction with invalid handle",                 // a handle it does not own inside a transaction
        "translate handle failed",                             // ... the same, as the translation reports it
        "but target does not allow fds",                       // a file descriptor for a node that takes none
        "translate fd failed",                                 // ... the same, as the translation reports it
        "got transaction with invalid parent offset or type",  // a file descriptor array without its buffer
        "got transaction with too large buffer",               // a buffer object with no room for it
        "/29201/",                                             // BR_FAILED_REPLY: each of them failing
};

template <size_t N>
bool listed(const char* const (&texts)[N], const std::string& line) {
    for (const char* text : texts) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

bool provoked(const std::string& line, const std::string& run) {
    return listed(kProvoked, line) || (run.rfind("hostile_xproc", 0) == 0 && listed(kProvokedByHostilePeers, line));
}

}  // namespace

int main() {
    constexpr int kReadAll = 3;
    constexpr int kSizeBuffer = 10;
    const int size = klogctl(kSizeBuffer, nullptr, 0);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 0);
    const int n = size > 0 ? klogctl(kReadAll, buffer.data(), size) : -1;
    if (n < 0) {
        std::printf("kernel_log_check: the kernel log cannot be read here; nothing to check\n");
        return 0;
    }
    std::vector<std::string> lines;
    std::istringstream text(std::string(buffer.data(), static_cast<size_t>(n)));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    size_t start = lines.size();
    for (size_t i = lines.size(); i-- > 0;) {
        if (lines[i].find("xproc: suite start") != std::string::npos) {
            start = i;
            break;
        }
    }
    if (start == lines.size()) {
        std::printf("kernel_log_check: the log holds no mark of the suite's start; nothing to check\n");
        return 0;
    }
    std::string run = "(before the first test)";
    int seen = 0;
    int unexpected = 0;
    for (size_t i = start; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (const size_t mark = line.find("xproc: RUN "); mark != std::string::npos) {
            run = line.substr(mark + 11);
            continue;
        }
        if (line.find("binder") == std::string::npos) continue;
        ++seen;
        if (provoked(line, run)) continue;
        ++unexpected;
        std::printf("kernel_log_check: UNEXPECTED during %s: %s\n", run.c_str(), line.c_str());
    }
    std::printf("kernel_log_check: %d binder lines since the suite started, %d unexpected\n", seen, unexpected);
    return unexpected == 0 ? 0 : 1;
}
