// servicemanager: the service registry of one binder device, which it serves as the device's context manager.
//
//   servicemanager [--device=PATH] [--policy=FILE] [--ready-fd=N]
//
// --device names the binder device (default: $BINDER_DEVICE, else /dev/binder). --policy reads the registration
// policy (policy.h); a bad line stops the daemon before it serves anything, with the line named. --ready-fd writes
// one byte to descriptor N (then closes it) once the registry is the context manager, for whoever started it.
// Exit status: 2 for bad arguments or a bad policy, 1 when the device or the manager role cannot be had.
#include <android/binder_process.h>
#include <binder_host.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "policy.h"
#include "registry.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--device=PATH] [--policy=FILE] [--ready-fd=N]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string policyPath;
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--device=", 0) == 0) {
            setenv("BINDER_DEVICE", arg.c_str() + 9, 1);
        } else if (arg.rfind("--policy=", 0) == 0) {
            policyPath = arg.substr(9);
        } else if (arg.rfind("--ready-fd=", 0) == 0) {
            char* end = nullptr;
            const long fd = std::strtol(arg.c_str() + 11, &end, 10);
            if (*end != '\0' || fd < 0 || fd > 1 << 20) return usage(argv[0]);
            readyFd = static_cast<int>(fd);
        } else {
            return usage(argv[0]);
        }
    }

    servicemanager::Policy policy;
    if (!policyPath.empty()) {
        std::string error;
        if (!policy.load(policyPath, &error)) {
            std::fprintf(stderr, "servicemanager: bad policy: %s\n", error.c_str());
            return 2;
        }
    }

    // Never destroyed: the pool serves it until the process ends.
    auto* registry = new servicemanager::Registry(std::move(policy), geteuid());
    ndk::SpAIBinder binder = registry->newBinder();
    // The device's previous manager may still be going away (its release runs after its exit): wait a little.
    binder_status_t status = ABinderHost_becomeContextManager(binder.get());
    for (int tries = 0; status == STATUS_ALREADY_EXISTS && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        status = ABinderHost_becomeContextManager(binder.get());
    }
    if (status != STATUS_OK) {
        std::fprintf(stderr, "servicemanager: cannot become the context manager: status %d\n", status);
        return 1;
    }
    ABinderProcess_setThreadPoolMaxThreadCount(4);
    if (readyFd >= 0) {
        const char ready = 'r';
        if (write(readyFd, &ready, 1) != 1) std::fprintf(stderr, "servicemanager: --ready-fd: cannot write\n");
        close(readyFd);
    }
    ABinderProcess_startThreadPool();
    ABinderProcess_joinThreadPool();
    std::fprintf(stderr, "servicemanager: the binder device stopped serving\n");
    return 1;
}
