// Hostile peers of the registry, tp-service and the test service, each a process that speaks the raw driver
// protocol (raw_driver.h) as an unprivileged uid and knows the runtime's wire format. They send what no runtime
// would: malformed transactions of every kind at a high rate, and callbacks registered with and without their
// class descriptor by peers that answer a question with the same registration again (nested or identical) or
// never answer at all. Each test then checks that a normal client is served promptly while the peers are there,
// that the driver's account of each server process (debugfs) is what it was before they came once they have
// gone, and that the servers wrote nothing. kernel_log_check expects the kernel log lines the peers provoke.
#include <aidl/vendor/quarn/hardware/tp/ITPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <android/binder_manager.h>
#include <binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binder.h"
#include "driver_thread.h"
#include "driver_wire.h"
#include "hostile_support.h"
#include "raw_driver.h"
#include "registry_protocol.h"
#include "test_touchscreen.h"
#include "xproc_support.h"

namespace xproc {
namespace {

using rawbinder::Connection;
using rawbinder::Outcome;
using rawbinder::ParcelWriter;
using rawbinder::Received;
using rawbinder::Transaction;
using rawbinder::WireBinder;
using rawbinder::WireLayout;

// The peers' uid, and the names the registry's policy lets it register.
constexpr uid_t kHostileUid = 4343;
constexpr char kHostileNames[] = "hostile.";

const char* device() {
    const char* name = std::getenv("BINDER_DEVICE");
    return name != nullptr && *name != '\0' ? name : "/dev/binder";
}

// ---- The driver's account of a process ----

constexpr char kDebugfsProcs[] = "/sys/kernel/debug/binder/proc/";

bool driverViewable() { return access(kDebugfsProcs, R_OK) == 0; }

// The driver's account of process pid (debugfs binder/proc/PID): its nodes, references, buffers and pending or
// running transactions, without the lines that only name a thread, whose number grows with the process's pool.
// Kernel pointers read as "ADDR": the kernel prints them hashed, or as "(____ptrval____)" until its hashing key is
// ready, which may happen between two views.
std::string driverView(pid_t pid) {
    static const std::regex kPointer("\\(____ptrval____\\)|\\b[0-9a-f]{16}\\b");
    std::ifstream in(kDebugfsProcs + std::to_string(pid));
    std::string view;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("proc ", 0) == 0 || line.rfind("context ", 0) == 0 || line.rfind("  thread ", 0) == 0) continue;
        view += std::regex_replace(line, kPointer, "ADDR") + "\n";
    }
    return view;
}

// What a server holds that a peer could make it leak: the driver's account of it, and its open descriptors.
std::string serverView(pid_t pid) {
    return driverView(pid) + "open file descriptors: " + std::to_string(openDescriptors(pid)) + "\n";
}

// Whether the main thread of process pid serves the driver's loop now (its looper state, in debugfs, has
// BINDER_LOOPER_STATE_ENTERED): what it sent before it joined has reached the driver then.
bool mainThreadLoops(pid_t pid) {
    std::ifstream in(kDebugfsProcs + std::to_string(pid));
    const std::string thread = "  thread " + std::to_string(pid) + ": l ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(thread, 0) == 0) return (std::strtoul(line.c_str() + thread.size(), nullptr, 16) & 0x02) != 0;
    }
    return false;
}

// The lines of one view that the other lacks, each marked with the view it is in ("" when the views are the
// same), at most a screenful.
std::string viewDifference(const std::string& before, const std::string& now) {
    auto linesOf = [](const std::string& view) {
        std::multiset<std::string> lines;
        std::istringstream in(view);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        return lines;
    };
    const std::multiset<std::string> was = linesOf(before);
    const std::multiset<std::string> is = linesOf(now);
    std::vector<std::string> gone;
    std::vector<std::string> come;
    std::set_difference(was.begin(), was.end(), is.begin(), is.end(), std::back_inserter(gone));
    std::set_difference(is.begin(), is.end(), was.begin(), was.end(), std::back_inserter(come));
    std::string difference;
    size_t shown = 0;
    for (const auto& [mark, lines] : {std::make_pair("before: ", &gone), std::make_pair("now:    ", &come)}) {
        for (const std::string& line : *lines) {
            if (shown++ < 20) difference += mark + line + "\n";
        }
    }
    if (shown > 20) difference += "... and " + std::to_string(shown - 20) + " lines more\n";
    return difference;
}

// ---- The hostile peer ----

// One peer: a raw connection of its own, opened as root and then used as kHostileUid. Lives in a forked child;
// what goes wrong is printed and counted, and the count is the child's exit status.
class Peer {
   public:
    bool open() {
        const std::string error = mConnection.open(device());
        // The nice level the driver gives a thread that waits for work is the opener's, which a process without
        // root may only take within its RLIMIT_NICE.
        const rlimit nice{20, 20};
        if (!error.empty() || setrlimit(RLIMIT_NICE, &nice) != 0 || !becomeUid(kHostileUid)) {
            fail("cannot open " + std::string(device()) + " as uid " + std::to_string(kHostileUid) + ": " + error);
            return false;
        }
        // A reference on handle 0, so that the registry's own node can be sent back to it.
        mConnection.put(BC_INCREFS, uint32_t{0});
        mConnection.put(BC_ACQUIRE, uint32_t{0});
        return true;
    }
    Connection& connection() { return mConnection; }

    void fail(const std::string& what) {
        if (++mFailures <= 30) std::fprintf(stderr, "hostile peer %d: %s\n", getpid(), what.c_str());
    }
    int failures() const { return mFailures; }

    // The handle of the service registered as name (kept), or 0.
    uint32_t lookUp(const std::string& name) {
        ParcelWriter request;
        request.string(kRegistry).string(name);
        const Outcome got =
                rawbinder::transact(mConnection, rawbinder::laidOut(0, hostbinder::kCheckService, 0, request, {}));
        const flat_binder_object flat = got.reply.object(0);
        if (!got.error.empty() || got.end != BR_REPLY || flat.hdr.type != BINDER_TYPE_HANDLE) {
            fail("no handle for " + name + ": " + (got.error.empty() ? rawbinder::returnName(got.end) : got.error));
            return 0;
        }
        return flat.handle;
    }

   private:
    Connection mConnection;
    int mFailures = 0;
};

// Answers the call the peer serves with one int32: as a status, which the caller's runtime takes for the call's
// failure, or as the reply's first word.
void answerWith(Peer& peer, int32_t value, bool asStatus) {
    const std::string error =
            rawbinder::reply(peer.connection(),
                             rawbinder::laidOut(0, 0, asStatus ? TF_STATUS_CODE : 0, ParcelWriter().int32(value), {}));
    if (!error.empty()) peer.fail("answering: " + error);
}

// A node of the peer's own, as sent: the driver creates it on first sight, keyed by id.
WireBinder ownNode(uint64_t id, const std::string& descriptor, uint32_t type = BINDER_TYPE_BINDER) {
    WireBinder b{};
    b.flat.hdr.type = type;
    b.flat.binder = id;
    b.flat.cookie = id;
    b.descriptor = descriptor;
    return b;
}

// A handle of the peer's, as sent.
WireBinder handleOf(uint32_t handle, const std::string& descriptor, uint32_t type = BINDER_TYPE_HANDLE) {
    WireBinder b{};
    b.flat.hdr.type = type;
    b.flat.handle = handle;
    b.descriptor = descriptor;
    return b;
}

// What a transaction must come to: refused by the driver, refused by the receiving runtime with a status,
// answered (a reply whose first int32s are given, when given), or taken as one-way.
struct Verdict {
    enum Kind { kDriverRefuses, kStatus, kAnswer, kOneWay } kind;
    std::optional<int32_t> first;
    std::optional<int32_t> second;

    std::string text() const {
        switch (kind) {
            case kDriverRefuses:
                return "BR_FAILED_REPLY";
            case kStatus:
                return "status " + std::to_string(*first);
            case kAnswer:
                return "answer " + (first ? std::to_string(*first) : "*") + ", " +
                       (second ? std::to_string(*second) : "*");
            case kOneWay:
                return "BR_TRANSACTION_COMPLETE";
        }
        return "";
    }
};

Verdict refusedByDriver() { return {Verdict::kDriverRefuses, {}, {}}; }
Verdict status(int32_t s) { return {Verdict::kStatus, s, {}}; }
Verdict answer(std::optional<int32_t> first = {}, std::optional<int32_t> second = {}) {
    return {Verdict::kAnswer, first, second};
}
Verdict oneWay() { return {Verdict::kOneWay, {}, {}}; }

bool isStatusReply(const Outcome& o) { return o.end == BR_REPLY && (o.reply.td.flags & TF_STATUS_CODE) != 0; }

std::string text(const Outcome& o) {
    if (!o.error.empty()) return o.error;
    if (o.end != BR_REPLY) return rawbinder::returnName(o.end);
    if (isStatusReply(o)) return "status " + std::to_string(o.reply.int32At(0));
    return "answer " + std::to_string(o.reply.int32At(0)) + ", " + std::to_string(o.reply.int32At(4)) + " (" +
           std::to_string(o.reply.data.size()) + " bytes)";
}

bool meets(const Outcome& o, const Verdict& v) {
    if (!o.error.empty()) return false;
    switch (v.kind) {
        case Verdict::kDriverRefuses:
            return o.end == BR_FAILED_REPLY;
        case Verdict::kStatus:
            return isStatusReply(o) && o.reply.int32At(0) == *v.first;
        case Verdict::kAnswer:
            return o.end == BR_REPLY && !isStatusReply(o) && (!v.first || o.reply.int32At(0) == *v.first) &&
                   (!v.second || o.reply.int32At(4) == *v.second);
        case Verdict::kOneWay:
            return o.end == BR_TRANSACTION_COMPLETE;
    }
    return false;
}

struct Case {
    std::string name;
    Transaction t;
    Verdict verdict;
};

template <typename T>
void storeAt(Transaction* t, size_t offset, const T& value) {
    std::memcpy(t->data.data() + offset, &value, sizeof value);
}

// Appends a driver object of any type to t's bytes (at an 8-aligned offset) and lists it.
template <typename Object>
Transaction withObject(Transaction t, const Object& object) {
    t.data.resize((t.data.size() + 7) & ~size_t{7}, 0);
    t.offsets.push_back(t.data.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(&object);
    t.data.insert(t.data.end(), bytes, bytes + sizeof object);
    return t;
}

// The malformed ways to send a request that carries one binder: prefix is the request up to its binder record
// (token and arguments), binder what the record stands for, takesFds whether the receiving node takes file
// descriptors (else the driver refuses them).
std::vector<Case> malformedBinderRequests(uint32_t handle, uint32_t code, const ParcelWriter& prefix,
                                          const WireBinder& binder, bool takesFds) {
    ParcelWriter one = prefix;
    one.binder();
    ParcelWriter two = one;
    two.binder();
    const Transaction good = rawbinder::laidOut(handle, code, 0, one, {binder});
    const Transaction pair = rawbinder::laidOut(handle, code, 0, two, {binder, binder});
    const WireLayout at(one.bytes().size(), 1, binder.descriptor.size());
    const Transaction bare = rawbinder::laidOut(handle, code, 0, one, {});
    const Verdict layoutRefused = status(STATUS_BAD_VALUE);
    std::vector<Case> cases;
    auto add = [&cases](std::string name, Transaction t, Verdict v) {
        cases.push_back({std::move(name), std::move(t), v});
    };

    // Refused by the driver: the offsets, the objects it cannot translate, the handles the peer does not own.
    Transaction t = good;
    t.offsets[0] = t.data.size();
    add("an offset past the data", t, refusedByDriver());
    t = good;
    t.offsets[0] += 2;
    add("a misaligned offset", t, refusedByDriver());
    t = pair;
    t.offsets[1] = t.offsets[0] + 8;
    add("overlapping objects", t, refusedByDriver());
    t = pair;
    std::swap(t.offsets[0], t.offsets[1]);
    add("objects out of order", t, refusedByDriver());
    t = pair;
    t.offsetsSize = 12;
    add("an offsets size that is no multiple of 8", t, refusedByDriver());
    t = good;
    t.handle = 0x7777;
    add("a call to a handle it does not own", t, refusedByDriver());
    add("a handle it does not own", rawbinder::laidOut(handle, code, 0, one, {handleOf(0x7777, binder.descriptor)}),
        refusedByDriver());
    add("a weak handle it does not own",
        rawbinder::laidOut(handle, code, 0, one, {handleOf(0x7777, binder.descriptor, BINDER_TYPE_WEAK_HANDLE)}),
        refusedByDriver());
    binder_fd_array_object fds{};
    fds.hdr.type = BINDER_TYPE_FDA;
    fds.num_fds = 2;
    add("a file descriptor array without its buffer", withObject(bare, fds), refusedByDriver());
    // Two descriptors of the peer's, in a buffer object's bytes.
    static const uint32_t kFds[2] = {STDERR_FILENO, STDERR_FILENO};
    binder_buffer_object buffer{};
    buffer.hdr.type = BINDER_TYPE_PTR;
    buffer.buffer = rawbinder::address(kFds);
    buffer.length = sizeof kFds;
    add("a buffer object without room for it", withObject(bare, buffer), refusedByDriver());
    flat_binder_object unknown{};
    unknown.hdr.type = 0x12345678;
    add("an object of no known type", withObject(bare, unknown), refusedByDriver());

    // File descriptors: the driver installs them in the receiver, which must close those it refuses.
    binder_fd_object fd{};
    fd.hdr.type = BINDER_TYPE_FD;
    fd.fd = STDERR_FILENO;
    add("a file descriptor", withObject(bare, fd), takesFds ? layoutRefused : refusedByDriver());
    t = withObject(withObject(bare, buffer), fds);
    t.buffersSize = sizeof kFds;
    add("a file descriptor array in a buffer object", t, takesFds ? layoutRefused : refusedByDriver());
    WireBinder descriptor = binder;
    descriptor.flat = flat_binder_object{};
    descriptor.flat.hdr.type = BINDER_TYPE_FD;
    descriptor.flat.handle = STDERR_FILENO;
    add("a file descriptor in a binder's place", rawbinder::laidOut(handle, code, 0, one, {descriptor}),
        takesFds ? status(STATUS_BAD_TYPE) : refusedByDriver());

    // Taken by the driver, refused by the runtime: objects where its layout has none, or a layout that does not
    // add up. The driver has made references for the objects all the same; they go with the buffer.
    t = good;
    t.offsets[0] = one.records()[0];
    std::memcpy(t.data.data() + t.offsets[0], &binder.flat, sizeof binder.flat);
    add("a binder inside the parcel's bytes", t, layoutRefused);
    buffer.length = 0;
    add("an empty buffer object", withObject(good, buffer), layoutRefused);
    t = good;
    storeAt<uint32_t>(&t, at.trailer + 12, WireLayout::kMagic ^ 1);
    add("a trailer with another magic", t, layoutRefused);
    t = good;
    storeAt<uint32_t>(&t, at.trailer + 8, 2);
    add("a trailer counting two binders", t, layoutRefused);
    t = good;
    storeAt<uint64_t>(&t, at.trailer, t.data.size() + 8);
    add("a parcel size past the buffer", t, layoutRefused);
    t = good;
    t.data.pop_back();
    add("a buffer cut short by a byte", t, layoutRefused);
    t = good;
    storeAt<uint64_t>(&t, at.records, one.bytes().size() - 8);
    add("a record running past the parcel", t, layoutRefused);
    t = pair;
    storeAt<uint64_t>(&t, WireLayout(two.bytes().size(), 2, 2 * binder.descriptor.size()).records + 8,
                      two.records()[0]);
    add("two binders in one record", t, layoutRefused);
    t = good;
    storeAt<uint32_t>(&t, at.lengths, 1000);
    add("descriptor sizes that do not add up", t, layoutRefused);
    WireBinder wordy = binder;
    wordy.descriptor.assign(hostbinder::kMaxWireDescriptor + 1, 'd');
    add("a descriptor over the limit", rawbinder::laidOut(handle, code, 0, one, {wordy}), layoutRefused);
    WireBinder weak = binder;
    weak.flat.hdr.type = binder.flat.hdr.type == BINDER_TYPE_BINDER ? BINDER_TYPE_WEAK_BINDER : BINDER_TYPE_WEAK_HANDLE;
    add("a weak reference", rawbinder::laidOut(handle, code, 0, one, {weak}), layoutRefused);
    return cases;
}

// Requests that go wrong before any binder: tokens, codes, truncation. codeInRange is a code of the interface
// that the receiver reads nothing more for than the token.
std::vector<Case> malformedHeaders(uint32_t handle, const std::string& token, uint32_t codeInRange) {
    std::vector<Case> cases;
    auto add = [&](std::string name, uint32_t code, const ParcelWriter& p, Verdict v) {
        cases.push_back({std::move(name), rawbinder::laidOut(handle, code, 0, p, {}), v});
    };
    const Verdict wrongType = status(STATUS_BAD_TYPE);
    add("an empty request", codeInRange, ParcelWriter(), wrongType);
    ParcelWriter cut;
    cut.int32(static_cast<int32_t>(token.size()));
    Transaction t = rawbinder::laidOut(handle, codeInRange, 0, cut, {});
    t.data.insert(t.data.end(), token.begin(), token.begin() + 10);
    cases.push_back({"a token cut short", t, wrongType});
    add("another interface's token", codeInRange, ParcelWriter().string(token == kRegistry ? kTouchscreen : kRegistry),
        wrongType);
    add("a null token", codeInRange, ParcelWriter().nullString(), wrongType);
    t = rawbinder::laidOut(handle, codeInRange, 0, ParcelWriter().string(token), {});
    t.data[4 + token.size()] = 'x';
    cases.push_back({"a token without its terminator", t, wrongType});
    for (uint32_t code : {0u, 24u, 0x00fffffdu, 0x01000000u, 0xffffffffu}) {
        add("unknown code " + std::to_string(code), code, ParcelWriter().string(token),
            status(STATUS_UNKNOWN_TRANSACTION));
    }
    add("the interface query", hostbinder::kInterfaceTransaction, ParcelWriter(),
        answer(static_cast<int32_t>(token.size())));
    add("a ping", hostbinder::kPingTransaction, ParcelWriter(), answer());
    return cases;
}

// hwTsSetCallback(callback) to service.
Transaction registration(uint32_t service, const WireBinder& callback, uint32_t flags = 0) {
    ParcelWriter request;
    request.string(kTouchscreen).binder();
    return rawbinder::laidOut(service, kSetCallback, flags, request, {callback});
}

// Everything the flood sends tp-service, whose handle is service; self, self + 1 and self + 2 name the peer's
// nodes (one per descriptor it sends them with: a binder's first descriptor stays with it).
std::vector<Case> tpServiceCases(uint32_t service, uint64_t self) {
    ParcelWriter token;
    token.string(kTouchscreen);
    std::vector<Case> cases = malformedBinderRequests(service, kSetCallback, token, ownNode(self, kCallback), true);
    for (Case& c : malformedHeaders(service, kTouchscreen, kSnrTest)) cases.push_back(std::move(c));
    ParcelWriter withBinder = token;
    withBinder.binder();
    auto add = [&](std::string name, Transaction t, Verdict v) { cases.push_back({std::move(name), std::move(t), v}); };
    // The callback registrations answer 0 for a callback taken, -1 for none.
    add("a callback with its descriptor", registration(service, ownNode(self, kCallback)), answer(EX_NONE, 0));
    add("a callback without a descriptor", registration(service, ownNode(self + 1, "")), answer(EX_NONE, -1));
    add("a callback that claims another interface",
        registration(service, ownNode(self + 2, ITPGripCallback::descriptor)), answer(EX_NONE, -1));
    add("the service's own binder, back home", registration(service, handleOf(service, kCallback)),
        answer(EX_NONE, -1));
    add("a weak handle of the service's own binder",
        registration(service, handleOf(service, kCallback, BINDER_TYPE_WEAK_HANDLE)), status(STATUS_BAD_VALUE));
    add("a binder record without an object", rawbinder::laidOut(service, kSetCallback, 0, withBinder, {}),
        status(STATUS_BAD_TYPE));
    add("a null callback", rawbinder::laidOut(service, kSetCallback, 0, ParcelWriter(token).nullBinder(), {}),
        answer(EX_NONE, -1));
    ParcelWriter cutArgument = token;
    cutArgument.int32(1000).int32(0);
    add("an argument cut short", rawbinder::laidOut(service, kSetAftConfig, 0, cutArgument, {}),
        status(STATUS_NOT_ENOUGH_DATA));
    add("the version query", rawbinder::laidOut(service, kVersionQuery, 0, token, {}), answer(EX_NONE, 1));
    add("unknown flags", rawbinder::laidOut(service, kSnrTest, 0x0f000000, token, {}), answer(EX_NONE, 42));
    add("one-way on a two-way code", rawbinder::laidOut(service, kSnrTest, TF_ONE_WAY, token, {}), oneWay());
    add("a one-way registration", registration(service, ownNode(self, kCallback), TF_ONE_WAY), oneWay());
    return cases;
}

// Everything the flood sends the registry (handle 0); self names the peer's node.
std::vector<Case> registryCases(uint64_t self) {
    ParcelWriter token;
    token.string(kRegistry);
    ParcelWriter named = token;
    named.string(kHostileNames + std::string("flood"));
    std::vector<Case> cases =
            malformedBinderRequests(0, hostbinder::kAddService, named, ownNode(self, kCallback), false);
    for (Case& c : malformedHeaders(0, kRegistry, hostbinder::kListServices)) cases.push_back(std::move(c));
    auto add = [&](std::string name, Transaction t, Verdict v) { cases.push_back({std::move(name), std::move(t), v}); };
    auto addService = [&](const std::string& name, const std::vector<WireBinder>& binders, uint32_t flags = 0) {
        ParcelWriter p = token;
        p.string(name);
        if (binders.empty()) {
            p.nullBinder();
        } else {
            p.binder();
        }
        return rawbinder::laidOut(0, hostbinder::kAddService, flags, p, binders);
    };
    const std::string mine = kHostileNames + std::string("mine");
    add("a binder with its descriptor", addService(mine, {ownNode(self, kCallback)}), answer(EX_NONE));
    add("a binder without a descriptor", addService(mine, {ownNode(self, "")}), answer(EX_NONE));
    add("the registry's own binder, back home", addService(kHostileNames + std::string("self"), {handleOf(0, "")}),
        answer(EX_NONE));
    add("a name the policy keeps from it", addService("tp.taken", {ownNode(self, kCallback)}), answer(EX_SECURITY));
    add("a name that is no name", addService("has space", {ownNode(self, kCallback)}), answer(EX_ILLEGAL_ARGUMENT));
    add("a null binder", addService(mine, {}), answer(EX_ILLEGAL_ARGUMENT));
    ParcelWriter cutName = token;
    cutName.int32(100).int32(0);
    add("a name cut short", rawbinder::laidOut(0, hostbinder::kAddService, 0, cutName, {}),
        answer(EX_ILLEGAL_ARGUMENT));
    add("a lookup with its name cut short", rawbinder::laidOut(0, hostbinder::kCheckService, 0, cutName, {}),
        status(STATUS_NOT_ENOUGH_DATA));
    add("a lookup of a null name",
        rawbinder::laidOut(0, hostbinder::kCheckService, 0, ParcelWriter(token).nullString(), {}),
        status(STATUS_UNEXPECTED_NULL));
    add("a lookup of no such name",
        rawbinder::laidOut(0, hostbinder::kCheckService, 0, ParcelWriter(token).string("no.such"), {}),
        answer(EX_NONE, hostbinder::kFlatBinderNull));
    auto list = [&](const ParcelWriter& p) { return rawbinder::laidOut(0, hostbinder::kListServices, 0, p, {}); };
    add("a list without its page", list(token), status(STATUS_NOT_ENOUGH_DATA));
    add("a list after a null name", list(ParcelWriter(token).nullString().int32(1)), status(STATUS_UNEXPECTED_NULL));
    add("a list of no names", list(ParcelWriter(token).string("").int32(0)), answer(EX_ILLEGAL_ARGUMENT));
    add("a list of one name", list(ParcelWriter(token).string("").int32(1)), answer(EX_NONE, 1));
    add("a list past the last name", list(ParcelWriter(token).string("\x7f").int32(INT32_MAX)), answer(EX_NONE, 0));
    add("a one-way registration", addService(mine, {ownNode(self, kCallback)}, TF_ONE_WAY), oneWay());
    add("a one-way lookup", rawbinder::laidOut(0, hostbinder::kCheckService, TF_ONE_WAY, named, {}), oneWay());
    return cases;
}

// Sends every case rounds times, checking each outcome; the first miss of each case is reported. onFirstRound
// runs once, after the first round.
void flood(Peer& peer, const std::vector<Case>& cases, int rounds, const std::function<void()>& onFirstRound) {
    std::vector<int> misses(cases.size(), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Outcome o = rawbinder::transact(peer.connection(), cases[i].t);
            if (!meets(o, cases[i].verdict) && misses[i]++ == 0) {
                peer.fail(cases[i].name + ": " + text(o) + ", expected " + cases[i].verdict.text());
            }
        }
        if (round == 0 && onFirstRound) onFirstRound();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("hostile peer: %zu malformed or unusual transactions (%zu kinds) in %lld ms\n",
                cases.size() * static_cast<size_t>(rounds), cases.size(), static_cast<long long>(ms.count()));
    for (size_t i = 0; i < cases.size(); ++i) {
        if (misses[i] > 1) peer.fail(cases[i].name + ": missed " + std::to_string(misses[i]) + " times in all");
    }
}

// ---- The fixture ----

// A registry whose policy lets the peers' uid register names under kHostileNames, and a service; both must be
// in the driver's view as they were at the start once the peers have gone, and neither may write anything.
class HostilePeers : public ::testing::Test {
   protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the peers run as another uid, which needs root";
        mPolicy = "/tmp/xproc-hostile-policy-" + std::to_string(getpid());
        std::ofstream(mPolicy) << kHostileUid << " " << kHostileNames << "*\n";
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        mRegistry = std::make_unique<Program>(std::vector<std::string>{"servicemanager", "--policy=" + mPolicy,
                                                                       "--ready-fd=" + std::to_string(ready[1])});
        close(ready[1]);
        char byte = 0;
        ssize_t n;
        while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        ASSERT_EQ(n, 1) << "the registry did not start: " << mRegistry->stop();
    }

    void TearDown() override {
        if (mRegistry == nullptr) return;
        mPeers.clear();
        mTestService.kill();
        if (mService != nullptr) {
            EXPECT_EQ(mService->stop(), "") << "tp-service wrote this";
        }
        EXPECT_EQ(mRegistry->stop(), "") << "the registry wrote this";
        unlink(mPolicy.c_str());
    }

    // The peers' uid is among those tp-service trusts, so that what they send reaches the operations themselves
    // rather than stopping at its caller check.
    void startTpService(std::vector<std::string> options = {}) {
        options.insert(options.begin(), {"tp-service", "--allow-uid", std::to_string(kHostileUid)});
        mService = std::make_unique<Program>(options);
        std::string line;
        ASSERT_TRUE(mService->line(&line)) << "tp-service ended: " << mService->stop();
        ASSERT_EQ(line.rfind("tp-service: serving " + std::string(kServiceName), 0), 0u) << line;
        mServerPid = mService->pid();
        recordViews();
    }

    void startTestService() {
        Signal up;
        mTestService = Child([&] { return serveTouchscreen(kServiceName, [&] { up.post(); }); });
        up.closeWriter();
        ASSERT_EQ(up.wait(), '!') << "the test service did not start: status " << mTestService.wait();
        mServerPid = mTestService.pid();
        // It tells it is ready just before it joins the pool, which frees what its registration left.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (driverViewable() && !mainThreadLoops(mServerPid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        recordViews();
    }

    // A peer running body (given the peer, open and as kHostileUid), its exit status the peer's failures.
    Child& startPeer(const std::function<void(Peer&)>& body) {
        mPeers.emplace_back([body] {
            Peer peer;
            if (peer.open()) body(peer);
            return std::min(peer.failures(), 100);
        });
        return mPeers.back();
    }

    // Ends every peer, then expects the servers' views in the driver to come back to what they were at the
    // start. The peers' deaths start work (death notices, released references) that the servers do
    // asynchronously, so the views are read again until they match or kPatience has passed.
    void expectNothingLeftOnceThePeersHaveGone() {
        mPeers.clear();
        if (!driverViewable()) {
            std::printf("hostile_xproc: %s cannot be read here; the driver's views are not compared\n", kDebugfsProcs);
            return;
        }
        for (const auto& [pid, before] : mViews) {
            SCOPED_TRACE(pid == mServerPid ? "the service" : "the registry");
            std::string now = serverView(pid);
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (now != before && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                now = serverView(pid);
            }
            EXPECT_EQ(viewDifference(before, now), "");
        }
    }

    std::deque<Child> mPeers;

   private:
    void recordViews() {
        if (!driverViewable()) return;
        mViews[mRegistry->pid()] = serverView(mRegistry->pid());
        mViews[mServerPid] = serverView(mServerPid);
    }

    std::string mPolicy;
    std::unique_ptr<Program> mRegistry;
    std::unique_ptr<Program> mService;
    Child mTestService;
    pid_t mServerPid = -1;
    std::map<pid_t, std::string> mViews;
};

// A node id of the peer's own: any value the peer chooses, different per peer.
uint64_t nodeId(int n) { return 0x4e0de000 + static_cast<uint64_t>(n); }

// What a peer does when the service calls it back on a two-way call while the peer waits for its own: nest the
// same registration again, send the identical registration again, or never answer.
enum class Reaction { kNest, kIdentical, kNever };

TEST_F(HostilePeers, CallbacksRegisteredByPeersThatNestRepeatOrNeverAnswerNeverHoldTheService) {
    // Events flow to every callback the service holds, the peers' too.
    startTpService({"--touch-every", "10"});
    struct Attack {
        const char* name;
        std::string descriptor;  // the list the callback comes with: taken only with its own descriptor
        Reaction reaction;
        bool taken() const { return descriptor == kCallback; }
    };
    // Lists that hold no name the service can learn: a binder that comes with one is never asked either.
    const std::string loneZero(1, '\0');
    const std::string tooLong(hostbinder::RemoteBinder::kMaxDescriptorLearnt + 1, 'x');
    const Attack attacks[] = {
            {"nested re-registration, with its descriptor", kCallback, Reaction::kNest},
            {"nested re-registration, without a descriptor", "", Reaction::kNest},
            {"identical re-registration, with its descriptor", kCallback, Reaction::kIdentical},
            {"identical re-registration, without a descriptor", "", Reaction::kIdentical},
            // More clients that never answer than tp-service has threads to serve with (it once had five).
            {"never answers, with its descriptor", kCallback, Reaction::kNever},
            {"never answers, without a descriptor", "", Reaction::kNever},
            {"never answers, with its descriptor", kCallback, Reaction::kNever},
            {"never answers, without a descriptor", "", Reaction::kNever},
            {"never answers, with its descriptor", kCallback, Reaction::kNever},
            {"never answers, with a lone zero byte", loneZero, Reaction::kNever},
            {"never answers, with only a name too long", tooLong, Reaction::kNever},
            {"never answers, with a lone zero byte", loneZero, Reaction::kNever},
    };
    constexpr int kRegistrations = 20;
    size_t taken = 0;
    std::vector<std::unique_ptr<Signal>> registered;
    for (size_t i = 0; i < std::size(attacks); ++i) {
        const Attack& attack = attacks[i];
        taken += attack.taken() ? 1 : 0;
        registered.push_back(std::make_unique<Signal>());
        Signal* done = registered.back().get();
        startPeer([&attack, done, i](Peer& p) {
            const uint32_t service = p.lookUp(kServiceName);
            if (service == 0) return;
            const Transaction registering =
                    registration(service, ownNode(nodeId(10 + static_cast<int>(i)), attack.descriptor));
            int asked = 0;
            int events = 0;
            int depth = 0;
            rawbinder::OnIncoming react;
            react = [&](Connection& c, const Received& call) {
                if (call.oneWay()) {
                    events += call.td.code == kNotifyTHPEvents ? 1 : 0;
                    return;
                }
                ++asked;
                if (attack.reaction == Reaction::kNever) return;
                // Nested: the registration again, from inside the answer; identical: the very same one, once.
                if (attack.reaction == Reaction::kNest || depth == 0) {
                    ++depth;
                    rawbinder::transact(c, registering, react);
                    --depth;
                }
                answerWith(p, EX_NONE, false);
            };
            for (int n = 0; n < kRegistrations; ++n) {
                const Outcome o = rawbinder::transact(p.connection(), registering, react);
                if (!meets(o, answer(EX_NONE, attack.taken() ? 0 : -1))) p.fail("registration: " + text(o));
            }
            if (asked != 0) p.fail("the service asked " + std::to_string(asked) + " times");
            if (attack.reaction == Reaction::kNever) {
                done->post(p.failures() == 0 ? '+' : '-');
                pause();
            }
            // Serves its callback until killed; a callback the service took shows that it is used.
            p.connection().put(BC_ENTER_LOOPER);
            bool told = false;
            for (;;) {
                if (attack.taken() == (events > 0) && !told) {
                    done->post(p.failures() == 0 && asked == 0 ? '+' : '-');
                    told = true;
                }
                if (!p.connection().exchange(true).empty()) return;
                uint32_t cmd;
                const uint8_t* arg;
                while (p.connection().next(&cmd, &arg)) {
                    if (cmd == BR_TRANSACTION) {
                        react(p.connection(),
                              rawbinder::receive(p.connection(), rawbinder::readArg<binder_transaction_data>(arg)));
                    } else {
                        rawbinder::housekeeping(p.connection(), cmd, arg);
                    }
                }
            }
        });
    }
    for (auto& signal : registered) signal->closeWriter();
    for (size_t i = 0; i < registered.size(); ++i) {
        SCOPED_TRACE(attacks[i].name);
        EXPECT_EQ(registered[i]->waitFor(kPatience), '+') << "the peer was asked, refused, or never registered";
    }
    // Every peer is still there, those that never answer too.
    EXPECT_EQ(servedPromptly([taken] { return tpServiceClient(taken); }), "");
    expectNothingLeftOnceThePeersHaveGone();
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
}

TEST_F(HostilePeers, IncomingCallsNestedPastTheLimitAreRefusedAndTheServiceGoesOn) {
    // The test service's "callback-version" asks the registered callback its version: a two-way call into the
    // peer, which can answer with a call of its own.
    startTestService();
    struct Attack {
        const char* name;
        bool descriptor;
        Reaction reaction;
        int asked;          // how often the service calls the peer back
        Verdict innermost;  // the outcome of the peer's deepest call
    };
    const Attack attacks[] = {
            {"nested asks, with its descriptor", true, Reaction::kNest, hostbinder::kMaxServeDepth,
             status(STATUS_FAILED_TRANSACTION)},
            {"an identical registration while asked", true, Reaction::kIdentical, 1, answer(EX_NONE, 1013)},
            {"nested asks, without a descriptor", false, Reaction::kNest, 0, answer(EX_ILLEGAL_STATE)},
            // The service's thread waits for the answer; the others serve on, and the peer's death frees it.
            {"never answers, with its descriptor", true, Reaction::kNever, 1, answer()},
    };
    for (size_t i = 0; i < std::size(attacks); ++i) {
        const Attack& attack = attacks[i];
        SCOPED_TRACE(attack.name);
        Signal asked;
        Child& peer = startPeer([&attack, &asked, i](Peer& p) {
            const uint32_t service = p.lookUp(kServiceName);
            if (service == 0) return;
            const Transaction registering = registration(
                    service, ownNode(nodeId(30 + static_cast<int>(i)), attack.descriptor ? kCallback : ""));
            const Transaction askVersion =
                    rawbinder::laidOut(service, kRunCommand, 0,
                                       ParcelWriter().string(kTouchscreen).string("callback-version").string(""), {});
            Outcome o = rawbinder::transact(p.connection(), registering);
            // The recording service answers 1013 whatever it received (a callback without its descriptor reads as
            // null).
            if (!meets(o, answer(EX_NONE, 1013))) p.fail("registration: " + text(o));
            int calls = 0;
            // Every call the peer made, innermost first: each ends before the one it is nested in.
            std::vector<Outcome> outcomes;
            rawbinder::OnIncoming react;
            react = [&](Connection& c, const Received& call) {
                if (call.oneWay() || call.td.code != kVersionQuery) {
                    p.fail("an unexpected call, code " + std::to_string(call.td.code));
                    if (!call.oneWay()) answerWith(p, STATUS_UNKNOWN_TRANSACTION, true);
                    return;
                }
                ++calls;
                if (attack.reaction == Reaction::kNever) {
                    asked.post();
                    pause();
                }
                outcomes.push_back(
                        rawbinder::transact(c, attack.reaction == Reaction::kNest ? askVersion : registering, react));
                // Not a version: a failure, which the service does not keep as the answer.
                answerWith(p, STATUS_UNKNOWN_TRANSACTION, true);
            };
            outcomes.push_back(rawbinder::transact(p.connection(), askVersion, react));
            if (calls != attack.asked) {
                p.fail("asked " + std::to_string(calls) + " times, expected " + std::to_string(attack.asked));
            }
            // The innermost call meets the verdict; every call around it was answered.
            if (!meets(outcomes.front(), attack.innermost)) p.fail("the innermost call: " + text(outcomes.front()));
            for (size_t n = 1; n < outcomes.size(); ++n) {
                if (!meets(outcomes[n], answer(EX_NONE))) {
                    p.fail("the call " + std::to_string(n) + " levels out: " + text(outcomes[n]));
                }
            }
            asked.post();
        });
        asked.closeWriter();
        ASSERT_EQ(asked.waitFor(kPatience), '!') << "the peer did not get through its calls";
        EXPECT_EQ(servedPromptly(testServiceClient), "");
        if (attack.reaction == Reaction::kNever) {
            peer.kill();
            // Its death ends the call the service waited in; the service drops the dead callback when told.
            EXPECT_EQ(servedPromptly(testServiceClient), "");
        } else {
            EXPECT_EQ(peer.wait(), 0);
            EXPECT_EQ(servedPromptly(testServiceClient), "");
        }
    }
    expectNothingLeftOnceThePeersHaveGone();
}

// A descriptor for an object whose node takes none (this raw peer's, whose flags do not accept descriptors) is
// refused by the driver: the caller gets a failure status and keeps no copy of the descriptor open.
TEST_F(HostilePeers, ADescriptorForANodeThatTakesNoneFailsCleanlyAndLeavesNothingOpen) {
    const std::string name = kHostileNames + std::string("nofds");
    Signal registered;
    startPeer([&registered, name](Peer& p) {
        ParcelWriter request;
        request.string(kRegistry).string(name).binder();
        const Outcome o = rawbinder::transact(p.connection(), rawbinder::laidOut(0, hostbinder::kAddService, 0, request,
                                                                                 {ownNode(nodeId(90), "test.NoFds")}));
        if (!meets(o, answer(EX_NONE))) p.fail("registration: " + text(o));
        registered.post();
        // Keeps its node as the driver asks, until it is killed, as a looper (the driver complains of a thread that
        // waits for work without being one).
        p.connection().put(BC_ENTER_LOOPER);
        for (;;) {
            if (!p.connection().exchange(true).empty()) return;
            uint32_t cmd;
            const uint8_t* arg;
            while (p.connection().next(&cmd, &arg)) rawbinder::housekeeping(p.connection(), cmd, arg);
        }
    });
    registered.closeWriter();
    ASSERT_EQ(registered.waitFor(kPatience), '!') << "the peer did not register";
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.NoFds", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    ndk::SpAIBinder peer(AServiceManager_checkService(name.c_str()));
    ASSERT_NE(peer.get(), nullptr);
    ASSERT_TRUE(AIBinder_associateClass(peer.get(), clazz));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const size_t before = openDescriptors(getpid());
    AParcel* in = nullptr;
    ASSERT_EQ(AIBinder_prepareTransaction(peer.get(), &in), STATUS_OK);
    ASSERT_EQ(AParcel_writeParcelFileDescriptor(in, fds[1]), STATUS_OK);
    AParcel* reply = nullptr;
    EXPECT_EQ(AIBinder_transact(peer.get(), FIRST_CALL_TRANSACTION, &in, &reply, 0), STATUS_FAILED_TRANSACTION);
    AParcel_delete(reply);
    EXPECT_EQ(openDescriptors(getpid()), before);
    close(fds[0]);
    close(fds[1]);
}

// Last, since the driver's complaints about the flood use up what its rate limit lets through for a while, and
// would hide those of the tests after it.
TEST_F(HostilePeers, AFloodOfMalformedTransactionsIsRefusedCaseByCaseAndLeavesNothingBehind) {
    startTpService();
    struct Target {
        const char* name;
        int rounds;
        std::function<std::vector<Case>(Peer&)> cases;
        size_t callbacks;  // that the service holds meanwhile: the peer's, taken from the flood's first round
    };
    const Target targets[] = {
            {"the registry", 60, [](Peer&) { return registryCases(nodeId(0)); }, 0},
            {"tp-service", 60,
             [](Peer& peer) {
                 const uint32_t service = peer.lookUp(kServiceName);
                 return service != 0 ? tpServiceCases(service, nodeId(1)) : std::vector<Case>{};
             },
             1},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        // The normal client comes while the flood is on.
        Signal flooding;
        Child& peer = startPeer([&](Peer& p) {
            const std::vector<Case> cases = target.cases(p);
            if (cases.empty()) p.fail("nothing to send");
            flood(p, cases, target.rounds, [&] { flooding.post(); });
        });
        flooding.closeWriter();
        ASSERT_EQ(flooding.waitFor(kPatience), '!') << "the peer's first round did not end";
        EXPECT_EQ(servedPromptly([&] { return tpServiceClient(target.callbacks); }), "");
        EXPECT_EQ(peer.wait(), 0) << "the peer's outcomes differed from what they should be (its messages above)";
    }
    expectNothingLeftOnceThePeersHaveGone();
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
}

}  // namespace
}  // namespace xproc
