// Stability marks of local binders.
#pragma once

#include <android/binder_ibinder.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks a local binder as part of the stable vendor interface. Call it right after AIBinder_new, before the
// binder is shared with another thread.
void AIBinder_markVintfStability(AIBinder* binder);

#ifdef __cplusplus
}
#endif
