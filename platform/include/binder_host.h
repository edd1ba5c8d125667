// Extensions of the host binder runtime, for tests, examples and tools (not part of the device API).
//
// The loopback is a simulated process boundary inside one process: every transaction's request and reply
// cross as bytes, and binder objects inside them are translated as a real boundary would translate them.
#pragma once

#include <android/binder_ibinder.h>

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
// STATUS_DEAD_OBJECT and AIBinder_isAlive is false. Does nothing for other binders.
void ABinderHost_killLoopback(AIBinder* remote);

#ifdef __cplusplus
}
#endif
