/*
 * Keeps the services registered under each name and serves them over binder transactions.
 * onTransact unpacks a request, calls the Registry held as the binder's user data, and writes a
 * status header followed by the result. Each name has a list of holders, oldest first, whose last
 * element is the current one; a name without holders has no entry, and check and listHolders rely
 * on that when they take back(). A death notice reaches dropHolder through a Link, the cookie
 * given when the binder was linked. mMutex guards the map, while unlinking and logging wait until
 * it is released.
 */
#include "registry.h"

#include <android/binder_parcel.h>
#include <android/binder_status.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "registry_protocol.h"

namespace servicemanager {
namespace {

// The length counts the terminating null: "abc" arrives as 4, the string gets 4 bytes, and
// readName then takes the last one off.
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

// The header has to come first in a reply, before any result. The message is used only with an
// exception; the status object belongs to this function and is freed on return.
binder_status_t writeHeader(AParcel* out, binder_exception_t exception, const std::string& message) {
    ndk::ScopedAStatus status(exception == EX_NONE ? AStatus_newOk()
                                                   : AStatus_fromExceptionCodeWithMessage(exception, message.c_str()));
    return AParcel_writeStatusHeader(out, status.get());
}

binder_status_t writeString(AParcel* out, const std::string& text) {
    return AParcel_writeString(out, text.c_str(), static_cast<int32_t>(text.size()));
}

// pid, uid and process, as the protocol's replies carry a holder.
binder_status_t writeHolder(AParcel* out, const Registry::Holder& holder) {
    binder_status_t status = AParcel_writeInt32(out, holder.pid);
    if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(holder.uid));
    if (status == STATUS_OK) status = writeString(out, holder.process);
    return status;
}

// The binder borrows the Registry as its user data and does not own it, hence the empty onDestroy.
// The Registry must outlive the binders made from it.
void* onCreate(void* registry) { return registry; }
void onDestroy(void*) {}

// A refused registration is still a completed transaction: the refusal travels as an exception in
// the reply's header. A status other than STATUS_OK means that the code is unknown, a name could
// not be read for a check, or the reply could not be written.
binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    auto* registry = static_cast<Registry*>(AIBinder_getUserData(binder));
    switch (code) {
        case hostbinder::kAddService: {
            std::string name;
            ndk::SpAIBinder service;
            std::string message;
            Registry::Holder replaced;
            // This value stands when the name or the binder cannot be read; otherwise add decides.
            binder_exception_t exception = EX_ILLEGAL_ARGUMENT;
            if (readName(in, &name) == STATUS_OK && AParcel_readStrongBinder(in, service.getR()) == STATUS_OK) {
                int32_t flags = 0;
                // A request that ends before the flags counts as one without kAddReplace.
                if (AParcel_readInt32(in, &flags) != STATUS_OK) flags = 0;
                exception = registry->add(name, service.get(), AIBinder_getCallingUid(), AIBinder_getCallingPid(),
                                          (flags & hostbinder::kAddReplace) != 0, &replaced, &message);
            } else {
                message = "a name and a binder are expected";
            }
            binder_status_t status = writeHeader(out, exception, message);
            // After an exception the reply ends with the header, so a client must look at that
            // before it reads a holder.
            if (status != STATUS_OK || exception != EX_NONE) return status;
            return writeHolder(out, replaced);
        }
        case hostbinder::kCheckService: {
            std::string name;
            if (binder_status_t status = readName(in, &name); status != STATUS_OK) return status;
            ndk::SpAIBinder service = registry->check(name);
            if (binder_status_t status = writeHeader(out, EX_NONE, ""); status != STATUS_OK) return status;
            // An unregistered name is no error: the reply is a success that carries a null binder.
            return AParcel_writeStrongBinder(out, service.get());
        }
        case hostbinder::kListServices: {
            // The list is a copy, so the count written first matches the entries that follow even
            // if a service registers or dies meanwhile.
            const std::vector<Registry::Listed> listed = registry->listHolders();
            binder_status_t status = writeHeader(out, EX_NONE, "");
            if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(listed.size()));
            for (size_t i = 0; status == STATUS_OK && i < listed.size(); ++i) {
                status = writeString(out, listed[i].name);
                if (status == STATUS_OK) status = writeHolder(out, listed[i].holder);
                if (status == STATUS_OK) status = AParcel_writeInt32(out, listed[i].holder.state);
            }
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

// The class is defined once, on the first call, and shared by the binders of all registries in the
// process.
const AIBinder_Class* registryClass() {
    static const AIBinder_Class* const clazz =
            AIBinder_Class_define(hostbinder::kRegistryDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

}  // namespace

// Only a missing /proc entry or a state letter of an ended process counts as dead. Other failures
// give kHolderUnknown, and add then keeps the holder rather than drop one that may be running.
hostbinder::HolderState processState(pid_t pid, std::string* name) {
    if (name != nullptr) name->clear();
    if (pid <= 0) return hostbinder::kHolderUnknown;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? hostbinder::kHolderDead : hostbinder::kHolderUnknown;
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return hostbinder::kHolderUnknown;
    // "PID (NAME) STATE ...", where NAME may hold any byte, ')' included: the state follows the last ')'.
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t left = stat.find('(');
    const size_t right = stat.rfind(')');
    // In "12 (cat) S 1" left is 3 and right is 7, so the name is the 3 characters from 4 on and
    // the state is at 9. Text too short to hold a state is refused here, before it is indexed.
    if (left == std::string::npos || right == std::string::npos || right < left || right + 2 >= stat.size()) {
        return hostbinder::kHolderUnknown;
    }
    if (name != nullptr) *name = stat.substr(left + 1, std::min(right - left - 1, hostbinder::kMaxProcessNameLength));
    switch (stat[right + 2]) {
        case 'T':
        case 't':
            return hostbinder::kHolderStopped;
        // A zombie keeps its /proc entry until its parent collects it, but the process has ended
        // and can serve no more calls.
        case 'Z':
        case 'X':
        case 'x':
            return hostbinder::kHolderDead;
        default:
            return hostbinder::kHolderAlive;
    }
}

Registry::Registry(Policy policy, uid_t ownUid, std::function<void(const std::string&)> log)
    : mPolicy(std::move(policy)),
      mOwnUid(ownUid),
      mLog(std::move(log)),
      mRecipient(AIBinder_DeathRecipient_new(onDied)) {
    // Set before the first link is made, so that each Link is freed however its link ends.
    AIBinder_DeathRecipient_setOnUnlinked(mRecipient.get(), onUnlinked);
}

Registry::~Registry() {
    // Unlinks every entry first, so no notice reaches a registry that is gone.
    mRecipient.set(nullptr);
}

ndk::SpAIBinder Registry::newBinder() { return ndk::SpAIBinder(AIBinder_new(registryClass(), this)); }

namespace {

std::string describe(pid_t pid, uid_t uid, const std::string& process) {
    std::string text = "pid " + std::to_string(pid);
    if (!process.empty()) text += " (" + process + ")";
    return text + ", uid " + std::to_string(uid);
}

}  // namespace

// Arguments are checked first, then the policy, then the present holder, so a caller the policy
// refuses learns nothing about who holds the name. *replaced is filled only when a live holder
// gives way.
binder_exception_t Registry::add(const std::string& name, AIBinder* binder, uid_t callerUid, pid_t callerPid,
                                 bool replace, Holder* replaced, std::string* message) {
    *replaced = Holder{};
    if (!hostbinder::isValidServiceName(name.c_str(), name.size())) {
        *message = "not a service name (1 to 127 printable ASCII characters, no spaces)";
        return EX_ILLEGAL_ARGUMENT;
    }
    if (binder == nullptr) {
        *message = "a null binder cannot be registered";
        return EX_ILLEGAL_ARGUMENT;
    }
    if (!mPolicy.allows(callerUid, name, mOwnUid)) {
        *message = "uid " + std::to_string(callerUid) + " may not register '" + name + "'";
        return EX_SECURITY;
    }
    // Unlinked outside the lock: unlinking calls onUnlinked, which frees the link.
    std::vector<Entry> forgotten;
    std::string logLine;
    binder_exception_t result = EX_NONE;
    {
        // Held from before the link on: a death notice that comes at once waits for the entry it must drop.
        std::lock_guard<std::mutex> lock(mMutex);
        // This creates an empty list for a new name. The paths below all reach the erase at the
        // end of the block, which removes it again if nothing was registered.
        Holders& holders = mEntries[name];
        // A holder whose process has ended goes now, before its notice: the name is free for whoever asks.
        for (auto it = holders.begin(); it != holders.end();) {
            if (processState(it->pid, nullptr) == hostbinder::kHolderDead) {
                forgotten.push_back(std::move(*it));
                it = holders.erase(it);
            } else {
                ++it;
            }
        }
        // Taken after the sweep, whose erasures would have left the pointer stale. If the newest
        // holder has ended, an earlier live one is current here.
        Entry* current = holders.empty() ? nullptr : &holders.back();
        std::string currentProcess;
        if (current != nullptr) processState(current->pid, &currentProcess);
        // Tested before uid and flags, so repeating a registration succeeds without kAddReplace
        // and adds no second link. Only the current holder is compared: a binder further back in
        // the list goes through the replacement path and gets a second entry.
        if (current != nullptr && current->binder.get() == binder) {
            // The same service again: nothing changes.
        } else if (current != nullptr && current->uid != callerUid) {
            *message = "'" + name + "' is held by a live service of another uid: " +
                       describe(current->pid, current->uid, currentProcess);
            result = EX_SECURITY;
        } else if (current != nullptr && !replace) {
            *message =
                    "'" + name + "' is held by a live service: " + describe(current->pid, current->uid, currentProcess);
            result = EX_ILLEGAL_STATE;
        } else {
            Link* link = nullptr;
            // A local binder (registered from this process) cannot die apart from the registry.
            if (AIBinder_isRemote(binder)) {
                // The runtime hands this object back to onDied and onUnlinked. Deleting it is left
                // to onUnlinked, on failure as well.
                link = new Link{this, name, binder};
                // On failure onUnlinked has freed the link.
                if (AIBinder_linkToDeath(binder, mRecipient.get(), link) != STATUS_OK) {
                    *message = "the service died before it was registered";
                    result = EX_ILLEGAL_ARGUMENT;
                }
            }
            // A failed link skips this block, so the freed cookie never gets into an entry and the
            // earlier holder stays current.
            if (result == EX_NONE) {
                // current points into holders, so what is needed from it is copied before
                // push_back changes the list.
                if (current != nullptr) {
                    *replaced = Holder{current->pid, current->uid, currentProcess, hostbinder::kHolderAlive};
                    logLine = "'" + name + "': " + describe(callerPid, callerUid, "") + " replaces " +
                              describe(current->pid, current->uid, currentProcess);
                }
                // SpAIBinder takes over a reference instead of adding one, and the caller keeps
                // its own, so the entry needs this extra one.
                AIBinder_incStrong(binder);
                holders.push_back(Entry{ndk::SpAIBinder(binder), callerUid, callerPid, link});
                // The oldest holder falls out, since the current one is at the back. Its service
                // may still run, but the name can no longer return to it.
                if (holders.size() > kMaxHolders) {
                    forgotten.push_back(std::move(holders.front()));
                    holders.erase(holders.begin());
                }
            }
        }
        if (holders.empty()) mEntries.erase(name);
    }
    for (Entry& entry : forgotten) {
        // The same binder, recipient and cookie as in linkToDeath identify the link. A notice
        // already on its way finds its entry gone when it looks in dropHolder.
        if (entry.link != nullptr) AIBinder_unlinkToDeath(entry.binder.get(), mRecipient.get(), entry.link);
    }
    if (!logLine.empty()) log(logLine);
    return result;
}

// The copy takes its own strong reference under the lock, so the binder stays valid if the holder
// is dropped right after. /proc is not consulted: a service that has ended is still returned until
// its notice, or a later add for the name, removes it.
ndk::SpAIBinder Registry::check(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mEntries.find(name);
    return found != mEntries.end() ? found->second.back().binder : ndk::SpAIBinder();
}

std::vector<std::string> Registry::list() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> names;
    names.reserve(mEntries.size());
    for (const auto& entry : mEntries) names.push_back(entry.first);
    return names;
}

// Reports the current holder of each name; those waiting behind it are left out. The states are
// read after the copy is made, so an entry can be marked dead, or have left the map by the time
// the caller sees it.
std::vector<Registry::Listed> Registry::listHolders() {
    std::vector<Listed> listed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        listed.reserve(mEntries.size());
        for (const auto& [name, holders] : mEntries) {
            listed.push_back(
                    Listed{name, Holder{holders.back().pid, holders.back().uid, "", hostbinder::kHolderUnknown}});
        }
    }
    // /proc is read outside the lock.
    for (Listed& entry : listed) entry.holder.state = processState(entry.holder.pid, &entry.holder.process);
    return listed;
}

// Removes one holder after its death, matched by binder and not by pid. With holders A and B, the
// end of B gives the name back to A and logs it; the end of A changes nothing for clients and is
// not logged.
void Registry::dropHolder(const std::string& name, AIBinder* binder) {
    // Declared outside the locked block, so the reference is released only after the mutex.
    ndk::SpAIBinder dropped;
    std::string logLine;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mEntries.find(name);
        if (found == mEntries.end()) return;
        Holders& holders = found->second;
        for (auto it = holders.begin(); it != holders.end(); ++it) {
            if (it->binder.get() != binder) continue;
            // Worked out before the erase, which makes the iterator invalid; the loop must stop
            // after it for the same reason.
            const bool wasCurrent = std::next(it) == holders.end();
            dropped = std::move(it->binder);
            holders.erase(it);
            if (wasCurrent && !holders.empty()) {
                std::string process;
                processState(holders.back().pid, &process);
                logLine = "'" + name + "' is back with " + describe(holders.back().pid, holders.back().uid, process);
            }
            break;
        }
        if (holders.empty()) mEntries.erase(found);
    }
    if (!logLine.empty()) log(logLine);
}

void Registry::log(const std::string& line) const {
    if (mLog) mLog(line);
}

// Waits in dropHolder for the mutex if add is still running, so a service that dies just after
// being linked is entered first and then dropped. The link is only read here, because onUnlinked
// frees it.
void Registry::onDied(void* cookie) {
    auto* link = static_cast<Link*>(cookie);
    link->registry->dropHolder(link->name, link->binder);
}

// The one place where a Link is freed; a delete anywhere else would free it twice.
void Registry::onUnlinked(void* cookie) { delete static_cast<Link*>(cookie); }

}  // namespace servicemanager
