#include <aidl/vendor/quarn/hardware/tp/testing/RecordingTouchscreen.h>
#include <aidl/vendor/quarn/hardware/tp/testing/ServiceFuzzer.h>
#include <android/binder_parcel_utils.h>
#include <binder_host.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "fuzz_steps.h"

namespace aidl::vendor::quarn::hardware::tp::testing {

using namespace fuzzing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr transaction_code_t kVersion = 0xFFFFFF;
constexpr transaction_code_t kHash = 0xFFFFFE;
constexpr binder_flags_t kTwoWay = FLAG_PRIVATE_VENDOR;
constexpr binder_flags_t kOneWay = FLAG_PRIVATE_VENDOR | FLAG_ONEWAY;
// How often one callback calls the service back in a run: enough to meet a lock held while it is called, few
// enough that a service that answers each call with an event cannot keep it going.
constexpr int kMaxCallsBack = 4;

struct Outcome {
    FuzzFault fault = FuzzFault::kNone;
    std::string what;
};

Outcome fault(FuzzFault kind, std::string what) { return Outcome{kind, std::move(what)}; }

std::string statusText(binder_status_t status) {
    return std::string(ABinderHost_statusName(status)) + " (" + std::to_string(status) + ")";
}

// ---- A thread for the steps, given up on when one overruns ----------------------------------------------------

class Worker {
   public:
    ~Worker() { stop(); }

    enum class Ran { kDone, kOverran, kNoThread };

    // Runs job on the worker. When it has not ended within bound, the worker is given up on (it ends once the
    // job does) and the next job gets a new one.
    Ran run(std::function<void()> job, std::chrono::milliseconds bound) {
        if (mShared == nullptr) {
            auto shared = std::make_shared<Shared>();
            try {
                std::thread(&Worker::loop, shared).detach();
            } catch (const std::system_error&) {
                return Ran::kNoThread;
            }
            mShared = std::move(shared);
        }
        auto done = std::make_shared<Done>();
        {
            std::lock_guard<std::mutex> lock(mShared->mutex);
            mShared->job = [job = std::move(job), done] {
                job();
                std::lock_guard<std::mutex> doneLock(done->mutex);
                done->done = true;
                done->changed.notify_all();
            };
        }
        mShared->wake.notify_all();
        std::unique_lock<std::mutex> lock(done->mutex);
        if (done->changed.wait_for(lock, bound, [&done] { return done->done; })) return Ran::kDone;
        stop();
        return Ran::kOverran;
    }

   private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::function<void()> job;
        bool stopped = false;
    };
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    static void loop(std::shared_ptr<Shared> shared) {
        std::unique_lock<std::mutex> lock(shared->mutex);
        for (;;) {
            shared->wake.wait(lock, [&shared] { return shared->stopped || shared->job; });
            if (!shared->job) return;
            std::function<void()> job = std::move(shared->job);
            shared->job = nullptr;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (shared->stopped) return;
        }
    }

    void stop() {
        if (mShared == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(mShared->mutex);
            mShared->stopped = true;
        }
        mShared->wake.notify_all();
        mShared.reset();
    }

    std::shared_ptr<Shared> mShared;
};

// ---- The fuzzer's callbacks ----------------------------------------------------------------------------------

// One callback object of the fuzzer's: a binder of a class of its own with the callback interface's descriptor,
// so that it can hold a two-way call (the version or hash a service asks) as no stub would.
struct CallbackState {
    CallbackState(bool isGrip, CallbackKind how) : grip(isGrip), kind(how) {}
    const bool grip;
    const CallbackKind kind;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;    // a hanging callback answers from now on
    bool destroyed = false;   // its binder is gone: no one holds it
    ndk::SpAIBinder service;  // whom a calling-back callback calls, until the run ends
    int callsBack = 0;
};

thread_local int tCallingBack = 0;

void callBack(CallbackState& state) {
    ndk::SpAIBinder service;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (tCallingBack > 0 || state.callsBack >= kMaxCallsBack) return;
        ++state.callsBack;
        service = state.service;
    }
    // The first operation that takes no input; what it answers is not this callback's concern.
    const Operation* op = nullptr;
    for (const Operation& candidate : operations()) {
        if (candidate.params.empty()) {
            op = &candidate;
            break;
        }
    }
    if (service.get() == nullptr || op == nullptr) return;
    ++tCallingBack;
    ndk::ScopedAParcel request;
    ndk::ScopedAParcel reply;
    if (AIBinder_prepareTransaction(service.get(), request.getR()) == STATUS_OK) {
        (void)AIBinder_transact(service.get(), op->code, request.getR(), reply.getR(), kTwoWay);
    }
    --tCallingBack;
}

binder_status_t onCallbackTransact(AIBinder* binder, transaction_code_t code, const AParcel*, AParcel* out) {
    CallbackState& state = **static_cast<std::shared_ptr<CallbackState>*>(AIBinder_getUserData(binder));
    // The events: notifyTHPEvents and notifyTPEvents, notifyGripEvents.
    const transaction_code_t lastEvent = state.grip ? 1 : 2;
    if (code >= FIRST_CALL_TRANSACTION && code <= lastEvent) {
        if (state.kind == CallbackKind::kCallsBack) callBack(state);
        return STATUS_OK;
    }
    if (state.kind == CallbackKind::kHanging) {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.changed.wait(lock, [&state] { return state.released; });
    }
    if (code != kVersion && code != kHash) return STATUS_UNKNOWN_TRANSACTION;
    ndk::ScopedAStatus ok = ndk::ScopedAStatus::ok();
    if (binder_status_t status = AParcel_writeStatusHeader(out, ok.get()); status != STATUS_OK) return status;
    if (code == kVersion) return AParcel_writeInt32(out, state.grip ? ITPGripCallback::version : ITPCallback::version);
    const std::string& hash = state.grip ? ITPGripCallback::hash : ITPCallback::hash;
    return AParcel_writeString(out, hash.data(), static_cast<int32_t>(hash.size()));
}

void* onCallbackCreate(void* args) { return args; }

void onCallbackDestroy(void* userData) {
    auto* state = static_cast<std::shared_ptr<CallbackState>*>(userData);
    {
        std::lock_guard<std::mutex> lock((*state)->mutex);
        (*state)->destroyed = true;
    }
    (*state)->changed.notify_all();
    delete state;
}

const AIBinder_Class* callbackClass(bool grip) {
    static const AIBinder_Class* const touch =
            AIBinder_Class_define(ITPCallback::descriptor, &onCallbackCreate, &onCallbackDestroy, &onCallbackTransact);
    static const AIBinder_Class* const gripClass = AIBinder_Class_define(ITPGripCallback::descriptor, &onCallbackCreate,
                                                                         &onCallbackDestroy, &onCallbackTransact);
    return grip ? gripClass : touch;
}

// Every callback a run made, for the caller to release even while a step it gave up on still runs.
struct Callbacks {
    std::mutex mutex;
    std::vector<std::shared_ptr<CallbackState>> all;

    void add(std::shared_ptr<CallbackState> state) {
        std::lock_guard<std::mutex> lock(mutex);
        all.push_back(std::move(state));
    }
    // Hanging ones answer from now on, and none calls the service again.
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& state : all) {
            ndk::SpAIBinder service;
            {
                std::lock_guard<std::mutex> stateLock(state->mutex);
                state->released = true;
                service = std::move(state->service);
            }
            state->changed.notify_all();
        }
    }
};

// ---- One run -------------------------------------------------------------------------------------------------

struct Made {
    std::shared_ptr<CallbackState> state;
    ndk::SpAIBinder binder;
};

struct Died {
    std::shared_ptr<CallbackState> state;
    size_t step;
};

// What a run's steps share. Touched by the step running and, between steps, by the caller; never by both.
struct Run {
    ndk::SpAIBinder target;
    bool inProcess = false;
    std::shared_ptr<Callbacks> callbacks = std::make_shared<Callbacks>();
    std::vector<Made> made;
    Made last[2];  // the last touch and grip callbacks
    std::vector<Died> died;
    size_t step = 0;
};

bool allowedException(binder_exception_t exception) {
    switch (exception) {
        case EX_NONE:
        case EX_SECURITY:
        case EX_ILLEGAL_ARGUMENT:
        case EX_NULL_POINTER:
        case EX_ILLEGAL_STATE:
        case EX_UNSUPPORTED_OPERATION:
        case EX_SERVICE_SPECIFIC:
        case EX_TRANSACTION_FAILED:
            return true;
        default:
            return false;
    }
}

// A two-way reply of op: a status header the interface allows, and on success results that read.
Outcome checkReply(const Operation& op, const AParcel* reply) {
    ndk::ScopedAStatus status;
    if (binder_status_t read = AParcel_readStatusHeader(reply, status.getR()); read != STATUS_OK) {
        return fault(FuzzFault::kViolation, op.name + " was answered without a status header: " + statusText(read));
    }
    const binder_exception_t exception = status.getExceptionCode();
    if (!allowedException(exception)) {
        return fault(FuzzFault::kViolation, op.name + " answered " + ABinderHost_exceptionName(exception) + " (" +
                                                    std::to_string(exception) +
                                                    "), which ITouchscreen does not answer");
    }
    if (exception == EX_TRANSACTION_FAILED &&
        (status.getStatus() == STATUS_OK || status.getStatus() == STATUS_DEAD_OBJECT)) {
        return fault(FuzzFault::kViolation, op.name + " answered that its own transaction failed with " +
                                                    statusText(status.getStatus()) + ", as only a transport may");
    }
    if (exception != EX_NONE) return {};
    if (binder_status_t read = op.readResults(reply); read != STATUS_OK) {
        return fault(FuzzFault::kViolation,
                     op.name + " answered success with results that do not read: " + statusText(read));
    }
    return {};
}

Made& callbackFor(Run& run, const Arg& arg) {
    const bool grip = arg.kind == ParamKind::kGripCallback;
    Made& last = run.last[grip ? 1 : 0];
    bool diedAlready = false;
    for (const Died& d : run.died) diedAlready = diedAlready || d.state == last.state;
    // Again, unless its client died: in one process that would hand the service the object itself.
    if (arg.callback == CallbackKind::kAgain && last.state != nullptr && !diedAlready) return last;
    const CallbackKind kind = arg.callback == CallbackKind::kAgain ? CallbackKind::kPlain : arg.callback;
    auto state = std::make_shared<CallbackState>(grip, kind);
    if (kind == CallbackKind::kCallsBack) state->service = run.target;
    run.callbacks->add(state);
    Made made{state, ndk::SpAIBinder(AIBinder_new(callbackClass(grip), new std::shared_ptr<CallbackState>(state)))};
    run.made.push_back(made);
    last = made;
    return last;
}

std::string stepText(const Run& run, const Step& step) {
    return "step " + std::to_string(run.step + 1) + " (" + textOf(step) + ")";
}

Outcome died(const Run& run, const Step& step) {
    return fault(FuzzFault::kCrash, "the service's process died during " + stepText(run, step));
}

Outcome executeCall(Run& run, const Step& step) {
    const Operation& op = *step.op;
    std::vector<Made> dying;
    BinderOf binderOf = [&](const Arg& arg) -> AIBinder* {
        if (arg.callback == CallbackKind::kNull) return nullptr;
        Made& made = callbackFor(run, arg);
        if (arg.callback == CallbackKind::kDying && run.inProcess) dying.push_back(made);
        return made.binder.get();
    };
    ndk::ScopedAParcel request;
    binder_status_t status = AIBinder_prepareTransaction(run.target.get(), request.getR());
    if (status == STATUS_OK) status = op.write(request.get(), step.args, binderOf);
    if (status != STATUS_OK) {
        return fault(FuzzFault::kUnusable,
                     "the fuzzer could not write the request of " + stepText(run, step) + ": " + statusText(status));
    }
    ndk::ScopedAParcel reply;
    status = AIBinder_transact(run.target.get(), op.code, request.getR(), reply.getR(), kTwoWay);
    // The clients of these callbacks die now: the service is told, and should let go of them.
    for (const Made& made : dying) {
        ndk::SpAIBinder remote(ABinderHost_newLoopback(made.binder.get()));
        ABinderHost_killLoopback(remote.get());
        run.died.push_back(Died{made.state, run.step});
    }
    if (status == STATUS_DEAD_OBJECT) return died(run, step);
    if (status != STATUS_OK) {
        return fault(FuzzFault::kViolation,
                     "a well-formed request was not answered: " + stepText(run, step) + " got " + statusText(status));
    }
    Outcome checked = checkReply(op, reply.get());
    if (checked.fault != FuzzFault::kNone) checked.what += ", at " + stepText(run, step);
    return checked;
}

Outcome checkMeta(const Run& run, const Step& step, transaction_code_t code, const AParcel* reply) {
    ndk::ScopedAStatus status;
    int32_t version = 0;
    std::string hash;
    binder_status_t read = AParcel_readStatusHeader(reply, status.getR());
    if (read == STATUS_OK && status.isOk()) {
        read = code == kVersion ? AParcel_readInt32(reply, &version)
                                : AParcel_readString(reply, &hash, ndk::AParcel_stdStringAllocator);
    }
    const char* what = code == kVersion ? "version" : "hash";
    if (read != STATUS_OK || !status.isOk()) {
        return fault(FuzzFault::kViolation, std::string("the interface's ") + what +
                                                    " was not answered with success (" + status.getDescription() +
                                                    ", " + statusText(read) + ") at " + stepText(run, step));
    }
    if (code == kVersion ? version != ITouchscreen::version : hash != ITouchscreen::hash) {
        return fault(FuzzFault::kViolation,
                     std::string("the service answered the ") + what + " " +
                             (code == kVersion ? std::to_string(version) : CallText::text(hash)) +
                             ", not ITouchscreen's, at " + stepText(run, step));
    }
    return {};
}

Outcome transact(const Run& run, const Step& step, transaction_code_t code, bool oneway,
                 const std::vector<uint8_t>& bytes) {
    ndk::ScopedAParcel request;
    binder_status_t status = AIBinder_prepareTransaction(run.target.get(), request.getR());
    for (size_t i = 0; status == STATUS_OK && i + 4 <= bytes.size(); i += 4) {
        const uint32_t word = static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                              static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
        status = AParcel_writeUint32(request.get(), word);
    }
    if (status != STATUS_OK) {
        return fault(FuzzFault::kUnusable, "the fuzzer could not write the request of " + stepText(run, step));
    }
    ndk::ScopedAParcel reply;
    status = AIBinder_transact(run.target.get(), code, request.getR(), reply.getR(), oneway ? kOneWay : kTwoWay);
    if (status == STATUS_DEAD_OBJECT) return died(run, step);
    if (oneway) return {};
    if (code == kVersion || code == kHash) {
        if (status != STATUS_OK) {
            return fault(FuzzFault::kViolation, "the interface's version or hash was not answered: " +
                                                        statusText(status) + " at " + stepText(run, step));
        }
        return checkMeta(run, step, code, reply.get());
    }
    if (const Operation* op = operationWithCode(code)) {
        // A request of any bytes may be refused with any status; an answer must still be one the interface gives.
        if (status != STATUS_OK) return {};
        Outcome checked = checkReply(*op, reply.get());
        if (checked.fault != FuzzFault::kNone) checked.what += ", at " + stepText(run, step);
        return checked;
    }
    if (code <= LAST_CALL_TRANSACTION && status != STATUS_UNKNOWN_TRANSACTION) {
        return fault(FuzzFault::kViolation,
                     "code " + std::to_string(code) + ", no operation of ITouchscreen, was answered " +
                             statusText(status) + " rather than STATUS_UNKNOWN_TRANSACTION, at " + stepText(run, step));
    }
    return {};
}

// A descriptor of the step's kind, owned by the caller.
ndk::ScopedFileDescriptor descriptorFor(Descriptor kind) {
    int fds[2] = {-1, -1};
    switch (kind) {
        case Descriptor::kFile:
            return ndk::ScopedFileDescriptor(memfd_create("tp-service-fuzzer", MFD_CLOEXEC));
        case Descriptor::kNull:
            return ndk::ScopedFileDescriptor(open("/dev/null", O_WRONLY | O_CLOEXEC));
        case Descriptor::kClosed:
            if (pipe2(fds, O_CLOEXEC) != 0) return ndk::ScopedFileDescriptor();
            close(fds[0]);
            return ndk::ScopedFileDescriptor(fds[1]);
        case Descriptor::kReadOnly:
            return ndk::ScopedFileDescriptor(open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    return ndk::ScopedFileDescriptor();
}

Outcome executeDescriptorCall(const Run& run, const Step& step) {
    ndk::ScopedFileDescriptor fd = descriptorFor(step.fd);
    // The shell's input, whole from its start.
    ndk::ScopedFileDescriptor in(memfd_create("tp-service-fuzzer-input", MFD_CLOEXEC));
    if (fd.get() < 0 || in.get() < 0 ||
        write(in.get(), step.input.data(), step.input.size()) != static_cast<ssize_t>(step.input.size()) ||
        lseek(in.get(), 0, SEEK_SET) != 0) {
        return fault(FuzzFault::kUnusable, "the fuzzer has no descriptors for " + stepText(run, step));
    }
    std::vector<const char*> args;
    for (const std::string& word : step.words) args.push_back(word.c_str());
    const uint32_t count = static_cast<uint32_t>(args.size());
    binder_status_t status;
    if (step.kind == StepKind::kDump) {
        status = AIBinder_dump(run.target.get(), fd.get(), args.data(), count);
    } else {
        binder_status_t result = STATUS_OK;
        status = ABinderHost_shellCommand(run.target.get(), in.get(), fd.get(), fd.get(), args.data(), count, &result);
    }
    // The dump's or command's own status is the service's to choose.
    if (status == STATUS_DEAD_OBJECT) return died(run, step);
    return {};
}

Outcome execute(Run& run, const Step& step) {
    switch (step.kind) {
        case StepKind::kCall:
            return executeCall(run, step);
        case StepKind::kTransact:
            return transact(run, step, step.code, step.oneway, step.bytes);
        case StepKind::kDump:
        case StepKind::kShell:
            return executeDescriptorCall(run, step);
        case StepKind::kVersion: {
            Outcome outcome = transact(run, step, kVersion, false, {});
            return outcome.fault != FuzzFault::kNone ? outcome : transact(run, step, kHash, false, {});
        }
    }
    return {};
}

// The grip flag of a registration whose client is to die in a process of its own, when step is one.
bool endedClientRegistration(const Step& step, bool* grip) {
    if (step.kind != StepKind::kCall) return false;
    for (const Arg& arg : step.args) {
        if (arg.callback == CallbackKind::kDying) {
            *grip = arg.kind == ParamKind::kGripCallback;
            return true;
        }
    }
    return false;
}

std::string milliseconds(std::chrono::milliseconds bound) { return std::to_string(bound.count()) + " ms"; }

}  // namespace

struct ServiceFuzzer::State {
    FuzzOptions options;
    Worker worker;

    // Runs job on the worker within the bound; a hang's outcome when it overran.
    Outcome bounded(const std::function<Outcome()>& job, const std::string& what) {
        auto outcome = std::make_shared<Outcome>();
        switch (worker.run([job, outcome] { *outcome = job(); }, options.bound)) {
            case Worker::Ran::kDone:
                return *outcome;
            case Worker::Ran::kOverran:
                return fault(FuzzFault::kHang, what + " did not end within " + milliseconds(options.bound));
            case Worker::Ran::kNoThread:
                break;
        }
        return fault(FuzzFault::kUnusable, "the fuzzer has no thread to run " + what + " on");
    }

    FuzzReport runSteps(const ndk::SpAIBinder& service, const std::vector<Step>& steps) {
        FuzzReport report;
        auto run = std::make_shared<Run>();
        Outcome outcome = start(service, run.get());
        for (size_t i = 0; outcome.fault == FuzzFault::kNone && i < steps.size(); ++i) {
            const Step& step = steps[i];
            report.steps.push_back(textOf(step));
            run->step = i;
            bool grip = false;
            if (!run->inProcess && options.registerFromEndedClient && endedClientRegistration(step, &grip)) {
                outcome = endedClient(*run, step, grip);
            } else {
                outcome = bounded([run, step] { return execute(*run, step); }, stepText(*run, step));
            }
            if (outcome.fault == FuzzFault::kNone && !AIBinder_isAlive(run->target.get())) {
                outcome = fault(FuzzFault::kCrash, "the service's process died after " + stepText(*run, step));
            }
        }
        // A step given up on may still run and touch the run: then only the callbacks are let go.
        run->callbacks->release();
        if (outcome.fault != FuzzFault::kHang) {
            const bool checking = outcome.fault == FuzzFault::kNone;
            run->made.clear();
            run->last[0] = run->last[1] = Made{};
            if (checking) outcome = letGo(*run);
            if (outcome.fault == FuzzFault::kNone && run->target.get() != nullptr) {
                outcome = bounded(
                        [run] {
                            return AIBinder_ping(run->target.get()) == STATUS_DEAD_OBJECT
                                           ? fault(FuzzFault::kCrash, "the service's process died after the last step")
                                           : Outcome{};
                        },
                        "a ping after the last step");
            }
        }
        report.fault = outcome.fault;
        report.what = outcome.what;
        return report;
    }

    // The binder to reach service through, checked to be an ITouchscreen that answers.
    Outcome start(const ndk::SpAIBinder& service, Run* run) {
        if (service.get() == nullptr) return fault(FuzzFault::kUnusable, "there is no service to fuzz (a null binder)");
        // A service of this process, whether reached through a loopback or not, writes to the fuzzer's pipes here.
        static const bool ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
        (void)ignored;
        run->inProcess = !AIBinder_isRemote(service.get());
        run->target = run->inProcess ? ndk::SpAIBinder(ABinderHost_newLoopback(service.get())) : service;
        ndk::SpAIBinder target = run->target;
        return bounded(
                [target] {
                    if (ITouchscreen::fromBinder(target) != nullptr) return Outcome{};
                    if (AIBinder_ping(target.get()) == STATUS_DEAD_OBJECT) {
                        return fault(FuzzFault::kUnusable, "the service is dead before the first step");
                    }
                    return fault(FuzzFault::kUnusable, std::string("the service is not a ") + ITouchscreen::descriptor);
                },
                "the service's interface query");
    }

    Outcome endedClient(const Run& run, const Step& step, bool grip) {
        switch (options.registerFromEndedClient(grip, options.bound)) {
            case EndedClient::kRegistered:
            case EndedClient::kRefused:
                return {};
            case EndedClient::kHung:
                return fault(FuzzFault::kHang, stepText(run, step) +
                                                       ", made by a client of its own, did not end within " +
                                                       milliseconds(options.bound));
            case EndedClient::kServiceDied:
                return fault(FuzzFault::kCrash, "the service's process died during " + stepText(run, step) +
                                                        ", made by a client of its own");
        }
        return {};
    }

    // Each callback whose client died must be let go of by the service within the bound.
    Outcome letGo(Run& run) {
        const auto deadline = Clock::now() + options.bound;
        for (const Died& d : run.died) {
            std::unique_lock<std::mutex> lock(d.state->mutex);
            if (!d.state->changed.wait_until(lock, deadline, [&d] { return d.state->destroyed; })) {
                return fault(FuzzFault::kViolation, "the service still holds the callback registered at step " +
                                                            std::to_string(d.step + 1) + ", " +
                                                            milliseconds(options.bound) + " after its client died");
            }
        }
        return {};
    }
};

ServiceFuzzer::ServiceFuzzer(FuzzOptions options) : mState(std::make_shared<State>()) {
    mState->options = std::move(options);
}

ServiceFuzzer::~ServiceFuzzer() = default;

FuzzReport ServiceFuzzer::run(const ndk::SpAIBinder& service, const uint8_t* data, size_t size) {
    return mState->runSteps(service, decode(data, size, mState->options.maxSteps));
}

FuzzReport ServiceFuzzer::run(const std::shared_ptr<ITouchscreen>& service, const uint8_t* data, size_t size) {
    return run(service != nullptr ? service->asBinder() : ndk::SpAIBinder(), data, size);
}

FuzzReport ServiceFuzzer::replay(const ndk::SpAIBinder& service, const std::vector<std::string>& lines) {
    std::vector<Step> steps;
    for (size_t i = 0; i < lines.size(); ++i) {
        Step step;
        std::string error;
        if (!parse(lines[i], &step, &error)) {
            FuzzReport report;
            report.fault = FuzzFault::kUnusable;
            report.what = "step " + std::to_string(i + 1) + " is no step: " + error;
            return report;
        }
        steps.push_back(std::move(step));
    }
    return mState->runSteps(service, steps);
}

std::vector<std::string> ServiceFuzzer::stepsOf(const uint8_t* data, size_t size, size_t maxSteps) {
    std::vector<std::string> lines;
    for (const Step& step : decode(data, size, maxSteps)) lines.push_back(textOf(step));
    return lines;
}

bool ServiceFuzzer::isStep(const std::string& line, std::string* error) {
    Step step;
    return parse(line, &step, error);
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> ServiceFuzzer::seeds() { return seedInputs(); }

FuzzReport fuzzTouchscreen(const std::shared_ptr<ITouchscreen>& service, const uint8_t* data, size_t size) {
    static ServiceFuzzer* const fuzzer = new ServiceFuzzer;  // never destroyed: its worker may outlive exit
    return fuzzer->run(service, data, size);
}

const char* faultName(FuzzFault fault) {
    switch (fault) {
        case FuzzFault::kNone:
            return "none";
        case FuzzFault::kCrash:
            return "crash";
        case FuzzFault::kHang:
            return "hang";
        case FuzzFault::kViolation:
            return "violation";
        case FuzzFault::kUnusable:
            return "unusable";
    }
    return "?";
}

std::string describe(const FuzzReport& report) {
    std::string text = std::string(faultName(report.fault)) + (report.what.empty() ? "" : ": " + report.what) + "\n";
    if (!report.steps.empty()) text += "steps:\n";
    for (const std::string& step : report.steps) text += "  " + step + "\n";
    return text;
}

std::vector<std::string> tpctlReproduction(const std::vector<std::string>& lines, const std::string& name,
                                           int seconds) {
    const std::string replay = "tpctl fuzz " + shellQuoted(name) + " --timeout " + std::to_string(seconds);
    std::vector<std::string> commands;
    for (size_t i = 0; i < lines.size(); ++i) {
        Step step;
        std::string error;
        std::string line;
        if (!parse(lines[i], &step, &error)) {
            line = replay + " --replay " + shellQuoted(lines[i]);
        } else if (!tpctlLine(step, name, seconds, &line)) {
            line = replay + " --replay " + shellQuoted(lines[i]);
            bool ownCallback = false;
            for (const Arg& arg : step.args) {
                ownCallback =
                        ownCallback || (arg.callback != CallbackKind::kNull && arg.callback != CallbackKind::kDying);
            }
            // The fuzzer's own callback lives in its process: what follows it runs there too.
            if (ownCallback) {
                for (size_t j = i + 1; j < lines.size(); ++j) line += " --replay " + shellQuoted(lines[j]);
                commands.push_back(line);
                return commands;
            }
        }
        commands.push_back(line);
    }
    return commands;
}

}  // namespace aidl::vendor::quarn::hardware::tp::testing
