// Binder classes, binder objects, weak references and transactions.
//
// A binder is reference counted: every function that returns an AIBinder* hands the caller one strong
// reference, released with AIBinder_decStrong. A local binder (AIBinder_new) serves its class's transaction
// function in this process; a remote binder is a handle onto an object elsewhere, reached through a
// transport. Every function may be called from any thread; a local binder's transaction function may run on
// several threads at once.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t transaction_code_t;
typedef uint32_t binder_flags_t;

enum {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
};

enum {
    FLAG_ONEWAY = 0x01,
    FLAG_PRIVATE_VENDOR = 0x10000000,
};

typedef struct AIBinder AIBinder;
typedef struct AIBinder_Class AIBinder_Class;
typedef struct AIBinder_Weak AIBinder_Weak;
typedef struct AIBinder_DeathRecipient AIBinder_DeathRecipient;

// Called inside AIBinder_new with its args; the result becomes the binder's user data.
typedef void* (*AIBinder_Class_onCreate)(void* args);
// Called with the user data when the binder is destroyed.
typedef void (*AIBinder_Class_onDestroy)(void* userData);
// Called for each transaction that reaches a local binder of the class, after the interface token has been
// checked; in is positioned just after the token. The result is handed back to the caller.
typedef binder_status_t (*AIBinder_Class_onTransact)(AIBinder* binder, transaction_code_t code,
                                                      const AParcel* in, AParcel* out);
typedef binder_status_t (*AIBinder_onDump)(AIBinder* binder, int fd, const char** args, uint32_t numArgs);
typedef binder_status_t (*AIBinder_handleShellCommand)(AIBinder* binder, int in, int out, int err,
                                                        const char** argv, uint32_t argc);

// A class lives for the rest of the process. Null for a null or empty descriptor or missing callbacks.
AIBinder_Class* AIBinder_Class_define(const char* interfaceDescriptor, AIBinder_Class_onCreate onCreate,
                                      AIBinder_Class_onDestroy onDestroy,
                                      AIBinder_Class_onTransact onTransact);
// Set these right after AIBinder_Class_define, before any binder of the class exists.
void AIBinder_Class_setOnDump(AIBinder_Class* clazz, AIBinder_onDump onDump);
void AIBinder_Class_setHandleShellCommand(AIBinder_Class* clazz,
                                          AIBinder_handleShellCommand handleShellCommand);
const char* AIBinder_Class_getDescriptor(const AIBinder_Class* clazz);

// A new local binder with one strong reference for the caller; null for a null class.
AIBinder* AIBinder_new(const AIBinder_Class* clazz, void* args);

bool AIBinder_isRemote(const AIBinder* binder);
// For a driver binder both ask the far process (a ping transaction): false / STATUS_DEAD_OBJECT once it is gone.
// A local binder is always alive.
bool AIBinder_isAlive(const AIBinder* binder);
binder_status_t AIBinder_ping(AIBinder* binder);
binder_status_t AIBinder_dump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);

// Null is ignored.
void AIBinder_incStrong(AIBinder* binder);
// The binder must not be null.
void AIBinder_decStrong(AIBinder* binder);
// The strong count, or -1 for null.
int32_t AIBinder_debugGetRefCount(AIBinder* binder);

// False for a null binder or class. A local binder serves only its own class. A remote binder serves a class
// whose descriptor equals the remote object's (asked once, then the class is remembered).
bool AIBinder_associateClass(AIBinder* binder, const AIBinder_Class* clazz);
const AIBinder_Class* AIBinder_getClass(AIBinder* binder);
// The onCreate result of a local binder; null for a remote one.
void* AIBinder_getUserData(AIBinder* binder);

// On STATUS_OK *in receives a new request parcel, owned by the caller, holding the interface token (the
// descriptor of the binder's class). STATUS_INVALID_OPERATION for a binder with no class yet,
// STATUS_UNEXPECTED_NULL for a null binder.
binder_status_t AIBinder_prepareTransaction(AIBinder* binder, AParcel** in);
// Sends *in (always consumed: *in is null afterwards). On STATUS_OK *out receives the reply, owned by the
// caller and read from its start (empty for FLAG_ONEWAY); on any other result *out is null. An interface code
// (FIRST_CALL_TRANSACTION..LAST_CALL_TRANSACTION) reaches a local binder's transaction function only when the
// request starts with the class's interface token, else STATUS_BAD_TYPE; other codes belong to the runtime,
// which answers STATUS_UNKNOWN_TRANSACTION to those it does not know. On a local binder the call runs on the
// calling thread and returns the transaction function's result, one-way or not. STATUS_UNEXPECTED_NULL for a
// null binder, request or reply holder; STATUS_BAD_VALUE for flags other than FLAG_ONEWAY, FLAG_PRIVATE_VENDOR
// and 0x20 (clear buffer).
binder_status_t AIBinder_transact(AIBinder* binder, transaction_code_t code, AParcel** in, AParcel** out,
                                  binder_flags_t flags);

// A weak reference, owned by the caller; null for a null binder.
AIBinder_Weak* AIBinder_Weak_new(AIBinder* binder);
// Null is allowed.
void AIBinder_Weak_delete(AIBinder_Weak* weakBinder);
// One strong reference for the caller, or null once the binder has been destroyed.
AIBinder* AIBinder_Weak_promote(AIBinder_Weak* weakBinder);

// ---- Death notices ----
// A recipient is told, once per link, that the process behind a remote binder has died: onBinderDied runs on
// a thread of the runtime (a binder thread-pool thread for a driver binder, so the process needs a started
// pool; a runtime thread for a loopback), never inside the caller of the function that caused the notice.
typedef void (*AIBinder_DeathRecipient_onBinderDied)(void* cookie);
// Called once a link ends: right after onBinderDied, on AIBinder_unlinkToDeath, when the recipient is deleted,
// when the binder's last strong reference goes, and when AIBinder_linkToDeath fails.
typedef void (*AIBinder_DeathRecipient_onBinderUnlinked)(void* cookie);

// Null for a null callback. Owned by the caller, released with AIBinder_DeathRecipient_delete.
AIBinder_DeathRecipient* AIBinder_DeathRecipient_new(AIBinder_DeathRecipient_onBinderDied onBinderDied);
// Set it before the recipient is linked.
void AIBinder_DeathRecipient_setOnUnlinked(AIBinder_DeathRecipient* recipient,
                                           AIBinder_DeathRecipient_onBinderUnlinked onUnlinked);
// Unlinks every link of the recipient first. Null is allowed.
void AIBinder_DeathRecipient_delete(AIBinder_DeathRecipient* recipient);
// Links recipient with cookie to binder: STATUS_OK, STATUS_INVALID_OPERATION for a local binder,
// STATUS_DEAD_OBJECT when the binder is known to be dead, STATUS_UNEXPECTED_NULL for a null binder or
// recipient. The same recipient may be linked several times, with different cookies or the same one.
binder_status_t AIBinder_linkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient, void* cookie);
// Removes one link made with this recipient and cookie: STATUS_OK, or STATUS_NAME_NOT_FOUND when there is none
// (never linked, already told or already unlinked).
binder_status_t AIBinder_unlinkToDeath(AIBinder* binder, AIBinder_DeathRecipient* recipient, void* cookie);

// ---- The caller of the transaction being served ----
// Inside a transaction that arrived through the binder driver, the sender's effective uid and its pid (0 for a
// one-way call, as the driver gives it); anywhere else this process's own uid and pid.
uid_t AIBinder_getCallingUid(void);
pid_t AIBinder_getCallingPid(void);

#ifdef __cplusplus
}
#endif
