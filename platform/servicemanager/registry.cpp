#include "registry.h"

#include <android/binder_parcel.h>
#include <android/binder_status.h>

#include <cstring>

#include "registry_protocol.h"

namespace servicemanager {
namespace {

bool allocateString(void* data, int32_t length, char** buffer) {
    auto* string = static_cast<std::string*>(data);
    if (length < 0) return false;  // a null name is refused
    string->resize(static_cast<size_t>(length));
    *buffer = string->data();
    return true;
}

binder_status_t readName(const AParcel* in, std::string* name) {
    binder_status_t status = AParcel_readString(in, name, allocateString);
    // The reader writes the terminator inside the buffer it was given.
    if (status == STATUS_OK && !name->empty()) name->pop_back();
    return status;
}

binder_status_t writeHeader(AParcel* out, binder_exception_t exception, const std::string& message) {
    ndk::ScopedAStatus status(exception == EX_NONE ? AStatus_newOk()
                                                   : AStatus_fromExceptionCodeWithMessage(exception, message.c_str()));
    return AParcel_writeStatusHeader(out, status.get());
}

void* onCreate(void* registry) { return registry; }
void onDestroy(void*) {}

binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    auto* registry = static_cast<Registry*>(AIBinder_getUserData(binder));
    switch (code) {
        case hostbinder::kAddService: {
            std::string name;
            ndk::SpAIBinder service;
            std::string message;
            binder_exception_t exception = EX_ILLEGAL_ARGUMENT;
            if (readName(in, &name) == STATUS_OK && AParcel_readStrongBinder(in, service.getR()) == STATUS_OK) {
                exception = registry->add(name, service.get(), AIBinder_getCallingUid(), &message);
            } else {
                message = "a name and a binder are expected";
            }
            return writeHeader(out, exception, message);
        }
        case hostbinder::kCheckService: {
            std::string name;
            if (binder_status_t status = readName(in, &name); status != STATUS_OK) return status;
            ndk::SpAIBinder service = registry->check(name);
            if (binder_status_t status = writeHeader(out, EX_NONE, ""); status != STATUS_OK) return status;
            return AParcel_writeStrongBinder(out, service.get());
        }
        case hostbinder::kListServices: {
            const std::vector<std::string> names = registry->list();
            binder_status_t status = writeHeader(out, EX_NONE, "");
            if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(names.size()));
            for (size_t i = 0; status == STATUS_OK && i < names.size(); ++i) {
                status = AParcel_writeString(out, names[i].c_str(), static_cast<int32_t>(names[i].size()));
            }
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

const AIBinder_Class* registryClass() {
    static const AIBinder_Class* const clazz =
            AIBinder_Class_define(hostbinder::kRegistryDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

}  // namespace

Registry::Registry(Policy policy, uid_t ownUid)
    : mPolicy(std::move(policy)), mOwnUid(ownUid), mRecipient(AIBinder_DeathRecipient_new(onDied)) {
    AIBinder_DeathRecipient_setOnUnlinked(mRecipient.get(), onUnlinked);
}

Registry::~Registry() {
    // Unlinks every entry first, so no notice reaches a registry that is gone.
    mRecipient.set(nullptr);
}

ndk::SpAIBinder Registry::newBinder() { return ndk::SpAIBinder(AIBinder_new(registryClass(), this)); }

binder_exception_t Registry::add(const std::string& name, AIBinder* binder, uid_t caller, std::string* message) {
    if (!hostbinder::isValidServiceName(name.c_str(), name.size())) {
        *message = "not a service name (1 to 127 printable ASCII characters, no spaces)";
        return EX_ILLEGAL_ARGUMENT;
    }
    if (binder == nullptr) {
        *message = "a null binder cannot be registered";
        return EX_ILLEGAL_ARGUMENT;
    }
    if (!mPolicy.allows(caller, name, mOwnUid)) {
        *message = "uid " + std::to_string(caller) + " may not register '" + name + "'";
        return EX_SECURITY;
    }
    ndk::SpAIBinder previous;
    void* previousCookie = nullptr;
    {
        // Held from before the link on: a death notice that comes at once waits for the entry it must drop.
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mEntries.find(name);
        // An entry lives until its service's death notice drops it, so a held name is a live service's.
        if (found != mEntries.end() && found->second.uid != caller) {
            *message = "'" + name + "' is held by a live service of uid " + std::to_string(found->second.uid);
            return EX_SECURITY;
        }
        Link* link = nullptr;
        // A local binder (registered from this process) cannot die apart from the registry.
        if (AIBinder_isRemote(binder)) {
            link = new Link{this, name, binder};
            // On failure onUnlinked has freed the link.
            if (AIBinder_linkToDeath(binder, mRecipient.get(), link) != STATUS_OK) {
                *message = "the service died before it was registered";
                return EX_ILLEGAL_ARGUMENT;
            }
        }
        if (found != mEntries.end()) {
            previous = found->second.binder;
            previousCookie = found->second.deathCookie;
        }
        AIBinder_incStrong(binder);
        mEntries[name] = Entry{ndk::SpAIBinder(binder), caller, link};
    }
    // Outside the lock: unlinking calls onUnlinked, which frees the link.
    if (previous.get() != nullptr && previousCookie != nullptr) {
        AIBinder_unlinkToDeath(previous.get(), mRecipient.get(), previousCookie);
    }
    return EX_NONE;
}

ndk::SpAIBinder Registry::check(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mEntries.find(name);
    return found != mEntries.end() ? found->second.binder : ndk::SpAIBinder();
}

std::vector<std::string> Registry::list() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> names;
    names.reserve(mEntries.size());
    for (const auto& entry : mEntries) names.push_back(entry.first);
    return names;
}

void Registry::dropIfStill(const std::string& name, AIBinder* binder) {
    ndk::SpAIBinder dropped;
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mEntries.find(name);
    if (found != mEntries.end() && found->second.binder.get() == binder) {
        dropped = std::move(found->second.binder);
        mEntries.erase(found);
    }
}

void Registry::onDied(void* cookie) {
    auto* link = static_cast<Link*>(cookie);
    link->registry->dropIfStill(link->name, link->binder);
}

void Registry::onUnlinked(void* cookie) { delete static_cast<Link*>(cookie); }

}  // namespace servicemanager
