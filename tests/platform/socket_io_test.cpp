// One socket of the socket transport: the outgoing queue and the framing of what arrives, over socket pairs.
#include "socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace hostbinder {
namespace {

// A stream socket pair whose `near` end this runtime tracks, with small buffers so that a test can fill it.
struct Pair {
    // The near end is fds[0], handed to the runtime's tracking. The far end is fds[1], a plain
    // descriptor that the tests read, write and close themselves.
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        int small = 4096;
        // Near's send buffer and far's receive buffer are the ones shrunk, so it is near to far
        // that fills early. Writes from the far end keep the default send buffer.
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        // Needed for the destructor: closeTrackedFd closes only a descriptor tracked for the
        // generation it is given.
        trackFd(fds[0]);
    }
    ~Pair() {
        closeTrackedFd(fds[0], fdGeneration());
        // A test that closes the far end itself sets fds[1] to -1, or this would close a number
        // that may since have gone to another descriptor.
        if (fds[1] >= 0) close(fds[1]);
    }
    int near() const { return fds[0]; }
    int far() const { return fds[1]; }
    int fds[2] = {-1, -1};
};

// Builds one framed message, header then body, every body byte set to fill. fdCount only announces
// descriptors in the header; the descriptors themselves have to be handed over separately when
// sending.
std::vector<uint8_t> message(MessageKind kind, size_t bodySize, size_t fdCount = 0, uint8_t fill = 0x5a) {
    // Sized in full before putHeader runs, which is not passed bodySize. With a body of 3000 the
    // receiving side is expected to find 3000 in header.size.
    std::vector<uint8_t> bytes(sizeof(SocketHeader) + bodySize, fill);
    putHeader(&bytes, kind, fdCount, 7, 0, 1, 2, 0);
    return bytes;
}

// Reads whatever is waiting at fd without blocking and returns the number of bytes. Descriptors
// that came along are appended to fds and are then the caller's to close; with no fds given they
// are closed here.
size_t drainFar(int fd, std::vector<int>* fds = nullptr) {
    size_t total = 0;
    for (;;) {
        uint8_t buffer[65536];
        // Room for eight descriptors in one read, aligned because cmsghdr structures are read in
        // place from it.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        iovec iov{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &iov;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd, &header, MSG_DONTWAIT);
        // Nothing waiting, end of stream and an error all end the loop alike, so the total says
        // nothing about which it was.
        if (got <= 0) return total;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            // cmsg_len counts the control header as well as the data. For one descriptor it is
            // CMSG_LEN(4), and taking off CMSG_LEN(0) leaves 4 bytes, so count is 1.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                if (fds != nullptr)
                    fds->push_back(received);
                else
                    close(received);
            }
        }
        total += static_cast<size_t>(got);
    }
}

// Each byte bound is 16777216, far above the 200000-byte bodies used here, so no send with this
// budget is refused for its bytes. The first number bounds the outbox's own bytes and the third
// those of the shared account.
constexpr Outbox::Budget kRoomy{1u << 24, 64, 1u << 24, 64};
constexpr auto kLater = std::chrono::milliseconds(10000);

TEST(SocketOutbox, WhatTheSocketTakesAtOnceIsSentAndNothingQueued) {
    Pair pair;
    QueueAccount account;
    Outbox outbox(&account);
    const std::vector<uint8_t> bytes = message(MessageKind::kRequest, 100);
    EXPECT_EQ(outbox.send(pair.near(), bytes.data(), bytes.size(), nullptr, 0, kLater, kRoomy), Outbox::Sent::kSent);
    EXPECT_TRUE(outbox.empty());
    EXPECT_EQ(account.bytes.load(), 0u);
    EXPECT_EQ(drainFar(pair.far()), bytes.size());
}

TEST(SocketOutbox, APeerThatDoesNotReadGetsItsMessagesQueuedInOrderAndCountedUntilItDoes) {
    Pair pair;
    QueueAccount account;
    Outbox outbox(&account);
    // Far more than the shrunken buffers hold, so part of it has to be queued. The two messages
    // have different fills, so bytes out of order would show in the final comparison.
    const std::vector<uint8_t> big = message(MessageKind::kRequest, 200000, 0, 0x11);
    const std::vector<uint8_t> next = message(MessageKind::kRequest, 10, 0, 0x22);
    EXPECT_EQ(outbox.send(pair.near(), big.data(), big.size(), nullptr, 0, kLater, kRoomy), Outbox::Sent::kQueued);
    // Behind a queued message, even one the socket could take waits its turn.
    EXPECT_EQ(outbox.send(pair.near(), next.data(), next.size(), nullptr, 0, kLater, kRoomy), Outbox::Sent::kQueued);
    EXPECT_FALSE(outbox.empty());
    // Only more than zero is expected, since how much the socket took before the rest was queued
    // is up to the kernel.
    EXPECT_GT(account.bytes.load(), 0u);
    // This outbox is the only one on the account, so the shared count must equal its own.
    EXPECT_EQ(account.bytes.load(), outbox.queuedBytes());
    SteadyTime deadline;
    ASSERT_TRUE(outbox.deadline(&deadline));
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
    std::vector<uint8_t> received;
    // drain and recv have to alternate: the socket takes more only once the far end has read some.
    // A true result from drain does not mean the queue is empty, which is why the loop asks
    // empty().
    while (!outbox.empty()) {
        ASSERT_TRUE(outbox.drain(pair.near()));
        uint8_t buffer[65536];
        const ssize_t got = recv(pair.far(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) received.insert(received.end(), buffer, buffer + got);
    }
    // An empty queue means the socket has taken everything, not that the far end has read it; the
    // last bytes are still in the kernel.
    for (ssize_t got;;) {
        uint8_t buffer[65536];
        if ((got = recv(pair.far(), buffer, sizeof buffer, MSG_DONTWAIT)) <= 0) break;
        received.insert(received.end(), buffer, buffer + got);
    }
    std::vector<uint8_t> expected = big;
    expected.insert(expected.end(), next.begin(), next.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(account.bytes.load(), 0u);
}

TEST(SocketOutbox, QueueingPastItsOwnOrTheSharedBudgetIsRefusedAndLeavesTheQueueAsItWas) {
    struct Case {
        const char* name;
        Outbox::Budget budget;
    };
    // Each case lowers one byte bound to 1000 and leaves the other at 16777216, so the refusal can
    // come from that bound alone.
    const Case cases[] = {
            {"its own bytes", {1000, 64, 1u << 24, 64}},
            {"the account's bytes", {1u << 24, 64, 1000, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        QueueAccount account;
        Outbox outbox(&account);
        const std::vector<uint8_t> big = message(MessageKind::kRequest, 200000);
        EXPECT_EQ(outbox.send(pair.near(), big.data(), big.size(), nullptr, 0, kLater, c.budget),
                  Outbox::Sent::kOverBudget);
        EXPECT_EQ(account.bytes.load(), 0u);
    }
}

// Fills pair's socket, then queues a message carrying the write end of a new pipe (pipeFds), which the caller
// closes at once: the queue holds a copy.
void queueWriteEnd(Pair& pair, Outbox& outbox, int pipeFds[2]) {
    const std::vector<uint8_t> filler = message(MessageKind::kRequest, 200000);
    // ASSERT leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // as well.
    ASSERT_EQ(outbox.send(pair.near(), filler.data(), filler.size(), nullptr, 0, kLater, kRoomy),
              Outbox::Sent::kQueued);
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const std::vector<uint8_t> carrying = message(MessageKind::kRequest, 8, 1);
    ASSERT_EQ(outbox.send(pair.near(), carrying.data(), carrying.size(), &pipeFds[1], 1, kLater, kRoomy),
              Outbox::Sent::kQueued);
    // From here the queue's copy is the only write end, so end of file on the pipe tells when that
    // copy is closed.
    close(pipeFds[1]);
}

TEST(SocketOutbox, QueuedDescriptorsAreTheQueuesOwnCopiesAndGoWithTheFirstByte) {
    Pair pair;
    QueueAccount account;
    Outbox outbox(&account);
    int pipeFds[2];
    ASSERT_NO_FATAL_FAILURE(queueWriteEnd(pair, outbox, pipeFds));
    EXPECT_EQ(account.fds.load(), 1u);
    std::vector<int> received;
    while (!outbox.empty()) {
        ASSERT_TRUE(outbox.drain(pair.near()));
        drainFar(pair.far(), &received);
    }
    drainFar(pair.far(), &received);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(account.fds.load(), 0u);
    ASSERT_EQ(write(received[0], "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    // This has to come before the next read: the pipe blocks, and with a write end still open the
    // read would wait instead of returning 0.
    close(received[0]);
    // The queue's copy went once sent: no write end is left.
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
    close(pipeFds[0]);
}

TEST(SocketOutbox, ClearingGivesTheAccountBackAndClosesTheCopies) {
    Pair pair;
    QueueAccount account;
    {
        Outbox outbox(&account);
        int pipeFds[2];
        ASSERT_NO_FATAL_FAILURE(queueWriteEnd(pair, outbox, pipeFds));
        outbox.clear();
        EXPECT_EQ(account.bytes.load(), 0u);
        EXPECT_EQ(account.fds.load(), 0u);
        // The only write end left was the queue's copy: the pipe reads its end.
        char byte;
        EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);
        close(pipeFds[0]);
    }
}

// ---- Framing ----

TEST(SocketInbound, MessagesArriveWholeWhateverTheReadsCutThemInto) {
    Pair pair;
    Inbound inbound;
    inbound.generation = fdGeneration();
    std::vector<uint8_t> stream = message(MessageKind::kRequest, 3000, 0, 0x01);
    // No body at all: a header alone makes a whole message.
    const std::vector<uint8_t> second = message(MessageKind::kRelease, 0);
    stream.insert(stream.end(), second.begin(), second.end());
    Message got;
    size_t sent = 0;
    const SteadyTime before = std::chrono::steady_clock::now();
    SteadyTime since{};
    // A byte at a time at first: each read gives no message until the first is whole.
    for (; sent < 40; ++sent) {
        ASSERT_EQ(write(pair.far(), stream.data() + sent, 1), 1);
        ASSERT_EQ(inbound.next(pair.near(), Inbound::Mode::kNonBlocking, &got), Inbound::Read::kMore);
        EXPECT_TRUE(inbound.partial());
        // The unfinished message is as old as its first byte, however much more trickles in: the bound on
        // unfinished messages is not put off by a peer that keeps sending a byte.
        if (sent == 0) since = inbound.partialSince();
        EXPECT_EQ(inbound.partialSince(), since);
        // Nothing whole to take without reading: no thread is sent to look again until more comes.
        EXPECT_FALSE(inbound.buffered());
    }
    EXPECT_GE(since, before);
    // The rest of the first message and all of the second go in one write, so the read that
    // completes the first can bring the second with it.
    ASSERT_EQ(write(pair.far(), stream.data() + sent, stream.size() - sent),
              static_cast<ssize_t>(stream.size() - sent));
    ASSERT_EQ(inbound.next(pair.near(), Inbound::Mode::kBlocking, &got), Inbound::Read::kMessage);
    EXPECT_EQ(got.kind(), MessageKind::kRequest);
    EXPECT_EQ(got.header.size, 3000u);
    // Index 2999 is the last body byte, so the body came through to its end.
    EXPECT_EQ(got.body[2999], 0x01);
    EXPECT_TRUE(inbound.buffered());
    ASSERT_EQ(inbound.next(pair.near(), Inbound::Mode::kBuffered, &got), Inbound::Read::kMessage);
    EXPECT_EQ(got.kind(), MessageKind::kRelease);
    EXPECT_FALSE(inbound.partial());
    // kBuffered takes only what has already been read, and both messages are gone by now.
    EXPECT_EQ(inbound.next(pair.near(), Inbound::Mode::kBuffered, &got), Inbound::Read::kMore);
    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_EQ(inbound.next(pair.near(), Inbound::Mode::kBlocking, &got), Inbound::Read::kEnded);
}

TEST(SocketInbound, ABrokenFramingIsToldNotWaitedFor) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool withDescriptor;
    };
    std::vector<uint8_t> tooBig = message(MessageKind::kRequest, 0);
    SocketHeader header;
    std::memcpy(&header, tooBig.data(), sizeof header);
    // One past the limit, the smallest size that must be refused. No body follows, so the header
    // alone has to be enough to tell.
    header.size = static_cast<uint32_t>(kMaxSocketBody + 1);
    std::memcpy(tooBig.data(), &header, sizeof header);
    std::vector<uint8_t> badKind = message(MessageKind::kRequest, 0);
    header = SocketHeader{};
    header.kind = 99;
    std::memcpy(badKind.data(), &header, sizeof header);
    // The header announces one descriptor and the four body bytes are all there, but
    // withDescriptor is false for this case, so none is sent.
    std::vector<uint8_t> missingFd = message(MessageKind::kRequest, 4, 1);
    const Case cases[] = {
            {"a body above the limit", tooBig, false},
            {"an unknown kind", badKind, false},
            {"a descriptor announced that never came", missingFd, false},
            {"a descriptor with no message naming it", message(MessageKind::kRelease, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        Inbound inbound;
        inbound.generation = fdGeneration();
        iovec iov{const_cast<uint8_t*>(c.bytes.data()), c.bytes.size()};
        msghdr out{};
        out.msg_iov = &iov;
        out.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // Any open descriptor would do: the receiver gets a copy, and this process keeps its own.
        const int sent = STDERR_FILENO;
        if (c.withDescriptor) {
            out.msg_control = control;
            out.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&out);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            // cmsg_len leaves out the trailing padding that msg_controllen, set from CMSG_SPACE,
            // includes.
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cm), &sent, sizeof sent);
        }
        ASSERT_EQ(sendmsg(pair.far(), &out, 0), static_cast<ssize_t>(c.bytes.size()));
        Message got;
        // The far end is still open, so kMore here would mean waiting for bytes that never come.
        EXPECT_EQ(inbound.next(pair.near(), Inbound::Mode::kNonBlocking, &got), Inbound::Read::kBroken);
    }
}

TEST(SocketDescriptors, OnlyADescriptorTrackedForTheGenerationNamedIsClosed) {
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    trackFd(pipeFds[1]);
    // An earlier generation's claim on the same number (a forked child's view of its parent's) closes nothing.
    closeTrackedFd(pipeFds[1], fdGeneration() - 1);
    // The write succeeds only if the descriptor is still open, and its byte is what the first read
    // below takes.
    EXPECT_EQ(write(pipeFds[1], "x", 1), 1);
    closeTrackedFd(pipeFds[1], fdGeneration());
    char byte;
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 1);
    EXPECT_EQ(read(pipeFds[0], &byte, 1), 0);  // the write end has gone
    // Untracked, a descriptor is someone else's: nothing here closes it.
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    trackFd(other[1]);
    untrackFd(other[1]);
    closeTrackedFd(other[1], fdGeneration());
    // Still open after the close request, so the test closes this end itself.
    EXPECT_EQ(write(other[1], "y", 1), 1);
    close(other[0]);
    close(other[1]);
    close(pipeFds[0]);
}

}  // namespace
}  // namespace hostbinder
