// Hostile peers of the registry and tp-service over the socket transport: each speaks the socket protocol
// (raw_socket.h) from this process, without the runtime, and sends what no runtime would. Every test checks what
// the peer sees (its connection dropped, or a failure status where the framing is intact), that other connections
// and a normal client are served promptly meanwhile, and that the servers' descriptors and threads come back to
// what they were once the peers have gone. Over the driver (in the VM) there is nothing to test: hostile_xproc
// covers it.
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <binder_host.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binder.h"
#include "hostile_support.h"
#include "raw_socket.h"
#include "registry_protocol.h"
#include "socket.h"
#include "socket_path.h"
#include "socket_process.h"
#include "test_touchscreen.h"

namespace xproc {
namespace {

using rawbinder::ParcelWriter;
using rawsocket::Key;
using rawsocket::Message;
using rawsocket::MessageKind;
using rawsocket::Object;
using rawsocket::ObjectKind;
using rawsocket::Outcome;
using rawsocket::Peer;

constexpr uint32_t kCaseCall = 1000;  // the call id of a case's own request
constexpr uint32_t kNeverGiven = 4242;
constexpr uint32_t kUnknownControl = 99;
constexpr auto kPeerPatience = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);

uint32_t kindOf(ObjectKind kind) { return static_cast<uint32_t>(kind); }

Key randomKey() {
    Key key{};
    if (getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) std::abort();
    return key;
}

std::vector<uint8_t> emptyBody() { return rawsocket::body(ParcelWriter()); }

Outcome ping(Peer& peer, uint32_t target) { return peer.call(target, hostbinder::kPingTransaction, emptyBody()); }

// The registry's entry for name, as the peer's connection to the registry names it.
std::string lookUp(Peer& registry, const std::string& name, Object* found) {
    const Outcome o =
            registry.call(0, hostbinder::kCheckService, rawsocket::body(ParcelWriter().string(kRegistry).string(name)));
    if (!o.error.empty() || o.status() != STATUS_OK) return "looking up " + name + ": " + o.text();
    if (o.parcel.objects.size() != 1) return "no object for " + name;
    *found = o.parcel.objects[0];
    return "";
}

// Attaches the peer to the object whose key is key: its export id on this connection, or 0 (*outcome says why).
uint32_t attach(Peer& peer, const Key& key, Outcome* outcome = nullptr) {
    ParcelWriter words;
    for (size_t i = 0; i < key.size(); i += 4) {
        int32_t word;
        std::memcpy(&word, key.data() + i, sizeof word);
        words.int32(word);
    }
    Outcome o = peer.call(hostbinder::kControlTarget, hostbinder::kAttachCode, rawsocket::body(words));
    const uint32_t id = o.error.empty() && o.status() == STATUS_OK ? static_cast<uint32_t>(o.parcel.int32At(0)) : 0;
    if (outcome != nullptr) *outcome = std::move(o);
    return id;
}

// ---- The servers ----

// What a peer connects to: the registry's socket, or a service's own address and key as the registry gives them.
struct Server {
    std::string name;
    std::string address;
    pid_t pid = -1;
    Key key{};  // all zero for the registry, which handle 0 reaches
};

// A peer connected to a server: the object it calls (0, the registry; or the service, attached) and an object the
// server has given it (a lookup's entry at the registry; the attached service).
struct Session {
    Peer peer;
    uint32_t object = 0;
    uint32_t given = 0;
    pid_t serverPid = -1;
};

// A service is greeted with its key, which lets a peer of another uid in.
std::string open(const Server& server, Session* session) {
    session->serverPid = server.pid;
    const Key* key = server.name == "the registry" ? nullptr : &server.key;
    if (std::string e = session->peer.connect(server.address, nullptr, key); !e.empty()) return "connecting: " + e;
    if (server.name == "the registry") {
        Object entry;
        if (std::string e = lookUp(session->peer, kServiceName, &entry); !e.empty()) return e;
        session->given = entry.id;
        return "";
    }
    Outcome o;
    session->object = session->given = attach(session->peer, server.key, &o);
    return session->object != 0 ? "" : "attaching: " + o.text();
}

// What a server holds for its peers: descriptors and threads.
struct Holdings {
    size_t descriptors = 0;
    size_t threads = 0;
    bool operator==(const Holdings& o) const { return descriptors == o.descriptors && threads == o.threads; }
};

Holdings holdings(pid_t pid) { return {openDescriptors(pid), threadCount(pid)}; }

std::string text(const Holdings& h) {
    return std::to_string(h.descriptors) + " descriptors, " + std::to_string(h.threads) + " threads";
}

// A registry and tp-service that speak sockets, each on this test's socket, and what they held before any peer.
class HostileSocketPeers : public ::testing::Test {
   protected:
    void SetUp() override {
        if (std::strncmp(ABinderHost_transport(), "sockets ", 8) != 0) {
            GTEST_SKIP() << "this process reaches the registry through the " << ABinderHost_transport()
                         << "; the socket transport's peers are tested where it is used (hostile_xproc covers the "
                            "driver's)";
        }
        mSocket = hostbinder::registrySocketPath();
        ASSERT_FALSE(mSocket.empty()) << "no directory for the registry's socket";
    }

    void TearDown() override {
        if (mService != nullptr) {
            EXPECT_EQ(mService->stop(), "") << "tp-service wrote this";
        }
        if (mRegistry != nullptr) {
            EXPECT_EQ(mRegistry->stop(), "") << "the registry wrote this";
        }
    }

    // The registry, with env (NAME=VALUE, or empty) in its environment only and args on its command line.
    void startRegistry(const std::string& env = "", const std::vector<std::string>& args = {}) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const std::string name = env.substr(0, env.find('='));
        if (!env.empty()) setenv(name.c_str(), env.substr(name.size() + 1).c_str(), 1);
        std::vector<std::string> command{"servicemanager", "--ready-fd=" + std::to_string(ready[1])};
        command.insert(command.end(), args.begin(), args.end());
        mRegistry = std::make_unique<Program>(command);
        if (!env.empty()) unsetenv(name.c_str());
        close(ready[1]);
        char byte = 0;
        ssize_t n;
        while ((n = read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        close(ready[0]);
        ASSERT_EQ(n, 1) << "the registry did not start: " << mRegistry->stop();
        // Run by root, peers of other uids must reach it, as startServiceManager opens it to them.
        if (geteuid() == 0) {
            ASSERT_EQ(chmod(mSocket.c_str(), 0666), 0);
        }
        mServers.push_back({"the registry", mSocket, mRegistry->pid(), {}});
    }

    // tp-service with options, its address and key as the registry gives them, and what both servers hold before
    // any peer; then a normal client.
    void startTpService(const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {"tp-service"};
        args.insert(args.end(), options.begin(), options.end());
        mService = std::make_unique<Program>(args);
        std::string line;
        ASSERT_TRUE(mService->line(&line)) << "tp-service ended: " << mService->stop();
        ASSERT_EQ(line.rfind("tp-service: serving " + std::string(kServiceName), 0), 0u) << line;
        // Registered, and nothing else has come yet: what both servers hold for nobody but each other.
        mServers.push_back({"tp-service", "", mService->pid(), {}});
        recordHoldings();
        Peer peer;
        ASSERT_EQ(peer.connect(mSocket), "");
        Object entry;
        ASSERT_EQ(lookUp(peer, kServiceName, &entry), "");
        ASSERT_EQ(entry.kind, kindOf(ObjectKind::kRelayed));
        ASSERT_EQ(static_cast<pid_t>(entry.ownerPid), mService->pid());
        mServers.back().address = entry.address;
        mServers.back().key = entry.key;
        // A call relayed through the registry grows tp-service's pool on its connection to the registry, which
        // lasts: the pool as it is after one is tp-service's baseline.
        ASSERT_EQ(ping(peer, entry.id).text(), "status 0");
        mHoldings.back() = settledHoldings(mService->pid());
        peer.closeBoth();
        ASSERT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
    }

    // A server's holdings once they have settled (the same for 1.5 s, within kPatience): work of the start-up
    // still in flight, such as a descriptor about to close or a pool thread about to end idle, is no part of the
    // baseline.
    Holdings settledHoldings(pid_t pid) {
        Holdings was = holdings(pid);
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (int same = 0; same < 15;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Holdings now = holdings(pid);
            if (std::chrono::steady_clock::now() >= deadline) return now;
            same = now == was ? same + 1 : 0;
            was = now;
        }
        return was;
    }

    void recordHoldings() {
        mHoldings.clear();
        for (const Server& server : mServers) mHoldings.push_back(settledHoldings(server.pid));
    }

    // Expects every server to hold what it held at the baseline again, once the work the peers' ends started
    // (connections closed, references dropped, threads ended) is done: read again until kPatience has passed.
    void expectHoldingsBack() {
        for (size_t i = 0; i < mServers.size(); ++i) {
            SCOPED_TRACE(mServers[i].name);
            Holdings now = holdings(mServers[i].pid);
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (!(now == mHoldings[i]) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                now = holdings(mServers[i].pid);
            }
            EXPECT_EQ(text(now), text(mHoldings[i]));
        }
    }

    std::string mSocket;
    std::unique_ptr<Program> mRegistry;
    std::unique_ptr<Program> mService;
    std::vector<Server> mServers;
    std::vector<Holdings> mHoldings;
};

// ---- Garbage ----

// What a case must come to: the connection dropped; its request (call kCaseCall) answered with a status; or
// nothing at all, the connection serving on.
struct Verdict {
    enum Kind { kDropped, kStatus, kIgnored } kind;
    int32_t status = STATUS_OK;
};
Verdict dropped() { return {Verdict::kDropped}; }
Verdict answered(int32_t status) { return {Verdict::kStatus, status}; }
Verdict ignored() { return {Verdict::kIgnored}; }

struct Case {
    std::string name;
    std::function<bool(Session&)> send;
    Verdict verdict;
};

bool request(Session& s, const std::vector<uint8_t>& body, uint32_t target, uint32_t flags = 0, uint32_t parent = 0,
             const std::vector<int>& fds = {}, uint32_t code = hostbinder::kPingTransaction) {
    const uint32_t callId = (flags & FLAG_ONEWAY) != 0 ? 0 : kCaseCall;
    const auto h = rawsocket::header(MessageKind::kRequest, static_cast<uint32_t>(body.size()), callId, target, code,
                                     flags, parent, static_cast<uint16_t>(fds.size()));
    return Peer::send(s.peer.out(), h, body, fds);
}

bool notice(Session& s, MessageKind kind, uint32_t target, uint32_t code, uint32_t size = 0) {
    return Peer::send(s.peer.out(), rawsocket::header(kind, size, 0, target, code), std::vector<uint8_t>(size, 0));
}

template <typename T>
std::vector<uint8_t> patched(std::vector<uint8_t> bytes, size_t offset, const T& value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// A body whose parcel holds one binder record, named by object.
std::vector<uint8_t> withObject(const Object& object) { return rawsocket::body(ParcelWriter().binder(), {object}); }

Object object(ObjectKind kind, uint32_t id) {
    Object o;
    o.kind = kindOf(kind);
    o.id = id;
    return o;
}

// Every kind of garbage, sent on a session of its own.
std::vector<Case> garbage() {
    std::vector<Case> cases;
    auto add = [&cases](std::string name, std::function<bool(Session&)> send, Verdict v) {
        cases.push_back({std::move(name), std::move(send), v});
    };
    const size_t objectAt = 8 + 16;  // a one-record body's object table: prefix, record
    // The framing.
    add(
            "a body above 1 MiB",
            [](Session& s) { return request(s, std::vector<uint8_t>(hostbinder::kMaxSocketBody + 1, 0), s.object); },
            dropped());
    add(
            "a body of 1 MiB exactly",
            [](Session& s) {
                std::vector<uint8_t> body = rawsocket::body(ParcelWriter());
                body.resize(hostbinder::kMaxSocketBody, 0);
                return request(s, patched(body, 0, static_cast<uint32_t>(body.size() - 8)), s.object);
            },
            answered(STATUS_OK));
    for (uint16_t kind : {0, 7, 0xffff}) {
        add(
                "unknown kind " + std::to_string(kind),
                [kind](Session& s) {
                    auto h = rawsocket::header(MessageKind::kRequest, 0, kCaseCall, s.object);
                    h.kind = kind;
                    return Peer::send(s.peer.out(), h);
                },
                dropped());
    }
    add(
            "a greeting again", [](Session& s) { return notice(s, MessageKind::kHello, 0, 0, 4); }, dropped());
    add(
            "a greeting's answer", [](Session& s) { return notice(s, MessageKind::kHelloAck, 0, 0); }, dropped());
    add(
            "a header cut short",
            [](Session& s) {
                const auto h = rawsocket::header(MessageKind::kRequest, 0, kCaseCall, s.object);
                return Peer::sendRaw(s.peer.out(), &h, 10) && shutdown(s.peer.out(), SHUT_WR) == 0;
            },
            dropped());
    add(
            "a body cut short",
            [](Session& s) {
                const std::vector<uint8_t> body = emptyBody();
                const auto h = rawsocket::header(MessageKind::kRequest, 64, kCaseCall, s.object);
                return Peer::send(s.peer.out(), h, body) && shutdown(s.peer.out(), SHUT_WR) == 0;
            },
            dropped());
    add(
            "more descriptors than a message may carry",
            [](Session& s) {
                auto h = rawsocket::header(MessageKind::kRequest, 8, kCaseCall, s.object);
                h.fdCount = hostbinder::kMaxSocketFds + 1;
                return Peer::send(s.peer.out(), h, emptyBody());
            },
            dropped());
    add(
            "a descriptor counted that never came",
            [](Session& s) {
                auto h = rawsocket::header(MessageKind::kRequest, 8, kCaseCall, s.object);
                h.fdCount = 1;
                return Peer::send(s.peer.out(), h, emptyBody());
            },
            dropped());
    add(
            "descriptors with no message to name them",
            [](Session& s) {
                const auto h =
                        rawsocket::header(MessageKind::kRequest, 8, kCaseCall, s.object, hostbinder::kPingTransaction);
                return Peer::send(s.peer.out(), h, emptyBody(), {STDERR_FILENO, STDERR_FILENO});
            },
            dropped());
    // The protocol.
    add(
            "a reply to a call never made",
            [](Session& s) {
                return Peer::send(s.peer.out(), rawsocket::header(MessageKind::kReply, 8, 77), emptyBody());
            },
            dropped());
    add(
            "a release of an object never given",
            [](Session& s) { return notice(s, MessageKind::kRelease, kNeverGiven, 1); }, dropped());
    add(
            "a release of more than was given", [](Session& s) { return notice(s, MessageKind::kRelease, s.given, 2); },
            dropped());
    add(
            "a release of nothing", [](Session& s) { return notice(s, MessageKind::kRelease, s.given, 0); }, dropped());
    add(
            "a release with a body", [](Session& s) { return notice(s, MessageKind::kRelease, s.given, 1, 4); },
            dropped());
    add(
            "a request nested in no call", [](Session& s) { return request(s, emptyBody(), s.object, 0, 99); },
            dropped());
    add(
            "a one-way request nested in no call",
            [](Session& s) { return request(s, emptyBody(), s.object, FLAG_ONEWAY, 99); }, dropped());
    add(
            "a death notice with a body", [](Session& s) { return notice(s, MessageKind::kDead, kNeverGiven, 0, 4); },
            dropped());
    // Requests whose framing holds: answered with a failure, or (one-way) served as nothing.
    add(
            "a ping", [](Session& s) { return request(s, emptyBody(), s.object); }, answered(STATUS_OK));
    add(
            "a death notice for an object never given",
            [](Session& s) { return notice(s, MessageKind::kDead, kNeverGiven, 0); }, ignored());
    add(
            "a request to an export id never given", [](Session& s) { return request(s, emptyBody(), kNeverGiven); },
            answered(STATUS_FAILED_TRANSACTION));
    add(
            "a one-way request to an export id never given",
            [](Session& s) { return request(s, emptyBody(), kNeverGiven, FLAG_ONEWAY); }, ignored());
    add(
            "the receiver's own object, an id never given",
            [](Session& s) { return request(s, withObject(object(ObjectKind::kReceiverOwn, kNeverGiven)), s.object); },
            answered(STATUS_BAD_VALUE));
    add(
            "the receiver's own object, as given",
            [](Session& s) { return request(s, withObject(object(ObjectKind::kReceiverOwn, s.given)), s.object); },
            answered(STATUS_OK));
    add(
            "an object of no known kind",
            [](Session& s) { return request(s, withObject(object(static_cast<ObjectKind>(9), 1)), s.object); },
            answered(STATUS_BAD_VALUE));
    add(
            "the receiver's own object relayed back with a made-up key",
            [](Session& s) {
                Object o = object(ObjectKind::kRelayed, 1);
                o.ownerPid = static_cast<uint32_t>(s.serverPid);
                o.key = randomKey();
                return request(s, withObject(o), s.object);
            },
            answered(STATUS_BAD_VALUE));
    for (const size_t words : {4, 2}) {
        add(
                words == 4 ? "an attach with a made-up key" : "an attach with a key cut short",
                [words](Session& s) {
                    const Key key = randomKey();
                    ParcelWriter body;
                    for (size_t i = 0; i < words; ++i) {
                        int32_t word;
                        std::memcpy(&word, key.data() + 4 * i, sizeof word);
                        body.int32(word);
                    }
                    return request(s, rawsocket::body(body), hostbinder::kControlTarget, 0, 0, {},
                                   hostbinder::kAttachCode);
                },
                answered(words == 4 ? STATUS_NAME_NOT_FOUND : STATUS_BAD_VALUE));
    }
    add(
            "an unknown control code",
            [](Session& s) { return request(s, emptyBody(), hostbinder::kControlTarget, 0, 0, {}, kUnknownControl); },
            answered(STATUS_UNKNOWN_TRANSACTION));
    add(
            "a descriptor that no object names",
            [](Session& s) { return request(s, emptyBody(), s.object, 0, 0, {STDERR_FILENO}); },
            answered(STATUS_BAD_VALUE));
    add(
            "a descriptor object with no descriptor",
            [](Session& s) { return request(s, withObject(object(ObjectKind::kFileDescriptor, 0)), s.object); },
            answered(STATUS_BAD_VALUE));
    add(
            "a body shorter than its prefix",
            [](Session& s) {
                return request(s, std::vector<uint8_t>{1, 2, 3, 4}, s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "a data size past the body",
            [](Session& s) {
                return request(s, patched(rawsocket::body(ParcelWriter().int32(1)), 0, uint32_t{100}), s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "an object count past the body",
            [](Session& s) {
                return request(s, patched(rawsocket::body(ParcelWriter().int32(1)), 4, uint32_t{5}), s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "an object past the data",
            [](Session& s) {
                Object o = object(ObjectKind::kReceiverOwn, s.given);
                o.offset = 8;
                return request(s, withObject(o), s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "overlapping objects",
            [](Session& s) {
                Object second = object(ObjectKind::kReceiverOwn, s.given);
                second.offset = 8;
                return request(s,
                               rawsocket::body(ParcelWriter().binder().binder(),
                                               {object(ObjectKind::kReceiverOwn, s.given), second}),
                               s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "descriptor sizes past the body",
            [objectAt](Session& s) {
                return request(s,
                               patched(withObject(object(ObjectKind::kReceiverOwn, s.given)),
                                       objectAt + offsetof(rawsocket::SocketObject, descriptorSize), uint32_t{50}),
                               s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "bytes after the last object",
            [](Session& s) {
                std::vector<uint8_t> body = withObject(object(ObjectKind::kReceiverOwn, s.given));
                body.insert(body.end(), 4, 0);
                return request(s, body, s.object);
            },
            answered(STATUS_BAD_VALUE));
    add(
            "a descriptor over the limit",
            [](Session& s) {
                Object o = object(ObjectKind::kSenderLocal, 1);
                o.descriptor.assign(hostbinder::kMaxSocketDescriptor + 1, 'd');
                return request(s, withObject(o), s.object);
            },
            answered(STATUS_BAD_VALUE));
    return cases;
}

// What the peer saw, against the verdict: "" when it met it.
std::string judge(Session& s, const Verdict& verdict) {
    if (verdict.kind == Verdict::kDropped) {
        return s.peer.droppedWithin(kPeerPatience) ? "" : "the connection was not dropped";
    }
    if (verdict.kind == Verdict::kStatus) {
        Message reply;
        if (std::string e = Peer::receive(s.peer.out(), &reply); !e.empty()) return "no reply: " + e;
        if (reply.kind() != MessageKind::kReply || reply.header.callId != kCaseCall) {
            return "kind " + std::to_string(reply.header.kind) + " for call " + std::to_string(reply.header.callId);
        }
        if (static_cast<int32_t>(reply.header.code) != verdict.status) {
            return "status " + std::to_string(static_cast<int32_t>(reply.header.code)) + ", expected " +
                   std::to_string(verdict.status);
        }
    }
    // The connection serves on: the runtime's own target answers on every connection, given objects or not.
    const Outcome o = s.peer.call(hostbinder::kControlTarget, kUnknownControl, emptyBody());
    return o.error.empty() && o.status() == STATUS_UNKNOWN_TRANSACTION
                   ? ""
                   : "the connection does not serve on: " + o.text();
}

TEST_F(HostileSocketPeers, GarbageDropsOnlyItsOwnConnectionOrIsAnsweredWithAFailure) {
    startRegistry();
    startTpService();
    const std::vector<Case> cases = garbage();
    for (const Server& server : mServers) {
        SCOPED_TRACE(server.name);
        // Connected before the garbage, and asked after each case.
        Session bystander;
        ASSERT_EQ(open(server, &bystander), "");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Session s;
            ASSERT_EQ(open(server, &s), "");
            // The server may end the connection before it has all of a message it drops.
            if (c.send(s)) {
                EXPECT_EQ(judge(s, c.verdict), "");
            } else {
                EXPECT_EQ(c.verdict.kind, Verdict::kDropped) << rawsocket::errnoText("sending");
            }
            const Outcome o = ping(bystander.peer, bystander.object);
            EXPECT_EQ(o.text(), "status 0") << "the connection made before";
        }
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
    }
    expectHoldingsBack();
}

// Objects are named per connection: an export id names nothing on another connection, and only an object's own
// key attaches to it.
TEST_F(HostileSocketPeers, NoConnectionReachesAnObjectThroughAnotherConnectionsIdOrAMadeUpKey) {
    startRegistry();
    startTpService();
    struct Attempt {
        const char* name;
        std::function<bool(Session& other, uint32_t id, const Key& key)> send;
        Verdict verdict;
    };
    const Attempt attempts[] = {
            {"a call to the id", [](Session& o, uint32_t id, const Key&) { return request(o, emptyBody(), id); },
             answered(STATUS_FAILED_TRANSACTION)},
            {"the id as the receiver's own object",
             [](Session& o, uint32_t id, const Key&) {
                 return request(o, withObject(object(ObjectKind::kReceiverOwn, id)), o.object);
             },
             answered(STATUS_BAD_VALUE)},
            {"an attach with the key a bit off",
             [](Session& o, uint32_t, const Key& key) {
                 Key near = key;
                 near[15] ^= 1;
                 Outcome outcome;
                 attach(o.peer, near, &outcome);
                 return outcome.error.empty() && outcome.status() == STATUS_NAME_NOT_FOUND;
             },
             ignored()},
            {"a release of the id",
             [](Session& o, uint32_t id, const Key&) { return notice(o, MessageKind::kRelease, id, 1); }, dropped()},
    };
    for (const Server& server : mServers) {
        SCOPED_TRACE(server.name);
        Session holder;
        ASSERT_EQ(open(server, &holder), "");
        const Key key = server.name == "the registry" ? mServers[1].key : server.key;
        for (const Attempt& attempt : attempts) {
            SCOPED_TRACE(attempt.name);
            Session other;
            other.serverPid = server.pid;
            ASSERT_EQ(other.peer.connect(server.address), "");
            if (attempt.send(other, holder.given, key)) {
                EXPECT_EQ(judge(other, attempt.verdict), "");
            } else {
                EXPECT_EQ(attempt.verdict.kind, Verdict::kDropped) << "the attempt itself failed";
            }
            // The holder's object is as it was: a call reaches it.
            EXPECT_EQ(ping(holder.peer, holder.given).text(), "status 0");
        }
    }
    expectHoldingsBack();
}

// A service of a raw peer's, registered as name and reached through the registry (its key is all zero). It
// answers call N with {the request's data size, N}, but call kOversized with a reply above the limit. Returns 0
// when it saw only calls that fit, else 1; it ends when the registry drops it.
constexpr uint32_t kOversized = 2;
int serveRaw(const std::string& address, const std::string& name, Signal* registered) {
    Peer p;
    if (!p.connect(address).empty()) return 1;
    Object self = object(ObjectKind::kSenderLocal, 1);
    self.ownerPid = static_cast<uint32_t>(getpid());
    self.descriptor = "test.Large";
    const Outcome added =
            p.call(0, hostbinder::kAddService,
                   rawsocket::body(ParcelWriter().string(kRegistry).string(name).binder().int32(0), {self}));
    if (!added.error.empty() || added.status() != STATUS_OK || added.parcel.int32At(0) != 0) return 1;
    registered->post();
    int failures = 0;
    for (int32_t calls = 1;; ++calls) {
        Message m;
        if (!Peer::receive(p.in(), &m, std::chrono::hours(1)).empty()) return failures;
        if (m.kind() != MessageKind::kRequest || m.header.callId == 0) {
            --calls;
            continue;
        }
        rawsocket::Parcel parcel;
        if (!rawsocket::parse(m.body, &parcel) || parcel.data.size() > hostbinder::kMaxSocketBody) ++failures;
        std::vector<uint8_t> reply =
                rawsocket::body(ParcelWriter().int32(static_cast<int32_t>(parcel.data.size())).int32(calls));
        auto h = rawsocket::header(MessageKind::kReply, static_cast<uint32_t>(reply.size()), m.header.callId);
        if (m.header.code == kOversized) h.size = hostbinder::kMaxSocketBody + 1;
        Peer::send(p.in(), h, reply);
    }
}

// A normal client's calls to the raw peer's service: one above the limit, refused before anything is sent, one
// that fits, which the peer must count as its first, and one whose reply is above the limit.
std::string largeClient(const std::string& name) {
    static const AIBinder_Class* clazz = AIBinder_Class_define(
            "test.Large", [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    ndk::SpAIBinder large(AServiceManager_checkService(name.c_str()));
    if (large.get() == nullptr || !AIBinder_associateClass(large.get(), clazz)) return "no service";
    auto call = [&](uint32_t code, size_t bytes, int32_t* size, int32_t* count) {
        AParcel* in = nullptr;
        binder_status_t status = AIBinder_prepareTransaction(large.get(), &in);
        const std::vector<int32_t> payload(bytes / 4, 7);
        if (status == STATUS_OK) {
            status = AParcel_writeInt32Array(in, payload.data(), static_cast<int32_t>(payload.size()));
        }
        AParcel* out = nullptr;
        if (status == STATUS_OK) status = AIBinder_transact(large.get(), code, &in, &out, 0);
        if (status == STATUS_OK &&
            (AParcel_readInt32(out, size) != STATUS_OK || AParcel_readInt32(out, count) != STATUS_OK))
            status = STATUS_BAD_VALUE;
        AParcel_delete(in);
        AParcel_delete(out);
        return status;
    };
    std::string failures;
    int32_t size = 0;
    int32_t count = 0;
    if (binder_status_t s = call(1, hostbinder::kMaxSocketBody, &size, &count); s != STATUS_FAILED_TRANSACTION)
        failures += "a request above the limit: status " + std::to_string(s) + "; ";
    if (binder_status_t s = call(1, 1000, &size, &count); s != STATUS_OK || count != 1 || size < 1000)
        failures += "the request after it: status " + std::to_string(s) + ", call " + std::to_string(count) + "; ";
    if (binder_status_t s = call(kOversized, 10, &size, &count); s != STATUS_DEAD_OBJECT)
        failures += "a reply above the limit: status " + std::to_string(s) + "; ";
    if (binder_status_t s = ABinderHost_pingServiceManager(); s != STATUS_OK)
        failures += "the registry after it: status " + std::to_string(s) + "; ";
    return failures;
}

TEST_F(HostileSocketPeers, MessagesAboveTheLimitAreRefusedUnsentOrDropTheirConnection) {
    startRegistry();
    recordHoldings();
    const std::string name = "hostile.large";
    Signal registered;
    Child service([&] { return serveRaw(mSocket, name, &registered); });
    registered.closeWriter();
    ASSERT_EQ(registered.waitFor(kPatience), '!') << "the raw service did not register";
    EXPECT_EQ(servedPromptly([&] { return largeClient(name); }), "");
    // The registry dropped the raw service with its oversized reply.
    EXPECT_EQ(service.wait(), 0) << "the raw service saw a call above the limit";
    expectHoldingsBack();
}

// A callback that comes with no descriptor the service can learn (none, a lone zero byte, only a name too long)
// is not taken, and its sender is never asked what it is: asking would hold a service thread for as long as the
// sender chose. The registration is answered though the peer answers nothing it is sent.
TEST_F(HostileSocketPeers, ACallbackWithoutADescriptorToLearnIsRefusedWithoutAskingItsSender) {
    startRegistry();
    startTpService();
    const struct {
        const char* name;
        std::string descriptor;
    } lists[] = {
            {"none", ""},
            {"a lone zero byte", std::string(1, '\0')},
            {"only a name too long", std::string(hostbinder::RemoteBinder::kMaxDescriptorLearnt + 1, 'x')},
    };
    uint32_t id = 1;
    for (const auto& list : lists) {
        SCOPED_TRACE(list.name);
        Session s;
        ASSERT_EQ(open(mServers[1], &s), "");
        Object callback = object(ObjectKind::kSenderLocal, id++);
        callback.ownerPid = static_cast<uint32_t>(getpid());
        callback.descriptor = list.descriptor;
        const Outcome o = s.peer.call(s.object, kSetCallback,
                                      rawsocket::body(ParcelWriter().string(kTouchscreen).binder(), {callback}), 0,
                                      kPeerPatience);
        // Asked, the peer would see the service's call come in place of the reply.
        EXPECT_EQ(o.text(), "status 0");
        EXPECT_EQ(o.parcel.int32At(0), EX_NONE);
        EXPECT_EQ(o.parcel.int32At(4), -1) << "the callback was taken";
    }
    expectHoldingsBack();
}

// A process takes so many connections and no more: the one past them is refused with STATUS_NO_MEMORY, those
// taken are served on, and a connection that goes makes room again.
TEST_F(HostileSocketPeers, AConnectionPastTheLimitIsRefusedAndTheOthersAreServedOn) {
    constexpr int kLimit = 4;
    startRegistry("BINDER_SOCKET_MAX_CONNECTIONS=" + std::to_string(kLimit));
    recordHoldings();
    const Server& registry = mServers[0];
    std::vector<std::unique_ptr<Session>> taken;
    for (int i = 0; i < kLimit; ++i) {
        taken.push_back(std::make_unique<Session>());
        ASSERT_EQ(taken.back()->peer.connect(registry.address), "") << "connection " << i;
    }
    Session past;
    int32_t refusal = 0;
    EXPECT_NE(past.peer.connect(registry.address, &refusal), "");
    EXPECT_EQ(refusal, STATUS_NO_MEMORY);
    EXPECT_TRUE(past.peer.droppedWithin(kPeerPatience));
    EXPECT_EQ(servedPromptly([] {
                  const binder_status_t s = ABinderHost_pingServiceManager();
                  return s == STATUS_NO_MEMORY ? "" : "a client past the limit: status " + std::to_string(s);
              }),
              "");
    for (auto& session : taken) EXPECT_EQ(ping(session->peer, 0).text(), "status 0");
    // Room again once one has gone, as soon as the registry has seen it go.
    taken.pop_back();
    std::string again = "not tried";
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         !again.empty() && std::chrono::steady_clock::now() < deadline;) {
        Session next;
        again = next.peer.connect(registry.address);
        if (again.empty()) {
            EXPECT_EQ(ping(next.peer, 0).text(), "status 0");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EXPECT_EQ(again, "");
    taken.clear();
    expectHoldingsBack();
}

// ---- Stalls and exhaustion ----

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr uid_t kNobody = 65534;
// Above what either server runs with its pool full (tp-service's 4 threads, the registry's 15, and their own few),
// far below a thread per connection or per handshake.
constexpr size_t kThreadBound = 20;
constexpr milliseconds kSendDeadline{hostbinder::kSendDeadlineMs};
constexpr milliseconds kHandshakeDeadline{hostbinder::kHandshakeMs};

long long msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// "" when every server runs fewer than kThreadBound threads, else which does not.
std::string threadsBounded(const std::vector<Server>& servers) {
    std::string failures;
    for (const Server& server : servers) {
        if (const size_t threads = threadCount(server.pid); threads >= kThreadBound) {
            failures += server.name + " runs " + std::to_string(threads) + " threads; ";
        }
    }
    return failures;
}

// A client's look at tp-service's callbacks: "" when its dump counts `count` of each kind, else what it says.
std::string callbacksAre(size_t count) {
    ndk::SpAIBinder service(AServiceManager_checkService(kServiceName));
    if (service.get() == nullptr) return "no service";
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const char* args[] = {"callbacks"};
    const binder_status_t dumped = AIBinder_dump(service.get(), fds[1], args, 1);
    close(fds[1]);
    std::string dump;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) dump.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    const std::string expected = "callbacks: touch " + std::to_string(count) + ", grip " + std::to_string(count) + "\n";
    return dumped == STATUS_OK && dump == expected ? "" : "status " + std::to_string(dumped) + ": " + dump;
}

// `tpctl listen` in a process of its own, each event it prints timed by a thread of this process as it comes:
// read at once, so that a full pipe never stalls the listener. Killed with the object.
class Listener {
   public:
    Listener() : mProgram({"tpctl", "listen"}) {
        mReader = std::thread([this] {
            std::string line;
            while (mProgram.line(&line)) {
                const bool event =
                        line.rfind("touch ", 0) == 0 || line.rfind("grip ", 0) == 0 || line.rfind("tp ", 0) == 0;
                std::lock_guard<std::mutex> lock(mMutex);
                if (event) {
                    mEvents.push_back(Clock::now());
                    mCame.notify_all();
                } else if (line.rfind("listening to ", 0) != 0) {
                    mOther += line + "\n";
                }
            }
        });
    }
    ~Listener() {
        mProgram.signal(SIGKILL);
        mReader.join();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    Program& program() { return mProgram; }

    // Whether count events in all have come within the time given.
    bool receives(size_t count, milliseconds within) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCame.wait_for(lock, within, [&] { return mEvents.size() >= count; });
    }
    size_t events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents.size();
    }
    // Events per second in [from, to).
    double rate(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto n = std::count_if(mEvents.begin(), mEvents.end(), [&](auto t) { return t >= from && t < to; });
        return static_cast<double>(n) * 1000.0 / static_cast<double>(std::max(1LL, msBetween(from, to)));
    }
    // What it printed that is no event: its errors.
    std::string other() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mOther;
    }

   private:
    Program mProgram;
    std::mutex mMutex;
    std::condition_variable mCame;
    std::vector<Clock::time_point> mEvents;
    std::string mOther;
    std::thread mReader;  // joined by the destructor, before the rest goes
};

// A listener stopped by SIGSTOP, as anyone may stop a client of theirs, while tp-service pushes events: the pushes
// never wait for it, so the others are served at their pace; what queues for it is dropped with its connection
// once the oldest has waited the send deadline, and not before; and it keeps tp-service from ending on SIGTERM no
// more than from serving.
TEST_F(HostileSocketPeers, AStoppedListenerIsDroppedAtTheSendDeadlineAndHoldsUpNeitherTheOthersNorTheEnd) {
    startRegistry();
    startTpService({"--touch-every", "10", "--grip-every", "10"});
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int i = 0; i < 3; ++i) listeners.push_back(std::make_unique<Listener>());
    for (auto& listener : listeners) ASSERT_TRUE(listener->receives(1, kPeerPatience)) << listener->other();
    ASSERT_EQ(servedPromptly([] { return callbacksAre(3); }), "");
    // Their pace with every one of them reading.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Clock::time_point stoppedAt = Clock::now();
    ASSERT_TRUE(listeners[0]->program().signal(SIGSTOP));
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(3); }), "") << "while the listener is stopped";
    // Dropped with its connection: its callbacks' death notices take them from the service.
    Clock::time_point droppedAt{};
    for (const auto deadline = stoppedAt + kSendDeadline + kPeerPatience; Clock::now() < deadline;) {
        if (servedPromptly([] { return callbacksAre(2); }).empty()) {
            droppedAt = Clock::now();
            break;
        }
        std::this_thread::sleep_for(milliseconds(200));
    }
    const bool dropped = droppedAt != Clock::time_point{};
    EXPECT_TRUE(dropped) << "the stopped listener was never dropped";
    if (dropped) {
        // Its socket fills within a second or so of the stop; the deadline runs from then.
        EXPECT_GE(msBetween(stoppedAt, droppedAt), kSendDeadline.count() - 500) << "dropped before the deadline";
        EXPECT_LE(msBetween(stoppedAt, droppedAt), kSendDeadline.count() + 10000) << "dropped long after it";
    } else {
        droppedAt = Clock::now();
    }
    for (size_t i = 1; i < listeners.size(); ++i) {
        SCOPED_TRACE("listener " + std::to_string(i));
        const double before = listeners[i]->rate(stoppedAt - std::chrono::seconds(2), stoppedAt);
        const double during = listeners[i]->rate(stoppedAt, droppedAt);
        EXPECT_GT(before, 10.0) << "events per second before the stop";
        EXPECT_GE(during, before / 2) << "events per second while another listener was stopped";
        EXPECT_EQ(listeners[i]->other(), "");
        if (dropped) {
            EXPECT_TRUE(listeners[i]->receives(listeners[i]->events() + 10, kPeerPatience)) << "after the drop";
        }
    }
    ASSERT_TRUE(dropped);
    EXPECT_EQ(threadsBounded(mServers), "");
    listeners.clear();
    expectHoldingsBack();

    // Ended with events queued for a stopped listener.
    Listener last;
    ASSERT_TRUE(last.receives(1, kPeerPatience)) << last.other();
    ASSERT_TRUE(last.program().signal(SIGSTOP));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // its socket full, events queued behind it
    ASSERT_TRUE(mService->signal(SIGTERM));
    std::string line;
    EXPECT_TRUE(mService->line(&line, std::chrono::seconds(3)));
    EXPECT_EQ(line, "tp-service: stopping on SIGTERM");
    EXPECT_TRUE(mService->endsWithin(std::chrono::seconds(3))) << "tp-service did not end";
    EXPECT_EQ(mService->wait(), 0);
}

constexpr auto kTrickleEvery = std::chrono::seconds(4);

// count peers at each server that greet a byte at a time, one every kTrickleEvery, never the last byte, each
// connecting again once dropped (at once when it was held, after 100 ms when it was closed at once) until the
// test asks them to stop. "" when the servers dropped every trickle by the handshake deadline, answered none, and
// held `held` of the first ones at each to their deadline (fewer: they did not take the handshakes they were
// meant to; more: no limit per uid); else what went wrong.
std::string trickle(Attacker& self, const std::vector<Server>& servers, size_t count, size_t held) {
    std::vector<uint8_t> greeting(sizeof(hostbinder::SocketHeader));
    const auto h = rawsocket::header(MessageKind::kHello, 4, 0, 0, 0, 0, 0, 1);
    std::memcpy(greeting.data(), &h, sizeof h);
    rawsocket::append(&greeting, rawsocket::kProtocolVersion);
    struct Trickle {
        size_t server = 0;
        std::unique_ptr<Peer> peer;  // none between its connections
        bool first = true;
        size_t sent = 0;
        Clock::time_point connectedAt{};
        Clock::time_point next{};  // its next byte, or its next connection when it has none
    };
    std::vector<Trickle> trickles(servers.size() * count);
    for (size_t i = 0; i < trickles.size(); ++i) trickles[i].server = i / count;
    std::vector<size_t> heldFirst(servers.size(), 0);
    size_t answered = 0;
    long long longest = 0;
    auto end = [&](Trickle& t, Clock::time_point now) {
        const long long life = msBetween(t.connectedAt, now);
        longest = std::max(longest, life);
        if (t.first && t.sent >= 2) ++heldFirst[t.server];
        t.first = false;
        t.peer.reset();
        t.next = now + milliseconds(life < 1000 ? 100 : 0);
    };
    std::string failures;
    auto begin = [&](Trickle& t, Clock::time_point now) {
        t.peer = std::make_unique<Peer>();
        t.connectedAt = now;
        t.sent = 0;
        if (std::string e = t.peer->connectOnly(servers[t.server].address); !e.empty()) {
            failures += servers[t.server].name + ": " + e + "; ";
            return false;
        }
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        // The socket for calls back comes with the first byte, as a whole greeting's does.
        const bool sent = Peer::sendRaw(t.peer->out(), greeting.data(), 1, {pair[1]});
        close(pair[0]);
        close(pair[1]);
        t.sent = 1;
        t.next = now + kTrickleEvery;
        if (!sent) end(t, now);
        return true;
    };
    for (Trickle& t : trickles) {
        if (!begin(t, Clock::now())) return failures;
    }
    self.underWay();
    while (!self.stopAsked(milliseconds(0))) {
        std::vector<pollfd> ready;
        std::vector<Trickle*> whose;
        Clock::time_point next = Clock::now() + milliseconds(50);  // looks for the test's word as often
        for (Trickle& t : trickles) {
            next = std::min(next, t.next);
            if (t.peer != nullptr) {
                ready.push_back({t.peer->out(), POLLIN, 0});
                whose.push_back(&t);
            }
        }
        const int n = poll(ready.data(), ready.size(), static_cast<int>(std::max(0LL, msBetween(Clock::now(), next))));
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; n > 0 && i < ready.size(); ++i) {
            if (ready[i].revents == 0) continue;
            char byte;
            const ssize_t got = recv(ready[i].fd, &byte, 1, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got > 0) ++answered;
            end(*whose[i], now);
        }
        for (Trickle& t : trickles) {
            if (t.next > now) continue;
            if (t.peer == nullptr) {
                if (!begin(t, now)) return failures;
            } else if (t.sent + 1 < greeting.size()) {
                if (Peer::sendRaw(t.peer->out(), greeting.data() + t.sent, 1)) {
                    ++t.sent;
                    t.next += kTrickleEvery;
                } else {
                    end(t, now);
                }
            }
        }
    }
    const Clock::time_point stopped = Clock::now();
    for (const Trickle& t : trickles) {
        if (t.peer != nullptr) longest = std::max(longest, msBetween(t.connectedAt, stopped));
    }
    if (longest > kHandshakeDeadline.count() + 1500) {
        failures += "a trickled greeting was held for " + std::to_string(longest) + " ms; ";
    }
    if (answered > 0) failures += std::to_string(answered) + " trickled greetings were answered; ";
    for (size_t i = 0; i < servers.size(); ++i) {
        if (heldFirst[i] != held) {
            failures += servers[i].name + " held " + std::to_string(heldFirst[i]) + " of the first " +
                        std::to_string(count) + " trickles to their deadline, not " + std::to_string(held) + "; ";
        }
    }
    return failures;
}

// Greetings trickled a byte at a time hold a handshake each until its deadline, and no thread: a normal client is
// served meanwhile. Run by root, the tricklers are another uid, 40 at each server, of which a server takes 16 at a
// time; run as one uid, they are the client's own, one fewer than the server takes of a uid, which leaves the
// client one (a uid's limit keeps it from holding up others, not from holding up itself).
TEST_F(HostileSocketPeers, TrickledGreetingsAreDroppedAtTheHandshakeDeadlineWhileANormalClientIsServed) {
    startRegistry();
    startTpService();
    const bool otherUid = geteuid() == 0;
    const size_t count = otherUid ? 40 : hostbinder::kMaxHandshakesPerUid - 1;
    const size_t held = std::min(count, hostbinder::kMaxHandshakesPerUid);
    const std::vector<Server> servers = mServers;
    Attacker tricklers(otherUid ? kNobody : geteuid(),
                       [&](Attacker& self) { return trickle(self, servers, count, held); });
    ASSERT_TRUE(tricklers.underWayWithin(kPeerPatience)) << tricklers.stop();
    const Clock::time_point underWay = Clock::now();  // the first ones have connected
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "") << "while the greetings trickle";
    EXPECT_EQ(threadsBounded(mServers), "");
    // Past the first ones' deadline, and long enough past it that one held beyond would show.
    std::this_thread::sleep_until(underWay + kHandshakeDeadline + std::chrono::seconds(3));
    EXPECT_EQ(tricklers.stop(), "");
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
    expectHoldingsBack();
}

// Raises this process's descriptor limit, which the servers it starts inherit, to at least wanted: "" or why not.
std::string roomForDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return rawsocket::errnoText("getrlimit");
    if (limit.rlim_cur >= wanted) return "";
    if (limit.rlim_max < wanted) return "the hard limit is " + std::to_string(limit.rlim_max);
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "" : rawsocket::errnoText("setrlimit");
}

// Connections that stay idle cost a server no thread each: with 33 client processes, then 1,000 raw peers at a
// server, each server runs a bounded number of threads, and every connection is served when it calls at last.
TEST_F(HostileSocketPeers, IdleConnectionsByTheThousandHoldNoThreadEachAndAreServedWhenTheyCall) {
    constexpr size_t kClients = 33;
    constexpr size_t kIdle = 1000;
    // Two descriptors a connection, here and at the server, and what else each holds; raised before the servers
    // start, so that they inherit it.
    const std::string noRoom = roomForDescriptors(2 * kIdle + 256);
    startRegistry();
    startTpService();
    {
        // One after the other: a uid's handshakes are taken 16 at a time, and these need theirs answered.
        Signal release;
        std::vector<Child> clients;
        for (size_t i = 0; i < kClients; ++i) {
            Signal connected;
            clients.emplace_back([&] {
                release.closeWriter();
                std::shared_ptr<ITouchscreen> ts =
                        ITouchscreen::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kServiceName)));
                int32_t snr = 0;
                if (ts == nullptr || !ts->hwTsSnrTest(&snr).isOk()) return 1;
                connected.post();
                release.wait();
                return ts->hwTsSnrTest(&snr).isOk() && snr == 42 ? 0 : 2;
            });
            connected.closeWriter();
            ASSERT_EQ(connected.waitFor(kPeerPatience), '!') << "client " << i << ": " << clients.back().wait();
        }
        EXPECT_EQ(threadsBounded(mServers), "") << kClients << " clients idle";
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
        release.closeWriter();
        for (Child& client : clients) EXPECT_EQ(client.wait(), 0) << "a client's call after it idled";
    }
    if (!noRoom.empty()) {
        expectHoldingsBack();
        GTEST_SKIP() << kIdle << " connections need " << 2 * kIdle + 256 << " descriptors: " << noRoom;
    }
    for (const Server& server : mServers) {
        SCOPED_TRACE(server.name);
        std::vector<std::unique_ptr<Session>> idle;
        for (size_t i = 0; i < kIdle; ++i) {
            idle.push_back(std::make_unique<Session>());
            ASSERT_EQ(open(server, idle.back().get()), "") << "connection " << i;
        }
        EXPECT_EQ(threadsBounded(mServers), "") << kIdle << " connections idle";
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
        size_t served = 0;
        for (auto& session : idle) served += ping(session->peer, session->object).text() == "status 0" ? 1 : 0;
        EXPECT_EQ(served, kIdle);
    }
    expectHoldingsBack();
}

// A uid that takes all the connections a server gives one uid is refused the next with STATUS_NO_MEMORY, and keeps
// those it has; the service's uid is served meanwhile.
TEST_F(HostileSocketPeers, AnotherUidPastItsConnectionsIsRefusedWhileTheServicesUidIsServed) {
    if (geteuid() != 0) GTEST_SKIP() << "an attacker of another uid than the service's: only root can run one";
    constexpr size_t kPerUid = 6;
    startRegistry("BINDER_SOCKET_MAX_CONNECTIONS_PER_UID=" + std::to_string(kPerUid));
    startTpService();
    const std::string registry = mSocket;
    Attacker other(kNobody, [&](Attacker& self) -> std::string {
        std::vector<std::unique_ptr<Peer>> taken;
        for (size_t i = 0; i < kPerUid; ++i) {
            taken.push_back(std::make_unique<Peer>());
            if (std::string e = taken.back()->connect(registry); !e.empty()) {
                return "connection " + std::to_string(i) + ": " + e;
            }
        }
        Peer past;
        int32_t refusal = 0;
        const std::string e = past.connect(registry, &refusal);
        if (e.empty() || refusal != STATUS_NO_MEMORY) return "the connection past the limit: '" + e + "'";
        if (!past.droppedWithin(kPeerPatience)) return "the connection past the limit was not closed";
        self.underWay();
        self.stopAsked(kPatience);
        std::string failures;
        for (auto& peer : taken) {
            if (std::string o = ping(*peer, 0).text(); o != "status 0") failures += "a connection taken: " + o + "; ";
        }
        return failures;
    });
    ASSERT_TRUE(other.underWayWithin(kPeerPatience)) << other.stop();
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "") << "while uid " << kNobody << " holds all it may";
    EXPECT_EQ(other.stop(), "");
    expectHoldingsBack();
}

// tp-service's own socket, which any uid reaches, admits another uid only with the key of an object tp-service has
// exported: without one it is refused with STATUS_PERMISSION_DENIED.
TEST_F(HostileSocketPeers, AnotherUidWithoutAnExportedObjectsKeyIsRefusedAtTheServicesOwnSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "an attacker of another uid than the service's: only root can run one";
    startRegistry();
    startTpService();
    const Server service = mServers[1];
    Attacker other(kNobody, [&](Attacker&) -> std::string {
        Key near = service.key;
        near[0] ^= 1;
        const Key madeUp = randomKey();
        const struct {
            const char* name;
            const Key* key;
            int32_t refusal;
        } greetings[] = {
                {"no key", nullptr, STATUS_PERMISSION_DENIED},
                {"a made-up key", &madeUp, STATUS_PERMISSION_DENIED},
                {"the service's key a bit off", &near, STATUS_PERMISSION_DENIED},
                {"the service's key", &service.key, STATUS_OK},
        };
        std::string failures;
        for (const auto& greeting : greetings) {
            Peer peer;
            int32_t refusal = STATUS_OK;
            const std::string e = peer.connect(service.address, &refusal, greeting.key);
            if (refusal != greeting.refusal || (greeting.refusal == STATUS_OK && !e.empty())) {
                failures += std::string(greeting.name) + ": '" + e + "'; ";
            } else if (refusal != STATUS_OK && !peer.droppedWithin(kPeerPatience)) {
                failures += std::string(greeting.name) + ": refused, and not closed; ";
            } else if (refusal == STATUS_OK) {
                const uint32_t id = attach(peer, service.key);
                if (std::string o = ping(peer, id).text(); id == 0 || o != "status 0") {
                    failures += std::string(greeting.name) + ": admitted, and its call: " + o + "; ";
                }
            }
        }
        return failures;
    });
    EXPECT_EQ(other.stop(), "");
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
    expectHoldingsBack();
}

// ---- Floods and identity ----

// Calls a flooding connection sends, each of about 1 MiB (the largest body a message may have).
constexpr int kFloodCalls = 400;
// How long a flood is sent at most, and how long its peer waits for its socket to take more before it counts as
// no longer read.
constexpr auto kFloodWindow = std::chrono::seconds(3);
constexpr auto kFloodStall = std::chrono::seconds(1);
// What a held connection's socket may take in the window: what tp-service keeps (1 MiB, a call or two), what the
// sockets buffer, and a call for each of its dump's write budgets (2 s) that pass; read past its budget, all of it.
constexpr int kHeldTaken = 32;
// What tp-service may grow by while floods run: what it keeps of them is a few MiB a connection, where each sends
// 400 MiB.
constexpr size_t kFloodGrowth = 48u << 20;
// What it may still hold once they have gone: what its allocator keeps of the memory it used.
constexpr size_t kFloodLeftover = 16u << 20;

size_t mib(size_t bytes) { return bytes >> 20; }

// A pipe whose buffer is full and that nobody reads until drained: a dump into it waits for as long as the service
// lets it.
class FullPipe {
   public:
    FullPipe() {
        if (pipe2(mFds, O_CLOEXEC) != 0) std::abort();
        fcntl(mFds[1], F_SETFL, O_NONBLOCK);
        const std::vector<char> page(4096, 'p');
        while (write(mFds[1], page.data(), page.size()) > 0) {
        }
        while (write(mFds[1], page.data(), 1) > 0) {
        }
        // Blocking again, as a caller's pipe is: the flag belongs to the description that the copies sent share.
        fcntl(mFds[1], F_SETFL, 0);
    }
    ~FullPipe() {
        for (int fd : mFds) {
            if (fd >= 0) close(fd);
        }
    }
    FullPipe(const FullPipe&) = delete;
    FullPipe& operator=(const FullPipe&) = delete;

    int writer() const { return mFds[1]; }

    // Closes this process's writer and reads until every copy of it has been closed (the dumps into it have
    // returned, the calls that held copies have gone): whether that came within kPatience.
    bool drainedToTheEnd() {
        close(mFds[1]);
        mFds[1] = -1;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        char buffer[4096];
        for (;;) {
            const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{mFds[0], POLLIN, 0};
            const int n = poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            const ssize_t got = read(mFds[0], buffer, sizeof buffer);
            if (got == 0) return true;
            if (got < 0 && errno != EINTR) return false;
        }
    }

   private:
    int mFds[2] = {-1, -1};
};

// The most a process has had resident since this object was made, read every 10 ms until stop().
class PeakResident {
   public:
    explicit PeakResident(pid_t pid)
        : mThread([this, pid] {
              while (!mStop.load()) {
                  mPeak.store(std::max(mPeak.load(), residentBytes(pid)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~PeakResident() { stop(); }
    PeakResident(const PeakResident&) = delete;
    PeakResident& operator=(const PeakResident&) = delete;

    size_t stop() {
        mStop.store(true);
        if (mThread.joinable()) mThread.join();
        return mPeak.load();
    }

   private:
    std::atomic<bool> mStop{false};
    std::atomic<size_t> mPeak{0};
    std::thread mThread;
};

// What a flood came to: the calls its socket took whole, and whether tp-service dropped the connection.
struct Flood {
    int taken = 0;
    bool dropped = false;
};

// Up to kFloodCalls one-way calls of about 1 MiB on s, within kFloodWindow, sent as fast as tp-service reads them:
// dumps into dumpInto when it is a descriptor (which a full pipe holds), else pings, which it serves at once.
Flood flood(Session& s, int dumpInto) {
    const bool dump = dumpInto >= 0;
    ParcelWriter data;
    // A dump's descriptor and no arguments; the padding after them is never read.
    if (dump) data.int32(hostbinder::kFlatFileDescriptor).int32(0).int32(0).int32(0).int32(0);
    data.string(std::string(hostbinder::kMaxSocketBody - 256, 'f'));
    std::vector<Object> objects;
    if (dump) objects.push_back(object(ObjectKind::kFileDescriptor, 0));  // the record at offset 0
    const std::vector<uint8_t> body = rawsocket::body(data, objects);
    const std::vector<int> fds = dump ? std::vector<int>{dumpInto} : std::vector<int>{};
    const auto h = rawsocket::header(MessageKind::kRequest, static_cast<uint32_t>(body.size()), 0, s.object,
                                     dump ? hostbinder::kDumpTransaction : hostbinder::kPingTransaction, FLAG_ONEWAY, 0,
                                     static_cast<uint16_t>(fds.size()));
    std::vector<uint8_t> message(sizeof h);
    std::memcpy(message.data(), &h, sizeof h);
    message.insert(message.end(), body.begin(), body.end());
    Flood f;
    for (const auto end = std::chrono::steady_clock::now() + kFloodWindow;
         f.taken < kFloodCalls && std::chrono::steady_clock::now() < end; ++f.taken) {
        if (!Peer::sendUnlessStalled(s.peer.out(), message.data(), message.size(), fds, kFloodStall)) {
            pollfd hungUp{s.peer.out(), 0, 0};
            f.dropped = poll(&hungUp, 1, 0) == 1;
            break;
        }
    }
    return f;
}

// Floods of one-way calls, sent faster than tp-service serves them: it keeps so much of a connection's and then
// reads its socket no further until they drain, so it holds a few MiB while hundreds wait on the peer's side, and
// a client is served meanwhile. A dump into a full pipe holds the first connection's calls, each for the dump's
// whole write budget; as tp-service writes one dump of a uid at a time, a client of the peers' uid goes without
// one until the peers have gone.
TEST_F(HostileSocketPeers, FloodsOfLargeCallsAreKeptOnlyUpToTheBudgetWhileAClientIsServed) {
    startRegistry();
    startTpService();
    const pid_t service = mServers[1].pid;
    const size_t baseline = residentBytes(service);
    ASSERT_GT(baseline, 0u);
    for (const size_t connections : {1, 4}) {
        SCOPED_TRACE("connections at once: " + std::to_string(connections));
        FullPipe full;
        std::vector<std::unique_ptr<Session>> peers;
        for (size_t i = 0; i < connections; ++i) {
            peers.push_back(std::make_unique<Session>());
            ASSERT_EQ(open(mServers[1], peers.back().get()), "");
        }
        PeakResident peak(service);
        std::vector<Flood> floods(connections);
        std::vector<std::thread> senders;
        for (size_t i = 0; i < connections; ++i) {
            senders.emplace_back([&, i] { floods[i] = flood(*peers[i], i == 0 ? full.writer() : -1); });
        }
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0, false); }), "") << "while the floods are sent";
        for (std::thread& sender : senders) sender.join();
        for (size_t i = 0; i < connections; ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            EXPECT_FALSE(floods[i].dropped);
        }
        // Past the budget the held connection's socket is read no further.
        EXPECT_LT(floods[0].taken, kHeldTaken) << "of " << kFloodCalls << " calls";
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0, false); }), "") << "while the held flood waits";
        const size_t most = peak.stop();
        EXPECT_LT(most, baseline + kFloodGrowth)
                << mib(most) << " MiB resident at most, " << mib(baseline) << " MiB before";
        peers.clear();
        EXPECT_TRUE(full.drainedToTheEnd()) << "a dump, or a call holding its descriptor, is left";
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "") << "once the peers have gone";
    }
    size_t now = residentBytes(service);
    for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
         now >= baseline + kFloodLeftover && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = residentBytes(service);
    }
    EXPECT_LT(now, baseline + kFloodLeftover) << mib(now) << " MiB resident after, " << mib(baseline) << " MiB before";
    expectHoldingsBack();
}

// Sessions of ss that tp-service has dropped, waiting until at least count have been or within has passed.
size_t waitForDrops(std::vector<std::unique_ptr<Session>>& ss, size_t count, std::chrono::milliseconds within) {
    std::vector<bool> gone(ss.size(), false);
    size_t dropped = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + within;;) {
        for (size_t i = 0; i < ss.size(); ++i) {
            if (!gone[i] && ss[i]->peer.droppedWithin(std::chrono::milliseconds(0))) {
                gone[i] = true;
                ++dropped;
            }
        }
        if (dropped >= count || std::chrono::steady_clock::now() >= deadline) return dropped;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Connections that each pin a message's worth of descriptors, sent with the first bytes of a message that never
// ends: tp-service lets go of one within its budgets once the message has waited its bound, and of those past its
// budget for their uid (two such messages) at once; a dump, which brings a descriptor, is served meanwhile and
// after. The budget is their uid's: run by root, the peers have a uid of their own; else a client of theirs is
// served once the uid is back within it, while two messages still pin theirs.
TEST_F(HostileSocketPeers, DescriptorsPinnedInUnfinishedMessagesAreLetGoAndADumpIsServedMeanwhile) {
    startRegistry();
    startTpService();
    const bool otherUid = geteuid() == 0;
    constexpr size_t kWithinBudget = hostbinder::kPerUidHeldFds / hostbinder::kMaxSocketFds;
    const struct {
        size_t connections;
        size_t dropped;  // by tp-service, for the round to end: all, or those past the budget
        std::chrono::milliseconds within;
    } rounds[] = {{1, 1, kPeerPatience},
                  {8, 8 - kWithinBudget, std::chrono::milliseconds(hostbinder::kUnfinishedMessageMs / 2)}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(std::to_string(round.connections) + " connections");
        Attacker pinning(otherUid ? kNobody : geteuid(), [&](Attacker& self) -> std::string {
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const std::vector<int> fds(hostbinder::kMaxSocketFds, null);
            std::vector<std::unique_ptr<Session>> sessions;
            for (size_t i = 0; i < round.connections; ++i) {
                sessions.push_back(std::make_unique<Session>());
                Session& s = *sessions.back();
                if (std::string e = open(mServers[1], &s); !e.empty())
                    return "connection " + std::to_string(i) + ": " + e;
                // A body of 4 KiB announced, 64 bytes of it sent.
                const auto h = rawsocket::header(MessageKind::kRequest, 4096, kCaseCall, s.object,
                                                 hostbinder::kPingTransaction, 0, 0, static_cast<uint16_t>(fds.size()));
                bool sent = false;
                // Descriptors in flight count against the sender's own limit until tp-service takes them.
                for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
                     !(sent = Peer::send(s.peer.out(), h, std::vector<uint8_t>(64, 0), fds)) && errno == ETOOMANYREFS &&
                     std::chrono::steady_clock::now() < deadline;) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // tp-service may have dropped it already, for the uid's descriptors.
                if (!sent && errno != EPIPE && errno != ECONNRESET) {
                    return rawsocket::errnoText("pinning with connection " + std::to_string(i));
                }
            }
            close(null);
            const size_t past = round.connections > kWithinBudget ? round.connections - kWithinBudget : 0;
            if (!otherUid) waitForDrops(sessions, past, round.within);
            self.underWay();
            const size_t dropped = waitForDrops(sessions, round.dropped, round.within);
            if (dropped >= round.dropped) return "";
            return std::to_string(dropped) + " of " + std::to_string(round.connections) + " dropped within " +
                   std::to_string(round.within.count()) + " ms";
        });
        ASSERT_TRUE(pinning.underWayWithin(kPatience)) << pinning.stop();
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "") << "while the descriptors are pinned";
        EXPECT_EQ(pinning.stop(), "");
        EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "") << "after";
    }
    expectHoldingsBack();
}

// The impostor: a peer that the registry's policy lets register names under "nobody." only, and that hands out, as
// a third process's object it passes on, the touchscreen's owner pid and key with an address where nothing listens.
constexpr char kImpostorName[] = "nobody.m";
constexpr char kImpostorPolicy[] = "nobody.*";
constexpr char kImpostorClass[] = "test.Impostor";
constexpr uint32_t kImpostorObject = 1;                // its own object's export id
constexpr uint32_t kHandOut = FIRST_CALL_TRANSACTION;  // its object's call: answers the claimed object
constexpr uint32_t kFirstClaim = 100;  // the export ids of the claimed objects it hands out, one each time
constexpr int32_t kImpostorSnr = 666;  // what it answers for the touchscreen's hwTsSnrTest

// Answers m, which came on fd: an attach to its own object, a hand-out of a claimed object, the touchscreen's
// hwTsSnrTest on a claimed one, a ping; anything else is refused, a one-way call or a notice ignored.
void answerAsImpostor(int fd, const Message& m, const Key& ownKey, const Server& claimed, uint32_t* nextClaim) {
    if (m.kind() != MessageKind::kRequest || m.header.callId == 0) return;
    auto reply = [&](int32_t status, const std::vector<uint8_t>& body) {
        Peer::send(fd,
                   rawsocket::header(MessageKind::kReply, static_cast<uint32_t>(body.size()), m.header.callId, 0,
                                     static_cast<uint32_t>(status)),
                   body);
    };
    rawsocket::Parcel parcel;
    const bool parsed = rawsocket::parse(m.body, &parcel);
    if (m.header.target == hostbinder::kControlTarget && m.header.code == hostbinder::kAttachCode) {
        const bool own = parsed && parcel.data.size() == ownKey.size() &&
                         std::memcmp(parcel.data.data(), ownKey.data(), ownKey.size()) == 0;
        if (!own) return reply(STATUS_NAME_NOT_FOUND, {});
        return reply(STATUS_OK, rawsocket::body(ParcelWriter().int32(kImpostorObject)));
    }
    if (m.header.target == kImpostorObject && m.header.code == kHandOut) {
        Object claim = object(ObjectKind::kRelayed, (*nextClaim)++);
        claim.ownerPid = static_cast<uint32_t>(claimed.pid);
        claim.key = claimed.key;
        claim.descriptor = kTouchscreen;
        claim.address = std::string(1, '\0') + "xproc-unreachable-" + std::to_string(getpid());
        return reply(STATUS_OK, withObject(claim));
    }
    if (m.header.target >= kFirstClaim && m.header.target < *nextClaim && m.header.code == kSnrTest) {
        return reply(STATUS_OK, rawsocket::body(ParcelWriter().int32(EX_NONE).int32(kImpostorSnr)));
    }
    if (m.header.code == hostbinder::kPingTransaction) return reply(STATUS_OK, emptyBody());
    reply(STATUS_UNKNOWN_TRANSACTION, {});
}

// A listening socket at address (abstract), or -1.
int listenAt(const std::string& address) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, address.data(), address.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&un), length) != 0 || listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The impostor's body: registers kImpostorName (as an outsider to the registry's uid, after a refusal of the
// touchscreen's name) for an object at an address of its own, tells the test, and serves there and on its
// connection to the registry until asked to stop. It speaks the protocol itself, so that it can claim what no
// runtime would. "" or what went wrong.
std::string impostor(Attacker& self, const std::string& registry, const Server& claimed, bool outsider) {
    const std::string address = std::string(1, '\0') + "xproc-impostor-" + std::to_string(getpid());
    const int listener = listenAt(address);
    Peer peer;
    if (listener < 0 || !peer.connect(registry).empty()) return "the impostor cannot listen or reach the registry";
    const Key key = randomKey();
    auto add = [&](const std::string& name) {
        Object own = object(ObjectKind::kSenderLocal, kImpostorObject);
        own.ownerPid = static_cast<uint32_t>(getpid());
        own.key = key;
        own.descriptor = kImpostorClass;
        own.address = address;
        const Outcome o =
                peer.call(0, hostbinder::kAddService,
                          rawsocket::body(ParcelWriter().string(kRegistry).string(name).binder().int32(0), {own}));
        return o.error.empty() && o.status() == STATUS_OK ? o.parcel.int32At(0) : INT32_MIN;
    };
    if (outsider && add(kServiceName) != EX_SECURITY) return "the impostor was not refused the touchscreen's name";
    if (add(kImpostorName) != EX_NONE) return "the impostor could not register its own name";
    self.underWay();
    // Where calls come (its connection to the registry, and the connections made to it), and the sockets for calls
    // back that came with those (kept open: closing one would end its caller's connection).
    std::vector<int> sockets{peer.in()};
    std::vector<Message> greetings;
    uint32_t nextClaim = kFirstClaim;
    while (!self.stopAsked(std::chrono::milliseconds(0))) {
        std::vector<pollfd> ready{{listener, POLLIN, 0}};
        for (int fd : sockets) ready.push_back({fd, POLLIN, 0});
        if (poll(ready.data(), ready.size(), 50) < 0 && errno != EINTR) return "the impostor cannot poll";
        for (size_t i = ready.size() - 1; i > 0; --i) {
            if (ready[i].revents == 0) continue;
            Message m;
            if (Peer::receive(ready[i].fd, &m, kPeerPatience).empty()) {
                answerAsImpostor(ready[i].fd, m, key, claimed, &nextClaim);
            } else if (ready[i].fd == peer.in()) {
                return "the registry dropped the impostor";
            } else {
                close(ready[i].fd);
                sockets.erase(sockets.begin() + static_cast<ptrdiff_t>(i - 1));
            }
        }
        if ((ready[0].revents & POLLIN) != 0) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            Message hello;
            if (fd >= 0 && Peer::receive(fd, &hello, kPeerPatience).empty() && hello.kind() == MessageKind::kHello &&
                Peer::send(fd, rawsocket::header(MessageKind::kHelloAck, 0))) {
                sockets.push_back(fd);
                greetings.push_back(std::move(hello));
            } else if (fd >= 0) {
                close(fd);
            }
        }
    }
    return "";
}

// The impostor's victim: takes the claimed object from the impostor, then the touchscreen from the registry, and
// the claim again. "" when the claim stood only for itself: the registry's touchscreen is the genuine one, and a
// claim made once that is known is the genuine one too.
std::string impostorsVictim() {
    static const AIBinder_Class* impostorClass = AIBinder_Class_define(
            kImpostorClass, [](void* args) { return args; }, [](void*) {},
            [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    ndk::SpAIBinder impostor(AServiceManager_checkService(kImpostorName));
    if (impostor.get() == nullptr || !AIBinder_associateClass(impostor.get(), impostorClass)) return "no impostor";
    auto handOut = [&impostor](ndk::SpAIBinder* claim) {
        AParcel* in = nullptr;
        AParcel* out = nullptr;
        binder_status_t status = AIBinder_prepareTransaction(impostor.get(), &in);
        if (status == STATUS_OK) status = AIBinder_transact(impostor.get(), kHandOut, &in, &out, 0);
        AIBinder* binder = nullptr;
        if (status == STATUS_OK) status = AParcel_readStrongBinder(out, &binder);
        AParcel_delete(out);
        claim->set(binder);
        return status == STATUS_OK && binder != nullptr;
    };
    // hwTsSnrTest's answer, or a failure as a negative number.
    auto snr = [](const ndk::SpAIBinder& binder) {
        std::shared_ptr<ITouchscreen> ts = ITouchscreen::fromBinder(binder);
        int32_t value = -1;
        if (ts == nullptr || !ts->hwTsSnrTest(&value).isOk()) return -1;
        return value;
    };
    std::string failures;
    ndk::SpAIBinder claim;
    if (!handOut(&claim)) return "no claimed object from the impostor";
    // It is reached through the impostor, as what the impostor passes on: the premise of what follows.
    if (const int32_t value = snr(claim); value != kImpostorSnr) {
        failures += "the claim, through the impostor, answers " + std::to_string(value) + "; ";
    }
    ndk::SpAIBinder genuine(AServiceManager_checkService(kServiceName));
    if (const int32_t value = snr(genuine); value != 42) {
        failures += "the registry's touchscreen answers " + std::to_string(value) + "; ";
    }
    if (genuine.get() == claim.get()) failures += "the registry's touchscreen is the claim; ";
    ndk::SpAIBinder again;
    if (!handOut(&again)) return failures + "no second claim";
    if (again.get() != genuine.get()) failures += "a claim of an object reached directly is not that object; ";
    if (const int32_t value = snr(again); value != 42) {
        failures += "the claim made again answers " + std::to_string(value) + "; ";
    }
    return failures;
}

// A peer of its own namespace in the registry hands out a relayed object that claims the touchscreen's owner and
// key, with an owner address that cannot be reached: its client reaches that object only through the impostor,
// and the touchscreen the registry gives the client afterwards is the genuine one, never the impostor's.
TEST_F(HostileSocketPeers, AnObjectClaimingTheTouchscreensIdentityNeverStandsInForIt) {
    // Run by root, the impostor has a uid of its own, which the policy gives only its namespace.
    const bool otherUid = geteuid() == 0;
    const uid_t uid = otherUid ? kNobody : geteuid();
    const std::string policy = writeFile("policy", std::to_string(uid) + " " + kImpostorPolicy + "\n");
    ASSERT_FALSE(policy.empty());
    startRegistry("", {"--policy=" + policy});
    startTpService();
    Attacker impostorProcess(uid, [&](Attacker& self) { return impostor(self, mSocket, mServers[1], otherUid); });
    ASSERT_TRUE(impostorProcess.underWayWithin(kPatience)) << impostorProcess.stop();
    EXPECT_EQ(servedPromptly(impostorsVictim), "");
    EXPECT_EQ(servedPromptly([] { return tpServiceClient(0); }), "");
    EXPECT_EQ(impostorProcess.stop(), "");
    unlink(policy.c_str());
    expectHoldingsBack();
}

}  // namespace
}  // namespace xproc
