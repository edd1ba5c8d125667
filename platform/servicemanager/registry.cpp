/*
 * Turns binder transactions into calls on a table of names, where a name maps to a stack of
 * holders and the last one is the current. A request enters at onTransact, which finds the
 * Registry in the binder's user data and passes it to serve; serve unpacks the parcel, calls add,
 * check or listHolders, and writes a status header followed by the payload. Death notices come in
 * from the runtime through onDied and shrink the same stacks. mEntries, mUsage and the fields of a
 * Link that change are shared between these paths under mMutex. Registration decides under the
 * lock, links without it, then decides again before it inserts.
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

#include "process_state.h"
#include "registry_protocol.h"

namespace servicemanager {
namespace {

// The length the parcel reader passes counts the terminator, so the buffer for "abc" is 4 bytes.
bool allocateString(void* data, int32_t length, char** buffer) {
    auto* string = static_cast<std::string*>(data);
    if (length < 0) return false;  // a null name is refused
    string->resize(static_cast<size_t>(length));
    *buffer = string->data();
    return true;
}

// With "abc" the buffer comes back as 'a' 'b' 'c' and a NUL, and dropping the last character
// leaves a string of size 3. Without that, the NUL would count as part of the name in validation
// and in map lookups.
binder_status_t readName(const AParcel* in, std::string* name) {
    binder_status_t status = AParcel_readString(in, name, allocateString);
    // The reader writes the terminator inside the buffer it was given.
    if (status == STATUS_OK && !name->empty()) name->pop_back();
    return status;
}

// The header has to be the first thing in a reply, before any payload. serviceError is used just
// for EX_SERVICE_SPECIFIC; the other exceptions ignore it. The scoped status frees the AStatus
// after it is written.
binder_status_t writeHeader(AParcel* out, binder_exception_t exception, const std::string& message,
                            int32_t serviceError = 0) {
    ndk::ScopedAStatus status(exception == EX_NONE ? AStatus_newOk()
                              : exception == EX_SERVICE_SPECIFIC
                                      ? AStatus_fromServiceSpecificErrorWithMessage(serviceError, message.c_str())
                                      : AStatus_fromExceptionCodeWithMessage(exception, message.c_str()));
    return AParcel_writeStatusHeader(out, status.get());
}

binder_status_t writeString(AParcel* out, const std::string& text) {
    return AParcel_writeString(out, text.c_str(), static_cast<int32_t>(text.size()));
}

// pid, uid and process, as the protocol's replies carry a holder.
binder_status_t writeHolder(AParcel* out, const Registry::Holder& holder) {
    binder_status_t status = AParcel_writeInt32(out, holder.pid);
    // uid_t is unsigned and the parcel field is signed, so a uid above 2147483647 travels as a
    // negative number with the same bits.
    if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(holder.uid));
    if (status == STATUS_OK) status = writeString(out, holder.process);
    return status;
}

// AIBinder_new hands its argument to onCreate, and what that returns becomes the binder's user
// data. The binder borrows the registry and does not own it, so onDestroy has nothing to free.
void* onCreate(void* registry) { return registry; }
void onDestroy(void*) {}

binder_status_t onTransact(AIBinder* binder, transaction_code_t code, const AParcel* in, AParcel* out) {
    return static_cast<Registry*>(AIBinder_getUserData(binder))->serve(code, in, out);
}

// The static is initialised once, even with several threads calling, so the binders of this
// process share one class object.
const AIBinder_Class* registryClass() {
    static const AIBinder_Class* const clazz =
            AIBinder_Class_define(hostbinder::kRegistryDescriptor, onCreate, onDestroy, onTransact);
    return clazz;
}

}  // namespace

// The cast carries the number over unchanged, so the two enums must number their states alike. A
// long process name is cut to the protocol's maximum before it can reach a reply or a log line.
hostbinder::HolderState processState(pid_t pid, std::string* name) {
    const auto state = static_cast<hostbinder::HolderState>(tptools::processState(pid, name));
    if (name != nullptr && name->size() > hostbinder::kMaxProcessNameLength)
        name->resize(hostbinder::kMaxProcessNameLength);
    return state;
}

Registry::Registry(Policy policy, uid_t ownUid, Limits limits, std::function<void(const std::string&)> log,
                   DeathLinker linker)
    : mPolicy(std::move(policy)),
      mOwnUid(ownUid),
      mLimits(limits),
      mLog(std::move(log)),
      mLinker(linker ? std::move(linker) : DeathLinker(AIBinder_linkToDeath)),
      mRecipient(AIBinder_DeathRecipient_new(onDied)) {
    // Set before any link can be made: onUnlinked gives back the runtime's share of a Link, and
    // without it that share would not be released.
    AIBinder_DeathRecipient_setOnUnlinked(mRecipient.get(), onUnlinked);
}

// Members are destroyed in reverse order of declaration, so left to itself the recipient would
// outlast mMutex, which onDied and onUnlinked lock.
Registry::~Registry() {
    // Unlinks every entry first, so no notice reaches a registry that is gone.
    mRecipient.set(nullptr);
}

ndk::SpAIBinder Registry::newBinder() { return ndk::SpAIBinder(AIBinder_new(registryClass(), this)); }

// The three requests treat unreadable input differently: kAddService answers with an exception
// header, while the other two return the parcel's status and write no reply.
binder_status_t Registry::serve(transaction_code_t code, const AParcel* in, AParcel* out) {
    switch (code) {
        case hostbinder::kAddService: {
            std::string name;
            ndk::SpAIBinder service;
            Added added;
            binder_exception_t exception = EX_ILLEGAL_ARGUMENT;
            if (readName(in, &name) == STATUS_OK && AParcel_readStrongBinder(in, service.getR()) == STATUS_OK) {
                int32_t flags = 0;
                // A request that ends before the flags counts as one without kAddReplace.
                if (AParcel_readInt32(in, &flags) != STATUS_OK) flags = 0;
                // The caller's uid and pid come from the binder call itself and not from the
                // parcel, so a client cannot state them.
                exception = add(name, service.get(), AIBinder_getCallingUid(), AIBinder_getCallingPid(),
                                (flags & hostbinder::kAddReplace) != 0, &added);
            } else {
                added.message = "a name and a binder are expected";
            }
            binder_status_t status = writeHeader(out, exception, added.message, added.serviceError);
            // An error reply ends after its header; the replaced holder follows just on EX_NONE,
            // with pid 0 when there was none.
            if (status != STATUS_OK || exception != EX_NONE) return status;
            return writeHolder(out, added.replaced);
        }
        case hostbinder::kCheckService: {
            std::string name;
            if (binder_status_t status = readName(in, &name); status != STATUS_OK) return status;
            ndk::SpAIBinder service = check(name);
            if (binder_status_t status = writeHeader(out, EX_NONE, ""); status != STATUS_OK) return status;
            return AParcel_writeStrongBinder(out, service.get());
        }
        case hostbinder::kListServices: {
            std::string after;
            int32_t max = 0;
            if (binder_status_t status = readName(in, &after); status != STATUS_OK) return status;
            if (binder_status_t status = AParcel_readInt32(in, &max); status != STATUS_OK) return status;
            // Checked before the cast to size_t, which would turn -1 into a huge page size.
            if (max < 1) return writeHeader(out, EX_ILLEGAL_ARGUMENT, "a page holds at least one name");
            bool more = false;
            // A client pages by sending the last name it got as after. With names a, b, c and max
            // 2, an empty after yields a, b and more = 1; then "b" yields c and more = 0.
            const std::vector<Listed> listed =
                    listHolders(after, static_cast<size_t>(std::min(max, hostbinder::kMaxListPage)), &more);
            binder_status_t status = writeHeader(out, EX_NONE, "");
            if (status == STATUS_OK) status = AParcel_writeInt32(out, static_cast<int32_t>(listed.size()));
            for (size_t i = 0; status == STATUS_OK && i < listed.size(); ++i) {
                status = writeString(out, listed[i].name);
                if (status == STATUS_OK) status = writeHolder(out, listed[i].holder);
                if (status == STATUS_OK) status = AParcel_writeInt32(out, listed[i].holder.state);
            }
            if (status == STATUS_OK) status = AParcel_writeInt32(out, more ? 1 : 0);
            return status;
        }
        default:
            return STATUS_UNKNOWN_TRANSACTION;
    }
}

namespace {

// Gives for example "pid 12 (foo), uid 1000", or "pid 12, uid 1000" when the process name is
// empty.
std::string describe(pid_t pid, uid_t uid, const std::string& process) {
    std::string text = "pid " + std::to_string(pid);
    if (!process.empty()) text += " (" + process + ")";
    return text + ", uid " + std::to_string(uid);
}

// EX_SERVICE_SPECIFIC for a uid at one of its limits, naming the limit and the option that sets it.
binder_exception_t refuseOverLimit(Registry::Added* added, int32_t error, uid_t uid, const std::string& what,
                                   size_t limit, const char* option) {
    *added = Registry::Added{};
    // The reset above also clears added->replaced, which decideLocked may have filled before the
    // refusal.
    added->serviceError = error;
    added->message = "uid " + std::to_string(uid) + " has as many " + what + " as one uid may (" +
                     std::to_string(limit) + ", servicemanager " + option + ")";
    return EX_SERVICE_SPECIFIC;
}

}  // namespace

// Runs in three steps: decide under the lock and reserve a linking slot, make the death link
// without the lock, then decide again under the lock and insert or back out. The first decision
// saves a link for a registration that would be refused anyway; the second is the one that counts.
binder_exception_t Registry::add(const std::string& name, AIBinder* binder, uid_t callerUid, pid_t callerPid,
                                 bool replace, Added* added) {
    *added = Added{};
    if (!hostbinder::isValidServiceName(name.c_str(), name.size())) {
        added->message = "not a service name (1 to 127 printable ASCII characters, no spaces)";
        return EX_ILLEGAL_ARGUMENT;
    }
    if (binder == nullptr) {
        added->message = "a null binder cannot be registered";
        return EX_ILLEGAL_ARGUMENT;
    }
    if (!mPolicy.allows(callerUid, name, mOwnUid)) {
        added->message = "uid " + std::to_string(callerUid) + " may not register '" + name + "'";
        return EX_SECURITY;
    }
    // Taken and, when unused, dropped without the lock: the last release of a remote may reach its process.
    AIBinder_incStrong(binder);
    // SpAIBinder takes over a reference without adding one, hence the incStrong before it. On
    // success the reference moves into the new entry.
    ndk::SpAIBinder held(binder);
    // Unlinked and dropped without the lock.
    std::vector<Entry> forgotten;
    bool keep = false;
    bool linking = false;
    binder_exception_t result;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        result = decideLocked(name, binder, callerUid, replace, &keep, added, &forgotten);
        // A local binder (registered from this process) cannot die apart from the registry: no link.
        linking = result == EX_NONE && !keep && AIBinder_isRemote(binder);
        if (linking) {
            // Each registration that waits on its link holds one of the registry's threads.
            Usage& usage = mUsage[callerUid];
            // With the default of 8, a ninth registration of the uid that would wait is refused at
            // once and takes no slot.
            if (usage.linking >= mLimits.linkingPerUid) {
                result = refuseOverLimit(added, hostbinder::kErrorLinkingPerUid, callerUid,
                                         "registrations waiting on their death links", mLimits.linkingPerUid,
                                         "--max-linking-per-uid");
                linking = false;
                // The lookup above creates an entry for a new uid. With a limit of 0 the refusal
                // leaves that entry empty, and mUsage keeps no empty ones.
                if (usage.unused()) mUsage.erase(callerUid);
            } else {
                ++usage.linking;
            }
        }
    }
    // Stays null for a local binder, which still goes through the second decision below.
    Link* link = nullptr;
    if (linking) {
        // Made without the lock: linking may call the binder's process, which may take its time. A death notice
        // that comes meanwhile marks the link.
        link = new Link{this, name};
        // On failure the runtime has let its share go (onUnlinked).
        if (mLinker(binder, mRecipient.get(), link) != STATUS_OK) {
            added->message = "the service died before it was registered";
            result = EX_ILLEGAL_ARGUMENT;
        }
    }
    bool unlink = false;
    std::string logLine;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (result == EX_NONE && !keep) {
            if (link != nullptr && link->died) {
                added->message = "the service died before it was registered";
                result = EX_ILLEGAL_ARGUMENT;
            } else {
                // The name may have changed hands while the link was made.
                result = decideLocked(name, binder, callerUid, replace, &keep, added, &forgotten);
            }
            if (result == EX_NONE && !keep) {
                Holders& holders = mEntries[name];
                if (!holders.empty()) {
                    const Holder& was = added->replaced;
                    logLine = "'" + name + "': " + describe(callerPid, callerUid, "") + " replaces " +
                              describe(was.pid, was.uid, was.process);
                }
                insertLocked(holders, Entry{std::move(held), callerUid, callerPid, link});
                // A ninth holder briefly makes the stack 9 long, then the oldest at the front goes
                // and 8 remain. Its link is undone further down, with those of the dead holders.
                if (holders.size() > kMaxHolders) forgotten.push_back(eraseLocked(holders, holders.begin()));
            } else {
                // The link was made but no entry will carry it, so it must be undone. After a
                // death notice there is nothing left to unlink.
                unlink = link != nullptr && !link->died;
            }
        }
        // Last use of link->died comes before this. After a failed link the runtime's share is
        // already gone, so owners falls from 1 to 0 and the link is freed here; after a successful
        // insert it normally falls from 2 to 1 and onUnlinked frees it later.
        if (link != nullptr && --link->owners == 0) delete link;
        if (linking) {
            // The lookup cannot miss: the slot reserved above kept linking at 1 or more, so no
            // other thread could erase this uid's usage.
            auto usage = mUsage.find(callerUid);
            --usage->second.linking;
            if (usage->second.unused()) mUsage.erase(usage);
        }
    }
    // The runtime's share keeps the link until this unlink lets it go.
    if (unlink) AIBinder_unlinkToDeath(binder, mRecipient.get(), link);
    // Unlinking can run onUnlinked, which takes mMutex; under the lock this thread would deadlock
    // on itself.
    for (Entry& entry : forgotten) {
        if (entry.link != nullptr) AIBinder_unlinkToDeath(entry.binder.get(), mRecipient.get(), entry.link);
    }
    if (!logLine.empty()) log(logLine);
    return result;
}

// Checks in a fixed order: same binder, other uid, replace not asked, then the limits. It changes
// the table just by removing dead holders, so add can call it twice.
binder_exception_t Registry::decideLocked(const std::string& name, AIBinder* binder, uid_t uid, bool replace,
                                          bool* keep, Added* added, std::vector<Entry>* forgotten) {
    *keep = false;
    // The second call may find another holder than the first did, so what the first one recorded
    // is dropped.
    added->replaced = Holder{};
    const Holders* holders = nullptr;
    if (auto found = mEntries.find(name); found != mEntries.end()) {
        // A holder whose process has ended goes now, before its notice: the name is free for whoever asks.
        Holders& all = found->second;
        // Erasing moves the next holder into position i, so i advances only when nothing was
        // erased.
        for (size_t i = 0; i < all.size();) {
            if (processState(all[i].pid, nullptr) == hostbinder::kHolderDead) {
                forgotten->push_back(eraseLocked(all, all.begin() + static_cast<std::ptrdiff_t>(i)));
            } else {
                ++i;
            }
        }
        if (all.empty()) {
            // A name without holders must leave the map, since check and listHolders take back()
            // of its stack without testing for empty.
            mEntries.erase(found);
        } else {
            holders = &all;
        }
    }
    const Entry* current = holders != nullptr ? &holders->back() : nullptr;
    if (current != nullptr) {
        // Compares with the current holder alone. The entry keeps the uid and pid it was first
        // registered with.
        if (current->binder.get() == binder) {
            // The same service again: nothing changes.
            *keep = true;
            return EX_NONE;
        }
        std::string process;
        processState(current->pid, &process);
        // Tested before replace, so asking for a replacement does not take a name from another
        // uid. This keeps the holders of a name to one uid, which the limit checks below rely on.
        if (current->uid != uid) {
            added->message = "'" + name + "' is held by a live service of another uid: " +
                             describe(current->pid, current->uid, process);
            return EX_SECURITY;
        }
        if (!replace) {
            added->message =
                    "'" + name + "' is held by a live service: " + describe(current->pid, current->uid, process);
            return EX_ILLEGAL_STATE;
        }
        added->replaced = Holder{current->pid, current->uid, process, hostbinder::kHolderAlive};
    }
    // Every holder of a name has one uid, so a name held already is the caller's; a full stack forgets one of its
    // holders for the new one.
    const auto usage = mUsage.find(uid);
    // Looked up with find and copied, so a refused uid leaves no entry in mUsage.
    const Usage used = usage != mUsage.end() ? usage->second : Usage{};
    // At the default of 256, a uid with 256 names is refused a new one but can still replace its
    // service under a name it holds.
    if (current == nullptr && used.names >= mLimits.namesPerUid) {
        return refuseOverLimit(added, hostbinder::kErrorNamesPerUid, uid, "names", mLimits.namesPerUid,
                               "--max-names-per-uid");
    }
    // A uid at 512 of 512 holders may still replace on a stack of 8, because the oldest holder
    // leaves as the new one enters and the total stays 512.
    if ((holders == nullptr || holders->size() < kMaxHolders) && used.holders >= mLimits.holdersPerUid) {
        return refuseOverLimit(added, hostbinder::kErrorHoldersPerUid, uid, "holders, replaced ones included,",
                               mLimits.holdersPerUid, "--max-holders-per-uid");
    }
    return EX_NONE;
}

// A name is counted with its first holder, so this test must come before the push.
void Registry::insertLocked(Holders& holders, Entry entry) {
    Usage& usage = mUsage[entry.uid];
    if (holders.empty()) ++usage.names;
    ++usage.holders;
    holders.push_back(std::move(entry));
}

// Mirrors insertLocked: the name is uncounted when its last holder goes. The entry is returned and
// not destroyed, so the caller can drop its binder after unlocking. An emptied stack stays in
// mEntries until the caller erases it or inserts into it.
Registry::Entry Registry::eraseLocked(Holders& holders, Holders::iterator at) {
    Entry entry = std::move(*at);
    holders.erase(at);
    auto usage = mUsage.find(entry.uid);
    if (holders.empty()) --usage->second.names;
    --usage->second.holders;
    if (usage->second.unused()) mUsage.erase(usage);
    return entry;
}

// The copy takes its strong reference under the lock, so the binder stays valid for the caller
// even if the holder is erased right after.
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

std::vector<Registry::Listed> Registry::listHolders(const std::string& after, size_t max, bool* more) {
    std::vector<Listed> listed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Finds the first name strictly greater than after, so paging goes on correctly even when
        // that name has been removed since.
        auto it = mEntries.upper_bound(after);
        for (; it != mEntries.end() && listed.size() < max; ++it) {
            const Entry& current = it->second.back();
            // Process name and state are left blank here and filled in after the lock is released.
            listed.push_back(Listed{it->first, Holder{current.pid, current.uid, "", hostbinder::kHolderUnknown}});
        }
        *more = it != mEntries.end();
    }
    // /proc is read outside the lock.
    for (Listed& entry : listed) entry.holder.state = processState(entry.holder.pid, &entry.holder.process);
    return listed;
}

void Registry::holderDied(Link* link) {
    // Declared outside the locked block so that the binder is released after the lock.
    ndk::SpAIBinder dropped;
    std::string logLine;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A registration still making this link finds it marked and refuses the binder.
        link->died = true;
        auto found = mEntries.find(link->name);
        // The name may have no holders yet, or its dead ones may have been cleared by a
        // registration. Marking the link above is then all there is to do.
        if (found == mEntries.end()) return;
        Holders& holders = found->second;
        for (auto it = holders.begin(); it != holders.end(); ++it) {
            // Matched by link and not by pid or binder, since one process can hold several places
            // under a name, each with its own link.
            if (it->link != link) continue;
            // Worked out before the erase, which invalidates the iterator. The name changes hands
            // just when the last holder goes; one further back leaves without a log line.
            const bool wasCurrent = std::next(it) == holders.end();
            dropped = std::move(eraseLocked(holders, it).binder);
            if (wasCurrent && !holders.empty()) {
                std::string process;
                processState(holders.back().pid, &process);
                logLine = "'" + link->name + "' is back with " +
                          describe(holders.back().pid, holders.back().uid, process);
            }
            break;
        }
        if (holders.empty()) mEntries.erase(found);
    }
    if (!logLine.empty()) log(logLine);
}

void Registry::log(const std::string& line) const {
    // Calling an empty std::function would throw.
    if (mLog) mLog(line);
}

void Registry::onDied(void* cookie) {
    auto* link = static_cast<Link*>(cookie);
    // The link is still valid here because the runtime holds its share until onUnlinked.
    link->registry->holderDied(link);
}

void Registry::onUnlinked(void* cookie) {
    auto* link = static_cast<Link*>(cookie);
    // The lock refers to the registry's mutex and not to the link, so it can be released after the
    // link is deleted.
    std::lock_guard<std::mutex> lock(link->registry->mMutex);
    if (--link->owners == 0) delete link;
}

}  // namespace servicemanager
