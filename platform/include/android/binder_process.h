// The process's binder thread pool, which serves transactions that arrive through the binder driver.
//
// The driver's device (/dev/binder, or the one the environment variable BINDER_DEVICE names) is opened on first
// need. Without a usable device there is nothing to serve: the pool is not started and joining returns at once.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the pool's first thread; the driver asks for more (up to the maximum) as calls arrive. Later calls do
// nothing.
void ABinderProcess_startThreadPool(void);
// The number of threads the driver may ask the pool to add besides the started and joined ones (15 by
// default). False when the driver refuses the value.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Whether ABinderProcess_startThreadPool has started the pool.
bool ABinderProcess_isThreadPoolStarted(void);
// The calling thread serves transactions too; returns only when the device is unusable.
void ABinderProcess_joinThreadPool(void);

#ifdef __cplusplus
}
#endif
