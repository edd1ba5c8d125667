// libFuzzer target: the receiving side of the socket transport (socket.h), whole, over a real socket pair.
//
// A fake peer greets the runtime as a connecting process does and then writes the messages the input makes,
// with descriptors attached when it says, on either of the connection's two sockets, while a thread of the
// runtime serves the connection (serveSocketForTesting). The process is the registry, so that handle 0 reaches
// a local binder of a test class on every connection; that binder echoes what it is sent, calls binders it is
// given, hands out further binders, keeps binders with a death link, and writes its dump, so that calls reach the
// runtime's sending side as well. The peer's reader answers each call the runtime makes from the input's
// answers. When the peer's writing ends, serving must return; once every thread of the connection has let it
// go, the process's open descriptors and live binders must be where they were, and no binder the runtime made
// from the peer's objects may still have a strong reference. A hang is libFuzzer's timeout. With
// --write-seeds=DIR it writes its seed corpus into DIR instead.
//
// Input: a greeting byte (0-1 a valid greeting, 2 a wrong version, 3 no socket for calls back), then messages,
// each an operation byte and its fields (see Op and writeMessage), up to an end operation; the bytes after it
// are the answers to the runtime's calls (see answerCall). Past the end every read gives zeros.
#include <android/binder_ibinder.h>
#include <binder_host.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binder.h"
#include "fuzz_support.h"
#include "parcel.h"
#include "socket.h"
#include "socket_wire.h"

namespace tpfuzz {
namespace {

using hostbinder::MessageKind;
using hostbinder::ObjectKind;
using hostbinder::putHeader;
using hostbinder::SocketHeader;
using hostbinder::SocketObject;

constexpr char kDescriptor[] = "tpfuzz.SocketLoop";
// How long the peer waits for the runtime to take a message, or for the connection's threads to let it go,
// before the input counts as stuck.
constexpr int kPeerSendMs = 2000;
constexpr auto kSettle = std::chrono::seconds(5);

// ---- The service: the registry's binder, and those it hands out ----

std::atomic<int> gLive{0};
std::atomic<int> gDeaths{0};
std::mutex gHeldMutex;
std::vector<AIBinder*> gHeld;       // kept by the service until the input ends, one strong reference each
std::vector<AIBinder_Weak*> gSeen;  // every remote binder the service was sent: none may outlive the input
AIBinder_DeathRecipient* gRecipient = nullptr;

// The service's codes, after its interface token.
enum Code : transaction_code_t {
    kEcho = 1,    // the request back, binders and descriptors included
    kCall = 2,    // binder, int32 code, int32 flags: calls the binder with an empty request
    kExport = 3,  // int32: 0 this binder, else a new one, in the reply
    kHold = 4,    // binder: kept to the input's end, linked to death
    kTakeFd = 5,  // descriptor: read and closed
};

// A remote binder is watched to the input's end; a local one is counted in gLive, or is the registry's.
void remember(AIBinder* binder) {
    if (!AIBinder_isRemote(binder)) return;
    std::lock_guard<std::mutex> lock(gHeldMutex);
    gSeen.push_back(AIBinder_Weak_new(binder));
}

AIBinder* identity(AIBinder* binder, void*) {
    AIBinder_incStrong(binder);
    return binder;
}

AIBinder* newService();
const AIBinder_Class* serviceClass();

binder_status_t serve(AIBinder* self, transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case kEcho:
            return out->copyFrom(*in, &identity, nullptr);
        case kCall: {
            AIBinder* binder = nullptr;
            int32_t callCode = 0;
            int32_t flags = 0;
            if (AParcel_readStrongBinder(in, &binder) != STATUS_OK || binder == nullptr) return STATUS_BAD_VALUE;
            remember(binder);
            AParcel_readInt32(in, &callCode);
            AParcel_readInt32(in, &flags);
            // As a proxy of this class, so that the service's own codes can be called (the descriptor the
            // parcel brought, or the peer's answer to the question, decides).
            AIBinder_associateClass(binder, serviceClass());
            AParcel* request = nullptr;
            AParcel* reply = nullptr;
            binder_status_t status = AIBinder_prepareTransaction(binder, &request);
            if (status == STATUS_OK) {
                status = AIBinder_transact(binder, static_cast<transaction_code_t>(callCode), &request, &reply,
                                           static_cast<binder_flags_t>(flags & FLAG_ONEWAY));
            }
            AParcel_delete(reply);
            AIBinder_decStrong(binder);
            return status;
        }
        case kExport: {
            int32_t which = 0;
            AParcel_readInt32(in, &which);
            AIBinder* binder = which == 0 ? self : newService();
            if (which == 0) AIBinder_incStrong(binder);
            const binder_status_t status = AParcel_writeStrongBinder(out, binder);
            AIBinder_decStrong(binder);
            return status;
        }
        case kHold: {
            AIBinder* binder = nullptr;
            if (AParcel_readStrongBinder(in, &binder) != STATUS_OK || binder == nullptr) return STATUS_BAD_VALUE;
            remember(binder);
            const binder_status_t status = AIBinder_linkToDeath(binder, gRecipient, nullptr);
            std::lock_guard<std::mutex> lock(gHeldMutex);
            gHeld.push_back(binder);
            return status;
        }
        case kTakeFd: {
            int fd = -1;
            const binder_status_t status = AParcel_readParcelFileDescriptor(in, &fd);
            if (fd >= 0) close(fd);
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

const AIBinder_Class* serviceClass() {
    static const AIBinder_Class* clazz = [] {
        AIBinder_Class* defined = AIBinder_Class_define(
                kDescriptor,
                [](void*) -> void* {
                    ++gLive;
                    return nullptr;
                },
                [](void*) { --gLive; }, &serve);
        AIBinder_Class_setOnDump(defined, [](AIBinder*, int fd, const char**, uint32_t) -> binder_status_t {
            return write(fd, "dump\n", 5) == 5 ? STATUS_OK : STATUS_UNKNOWN_ERROR;
        });
        return defined;
    }();
    return clazz;
}

AIBinder* newService() { return AIBinder_new(serviceClass(), nullptr); }

// Drops what the service kept; true when no binder it was sent has a strong reference left.
bool dropHeld() {
    std::vector<AIBinder*> held;
    std::vector<AIBinder_Weak*> seen;
    {
        std::lock_guard<std::mutex> lock(gHeldMutex);
        held.swap(gHeld);
        seen.swap(gSeen);
    }
    for (AIBinder* binder : held) AIBinder_decStrong(binder);
    bool none = true;
    for (AIBinder_Weak* weak : seen) {
        if (AIBinder* binder = AIBinder_Weak_promote(weak)) {
            none = false;
            AIBinder_decStrong(binder);
        }
        AIBinder_Weak_delete(weak);
    }
    return none;
}

// ---- The process ----

// The process's open descriptors and what each is.
std::map<int, std::string> openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    TPFUZZ_CHECK(dir != nullptr, "list /proc/self/fd");
    std::map<int, std::string> open;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        open[atoi(entry->d_name)] = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
    }
    closedir(dir);
    return open;
}

std::string newer(const std::map<int, std::string>& now, const std::map<int, std::string>& before) {
    std::string listed;
    for (const auto& [fd, what] : now) {
        if (before.count(fd) == 0 || before.at(fd) != what) listed += " " + std::to_string(fd) + " (" + what + ")";
    }
    return listed;
}

int nullDevice() {
    static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    TPFUZZ_CHECK(fd >= 0, "open /dev/null");
    return fd;
}

// The registry, on a socket nobody else can reach: it is unlinked once listening.
void becomeRegistry() {
    char dir[] = "/tmp/socket_loop.XXXXXX";
    TPFUZZ_CHECK(mkdtemp(dir) != nullptr, "make a directory for the registry's socket");
    const std::string path = std::string(dir) + "/sm";
    setenv("BINDER_SOCKET", path.c_str(), 1);
    setenv("BINDER_TRANSPORT", "socket", 1);
    AIBinder* service = newService();
    TPFUZZ_CHECK(ABinderHost_becomeContextManager(service) == STATUS_OK, "become the registry");
    AIBinder_decStrong(service);
    unlink(path.c_str());
    rmdir(dir);
    gRecipient = AIBinder_DeathRecipient_new([](void*) { ++gDeaths; });
}

// ---- The peer's messages ----

struct Message {
    bool onCallsBack;  // written on the socket of the runtime's calls (else on the peer's own)
    bool twoWay;       // a request that the runtime must answer
    bool framed;       // a header that tells its body's size, so that the runtime finds the next message
    std::vector<uint8_t> bytes;
    std::vector<int> fds;  // owned until sent, then closed
};

// Stands for the objects a peer's parcel names; what each crosses as the input says.
const AIBinder_Class* placeholderClass() {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "tpfuzz.Placeholder", [](void*) -> void* { return nullptr; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    return clazz;
}

struct PeerObjects {
    Input* in;
    std::vector<std::string> strings;

    PeerObjects(Input* input) : in(input) { strings.reserve(32); }

    static binder_status_t encode(AIBinder*, SocketObject* object, std::string_view* descriptor,
                                  std::string_view* address, void* context) {
        auto* self = static_cast<PeerObjects*>(context);
        Input& in = *self->in;
        if (self->strings.size() + 2 > self->strings.capacity()) return STATUS_NO_MEMORY;
        const uint8_t kind = in.byte();
        // Mostly the kinds a peer sends, sometimes one no peer may.
        object->kind = kind % 8 < 6    ? 1 + kind % 8 % 3
                       : kind % 8 == 6 ? kind
                                       : static_cast<uint32_t>(ObjectKind::kFileDescriptor);
        object->id = in.byte();
        object->ownerPid = kind / 8 % 2 == 0 ? static_cast<uint32_t>(getpid()) : in.u32();
        for (uint8_t& byte : object->key) byte = kind / 16 % 2 == 0 ? 0 : in.byte();
        self->strings.push_back(kind / 32 % 2 == 0 ? std::string(kDescriptor) : in.text(40));
        *descriptor = self->strings.back();
        self->strings.push_back(kind / 64 % 2 == 0 ? std::string() : std::string(1, '\0') + in.text(20));
        *address = self->strings.back();
        return STATUS_OK;
    }
};

// A body: mode 0 none, 1 a parcel with the service's token, 2 raw bytes, 3 a parcel without a token. A parcel's
// arguments: int32, binder object, descriptor, string.
void writeBody(Input& in, std::vector<uint8_t>* bytes, std::vector<int>* fds) {
    const uint8_t mode = in.byte();
    switch (mode % 4) {
        case 0:
            return;
        case 2: {
            const size_t length = in.byte();
            for (size_t i = 0; i < length; ++i) bytes->push_back(in.byte());
            return;
        }
        default:
            break;
    }
    AParcel parcel;
    if (mode % 4 == 1) parcel.writeString(kDescriptor, static_cast<int32_t>(sizeof kDescriptor - 1));
    std::vector<AIBinder*> placeholders;
    const size_t arguments = mode / 4 % 8;
    for (size_t i = 0; i < arguments; ++i) {
        const uint8_t argument = in.byte();
        switch (argument % 4) {
            case 0:
                parcel.writeValue<int32_t>(argument / 4);
                break;
            case 1:
                placeholders.push_back(AIBinder_new(placeholderClass(), nullptr));
                parcel.writeStrongBinder(placeholders.back());
                break;
            case 2:
                parcel.writeFileDescriptor(nullDevice());
                break;
            default: {
                const std::string text = in.text(16);
                parcel.writeString(text.data(), static_cast<int32_t>(text.size()));
                break;
            }
        }
    }
    PeerObjects objects(&in);
    std::vector<int> borrowed;
    if (hostbinder::encodeSocketParcel(parcel, &PeerObjects::encode, &objects, bytes, &borrowed) == STATUS_OK) {
        for (int fd : borrowed) fds->push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    for (AIBinder* binder : placeholders) AIBinder_decStrong(binder);
}

// Operations; bit 3 writes the message on the socket of the runtime's calls, bit 4 attaches descriptors of no
// object (a count byte), bit 5 makes the header's descriptor count a byte of the input.
enum Op : uint8_t { kEnd, kRequest, kReply, kRelease, kDead, kAnyHeader, kRawBytes, kGreeting };
constexpr uint8_t kOnCallsBack = 8;
constexpr uint8_t kExtraFds = 16;
constexpr uint8_t kFdCountLies = 32;

uint32_t target(uint8_t byte) { return byte == 0xff ? hostbinder::kControlTarget : byte; }

binder_status_t status(uint8_t byte) {
    static const binder_status_t kStatuses[] = {
            STATUS_OK, STATUS_BAD_VALUE, STATUS_DEAD_OBJECT, STATUS_UNKNOWN_ERROR, STATUS_FAILED_TRANSACTION, -1234};
    return kStatuses[byte % 6];
}

transaction_code_t code(uint8_t byte) {
    static const transaction_code_t kSystem[] = {hostbinder::kPingTransaction, hostbinder::kInterfaceTransaction,
                                                 hostbinder::kDumpTransaction, hostbinder::kShellCommandTransaction};
    return byte < 0xf0 ? byte % 8 : kSystem[byte % 4];
}

// The next message of the input; false at its end operation.
bool readMessage(Input& in, Message* message) {
    const uint8_t op = in.byte();
    message->onCallsBack = (op & kOnCallsBack) != 0;
    message->twoWay = false;
    message->framed = op % 8 != kAnyHeader && op % 8 != kRawBytes;
    std::vector<uint8_t>& bytes = message->bytes;
    bytes.assign(sizeof(SocketHeader), 0);
    MessageKind kind = MessageKind::kRequest;
    uint32_t callId = 0, parent = 0, to = 0, what = 0, flags = 0;
    switch (op % 8) {
        case kEnd:
            return false;
        case kRequest: {
            to = target(in.byte());
            what = code(in.byte());
            const uint8_t options = in.byte();
            flags = options % 2 == 0 ? 0 : FLAG_ONEWAY;
            callId = flags != 0 ? 0 : 1 + options / 2 % 64;
            message->twoWay = callId != 0;
            parent = options >= 128 ? in.byte() : 0;
            writeBody(in, &bytes, &message->fds);
            break;
        }
        case kReply: {
            kind = MessageKind::kReply;
            callId = in.byte();
            const binder_status_t replied = status(in.byte());
            what = static_cast<uint32_t>(replied);
            if (replied == STATUS_OK) writeBody(in, &bytes, &message->fds);
            break;
        }
        case kRelease:
            kind = MessageKind::kRelease;
            to = target(in.byte());
            what = in.byte() % 4;
            break;
        case kDead:
            kind = MessageKind::kDead;
            to = target(in.byte());
            break;
        case kAnyHeader: {
            SocketHeader header{};
            header.kind = in.byte();
            header.fdCount = in.byte();
            header.callId = in.byte();
            header.parent = in.byte();
            header.target = in.u32();
            header.code = in.u32();
            header.flags = in.byte();
            const size_t length = in.byte();
            for (size_t i = 0; i < length; ++i) bytes.push_back(in.byte());
            header.size = in.byte() % 2 == 0 ? static_cast<uint32_t>(length) : in.u32();
            std::memcpy(bytes.data(), &header, sizeof header);
            return true;
        }
        case kRawBytes: {
            bytes.clear();
            const size_t length = in.byte();
            for (size_t i = 0; i < length; ++i) bytes.push_back(in.byte());
            return true;
        }
        default:
            kind = in.byte() % 2 == 0 ? MessageKind::kHello : MessageKind::kHelloAck;
            break;
    }
    if ((op & kExtraFds) != 0) {
        const size_t extra = in.byte() % 4;
        for (size_t i = 0; i < extra; ++i) message->fds.push_back(fcntl(nullDevice(), F_DUPFD_CLOEXEC, 0));
    }
    const size_t fdCount = (op & kFdCountLies) != 0 ? in.byte() : message->fds.size();
    putHeader(&bytes, kind, fdCount, callId, parent, to, what, flags);
    return true;
}

// ---- The peer's sockets ----

struct PeerSocket {
    int fd = -1;
    std::mutex writeMutex;
    std::vector<uint8_t> buffer;  // read, not yet parsed
};

// Writes bytes whole, with fds on the first byte; false when the runtime does not take them in time.
bool send(PeerSocket& socket, const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    std::lock_guard<std::mutex> lock(socket.writeMutex);
    size_t sent = 0;
    while (sent < bytes.size()) {
        iovec iov{const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        if (sent == 0 && !fds.empty() && fds.size() <= 8) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        const ssize_t put = sendmsg(socket.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        pollfd ready{socket.fd, POLLOUT, 0};
        if (put < 0 && errno == EAGAIN && poll(&ready, 1, kPeerSendMs) > 0) continue;
        return false;
    }
    return true;
}

// What the peer's reader has seen, for the writer to know when the runtime has answered everything.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    size_t replies = 0;       // replies to the peer's calls
    bool unanswered = false;  // a call of the runtime's left waiting: only the connection's end releases it
    bool ended = false;       // the runtime's end of the peer's socket is closed
};

// Answers the runtime's two-way calls from the answers in the input: a choice byte (0 an empty parcel, 1 a
// status, 2 no answer, 3 a body), then what that needs.
void answerCall(Input& answers, PeerSocket& socket, const SocketHeader& call, Seen& seen) {
    const uint8_t choice = answers.byte();
    if (choice % 4 == 2) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        seen.unanswered = true;
        seen.changed.notify_all();
        return;
    }
    std::vector<uint8_t> bytes(sizeof(SocketHeader));
    std::vector<int> fds;
    binder_status_t replied = STATUS_OK;
    if (choice % 4 == 1) {
        replied = status(answers.byte() | 1);
    } else if (choice % 4 == 3) {
        writeBody(answers, &bytes, &fds);
    } else {
        bytes.resize(bytes.size() + 8, 0);
    }
    putHeader(&bytes, MessageKind::kReply, fds.size(), call.callId, 0, 0, static_cast<uint32_t>(replied), 0);
    send(socket, bytes, fds);
    for (int fd : fds) close(fd);
}

// Reads what the runtime sends on both sockets until both end, closing the descriptors it sends and answering
// its calls.
void readPeer(PeerSocket* sockets, Input& answers, Seen& seen) {
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd ready[2] = {{open[0] ? sockets[0].fd : -1, POLLIN, 0}, {open[1] ? sockets[1].fd : -1, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || ready[i].revents == 0) continue;
            uint8_t chunk[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * hostbinder::kMaxSocketFds)];
            iovec iov{chunk, sizeof chunk};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(sockets[i].fd, &message, MSG_CMSG_CLOEXEC);
            for (cmsghdr* c = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr;
                 c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                for (size_t k = 0; k < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++k) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
                    close(fd);
                }
            }
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                open[i] = false;
                if (i == 0) {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    seen.ended = true;
                    seen.changed.notify_all();
                }
                continue;
            }
            std::vector<uint8_t>& buffer = sockets[i].buffer;
            buffer.insert(buffer.end(), chunk, chunk + got);
            size_t at = 0;
            while (buffer.size() - at >= sizeof(SocketHeader)) {
                SocketHeader header;
                std::memcpy(&header, buffer.data() + at, sizeof header);
                if (buffer.size() - at - sizeof header < header.size) break;
                at += sizeof header + header.size;
                if (header.kind == static_cast<uint16_t>(MessageKind::kRequest) && header.callId != 0) {
                    answerCall(answers, sockets[i], header, seen);
                }
                if (header.kind == static_cast<uint16_t>(MessageKind::kReply)) {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    ++seen.replies;
                    seen.changed.notify_all();
                }
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
}

// Waits for the connection's threads to let it go: no descriptor open that was not before.
bool settled(const std::map<int, std::string>& descriptors) {
    const auto deadline = std::chrono::steady_clock::now() + kSettle;
    while (!newer(openDescriptors(), descriptors).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// One connection: the greeting, the input's messages, the runtime's answers read, then the end.
void runConnection(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t greeting = in.byte();
    std::vector<Message> messages;
    for (Message message; messages.size() < 64 && readMessage(in, &message);) messages.push_back(std::move(message));
    const std::vector<uint8_t> rest = in.rest();
    Input answers(rest.data(), rest.size());

    int ownPair[2];   // the runtime's end, the peer's: the peer's calls
    int backPair[2];  // the runtime's end, the peer's: the runtime's calls back
    TPFUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ownPair) == 0 &&
                         socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, backPair) == 0,
                 "make the connection's sockets");
    PeerSocket sockets[2];
    sockets[0].fd = ownPair[1];
    sockets[1].fd = backPair[1];
    std::thread server([fd = ownPair[0]] { hostbinder::serveSocketForTesting(fd); });

    std::vector<uint8_t> hello(sizeof(SocketHeader) + 4);
    const uint32_t version = greeting % 4 == 2 ? 7 : 1;
    std::memcpy(hello.data() + sizeof(SocketHeader), &version, sizeof version);
    std::vector<int> helloFds;
    if (greeting % 4 != 3) helloFds.push_back(backPair[0]);
    putHeader(&hello, MessageKind::kHello, helloFds.size(), 0, 0, 0, 0, 0);
    bool writing = send(sockets[0], hello, helloFds);
    close(backPair[0]);

    Seen seen;
    std::thread reader([&] { readPeer(sockets, answers, seen); });
    size_t calls = 0;
    size_t callingBack = 0;  // of those, calls whose handler calls the peer and waits for its answer
    bool framed = true;
    for (Message& message : messages) {
        if (writing) writing = send(sockets[message.onCallsBack ? 1 : 0], message.bytes, message.fds);
        // The socket of calls back is read only while a call of the runtime's waits: what comes there unasked
        // waits too. Past a message that breaks the framing, the runtime may wait for the rest of a body.
        if (!message.onCallsBack) framed = framed && message.framed;
        if (writing && framed && message.twoWay && !message.onCallsBack) {
            ++calls;
            SocketHeader header;
            std::memcpy(&header, message.bytes.data(), sizeof header);
            if (header.code == kCall) ++callingBack;
        }
        for (int fd : message.fds) close(fd);
    }
    // The peer's answer to a call back comes behind a message that breaks the framing, inside its unfinished body:
    // the thread that waits for it is held until the unfinished-message bound, and with it every call queued for the
    // threads so held. None need be answered before the peer's end, which lets them all go.
    if (!framed && callingBack > 0) calls = 0;
    {
        // Every call is answered, or the connection dropped, unless the peer itself left the runtime waiting.
        std::unique_lock<std::mutex> lock(seen.mutex);
        const bool done = seen.changed.wait_for(lock, kSettle,
                                                [&] { return seen.replies >= calls || seen.unanswered || seen.ended; });
        TPFUZZ_CHECK(done,
                     std::to_string(calls - seen.replies) + " call(s) neither answered nor their connection dropped");
    }
    // The peer's end: the runtime must see it and let the connection go.
    shutdown(sockets[0].fd, SHUT_WR);
    server.join();
    // A greeting refused leaves the socket of calls back with nobody on its far end.
    shutdown(sockets[1].fd, SHUT_WR);
    reader.join();
    close(sockets[0].fd);
    close(sockets[1].fd);
}

}  // namespace
}  // namespace tpfuzz

using namespace tpfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        becomeRegistry();
        nullDevice();
        // The process's own listener is made at the first export: before anything is counted.
        static const uint8_t kWarmUp[] = {0, kRequest, 0, kExport, 0, 1 + 4 * 1, 0, kEnd};
        runConnection(kWarmUp, sizeof kWarmUp);
        return dropHeld();
    }();
    (void)ready;
    const std::map<int, std::string> descriptors = openDescriptors();
    const int live = gLive.load();
    runConnection(data, size);
    TPFUZZ_CHECK(settled(descriptors),
                 "descriptors left open after the connection ended:" + newer(openDescriptors(), descriptors));
    TPFUZZ_CHECK(dropHeld(), "a binder the peer sent is still referenced after the connection ended");
    TPFUZZ_CHECK(gLive.load() == live,
                 "local binders left behind: " + std::to_string(gLive.load() - live) + " more than before");
    return 0;
}

namespace {

// Builds an input: the greeting, then the messages, the end, then the answers.
std::vector<uint8_t> seed(std::initializer_list<std::vector<uint8_t>> messages,
                          const std::vector<uint8_t>& answers = {}) {
    InputWriter in;
    in.byte(0);
    for (const auto& message : messages) in.bytes(message);
    return in.byte(kEnd).bytes(answers).data();
}

// Body modes: none, a parcel with the token and n arguments, raw bytes, a parcel without the token.
uint8_t withToken(uint8_t arguments) { return static_cast<uint8_t>(1 + 4 * arguments); }
uint8_t noToken(uint8_t arguments) { return static_cast<uint8_t>(3 + 4 * arguments); }
// Parcel arguments.
uint8_t int32(uint8_t value) { return static_cast<uint8_t>(4 * value); }
constexpr uint8_t kBinderArgument = 1;
constexpr uint8_t kFdArgument = 2;
// An empty parcel.
constexpr uint8_t kEmpty = 3;
// Object kinds as PeerObjects reads them (bits 0-2), then an id; bit 3: an owner pid follows the id, bit 4 a key,
// bit 5 a descriptor, bit 6 an address.
constexpr uint8_t kSenderLocal = 0;
constexpr uint8_t kReceiverOwn = 1;
constexpr uint8_t kRelayed = 2;
constexpr uint8_t kOwnerPid = 8;
constexpr uint8_t kKey = 16;
constexpr uint8_t kAddress = 64;
// Request options: bit 0 one-way, bits 1-6 the call id less one, bit 7 a parent byte follows.
constexpr uint8_t kTwoWay = 0;
constexpr uint8_t kOneWay = 1;

void writeSeeds(const std::string& dir) {
    // Calls to the registry's binder (target 0).
    writeSeed(dir, "ping", seed({{kRequest, 0, 0xf0, kTwoWay, kEmpty}}));
    writeSeed(dir, "interface", seed({{kRequest, 0, 0xf1, kTwoWay, kEmpty}}));
    writeSeed(dir, "echo-values", seed({{kRequest, 0, kEcho, kTwoWay, withToken(2), int32(5), 3, 3, 'a', 'b', 'c'}}));
    writeSeed(dir, "one-way-in-order",
              seed({{kRequest, 0, kEcho, kOneWay, withToken(1), int32(1)},
                    {kRequest, 0, kEcho, kOneWay, withToken(1), int32(2)},
                    {kRequest, 0, kEcho, 2 * 3, withToken(0)}}));
    writeSeed(dir, "export-and-call",
              seed({{kRequest, 0, kExport, kTwoWay, withToken(1), int32(1)},
                    {kRequest, 1, 0xf0, 2 * 1, kEmpty},
                    {kRequest, 1, kEcho, 2 * 2, withToken(0)},
                    {kRelease, 1, 1},
                    {kRequest, 1, 0xf0, 2 * 3, kEmpty}}));
    writeSeed(dir, "export-self-and-release-twice",
              seed({{kRequest, 0, kExport, kTwoWay, withToken(1), int32(0)}, {kRelease, 1, 2}}));
    // Binders of the peer's: called back (answered from the answers), held with a death link, echoed.
    writeSeed(dir, "call-back-answered",
              seed({{kRequest, 0, kCall, kTwoWay, withToken(3), kBinderArgument, int32(1), int32(0), kSenderLocal, 4}},
                   {0}));
    writeSeed(dir, "call-back-status",
              seed({{kRequest, 0, kCall, kTwoWay, withToken(3), kBinderArgument, int32(2), int32(0), kSenderLocal, 4}},
                   {1, 2}));
    writeSeed(
            dir, "call-back-one-way",
            seed({{kRequest, 0, kCall, kTwoWay, withToken(3), kBinderArgument, int32(2), int32(1), kSenderLocal, 4}}));
    writeSeed(dir, "call-back-with-binder-reply",
              seed({{kRequest, 0, kCall, kTwoWay, withToken(3), kBinderArgument, int32(2), int32(0), kSenderLocal, 4}},
                   {3, withToken(1), kBinderArgument, kSenderLocal, 5}));
    writeSeed(dir, "hold-then-death",
              seed({{kRequest, 0, kHold, kTwoWay, withToken(1), kBinderArgument, kSenderLocal, 9}, {kDead, 9}}));
    writeSeed(dir, "hold-relayed",
              seed({{kRequest,
                     0,
                     kHold,
                     kTwoWay,
                     withToken(1),
                     kBinderArgument,
                     kRelayed | kOwnerPid | kKey | kAddress,
                     3,
                     1,
                     0,
                     0,
                     0,
                     1,
                     2,
                     3,
                     4,
                     5,
                     6,
                     7,
                     8,
                     9,
                     10,
                     11,
                     12,
                     13,
                     14,
                     15,
                     16,
                     4,
                     'n',
                     'o',
                     'n',
                     'e'},
                    {kRequest, 0, kCall, 2 * 1, withToken(3), kBinderArgument, int32(1), int32(0), kReceiverOwn, 3}},
                   {0}));
    writeSeed(dir, "echo-own-binder",
              seed({{kRequest, 0, kExport, kTwoWay, withToken(1), int32(1)},
                    {kRequest, 0, kEcho, 2 * 1, withToken(1), kBinderArgument, kReceiverOwn, 1}}));
    writeSeed(dir, "echo-unknown-own-binder",
              seed({{kRequest, 0, kEcho, kTwoWay, withToken(1), kBinderArgument, kReceiverOwn, 7}}));
    // Descriptors: in a parcel, taken by the service, dumped to, and attached to nothing.
    writeSeed(dir, "take-descriptor", seed({{kRequest, 0, kTakeFd, kTwoWay, withToken(1), kFdArgument}}));
    writeSeed(dir, "echo-descriptors",
              seed({{kRequest, 0, kEcho, kTwoWay, withToken(3), kFdArgument, int32(3), kFdArgument}}));
    writeSeed(dir, "dump", seed({{kRequest, 0, 0xf2, kTwoWay, noToken(2), kFdArgument, int32(0)}}));
    writeSeed(dir, "descriptors-of-nothing", seed({{kRequest | kExtraFds, 0, 0xf0, kTwoWay, kEmpty, 2}}));
    writeSeed(dir, "descriptor-count-lies",
              seed({{kRequest | kExtraFds | kFdCountLies, 0, 0xf0, kTwoWay, kEmpty, 1, 3}}));
    // Replies and nesting: a reply nobody waits for, a call nested in one not made, a call on the wrong socket.
    writeSeed(dir, "stray-reply", seed({{kReply, 1, 0, 0}}));
    writeSeed(dir, "nested-in-nothing", seed({{kRequest, 0, 0xf0, 128 + 2 * 1, 5, kEmpty}}));
    writeSeed(dir, "request-on-calls-back", seed({{kRequest | kOnCallsBack, 0, 0xf0, kTwoWay, kEmpty}}));
    writeSeed(dir, "reply-on-calls-back-early",
              seed({{kReply | kOnCallsBack, 1, 0, 0},
                    {kRequest, 0, kCall, kTwoWay, withToken(3), kBinderArgument, int32(1), int32(0), kSenderLocal, 4}},
                   {2}));
    // The runtime's own target: attach with a key nobody has, and an unknown code.
    writeSeed(dir, "attach-unknown-key", seed({{kRequest, 0xff, 1, kTwoWay, noToken(4), 0, 4, 8, 12}}));
    writeSeed(dir, "control-unknown-code", seed({{kRequest, 0xff, 2, kTwoWay, kEmpty}}));
    // Edges of the framing.
    writeSeed(dir, "release-unknown", seed({{kRelease, 3, 1}}));
    writeSeed(dir, "dead-unknown", seed({{kDead, 3}}));
    writeSeed(dir, "greeting-again", seed({{kGreeting, 0}}));
    writeSeed(dir, "kind-unknown", seed({{kAnyHeader, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}));
    writeSeed(dir, "size-too-large", seed({{kAnyHeader, 3, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 16, 0}}));
    writeSeed(dir, "header-cut", seed({{kRawBytes, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}));
    InputWriter badVersion;
    writeSeed(dir, "greeting-wrong-version", badVersion.byte(2).byte(kRequest).bytes({0, 0xf0, 0, kEmpty}).data());
    InputWriter noSocket;
    writeSeed(dir, "greeting-without-socket", noSocket.byte(3).byte(kEnd).data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    handleWriteSeeds(argc, argv, &writeSeeds);
    return 0;
}
