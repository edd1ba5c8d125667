// tpctl: a command-line client of the touchscreen service; `tpctl --help` lists its commands.
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host.h>
#include <unistd.h>

#include <iostream>

#include "cli.h"
#include "errors.h"

namespace {

class RegistryAccess : public tptools::ServiceAccess {
   public:
    ndk::SpAIBinder find(const std::string& name, binder_status_t* status) override {
        ndk::SpAIBinder binder(AServiceManager_checkService(name.c_str()));
        // checkService is null for a name the registry does not know and for a registry it cannot ask alike.
        *status = binder.get() != nullptr ? STATUS_OK : ABinderHost_pingServiceManager();
        return binder;
    }
    binder_status_t list(std::vector<tptools::ServiceEntry>* entries) override {
        return ABinderHost_listServiceHolders(
                [](const char* name, const ABinderHost_ServiceHolder* holder, void* context) {
                    static_cast<std::vector<tptools::ServiceEntry>*>(context)->push_back(
                            {name, holder->pid, holder->uid, holder->process, holder->state});
                },
                entries);
    }
    std::string deviceProblem() override { return tptools::deviceProblem(); }
    std::string noRegistry() override { return tptools::noRegistry(); }
    std::string transport() override { return tptools::transport(); }
    std::string registryNote() override { return tptools::registryNote(); }
    // The runtime reads its environment on first use, which comes after this.
    void useEndpoint(const tptools::Endpoint& endpoint) override { tptools::applyEndpoint(endpoint); }
    void serveCallbacks() override { ABinderProcess_startThreadPool(); }
    std::string tpctlProgram() override { return "/proc/self/exe"; }
};

}  // namespace

int main(int argc, char** argv) {
    RegistryAccess access;
    const int code = tptools::runTpctl(std::vector<std::string>(argv + 1, argv + argc), access, std::cout, std::cerr);
    std::cout.flush();
    std::cerr.flush();
    // Binder threads, and a call given up on, may still run: leave without running static destructors under them.
    _exit(code);
}
