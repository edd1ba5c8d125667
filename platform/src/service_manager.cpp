// The client side of the service registry: requests to the context manager, handle 0.
#include <android/binder_manager.h>
#include <binder_host.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "binder.h"
#include "parcel.h"
#include "process.h"
#include "registry_protocol.h"
#include "status.h"

namespace hostbinder {
namespace {

// The null test must come first because strlen needs a real string. A name that passes is 1 to 127
// bytes long, which is what lets writeName narrow its length to int32 without overflow.
bool validName(const char* name) { return name != nullptr && isValidServiceName(name, std::strlen(name)); }

// The context object, or null with *status; either way ABinderHost_registryProblem is brought up to date.
AIBinder* reachRegistry(binder_status_t* status) {
    std::string why;
    AIBinder* registry = processTransport().contextObject(status, &why);
    setRegistryProblem(registry != nullptr ? std::string() : why);
    return registry;
}

// Passes a call's status on, telling ABinderHost_registryProblem why it failed (or that it got through).
binder_status_t noteCallStatus(binder_status_t status) {
    setRegistryProblem(status == STATUS_OK ? std::string() : processTransport().contextCallProblem(status));
    return status;
}

// Sends one registry request. With exception, on STATUS_OK *exception holds the reply's exception and reply is
// positioned after the header; without, reply is left for the caller to read whole.
binder_status_t callRegistry(transaction_code_t code, const AParcel& request, AParcel* reply,
                             binder_exception_t* exception) {
    binder_status_t status;
    AIBinder* registry = reachRegistry(&status);
    if (registry == nullptr) return status;
    status = noteCallStatus(registry->transact(code, request, reply, 0));
    registry->decStrong();
    if (status != STATUS_OK || exception == nullptr) return status;
    reply->setDataPosition(0);
    AStatus* header = nullptr;
    if (status = reply->readStatusHeader(&header); status != STATUS_OK) return status;
    *exception = header->exception;
    AStatus_delete(header);
    return STATUS_OK;
}

// A non-null string, as the registry writes names and process names.
binder_status_t readText(const AParcel& reply, std::string* text) {
    std::string_view view;
    bool isNull = true;
    if (binder_status_t status = reply.readStringView(&view, &isNull); status != STATUS_OK) return status;
    // A null string is a malformed reply here and is not turned into an empty name.
    if (isNull) return STATUS_BAD_VALUE;
    *text = std::string(view);
    return STATUS_OK;
}

// pid, uid and process name, as the registry's replies carry a holder; a longer name than the kernel's is cut.
binder_status_t readHolder(const AParcel& reply, ABinderHost_ServiceHolder* holder) {
    int32_t uid = 0;
    std::string process;
    // The reads follow the wire order pid, uid, process. The pid goes straight into *holder, so a
    // failure in a later field leaves it partly filled, and callers must discard or reset it.
    binder_status_t status = reply.readValue(&holder->pid);
    if (status == STATUS_OK) status = reply.readValue(&uid);
    if (status == STATUS_OK) status = readText(reply, &process);
    if (status != STATUS_OK) return status;
    holder->uid = static_cast<uint32_t>(uid);
    // One byte of the array is kept for the terminator written below, so the result is a C string
    // even when the name is cut.
    const size_t length = std::min(process.size(), sizeof holder->process - 1);
    std::memcpy(holder->process, process.data(), length);
    holder->process[length] = '\0';
    return STATUS_OK;
}

binder_status_t startRequest(AParcel* request) {
    // The length leaves out the literal's terminating zero: the token is 27 characters while
    // sizeof gives 28.
    return request->writeString(kRegistryDescriptor, static_cast<int32_t>(sizeof kRegistryDescriptor - 1));
}

binder_status_t writeName(AParcel* request, const char* name) {
    binder_status_t status = startRequest(request);
    if (status == STATUS_OK) status = request->writeString(name, static_cast<int32_t>(std::strlen(name)));
    return status;
}

// The registered binder or null in *binder; the status of the request itself.
binder_status_t checkService(const char* name, AIBinder** binder) {
    *binder = nullptr;
    AParcel request;
    if (binder_status_t status = writeName(&request, name); status != STATUS_OK) return status;
    AParcel reply;
    binder_exception_t exception = EX_NONE;
    if (binder_status_t status = callRegistry(kCheckService, request, &reply, &exception); status != STATUS_OK) {
        return status;
    }
    // A refusal by the registry looks the same as an unregistered name: STATUS_OK with *binder
    // still null. waitForService therefore keeps polling after one.
    if (exception != EX_NONE) return STATUS_OK;
    return reply.readStrongBinder(binder);
}

// Polls until the name is registered or the deadline passes; gives up at once when the registry cannot be asked
// (no device, no registry, one that has ended): nothing could register the name with it.
AIBinder* waitForService(const char* name, bool bounded) {
    if (!validName(name)) return nullptr;
    constexpr auto kBound = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        AIBinder* binder = nullptr;
        if (checkService(name, &binder) != STATUS_OK) return nullptr;
        if (binder != nullptr) return binder;
        if (bounded && std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

}  // namespace
}  // namespace hostbinder

using hostbinder::validName;

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder == nullptr || !validName(instance)) return EX_ILLEGAL_ARGUMENT;
    AStatus* status = ABinderHost_addService(binder, instance, 0, nullptr);
    const binder_exception_t exception = AStatus_getExceptionCode(status);
    // The exception alone says little ("-1"): the registry's reason is kept for ABinderHost_registryProblem.
    if (exception != EX_NONE && exception != EX_TRANSACTION_FAILED) {
        hostbinder::setRegistryProblem(std::string("the service registry refused '") + instance +
                                       "': " + AStatus_getMessage(status));
    }
    AStatus_delete(status);
    return exception;
}

AStatus* ABinderHost_addService(AIBinder* binder, const char* instance, uint32_t flags,
                                ABinderHost_ServiceHolder* replaced) {
    // Cleared before the first check, so every error return leaves zeros and not the caller's old
    // contents.
    if (replaced != nullptr) *replaced = ABinderHost_ServiceHolder{};
    if (binder == nullptr) return AStatus_fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT, "a null binder");
    if (!validName(instance)) {
        return AStatus_fromExceptionCodeWithMessage(
                EX_ILLEGAL_ARGUMENT, "not a service name (1 to 127 printable ASCII characters, no spaces)");
    }
    AParcel request;
    binder_status_t status = hostbinder::writeName(&request, instance);
    if (status == STATUS_OK) status = request.writeStrongBinder(binder);
    // Other flag bits are masked off. The remaining bit goes on the wire unchanged, so
    // ABINDERHOST_ADD_REPLACE has to equal the protocol's kAddReplace.
    if (status == STATUS_OK) status = request.writeValue(static_cast<int32_t>(flags & ABINDERHOST_ADD_REPLACE));
    if (status != STATUS_OK) return AStatus_fromStatus(status);
    AParcel reply;
    // Passing no exception pointer leaves the header unread, so it can be read below as a whole
    // status and returned to the caller, who then owns it.
    if (status = hostbinder::callRegistry(hostbinder::kAddService, request, &reply, nullptr); status != STATUS_OK) {
        return AStatus_fromStatus(status);
    }
    reply.setDataPosition(0);
    AStatus* header = nullptr;
    if (status = reply.readStatusHeader(&header); status != STATUS_OK) return AStatus_fromStatus(status);
    if (!AStatus_isOk(header)) return header;
    // Filled locally, so a reply that breaks off midway never shows the caller a half-read holder.
    ABinderHost_ServiceHolder holder{};
    // An older registry answers the header alone: it replaced none.
    if (hostbinder::readHolder(reply, &holder) != STATUS_OK) holder = ABinderHost_ServiceHolder{};
    if (replaced != nullptr) *replaced = holder;
    return header;
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (!validName(instance)) return nullptr;
    AIBinder* binder = nullptr;
    // The status is dropped: null can mean an unregistered name, a refusal or a failed request.
    hostbinder::checkService(instance, &binder);
    return binder;
}

AIBinder* AServiceManager_getService(const char* instance) { return hostbinder::waitForService(instance, true); }

// With no deadline this blocks until the name appears; null comes back only for an invalid name or
// STATUS_NO_INIT.
AIBinder* AServiceManager_waitForService(const char* instance) { return hostbinder::waitForService(instance, false); }

binder_status_t ABinderHost_pingServiceManager(void) {
    binder_status_t status;
    AIBinder* registry = hostbinder::reachRegistry(&status);
    if (registry == nullptr) return status;
    status = hostbinder::noteCallStatus(registry->ping());
    registry->decStrong();
    return status;
}

AIBinder* ABinderHost_getServiceManager(void) {
    binder_status_t status;
    return hostbinder::reachRegistry(&status);
}

binder_status_t ABinderHost_listServices(void (*callback)(const char* name, void* context), void* context) {
    if (callback == nullptr) return STATUS_UNEXPECTED_NULL;
    // A lambda without captures is needed for the plain function pointer, so the caller's callback
    // and context travel through the context argument. Keeping them on the stack works because the
    // callbacks all run before the call returns.
    struct Names {
        void (*callback)(const char*, void*);
        void* context;
    } names{callback, context};
    return ABinderHost_listServiceHolders(
            [](const char* name, const ABinderHost_ServiceHolder*, void* names) {
                auto* n = static_cast<Names*>(names);
                n->callback(name, n->context);
            },
            &names);
}

binder_status_t ABinderHost_listServiceHolders(void (*callback)(const char* name,
                                                                const ABinderHost_ServiceHolder* holder, void* context),
                                               void* context) {
    if (callback == nullptr) return STATUS_UNEXPECTED_NULL;
    // Page after page, each after the last name seen. Names grow strictly from page to page, so a registry that
    // answers otherwise cannot keep the loop going: STATUS_BAD_VALUE.
    std::string after;
    for (;;) {
        AParcel request;
        binder_status_t status = hostbinder::startRequest(&request);
        if (status == STATUS_OK) status = request.writeString(after.data(), static_cast<int32_t>(after.size()));
        if (status == STATUS_OK) status = request.writeValue(hostbinder::kMaxListPage);
        if (status != STATUS_OK) return status;
        AParcel reply;
        binder_exception_t exception = EX_NONE;
        if (status = hostbinder::callRegistry(hostbinder::kListServices, request, &reply, &exception);
            status != STATUS_OK) {
            return status;
        }
        if (exception != EX_NONE) return STATUS_FAILED_TRANSACTION;
        int32_t count = 0;
        if (status = reply.readValue(&count); status != STATUS_OK) return status;
        if (count < 0 || count > hostbinder::kMaxListPage) return STATUS_BAD_VALUE;
        for (int32_t i = 0; i < count; ++i) {
            std::string name;
            ABinderHost_ServiceHolder holder{};
            if (status = hostbinder::readText(reply, &name); status != STATUS_OK) return status;
            if (!hostbinder::isValidServiceName(name.data(), name.size()) || name <= after) return STATUS_BAD_VALUE;
            if (status = hostbinder::readHolder(reply, &holder); status != STATUS_OK) return status;
            if (status = reply.readValue(&holder.state); status != STATUS_OK) return status;
            callback(name.c_str(), &holder, context);
            after = std::move(name);
        }
        int32_t more = 0;
        if (status = reply.readValue(&more); status != STATUS_OK) return status;
        if (more == 0) return STATUS_OK;
        if (count == 0) return STATUS_BAD_VALUE;
    }
}
