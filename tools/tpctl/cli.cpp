#include "cli.h"

#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <binder_host.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "errors.h"
#include "fuzz.h"
#include "json.h"
#include "numbers.h"
#include "operations.h"
#include "printable.h"

namespace tptools {

using aidl::vendor::quarn::hardware::tp::BnTPCallback;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    bool json = false;
    bool wait = false;
    bool help = false;
    bool version = false;
    bool longList = false;
    bool verbose = false;
    std::string service = kDefaultService;
    int64_t seconds = -1;
    int64_t count = -1;
    int64_t timeout = kDefaultTimeoutSeconds;
    std::vector<std::string> passed;  // dump's and shell's arguments, after "--"
};

// Why a command failed: its exit code, a short kind for JSON ("not found"), the message, and the status's
// numbers and names where a status is the cause.
struct Failure {
    int code = kExitOk;
    std::string error;
    std::string message;
    Json fields = Json::object();
};

Failure failure(int code, std::string error, std::string message) {
    return Failure{code, std::move(error), std::move(message), Json::object()};
}

// The failure of operation for a status that is not ok.
Failure statusFailure(const std::string& service, const std::string& operation, const ndk::ScopedAStatus& status) {
    const binder_exception_t exception = status.getExceptionCode();
    const binder_status_t transport = status.getStatus();
    const std::string message = status.getMessage();
    Failure f;
    if (exception == EX_TRANSACTION_FAILED && transport == STATUS_DEAD_OBJECT) {
        f = failure(kExitTransaction, "dead",
                    operation + ": '" + service + "' is dead, its process has ended: " + statusText(transport));
    } else if (exception == EX_TRANSACTION_FAILED) {
        f = failure(kExitTransaction, "transaction error",
                    operation + ": the call did not get through: " + statusText(transport));
    } else {
        std::string text = operation + ": the service answered " + exceptionText(exception);
        if (exception == EX_SERVICE_SPECIFIC) text += " with error " + std::to_string(status.getServiceSpecificError());
        f = failure(kExitRemote, "remote error", text + (message.empty() ? "" : ": " + message));
    }
    f.fields["exception"] = exception;
    f.fields["exceptionName"] = exceptionName(exception);
    f.fields["statusCode"] = transport;
    f.fields["statusName"] = statusName(transport);
    f.fields["serviceSpecific"] = status.getServiceSpecificError();
    f.fields["statusMessage"] = message;
    return f;
}

// Failures of a registry request: no device, no registry, or the request's own status.
Failure registryFailure(ServiceAccess& access, binder_status_t status) {
    if (status == STATUS_NO_INIT) return failure(kExitUnavailable, "no binder device", access.deviceProblem());
    if (status == STATUS_DEAD_OBJECT) {
        return failure(kExitUnavailable, "no registry", access.noRegistry());
    }
    return failure(kExitTransaction, "transaction error",
                   "the service registry cannot be asked: " + statusText(status));
}

// ---- Work that waits on other processes ---------------------------------------------------------------------

// Calls given up on that still run, for waitForAbandonedCallsForTesting.
struct Abandoned {
    std::mutex mutex;
    std::condition_variable none;
    size_t running = 0;
};
Abandoned& abandoned() {
    static Abandoned* const state = new Abandoned;
    return *state;
}

// What a command's worker is waiting on, so that a time-out can name it; and whether it has finished.
class Progress {
   public:
    // A time-out from now on ends with code and "<waiting> within N s".
    void waitingFor(std::string waiting, std::string operation, int code = kExitTimeout) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWaiting = std::move(waiting);
        mOperation = std::move(operation);
        mCode = code;
    }
    Failure timedOut(int64_t seconds) {
        std::lock_guard<std::mutex> lock(mMutex);
        Failure f = failure(mCode, mCode == kExitTimeout ? "timeout" : "not found",
                            mWaiting + " within " + std::to_string(seconds) + " s");
        f.fields["operation"] = mOperation;
        return f;
    }
    void finish() {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinished = true;
        mDone.notify_all();
    }
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mDone.wait_until(lock, deadline, [this] { return mFinished; });
    }

   private:
    std::mutex mMutex;
    std::condition_variable mDone;
    bool mFinished = false;
    std::string mWaiting = "tpctl";
    std::string mOperation;
    int mCode = kExitTimeout;
};

// Starts work on a thread of its own, which tells progress when it has finished; it may go on alone after a
// time-out, so it must own, through its captures, everything it touches but the access.
void launch(const std::shared_ptr<Progress>& progress, std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(abandoned().mutex);
        ++abandoned().running;
    }
    std::thread([progress, work = std::move(work)]() mutable {
        work();
        // What the work owns goes before the count does, so that a test waiting for the count outlives it.
        work = nullptr;
        progress->finish();
        std::lock_guard<std::mutex> lock(abandoned().mutex);
        if (--abandoned().running == 0) abandoned().none.notify_all();
    }).detach();
}

// Runs work as launch does and waits for it until deadline: false when it had not finished by then.
bool runUntil(Clock::time_point deadline, const std::shared_ptr<Progress>& progress, std::function<void()> work) {
    launch(progress, std::move(work));
    return progress->waitUntil(deadline);
}

// ---- Events ---------------------------------------------------------------------------------------------------

// Events as lines, in arrival order, for the thread that prints them.
class EventSink {
   public:
    explicit EventSink(bool json) : mJson(json) {}
    void push(std::string line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(std::move(line));
        mWake.notify_all();
    }
    void serviceDied() {
        std::lock_guard<std::mutex> lock(mMutex);
        mDied = true;
        mWake.notify_all();
    }
    bool json() const { return mJson; }
    // The next line, waiting until deadline (none: forever); false on time-out or the service's death.
    bool next(std::string* line, const Clock::time_point* deadline, bool* died) {
        std::unique_lock<std::mutex> lock(mMutex);
        auto ready = [this] { return !mLines.empty() || mDied; };
        if (deadline != nullptr) {
            if (!mWake.wait_until(lock, *deadline, ready)) return false;
        } else {
            mWake.wait(lock, ready);
        }
        if (mLines.empty()) {
            *died = true;
            return false;
        }
        *line = std::move(mLines.front());
        mLines.pop_front();
        return true;
    }

   private:
    const bool mJson;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<std::string> mLines;
    bool mDied = false;
};

class TouchPrinter : public BnTPCallback {
   public:
    explicit TouchPrinter(std::shared_ptr<EventSink> sink) : mSink(std::move(sink)) {}
    ndk::ScopedAStatus notifyTHPEvents(int32_t x, int32_t y) override {
        mSink->push(mSink->json() ? jsonLine(Json{{"event", "touch"}, {"x", x}, {"y", y}})
                                  : "touch x=" + std::to_string(x) + " y=" + std::to_string(y));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override {
        mSink->push(mSink->json()
                            ? jsonLine(Json{{"event", "tp"}, {"first", first}, {"second", second}, {"text", text}})
                            : "tp " + std::to_string(first) + " " + std::to_string(second) + " " + quoted(text));
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::shared_ptr<EventSink> mSink;
};

class GripPrinter : public BnTPGripCallback {
   public:
    explicit GripPrinter(std::shared_ptr<EventSink> sink) : mSink(std::move(sink)) {}
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override {
        mSink->push(mSink->json() ? jsonLine(Json{{"event", "grip"}, {"data", data}}) : "grip " + valueText(data));
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::shared_ptr<EventSink> mSink;
};

class SinkCallbacks : public Callbacks {
   public:
    explicit SinkCallbacks(std::shared_ptr<EventSink> sink) : mSink(std::move(sink)) {}
    std::shared_ptr<ITPCallback> touch() override {
        if (!mTouch) mTouch = ndk::SharedRefBase::make<TouchPrinter>(mSink);
        return mTouch;
    }
    std::shared_ptr<ITPGripCallback> grip() override {
        if (!mGrip) mGrip = ndk::SharedRefBase::make<GripPrinter>(mSink);
        return mGrip;
    }

   private:
    std::shared_ptr<EventSink> mSink;
    std::shared_ptr<ITPCallback> mTouch;
    std::shared_ptr<ITPGripCallback> mGrip;
};

// ---- Commands -------------------------------------------------------------------------------------------------

// What a command's worker owns: the options, the connection, callbacks, and its outcome.
struct Command {
    explicit Command(const Options& options) : o(options), sink(std::make_shared<EventSink>(options.json)) {}
    const Options o;
    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    Clock::time_point deadline;
    Failure failed;
    ndk::SpAIBinder binder;
    std::shared_ptr<ITouchscreen> service;
    std::shared_ptr<EventSink> sink;
    SinkCallbacks callbacks{sink};
    // Declared after sink, whose address is its cookie: deleting it ends the link before the sink goes.
    std::unique_ptr<AIBinder_DeathRecipient, void (*)(AIBinder_DeathRecipient*)> death{nullptr,
                                                                                       AIBinder_DeathRecipient_delete};
    Json result = Json::object();

    void waitingFor(const std::string& operation) {
        progress->waitingFor("'" + o.service + "' did not answer " + operation, operation);
    }
};

int usageError(std::ostream& err, const std::string& message) {
    err << "tpctl: " << message << "\n(tpctl --help lists the commands)\n";
    return kExitUsage;
}

int report(const Failure& f, const Options& o, const std::string& operation, std::ostream& out, std::ostream& err) {
    if (o.json) {
        Json j = {{"error", f.error}, {"service", o.service}, {"operation", operation}};
        for (const auto& [key, value] : f.fields.items()) j[key] = value;
        j["message"] = f.message;
        j["exitCode"] = f.code;
        out << jsonLine(j) << "\n";
    } else {
        err << "tpctl: " << f.message << "\n";
    }
    return f.code;
}

// Runs work for c on a worker and waits until c's deadline; the failure of a time-out, or of the work.
Failure within(const std::shared_ptr<Command>& c, std::function<void(Command&)> work) {
    if (!runUntil(c->deadline, c->progress, [c, work = std::move(work)] { work(*c); })) {
        return c->progress->timedOut(c->o.timeout);
    }
    return c->failed;
}

// Looks the service up into c.binder, polling until the deadline with --wait. On the worker.
bool lookUp(ServiceAccess& access, Command& c) {
    const std::string& name = c.o.service;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        c.progress->waitingFor("the service registry did not answer the lookup of '" + name + "'", "checkService");
        binder_status_t status = STATUS_OK;
        c.binder = access.find(name, &status);
        if (c.binder.get() != nullptr) break;
        if (status != STATUS_OK) {
            c.failed = registryFailure(access, status);
            return false;
        }
        if (!c.o.wait || Clock::now() + pause >= c.deadline) {
            c.failed = failure(kExitNotFound, "not found",
                               "'" + name + "' is not registered" +
                                       (c.o.wait ? " (waited " + std::to_string(c.o.timeout) + " s)" : ""));
            return false;
        }
        c.progress->waitingFor("'" + name + "' was not registered", "checkService", kExitNotFound);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return true;
}

// Looks the service up and makes an ITouchscreen of it. On the worker; its interface query and ping wait on the
// service as operation does, and time out under its name.
bool connect(ServiceAccess& access, Command& c, const std::string& operation) {
    if (!lookUp(access, c)) return false;
    const std::string& name = c.o.service;
    c.waitingFor(operation);
    c.service = ITouchscreen::fromBinder(c.binder);
    if (c.service != nullptr) return true;
    // fromBinder is null too when the interface query did not get through: a ping tells that apart.
    const binder_status_t ping = AIBinder_ping(c.binder.get());
    if (ping == STATUS_DEAD_OBJECT) {
        c.failed = failure(kExitTransaction, "dead", "'" + name + "' is dead: its process has ended");
    } else if (ping != STATUS_OK) {
        c.failed =
                failure(kExitTransaction, "transaction error", "'" + name + "' does not answer: " + statusText(ping));
    } else {
        c.failed = failure(kExitNotFound, "wrong interface",
                           "'" + name + "' is not a " + std::string(ITouchscreen::descriptor));
    }
    return false;
}

const char* stateName(int32_t state) {
    switch (state) {
        case ABINDERHOST_HOLDER_ALIVE:
            return "alive";
        case ABINDERHOST_HOLDER_STOPPED:
            return "stopped";
        case ABINDERHOST_HOLDER_DEAD:
            return "dead";
    }
    return "unknown";
}

int cmdList(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    auto entries = std::make_shared<std::vector<ServiceEntry>>();
    c->progress->waitingFor("the service registry did not answer listServices", "listServices");
    const Failure f = within(c, [&access, entries](Command& command) {
        const binder_status_t status = access.list(entries.get());
        if (status != STATUS_OK) command.failed = registryFailure(access, status);
    });
    if (f.code != kExitOk) return report(f, c->o, "listServices", out, err);
    size_t width = 4;
    for (const ServiceEntry& e : *entries) width = std::max(width, e.name.size());
    if (c->o.longList && !c->o.json) {
        out << std::string("NAME") + std::string(width - 4, ' ') + "  "
            << "    PID    UID  PROCESS          STATE\n";
    }
    for (const ServiceEntry& e : *entries) {
        if (c->o.json) {
            out << jsonLine(Json{{"service", e.name},
                                 {"pid", e.pid},
                                 {"uid", e.uid},
                                 {"process", e.process},
                                 {"state", stateName(e.state)}})
                << "\n";
        } else if (c->o.longList) {
            char numbers[32];
            std::snprintf(numbers, sizeof numbers, "%7d %6u  ", static_cast<int>(e.pid), static_cast<unsigned>(e.uid));
            std::string process = printable(e.process);
            process.resize(std::max<size_t>(process.size(), 15), ' ');
            out << printable(e.name) << std::string(width - e.name.size(), ' ') << "  " << numbers << process << "  "
                << stateName(e.state) << "\n";
        } else {
            out << printable(e.name) << "\n";
        }
    }
    return kExitOk;
}

int cmdCall(const Operation& op, const std::vector<Value>& args, ServiceAccess& access,
            const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    auto results = std::make_shared<std::vector<Result>>();
    const Failure f = within(c, [&access, &op, args, results](Command& command) {
        if (!connect(access, command, op.name)) return;
        // A registered callback is this process's object: serve the calls that reach it.
        if (op.registersCallback) access.serveCallbacks();
        command.waitingFor(op.name);
        ndk::ScopedAStatus status = op.call(op, *command.service, args, &command.callbacks, results.get());
        if (!status.isOk()) command.failed = statusFailure(command.o.service, op.name, status);
    });
    if (f.code != kExitOk) return report(f, c->o, op.name, out, err);
    if (c->o.json) {
        Json fields = Json::object();
        for (const Result& r : *results) std::visit([&](const auto& v) { fields[r.name] = v; }, r.value);
        out << jsonLine(Json{{"operation", op.name}, {"status", "ok"}, {"results", fields}}) << "\n";
    } else {
        out << op.name << ": ok\n";
        for (const Result& r : *results) out << "  " << r.name << " = " << valueText(r.value) << "\n";
    }
    return kExitOk;
}

void onServiceDied(void* cookie) { static_cast<EventSink*>(cookie)->serviceDied(); }

int cmdListen(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    const Failure f = within(c, [&access](Command& command) {
        if (!connect(access, command, "hwTsSetCallback")) return;
        access.serveCallbacks();
        // Linked before the registrations, so that a death at any point after them is told.
        command.death.reset(AIBinder_DeathRecipient_new(onServiceDied));
        if (AIBinder_isRemote(command.binder.get()) &&
            AIBinder_linkToDeath(command.binder.get(), command.death.get(), command.sink.get()) != STATUS_OK) {
            // A link fails for a binder whose process is gone.
            command.failed = failure(kExitTransaction, "dead", "'" + command.o.service + "' died");
            return;
        }
        int32_t result = 0;
        command.waitingFor("hwTsSetCallback");
        ndk::ScopedAStatus status = command.service->hwTsSetCallback(command.callbacks.touch(), &result);
        if (status.isOk()) {
            command.waitingFor("hwTsSetGripCallback");
            status = command.service->hwTsSetGripCallback(command.callbacks.grip(), &result);
        }
        if (!status.isOk()) command.failed = statusFailure(command.o.service, "listen", status);
    });
    if (f.code != kExitOk) return report(f, c->o, "listen", out, err);
    const Options& o = c->o;
    if (!o.json) {
        out << "listening to " << o.service;
        if (o.count >= 0) out << ", " << o.count << " event" << (o.count == 1 ? "" : "s");
        if (o.seconds >= 0) out << ", " << o.seconds << " s at most";
        out << std::endl;
    }
    access.onListening();
    const auto deadline = Clock::now() + std::chrono::seconds(o.seconds);
    int64_t received = 0;
    bool died = false;
    std::string line;
    while (o.count < 0 || received < o.count) {
        if (!c->sink->next(&line, o.seconds >= 0 ? &deadline : nullptr, &died)) break;
        ++received;
        out << line << std::endl;
    }
    c->death.reset();
    if (died) return report(failure(kExitTransaction, "dead", "'" + o.service + "' died"), o, "listen", out, err);
    if (o.count >= 0 && received < o.count) {
        Failure late =
                failure(kExitTimeout, "timeout",
                        std::to_string(received) + " of " + std::to_string(o.count) + " event" +
                                (o.count == 1 ? "" : "s") + " arrived within " + std::to_string(o.seconds) + " s");
        late.fields["received"] = received;
        return report(late, o, "listen", out, err);
    }
    if (!o.json) out << received << " event" << (received == 1 ? "" : "s") << " received" << std::endl;
    return kExitOk;
}

// The failure of a dump or shell command that did not come back with STATUS_OK: the transport's, or the
// service's own status.
Failure descriptorCallFailure(const std::string& service, const std::string& operation, binder_status_t status) {
    Failure f;
    if (status == STATUS_DEAD_OBJECT) {
        f = failure(kExitTransaction, "dead", "'" + service + "' is dead: its process has ended");
    } else if (status == STATUS_FAILED_TRANSACTION) {
        f = failure(kExitTransaction, "transaction error",
                    operation + ": the call did not get through: " + statusText(status));
    } else {
        f = failure(kExitRemote, "remote error", operation + ": the service answered " + statusText(status));
    }
    f.fields["statusCode"] = status;
    f.fields["statusName"] = statusName(status);
    return f;
}

std::vector<const char*> argumentArray(const std::vector<std::string>& words) {
    std::vector<const char*> array;
    for (const std::string& w : words) array.push_back(w.c_str());
    return array;
}

// Writes what the service sends through the pipe as it arrives (escaped, or kept for JSON) until the pipe's end,
// or until done ends and what was sent by then is read (a service that keeps its copy of the descriptor open
// cannot hold tpctl); false at the deadline.
bool copyDump(int fd, int done, Clock::time_point deadline, bool json, std::string* kept, std::ostream& out) {
    std::string held;  // a lead byte of a C1 control whose second byte has not come yet
    char last = '\n';
    char buffer[65536];
    bool draining = false;
    for (;;) {
        if (!draining) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
            const int ready = poll(p, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
            if (ready <= 0) continue;
            if (p[0].revents == 0) {
                // The dump has returned: what it wrote is in the pipe, read without waiting for more.
                draining = true;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            }
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (json) {
            kept->append(buffer, static_cast<size_t>(n));
            continue;
        }
        std::string chunk = held + std::string(buffer, static_cast<size_t>(n));
        held.clear();
        if (static_cast<unsigned char>(chunk.back()) == 0xc2) {
            held = "\xc2";
            chunk.pop_back();
        }
        if (!chunk.empty()) last = chunk.back();
        out << printable(chunk);
    }
    if (!held.empty()) {
        out << printable(held);
        last = held.back();
    }
    if (!json && last != '\n') out << "\n";
    out.flush();
    return true;
}

// The service's own dump, through a pipe, with the arguments after "--".
int cmdDump(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    int data[2], done[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
        return report(failure(kExitTransaction, "transaction error",
                              std::string("dump: no pipe for the service to write to: ") + std::strerror(errno)),
                      c->o, "dump", out, err);
    }
    ndk::ScopedFileDescriptor reading(data[0]), finished(done[0]);
    // The worker's, closed when it ends: the end of done tells that the dump has returned; writing is closed
    // as soon as it has, so that the pipe ends once the service's copy goes too.
    auto writing = std::make_shared<ndk::ScopedFileDescriptor>(data[1]);
    auto ending = std::make_shared<ndk::ScopedFileDescriptor>(done[1]);
    c->progress->waitingFor("the service registry did not answer the lookup of '" + c->o.service + "'", "checkService");
    launch(c->progress, [c, &access, writing, ending] {
        if (!lookUp(access, *c)) return;
        c->waitingFor("dump");
        std::vector<const char*> args = argumentArray(c->o.passed);
        const binder_status_t status =
                AIBinder_dump(c->binder.get(), writing->get(), args.data(), static_cast<uint32_t>(args.size()));
        writing->set(-1);
        if (status != STATUS_OK) c->failed = descriptorCallFailure(c->o.service, "dump", status);
    });
    writing.reset();
    ending.reset();
    std::string text;
    if (!copyDump(reading.get(), finished.get(), c->deadline, c->o.json, &text, out) ||
        !c->progress->waitUntil(c->deadline)) {
        return report(c->progress->timedOut(c->o.timeout), c->o, "dump", out, err);
    }
    if (c->failed.code != kExitOk) return report(c->failed, c->o, "dump", out, err);
    if (c->o.json) out << jsonLine(Json{{"service", c->o.service}, {"dump", text}}) << "\n";
    return kExitOk;
}

// A shell command of the service with the access's descriptors; fails with the command's status when it is not
// STATUS_OK.
int cmdShell(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    auto result = std::make_shared<binder_status_t>(STATUS_OK);
    const ShellDescriptors fds = access.shellDescriptors();
    const Failure f = within(c, [&access, fds, result](Command& command) {
        if (!lookUp(access, command)) return;
        command.waitingFor("shell");
        std::vector<const char*> args = argumentArray(command.o.passed);
        const binder_status_t status =
                ABinderHost_shellCommand(command.binder.get(), fds.in, fds.out, fds.err, args.data(),
                                         static_cast<uint32_t>(args.size()), result.get());
        if (status != STATUS_OK) command.failed = descriptorCallFailure(command.o.service, "shell", status);
    });
    if (f.code != kExitOk) return report(f, c->o, "shell", out, err);
    if (*result != STATUS_OK) {
        Failure refused = failure(kExitRemote, "command failed", "shell: the command answered " + statusText(*result));
        refused.fields["result"] = *result;
        refused.fields["resultName"] = statusName(*result);
        return report(refused, c->o, "shell", out, err);
    }
    if (c->o.json) {
        out << jsonLine(Json{{"service", c->o.service}, {"result", *result}, {"resultName", statusName(*result)}})
            << "\n";
    }
    return kExitOk;
}

int cmdVersion(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    const Failure f = within(c, [&access](Command& command) {
        if (!connect(access, command, "getInterfaceVersion")) return;
        int32_t version = 0;
        std::string hash;
        command.waitingFor("getInterfaceVersion");
        ndk::ScopedAStatus status = command.service->getInterfaceVersion(&version);
        if (status.isOk()) {
            command.waitingFor("getInterfaceHash");
            status = command.service->getInterfaceHash(&hash);
        }
        if (!status.isOk()) {
            command.failed = statusFailure(command.o.service, "version", status);
            return;
        }
        command.result = Json{{"service", command.o.service},
                              {"descriptor", ITouchscreen::descriptor},
                              {"version", version},
                              {"hash", hash}};
    });
    if (f.code != kExitOk) return report(f, c->o, "version", out, err);
    const Json& r = c->result;
    if (c->o.json) {
        out << jsonLine(r) << "\n";
    } else {
        out << c->o.service << ": " << ITouchscreen::descriptor << " version " << r["version"].get<int32_t>()
            << ", hash " << printable(r["hash"].get<std::string>()) << "\n";
    }
    return kExitOk;
}

// ---- The command line -----------------------------------------------------------------------------------------

// Takes the options at args[*at...]; stops at the first word that is not one, or after a "--" (at it for
// "dump" and "shell"). extra: the command's own options ("listen": --seconds and --count, "list": --long).
bool takeOptions(const std::vector<std::string>& args, size_t* at, Options* options, const std::string& extra,
                 std::string* error) {
    while (*at < args.size()) {
        const std::string& arg = args[*at];
        auto number = [&](int64_t low, int64_t high, int64_t* target, const char* what) {
            if (*at + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            const std::string& v = args[++*at];
            if (!parseInteger(v, low, high, target)) {
                *error = arg + " takes " + what + " from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not '" + v + "'";
                return false;
            }
            return true;
        };
        if (arg == "--json") {
            options->json = true;
        } else if (arg == "--wait") {
            options->wait = true;
        } else if (arg == "-v" || arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "-h" || arg == "--help") {
            options->help = true;
        } else if (arg == "--version") {
            options->version = true;
        } else if (arg == "--service") {
            if (*at + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            options->service = args[++*at];
        } else if (arg == "--timeout") {
            if (!number(1, 86400, &options->timeout, "seconds")) return false;
        } else if (extra == "listen" && arg == "--seconds") {
            if (!number(0, 86400, &options->seconds, "seconds")) return false;
        } else if (extra == "listen" && arg == "--count") {
            if (!number(0, 1000000000, &options->count, "a count")) return false;
        } else if (extra == "list" && (arg == "-l" || arg == "--long")) {
            options->longList = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            *error = "unknown option '" + arg + "'";
            return false;
        } else {
            // dump and shell pass what follows "--" to the service: the caller takes it.
            if (arg == "--" && extra != "dump" && extra != "shell") ++*at;
            return true;
        }
        ++*at;
    }
    return true;
}

}  // namespace

std::string tpctlUsage() {
    std::string text =
            "usage: tpctl [OPTIONS] COMMAND [ARGS...]\n"
            "commands:\n"
            "  list [-l|--long]                  the names registered with the service registry; --long adds the\n"
            "                                    process holding each (pid, uid, name, alive/stopped/dead)\n"
            "  call OPERATION ARGS...            one operation of the service, its status and results\n"
            "  listen [--seconds N] [--count N]  registers both callbacks and prints each event as it arrives\n"
            "  dump [SERVICE] [-- ARGS...]       the service's own dump (of any interface), given ARGS\n"
            "  shell [SERVICE] [-- ARGS...]      runs the service's shell command ARGS with this terminal's\n"
            "                                    input, output and error; fails when the command does\n"
            "  version                           the interface version and hash of the service\n" +
            std::string(kFuzzUsage) +
            "options (before or after the command; for call, before OPERATION; for dump and shell, before \"--\"):\n"
            "  --json            one JSON object per result, event or error\n"
            "  --service NAME    the service to use (default " +
            std::string(kDefaultService) +
            ")\n"
            "  --timeout SECONDS how long the registry and the service may take to answer, all of a command's\n"
            "                    requests together (1 to 86400, default " +
            std::to_string(kDefaultTimeoutSeconds) +
            ")\n"
            "  --wait            wait, within the timeout, for the service to be registered\n"
            "  -v, --verbose     say on standard error what services are reached through (the binder driver or\n"
            "                    sockets, and which)\n"
            "  -h, --help        this text\n"
            "  --version         tpctl's version\n"
            "call OPERATION --help prints the operation's usage; after a \"--\" every word is an argument as it is\n"
            "(tpctl call hwTsSetAftConfig -- --help sends \"--help\").\n" +
            std::string(kNumberSyntax) +
            "; bool: true/false, 1/0, on/off;\n"
            "length: 0.." +
            std::to_string(kMaxLength) + ", the size of the array asked for. Operations:\n";
    for (const Operation& op : operations()) text += "  " + signature(op) + "\n";
    text += "exit codes: 0 ok, 2 usage error, 3 the name is not registered (or holds another interface),\n"
            "4 transaction error (the call did not reach the service, or it died), 5 the service answered an error\n"
            "status (or shell's command failed), 6 no answer within --timeout (or listen's --count not reached\n"
            "within --seconds), 7 no usable binder device or no registry,\n" +
            std::string(kFuzzExitCodes) + "\n";
    return text;
}

int runTpctl(const std::vector<std::string>& args, ServiceAccess& access, std::ostream& out, std::ostream& err) {
    Options o;
    size_t at = 0;
    std::string error;
    if (!takeOptions(args, &at, &o, "", &error)) return usageError(err, error);
    if (at >= args.size()) {
        if (o.version) {
            out << "tpctl " << TP_VERSION << "\n";
            return kExitOk;
        }
        if (o.help) {
            out << tpctlUsage();
            return kExitOk;
        }
        return usageError(err, "missing COMMAND");
    }
    const std::string command = args[at++];
    if (command == "fuzz") return runFuzz(args, at, access, out, err);  // its own options, after it
    std::vector<std::string> words;
    if (command == "call") {
        if (!takeOptions(args, &at, &o, "", &error)) return usageError(err, error);
        // After OPERATION, -h or --help asks for its usage; after a "--" every word is an argument as it is.
        bool literal = false;
        for (size_t n = at; n < args.size(); ++n) {
            if (!literal && !words.empty() && args[n] == "--") {
                literal = true;
            } else if (!literal && !words.empty() && (args[n] == "-h" || args[n] == "--help")) {
                o.help = true;
            } else {
                words.push_back(args[n]);
            }
        }
    } else if (command == "dump" || command == "shell") {
        // [SERVICE] [-- ARGS...], options around SERVICE.
        if (!takeOptions(args, &at, &o, command, &error)) return usageError(err, error);
        if (at < args.size() && args[at] != "--") {
            o.service = args[at++];
            if (!takeOptions(args, &at, &o, command, &error)) return usageError(err, error);
        }
        if (at < args.size() && args[at] != "--") {
            return usageError(err, command + " takes [SERVICE] [-- ARGS...], not '" + args[at] + "' as well");
        }
        if (at < args.size()) o.passed.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    } else {
        if (!takeOptions(args, &at, &o, command, &error)) return usageError(err, error);
        if (at < args.size()) return usageError(err, command + " takes no argument '" + args[at] + "'");
    }
    if (o.help) {
        const Operation* op = words.empty() ? nullptr : findOperation(words[0]);
        out << (op != nullptr ? "usage: tpctl call " + signature(*op) + "\n" : tpctlUsage());
        return kExitOk;
    }
    if (o.version) {
        out << "tpctl " << TP_VERSION << "\n";
        return kExitOk;
    }
    auto c = std::make_shared<Command>(o);
    c->deadline = Clock::now() + std::chrono::seconds(o.timeout);
    // One write, so that the line stays whole beside other programs writing to the same terminal.
    if (o.verbose) err << "tpctl: reaching services through " + access.transport() + "\n";
    if (command == "call") {
        if (words.empty()) return usageError(err, "call needs an OPERATION");
        const Operation* op = findOperation(words[0]);
        if (op == nullptr) return usageError(err, "unknown operation '" + words[0] + "'");
        std::vector<Value> values;
        if (!parseArgs(*op, std::vector<std::string>(words.begin() + 1, words.end()), &values, &error)) {
            err << "tpctl: " << error << "\n";
            return kExitUsage;
        }
        return cmdCall(*op, values, access, c, out, err);
    }
    if (command == "list") return cmdList(access, c, out, err);
    if (command == "listen") return cmdListen(access, c, out, err);
    if (command == "dump") return cmdDump(access, c, out, err);
    if (command == "shell") return cmdShell(access, c, out, err);
    if (command == "version") return cmdVersion(access, c, out, err);
    return usageError(err, "unknown command '" + command + "'");
}

void waitForAbandonedCallsForTesting() {
    std::unique_lock<std::mutex> lock(abandoned().mutex);
    abandoned().none.wait(lock, [] { return abandoned().running == 0; });
}

}  // namespace tptools
