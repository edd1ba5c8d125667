// A raw ping-pong over the Linux binder driver between two processes, written against the kernel's UAPI header
// alone. The parent becomes the context manager and echoes every two-way call; a forked child sends one one-way
// call and then N two-way calls to handle 0, each with a payload, and checks the echoes. It is the floor that a
// driver transport built on the same device is measured against.
//
//   driver_smoke [--device=/dev/binder] [--rounds=200]
//
// Exits 0 when every check passed; each check prints one "ok:" or "FAIL:" line.

#include <fcntl.h>
#include <linux/android/binder.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "raw_driver.h"

namespace {

using rawbinder::call;
using rawbinder::Connection;
using rawbinder::errnoText;
using rawbinder::outgoing;
using rawbinder::readArg;
using rawbinder::returnName;

// What the manager node carries; the driver hands both back on every call to handle 0.
constexpr binder_uintptr_t kManagerPtr = 0x6d616e61676572;
constexpr binder_uintptr_t kManagerCookie = 0xc0c0a;

constexpr uint32_t kCodePing = 1;    // two-way: the reply echoes the payload
constexpr uint32_t kCodeOneWay = 2;  // one-way: no reply
constexpr uint32_t kCodeDone = 3;    // two-way: the reply is the manager's Tally; the manager then stops

// Sizes cycle from round to round, so buffers of many sizes are allocated and freed in both mappings.
constexpr size_t kPingSizes[] = {0, 1, 24, 1000, 4096, 65536, 8};

// The manager's count of what it received, returned as the reply to the done call.
struct Tally {
    uint32_t twoWay = 0;
    uint32_t oneWay = 0;
    uint32_t bad = 0;  // calls that failed a check on the manager's side
};

int g_failures = 0;

// Prints one check; `why` is the error text of a failed step, printed after the claim when there is one.
void check(const char* who, bool ok, const std::string& what, const std::string& why = "") {
    std::printf("%s: %s: %s%s%s\n", who, ok ? "ok" : "FAIL", what.c_str(), why.empty() ? "" : ": ", why.c_str());
    if (!ok) ++g_failures;
}


std::vector<uint8_t> pingPayload(uint32_t round) {
    std::vector<uint8_t> payload(kPingSizes[round % std::size(kPingSizes)]);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(round * 131 + i * 7 + (i >> 8));
    return payload;
}

std::vector<uint8_t> oneWayPayload() {
    const char text[] = "a one-way call to the context manager";
    return std::vector<uint8_t>(text, text + sizeof text);
}

// ---- The client ----

struct RoundTrips {
    std::string error;  // "" when every round trip echoed its payload
    uint32_t done = 0;
    std::chrono::nanoseconds elapsed{0};
};

// Makes `rounds` two-way calls to handle 0 with pingPayload(round) and checks each echo; stops at the first
// failure. The time covers the whole loop; making and comparing the payloads is small next to a round trip.
RoundTrips pingPong(Connection& c, uint32_t rounds) {
    RoundTrips result;
    std::vector<uint8_t> reply;
    const auto start = std::chrono::steady_clock::now();
    for (; result.done < rounds; ++result.done) {
        const std::vector<uint8_t> payload = pingPayload(result.done);
        result.error = call(c, kCodePing, 0, payload, &reply);
        if (result.error.empty() && reply != payload)
            result.error = "the echo of " + std::to_string(payload.size()) + " bytes differs";
        if (!result.error.empty()) {
            result.error = "round " + std::to_string(result.done) + ": " + result.error;
            break;
        }
    }
    result.elapsed = std::chrono::steady_clock::now() - start;
    return result;
}

int runClient(const char* device, uint32_t rounds) {
    const char* who = "client";
    Connection c;
    const std::string opened = c.open(device);
    check(who, opened.empty(), "opened and mapped its own connection to " + std::string(device), opened);
    if (!opened.empty()) return 1;

    flat_binder_object manager{};
    manager.hdr.type = BINDER_TYPE_BINDER;
    const int refused = ioctl(c.fd(), BINDER_SET_CONTEXT_MGR_EXT, &manager) < 0 ? errno : 0;
    check(who, refused == EBUSY, "a second context manager is refused with EBUSY",
          refused == EBUSY ? ""
          : refused == 0   ? "it was accepted"
                           : std::strerror(refused));

    std::vector<uint8_t> none;
    const std::string sent = call(c, kCodeOneWay, TF_ONE_WAY, oneWayPayload(), &none);
    check(who, sent.empty(), "a one-way call to handle 0 completes without a reply", sent);

    const RoundTrips trips = pingPong(c, rounds);
    check(who, trips.error.empty(),
          std::to_string(trips.done) + " of " + std::to_string(rounds) +
                  " two-way calls to handle 0 came back with their payloads echoed",
          trips.error);
    if (trips.done > 0) {
        const double us = std::chrono::duration<double, std::micro>(trips.elapsed).count();
        std::printf("client: %u round trips took %.0f us, %.1f us each\n", trips.done, us, us / trips.done);
    }

    std::vector<uint8_t> reply;
    const std::string done = call(c, kCodeDone, 0, {}, &reply);
    Tally tally;
    const bool sized = done.empty() && reply.size() == sizeof tally;
    if (sized) std::memcpy(&tally, reply.data(), sizeof tally);
    check(who, sized, "the done call is answered with the manager's tally", done);
    if (sized)
        check(who, tally.twoWay == rounds && tally.oneWay == 1 && tally.bad == 0,
              "the manager counted " + std::to_string(tally.twoWay) + " two-way calls, " +
                      std::to_string(tally.oneWay) + " one-way call and " + std::to_string(tally.bad) + " bad ones");

    // Frees the done call's reply buffer, still queued.
    const std::string flushed = c.exchange(false);
    check(who, flushed.empty(), "the free of the last reply buffer is sent", flushed);
    return g_failures == 0 ? 0 : 1;
}

// ---- The manager ----

// Checks one incoming call, frees its buffer and sends the reply a two-way call needs. Returns true for the done
// call. Problems are counted in the tally, the first few also printed.
bool handle(Connection& c, const binder_transaction_data& td, pid_t client, Tally* tally) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(td.data.ptr.buffer));
    const std::vector<uint8_t> payload(bytes, bytes + td.data_size);  // copied out before the buffer is freed
    c.put(BC_FREE_BUFFER, td.data.ptr.buffer);

    const bool oneWay = td.flags & TF_ONE_WAY;
    std::string problem;
    if (td.target.ptr != kManagerPtr || td.cookie != kManagerCookie)
        problem = "the call does not carry the manager node's ptr and cookie";
    else if (td.sender_euid != geteuid())
        problem = "sender euid " + std::to_string(td.sender_euid);
    else if (td.sender_pid != (oneWay ? 0 : client))  // one-way calls do not name their sender
        problem = "sender pid " + std::to_string(td.sender_pid);
    else if (td.offsets_size != 0)
        problem = "the call carries objects";

    std::vector<uint8_t> answer;
    switch (td.code) {
        case kCodePing:
            if (problem.empty() && (oneWay || payload != pingPayload(tally->twoWay)))
                problem = "two-way call " + std::to_string(tally->twoWay) + " has the wrong flags or payload";
            ++tally->twoWay;
            answer = payload;
            break;
        case kCodeOneWay:
            if (problem.empty() && (!oneWay || payload != oneWayPayload()))
                problem = "the one-way call has the wrong flags or payload";
            ++tally->oneWay;
            break;
        case kCodeDone:
            break;
        default:
            problem = "unknown code " + std::to_string(td.code);
    }
    if (!problem.empty() && ++tally->bad <= 5) std::printf("manager: FAIL: %s\n", problem.c_str());
    if (td.code == kCodeDone) {
        answer.resize(sizeof *tally);
        std::memcpy(answer.data(), tally, sizeof *tally);
    }
    if (!oneWay) {
        c.put(BC_REPLY, outgoing(0, 0, answer));
        // The driver copies `answer` while it takes the reply, so send it before the vector goes away.
        if (std::string e = c.exchange(false); !e.empty()) {
            std::printf("manager: FAIL: sending the reply: %s\n", e.c_str());
            ++tally->bad;
        }
    }
    return td.code == kCodeDone;
}

// Serves calls to the manager node until the done call is answered. `clientGone` reaches end of file when the
// client has exited, so a client that dies early ends the loop instead of leaving it blocked. Returns "" or why
// it stopped early.
std::string serve(Connection& c, pid_t client, int clientGone, Tally* tally) {
    c.put(BC_ENTER_LOOPER);
    for (;;) {
        if (std::string e = c.exchange(false); !e.empty()) return e;
        pollfd fds[2] = {{c.fd(), POLLIN, 0}, {clientGone, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errnoText("poll");
        }
        if (!(fds[0].revents & POLLIN)) {
            if (fds[1].revents != 0) return "the client exited before its done call";
            continue;
        }
        if (std::string e = c.exchange(true); !e.empty()) return e;
        uint32_t cmd;
        const uint8_t* arg;
        while (c.next(&cmd, &arg)) {
            switch (cmd) {
                case BR_NOOP:
                case BR_TRANSACTION_COMPLETE:
                    break;  // the driver took one of our replies
                case BR_TRANSACTION:
                    if (handle(c, readArg<binder_transaction_data>(arg), client, tally)) return "";
                    break;
                default:
                    return "unexpected " + returnName(cmd);
            }
        }
    }
}

int runManager(const char* device, uint32_t rounds) {
    const char* who = "manager";
    Connection c;
    const std::string opened = c.open(device);
    check(who, opened.empty(),
          "opened " + std::string(device) + ", protocol version " + std::to_string(BINDER_CURRENT_PROTOCOL_VERSION) +
                  ", mapped read-only",
          opened);
    if (!opened.empty()) return 1;

    flat_binder_object manager{};
    manager.hdr.type = BINDER_TYPE_BINDER;
    manager.binder = kManagerPtr;
    manager.cookie = kManagerCookie;
    const bool became = ioctl(c.fd(), BINDER_SET_CONTEXT_MGR_EXT, &manager) == 0;
    check(who, became, "became the context manager", became ? "" : errnoText("BINDER_SET_CONTEXT_MGR_EXT"));
    if (!became) return 1;

    int gone[2];
    if (pipe(gone) < 0) {
        check(who, false, errnoText("pipe"));
        return 1;
    }
    std::fflush(stdout);
    const pid_t self = getpid();
    const pid_t client = fork();
    if (client < 0) {
        check(who, false, errnoText("fork"));
        return 1;
    }
    if (client == 0) {
        // A client left behind by a killed manager would print into whatever runs next.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != self) _exit(1);
        c.dropInheritedCopy();
        close(gone[0]);
        const int rc = runClient(device, rounds);
        std::fflush(stdout);
        _exit(rc);  // the write end of `gone` closes with the process
    }
    close(gone[1]);

    Tally tally;
    const std::string served = serve(c, client, gone[0], &tally);
    check(who, served.empty(), "served the client until its done call", served);
    if (!served.empty()) kill(client, SIGKILL);  // it may still be waiting on a reply
    check(who, tally.bad == 0,
          "every call reached the manager node from the client's pid and euid with the expected payload");

    int status = 0;
    const bool reaped = waitpid(client, &status, 0) == client;
    check(who, reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the client exited with status 0");
    close(gone[0]);
    return g_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the two processes' lines interleave whole
    std::string device = "/dev/binder";
    unsigned long rounds = 200;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        char* end = nullptr;
        bool valid = true;
        if (arg.rfind("--device=", 0) == 0) {
            device = arg.substr(9);
        } else if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::strtoul(arg.c_str() + 9, &end, 10);
            valid = *end == '\0' && rounds > 0 && rounds <= 1000000;
        } else {
            valid = false;
        }
        if (!valid) {
            std::fprintf(stderr, "usage: %s [--device=/dev/binder] [--rounds=N]\n", argv[0]);
            return 2;
        }
    }
    const int rc = runManager(device.c_str(), static_cast<uint32_t>(rounds));
    std::printf("driver_smoke %s: %s\n", device.c_str(), rc == 0 ? "PASS" : "FAIL");
    return rc;
}
