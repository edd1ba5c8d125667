// Extensions of the host binder runtime, for tests, examples and tools (not part of the device API).
//
// The loopback is a simulated process boundary inside one process: every transaction's request and reply
// cross as bytes, and binder objects inside them are translated as a real boundary would translate them.
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A remote binder (one strong reference, the caller's) that reaches local across the loopback. While it lives
// it keeps local alive, and local crossing the loopback yields this same binder. AIBinder_isRemote is true
// and AIBinder_getUserData null for it. Two-way calls return the local transaction function's result;
// one-way calls are delivered before AIBinder_transact returns and return STATUS_OK whatever the receiver
// answers. Null for a binder that is not local.
AIBinder* ABinderHost_newLoopback(AIBinder* local);
// Simulates the death of the process behind a loopback remote: from now on its transactions return
// STATUS_DEAD_OBJECT and AIBinder_isAlive is false, and each death recipient linked to it is told once, on a
// runtime thread, after this call has returned or while it runs. Does nothing for other binders.
void ABinderHost_killLoopback(AIBinder* remote);
// Simulates a passing failure of the boundary, such as a full transaction buffer: the next count crossings
// of a loopback remote (transactions, pings, dumps and the runtime's own interface query) return status
// without reaching the local binder, then crossings go through again. STATUS_OK or a count of 0 ends an
// earlier request. Safe from any thread; does nothing for other binders.
void ABinderHost_failLoopback(AIBinder* remote, binder_status_t status, uint32_t count);

// Runs a shell command on binder's object, local or remote: its class's shell-command callback runs with the
// three descriptors (a remote object's with descriptors of its own for the same open files; the caller keeps
// its own) and the arguments. Returns the status of getting the command there and back; on STATUS_OK *result
// holds the command's own status (STATUS_INVALID_OPERATION for a class without a shell-command callback).
// STATUS_UNEXPECTED_NULL for a null binder, result, or argument array with a count above 0.
binder_status_t ABinderHost_shellCommand(AIBinder* binder, int in, int out, int err, const char** args,
                                         uint32_t numArgs, binder_status_t* result);

// The name of a status or an exception code ("STATUS_DEAD_OBJECT", "EX_SECURITY"), or "unknown status" /
// "unknown exception" for other values. Static strings; safe from any thread.
const char* ABinderHost_statusName(binder_status_t status);
const char* ABinderHost_exceptionName(binder_exception_t exception);

// ---- Between processes ----
//
// A process reaches other processes through the binder driver when $BINDER_DEVICE names a device or /dev/binder
// exists, and through Unix-domain sockets otherwise; $BINDER_TRANSPORT set to "driver" or "socket" chooses (any
// other value makes every request fail with STATUS_NO_INIT, and ABinderHost_transport name the value). Over
// sockets the registry listens on $BINDER_SOCKET when it is set; else on servicemanager in the first of
// $XDG_RUNTIME_DIR/hostbinder, /tmp/hostbinder-UID and $HOME/.cache/hostbinder-HOST (HOST: the machine's name)
// that already holds that socket, else in the first that is a directory of this user's alone (made 0700 if
// missing), reached only through directories that nobody but this user and root may write. So a
// /tmp/hostbinder-UID that another uid made first is passed over by registry and clients alike.

// What this process uses, for people to read: "binder driver /dev/binder" or "sockets PATH" ("sockets " alone
// when no directory can hold the registry's socket), or why $BINDER_TRANSPORT names no transport
// ("BINDER_TRANSPORT is 'x', which names no transport (driver, socket, loopback)"). Valid for the rest of the
// process.
const char* ABinderHost_transport(void);
// Why this process's last call that needed the service registry could not reach it, for people to read: "no
// service registry listens on /run/user/1000/hostbinder/servicemanager (start servicemanager)", "/dev/binder does
// not exist: is the binder driver loaded?", "/x/servicemanager cannot be reached by uid 1000: Permission denied
// (owner 0:0, mode 0660)" (or "(/x may not be searched: ...)"), "the service registry on PATH (pid 55) did not
// answer within 5 s", or, where no directory can hold the registry's socket, each candidate's fault and the
// settings that fix it ("/tmp/hostbinder-1000 belongs to uid 1001, not 1000; ...; set XDG_RUNTIME_DIR or
// BINDER_SOCKET"); with a $BINDER_TRANSPORT that names no transport, that. After AServiceManager_addService
// returned an exception from the registry, the registry's reason ("the service registry refused 'NAME': uid 1000
// may not register 'NAME'"). The calls of binder_manager.h,
// ABinderHost_pingServiceManager, _listServices, _listServiceHolders, _addService, _getServiceManager and
// _becomeContextManager (why the registry cannot listen) set it when they fail to reach the registry and empty it when
// they reach it; empty before any. Process-wide, safe from any thread; the text is valid until this thread calls it
// again.
const char* ABinderHost_registryProblem(void);

// Makes local the context manager of this process's binder device (what handle 0 reaches in every process), or
// over sockets makes it listen on the registry's socket (owner and group may connect); the runtime keeps a
// strong reference to it for the rest of the process. STATUS_OK; STATUS_NO_INIT without a usable device (or
// socket); STATUS_BAD_VALUE for a binder that is not local; STATUS_ALREADY_EXISTS when the device has a manager
// already (a registry answers on the socket); STATUS_PERMISSION_DENIED when the device's first manager had
// another euid.
binder_status_t ABinderHost_becomeContextManager(AIBinder* local);
// Opens the device (or connects to the registry's socket) if needed and pings the service registry: STATUS_OK,
// STATUS_NO_INIT without a usable device or socket directory, STATUS_DEAD_OBJECT when no registry runs.
binder_status_t ABinderHost_pingServiceManager(void);
// The service registry's binder (the context object), one strong reference for the caller; the registry's own
// binder in its process. For linking to its death (a service that registers again with the next registry): its
// transactions are the registry's own protocol. Null when it cannot be reached; over the driver the device's
// handle 0 is given whether or not a registry runs, so a ping tells.
AIBinder* ABinderHost_getServiceManager(void);
// Calls callback once per registered name, in order, with context; the name is valid during the call only.
// STATUS_OK, or the status of the failed request (as ABinderHost_pingServiceManager; STATUS_BAD_VALUE for a reply
// out of order). The registry answers in pages, however many names it holds: a name registered or dropped while
// the list goes on may or may not be listed, every other one is listed once; a request that fails part-way
// returns its status after the names before it were given.
binder_status_t ABinderHost_listServices(void (*callback)(const char* name, void* context), void* context);

// The process that registered a name, as the registry saw it when asked.
enum {
    ABINDERHOST_HOLDER_UNKNOWN = 0,  // the registry cannot see the process (another pid namespace, say)
    ABINDERHOST_HOLDER_ALIVE = 1,
    ABINDERHOST_HOLDER_STOPPED = 2,  // stopped by a signal: calls to it wait until it continues
    ABINDERHOST_HOLDER_DEAD = 3,     // ended; the registry drops the name once the driver tells it so
};
typedef struct ABinderHost_ServiceHolder {
    int32_t pid;
    uint32_t uid;
    int32_t state;     // ABINDERHOST_HOLDER_*
    char process[16];  // the process's name, as the kernel keeps it; empty when unknown
} ABinderHost_ServiceHolder;

// As ABinderHost_listServices, with the process holding each name; holder is valid during the call only.
binder_status_t ABinderHost_listServiceHolders(void (*callback)(const char* name,
                                                                const ABinderHost_ServiceHolder* holder, void* context),
                                               void* context);

// Lets ABinderHost_addService take a name from a live holder of the same uid. The one it replaces keeps its place
// behind the new holder: should the new one end first, the name points at it again.
#define ABINDERHOST_ADD_REPLACE 1u

// Registers binder under instance, as AServiceManager_addService does, but tells why it could not: the returned
// status (the caller owns it) is success, the registry's exception with its message (EX_ILLEGAL_STATE: a live
// holder of the same uid holds the name and flags lack ABINDERHOST_ADD_REPLACE; EX_SECURITY: the policy, or a
// live holder of another uid; EX_SERVICE_SPECIFIC: the caller's uid is at one of the registry's limits per uid,
// on names, holders or registrations under way, the message naming it and the servicemanager option that sets
// it), or EX_TRANSACTION_FAILED with the status of the request (STATUS_NO_INIT: no usable device,
// STATUS_DEAD_OBJECT: no registry). replaced (may be null) receives the holder the registration replaced, pid 0
// when it replaced none.
AStatus* ABinderHost_addService(AIBinder* binder, const char* instance, uint32_t flags,
                                ABinderHost_ServiceHolder* replaced);

// ---- Watching a process's transactions ----
//
// Every process of the runtime can be watched with no option or restart: a monitor hands the process (through
// any of its objects) one end of a SOCK_SEQPACKET socket pair, and from then on the process writes one record
// per transaction it serves or makes (over the driver, sockets or a loopback) to that socket, until the monitor
// closes its end. Only a monitor of the process's effective uid, or root, is admitted (the caller's uid as the
// transport vouches for it). Records are written without waiting: when the monitor does not read, its socket's
// buffer fills, the records that do not fit are dropped, and the next record that does fit counts them. While no
// monitor is attached, the process looks once at one relaxed atomic per transaction and does nothing more.

// A record's fixed part; the variable parts follow it in this order: the interface descriptor
// (descriptorLength bytes, no zero byte), the request's first requestKept bytes, the reply's first replyKept
// bytes, then requestObjects + replyObjects ABinderHost_TapObject entries (the request's first). Little-endian;
// headerSize says where the descriptor starts, so that later versions may append fields.
typedef struct ABinderHost_TapRecord {
    uint16_t version;  // ABINDERHOST_TAP_VERSION
    uint16_t headerSize;
    uint8_t direction;  // ABINDERHOST_TAP_SERVED or ABINDERHOST_TAP_MADE
    uint8_t truncated;  // bit 0: the request was longer than kept, bit 1: the reply was
    uint16_t descriptorLength;
    uint32_t code;
    uint32_t flags;      // the transaction's flags (FLAG_ONEWAY ...)
    int32_t status;      // what the transaction returned (STATUS_OK, or the transport's or runtime's failure)
    int32_t pid;         // the process that wrote the record
    int32_t tid;         // its thread that served or made the call
    int32_t callerPid;   // served: the caller (0 for a one-way call, as the transports tell it); made: pid
    uint32_t callerUid;  // served: the caller's uid; made: this process's effective uid
    uint32_t dropped;    // records this monitor lost just before this one
    int64_t timeNs;      // when the call began: CLOCK_REALTIME, in nanoseconds
    int64_t durationNs;  // until it returned
    uint32_t requestSize;
    uint32_t requestKept;
    uint32_t replySize;
    uint32_t replyKept;
    uint16_t requestObjects;  // binder and descriptor records of the request listed (at most ABINDERHOST_TAP_OBJECTS)
    uint16_t replyObjects;
    uint16_t requestFds;  // descriptors the request carried, all counted
    uint16_t replyFds;
} ABinderHost_TapRecord;

// A binder or descriptor record inside a parcel's bytes.
typedef struct ABinderHost_TapObject {
    uint32_t offset;
    uint32_t kind;  // 1: a binder, 2: a file descriptor
} ABinderHost_TapObject;

#define ABINDERHOST_TAP_VERSION 1
#define ABINDERHOST_TAP_SERVED 1    // a call another process made to this one
#define ABINDERHOST_TAP_MADE 2      // a call this process made to an object of another
#define ABINDERHOST_TAP_KEPT 65536  // the most bytes of a request, and of a reply, a record keeps
#define ABINDERHOST_TAP_OBJECTS 64  // the most object records listed per parcel
// The largest record: a monitor's buffer for one read.
#define ABINDERHOST_TAP_MAX_RECORD                                      \
    (sizeof(ABinderHost_TapRecord) + 65535 + 2 * ABINDERHOST_TAP_KEPT + \
     2 * ABINDERHOST_TAP_OBJECTS * sizeof(ABinderHost_TapObject))

// Attaches socket, one end of a SOCK_SEQPACKET AF_UNIX pair, as a monitor of the process that holds binder's
// object (this one for a local binder): it receives a duplicate and writes records there until the other end is
// closed (noticed at its next record, or the next attach). The caller keeps socket. STATUS_OK;
// STATUS_PERMISSION_DENIED for a caller of another uid (not root); STATUS_BAD_VALUE for a descriptor that is no
// such socket; STATUS_NO_MEMORY when the process has ABINDERHOST_TAP_MONITORS monitors already; a transport
// failure as any call's.
#define ABINDERHOST_TAP_MONITORS 8
binder_status_t ABinderHost_attachMonitor(AIBinder* binder, int socket);

// A transaction a process is serving now.
typedef struct ABinderHost_CallInFlight {
    int64_t ageNs;  // since it began
    uint32_t code;
    uint32_t flags;
    int32_t callerPid;  // 0 for a one-way call
    uint32_t callerUid;
    int32_t tid;           // the serving thread
    char descriptor[128];  // the served object's interface descriptor (cut to fit), empty when unknown
} ABinderHost_CallInFlight;

// Calls callback once per transaction that the process holding binder's object is serving now (an outer call per
// serving thread, oldest first), call valid during the callback only. STATUS_OK; STATUS_PERMISSION_DENIED for a
// caller of another uid (not root); STATUS_BAD_VALUE for an answer out of shape; a transport failure as any
// call's (a process all of whose threads are busy answers when one is free).
binder_status_t ABinderHost_listCalls(AIBinder* binder,
                                      void (*callback)(const ABinderHost_CallInFlight* call, void* context),
                                      void* context);

#ifdef __cplusplus
}
#endif
