// tpctl: a command-line client of the touchscreen service; `tpctl --help` lists its commands.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>

#include <unistd.h>

#include <iostream>

#include "cli.h"

namespace {

class RegistryAccess : public tptools::ServiceAccess {
   public:
    ndk::SpAIBinder find(const std::string& name, bool wait) override {
        return ndk::SpAIBinder(wait ? AServiceManager_getService(name.c_str())
                                    : AServiceManager_checkService(name.c_str()));
    }
    binder_status_t list(std::vector<std::string>* names) override {
        return ABinderHost_listServices(
            [](const char* name, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(name); },
            names);
    }
    void serveCallbacks() override { ABinderProcess_startThreadPool(); }
};

}  // namespace

int main(int argc, char** argv) {
    RegistryAccess access;
    const int code = tptools::runTpctl(std::vector<std::string>(argv + 1, argv + argc), access, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    // Binder threads may still run: leave without running static destructors under them.
    _exit(code);
}
