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
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "command_line.h"
#include "errors.h"
#include "fuzz.h"
#include "input_relay.h"
#include "json.h"
#include "monitor.h"
#include "numbers.h"
#include "operations.h"
#include "printable.h"
#include "process_state.h"
#include "script.h"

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
    bool pretty = false;
    bool wait = false;
    bool help = false;
    bool version = false;
    bool longList = false;
    bool verbose = false;
    bool timestamps = false;
    bool jsonArgsGiven = false;
    std::string jsonArgs;  // call's --json-args: the JSON, or "-" for standard input
    std::string service = kDefaultService;
    int64_t listenMs = -1;  // listen's --seconds
    std::string record;     // listen's --record FILE; empty: none
    int64_t count = -1;
    int64_t timeoutMs = kDefaultTimeoutSeconds * 1000;
    bool timeoutGiven = false;
    Endpoint endpoint;
    std::vector<std::string> passed;  // dump's and shell's arguments, after "--"
    FuzzRequest fuzz;
    MonitorRequest monitor;
    std::vector<std::string> names;  // monitor's NAME...
    bool serviceGiven = false;       // calls' NAME or --service
    std::string capture;             // replay's CAPTURE
};

// A JSON value as tpctl prints it: one line, or indented with --pretty.
std::string jsonText(bool pretty, const Json& value) {
    return pretty ? value.dump(2, ' ', false, Json::error_handler_t::replace) : jsonLine(value);
}

// Why a command failed: its exit code, a short kind for JSON ("not found"), the message, and the status's
// numbers and names where a status is the cause.
struct Failure {
    // kExitOk means that nothing failed: a worker leaves its Command's failure alone on success,
    // and the commands test only this field.
    int code = kExitOk;
    std::string error;
    std::string message;
    // Extra keys for report's JSON object. It stays an object even when empty, so that report can
    // go through its items.
    Json fields = Json::object();
};

Failure failure(int code, std::string error, std::string message) {
    return Failure{code, std::move(error), std::move(message), Json::object()};
}

// How a death is told, until the registry's word on the process replaces it (tellDeath).
constexpr char kEnded[] = "its process has ended";

// The failure of operation for a status that is not ok.
Failure statusFailure(const std::string& service, const std::string& operation, const ndk::ScopedAStatus& status) {
    const binder_exception_t exception = status.getExceptionCode();
    const binder_status_t transport = status.getStatus();
    const std::string message = status.getMessage();
    Failure f;
    if (exception == EX_TRANSACTION_FAILED && transport == STATUS_DEAD_OBJECT) {
        f = failure(kExitTransaction, "dead",
                    operation + ": '" + service + "' is dead, " + kEnded + ": " + statusText(transport));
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
    // The two statuses that mean there is nobody to ask get kExitUnavailable and a text from the
    // access; other statuses mean that a request was made and failed. Callers come here only with
    // a status that is not STATUS_OK.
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
    // Allocated once and never deleted: a detached worker may still lock this mutex while the
    // process runs its static destructors, when a plain static object could already be gone.
    static Abandoned* const state = new Abandoned;
    return *state;
}

// Who a command's worker waits on: a time-out asks after that process.
enum class Peer { None, Registry, Service };

// What a command's worker is waiting on, so that a time-out can name it; and whether it has finished.
class Progress {
   public:
    // A time-out from now on ends with code and "<waiting> within N s".
    void waitingFor(std::string waiting, std::string operation, Peer peer, int code = kExitTimeout) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWaiting = std::move(waiting);
        mOperation = std::move(operation);
        mPeer = peer;
        mCode = code;
    }
    Peer peer() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mPeer;
    }
    // note: why the peer did not answer, when that is known ("its process 812 (tp-service) is stopped").
    Failure timedOut(int64_t ms, const std::string& note) {
        std::lock_guard<std::mutex> lock(mMutex);
        Failure f = failure(mCode, mCode == kExitTimeout ? "timeout" : "not found",
                            mWaiting + " within " + durationText(ms) + (note.empty() ? "" : ": " + note));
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
    Peer mPeer = Peer::None;
    int mCode = kExitTimeout;
};

// Starts work on a thread of its own, which tells progress when it has finished; it may go on alone after a
// time-out, so it must own, through its captures, everything it touches but the access.
void launch(const std::shared_ptr<Progress>& progress, std::function<void()> work) {
    {
        // Counted here and not in the new thread, so that waitForAbandonedCallsForTesting cannot
        // find 0 between the launch and the thread's first step.
        std::lock_guard<std::mutex> lock(abandoned().mutex);
        ++abandoned().running;
    }
    std::thread([progress, work = std::move(work)]() mutable {
        work();
        // What the work owns goes before the count does, so that a test waiting for the count outlives it.
        work = nullptr;
        // Comes after the release of the work's captures. cmdDump builds on that order: the
        // worker's pipe ends close first, which lets the reading stop, and only then does the wait
        // for progress end.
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

// An event as the thread that prints it gets it: its line, what a script says of it (its delay aside), and when
// it arrived.
struct Received {
    std::string line;
    ScriptEvent event;
    Clock::time_point at;
};

// Events as lines, in arrival order, for the thread that prints them.
class EventSink {
   public:
    explicit EventSink(const Options& o)
        : mJson(o.json), mPretty(o.pretty), mTimestamps(o.timestamps), mRecording(!o.record.empty()) {}
    // Whether events are recorded: only then do they carry what a script says of them.
    bool recording() const { return mRecording; }
    // One event as it arrives: fields for JSON (with its time), text otherwise (after its time with
    // --timestamps).
    void event(Json fields, const std::string& text, ScriptEvent scripted) {
        const Clock::time_point at = Clock::now();
        const std::string time = timestamp();
        std::string line;
        if (mJson) {
            fields["time"] = time;
            line = jsonText(mPretty, fields);
        } else {
            line = mTimestamps ? time + " " + text : text;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(Received{std::move(line), std::move(scripted), at});
        mWake.notify_all();
    }
    void serviceDied() {
        std::lock_guard<std::mutex> lock(mMutex);
        mDied = true;
        mWake.notify_all();
    }
    // The next event, waiting until deadline (none: forever); false on time-out or the service's death.
    bool next(Received* received, const Clock::time_point* deadline, bool* died) {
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
        *received = std::move(mLines.front());
        mLines.pop_front();
        return true;
    }

   private:
    // Now as UTC in ISO 8601 with milliseconds: "2025-03-01T12:00:00.250Z".
    static std::string timestamp() {
        const auto now = std::chrono::system_clock::now();
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char text[80];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms));
        return text;
    }

    const bool mJson, mPretty, mTimestamps, mRecording;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Received> mLines;
    bool mDied = false;
};

class TouchPrinter : public BnTPCallback {
   public:
    explicit TouchPrinter(std::shared_ptr<EventSink> sink) : mSink(std::move(sink)) {}
    ndk::ScopedAStatus notifyTHPEvents(int32_t x, int32_t y) override {
        ScriptEvent scripted;
        scripted.type = ScriptEvent::Touch;
        scripted.first = x;
        scripted.second = y;
        mSink->event(Json{{"event", "touch"}, {"x", x}, {"y", y}},
                     "touch x=" + std::to_string(x) + " y=" + std::to_string(y), std::move(scripted));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override {
        ScriptEvent scripted;
        scripted.type = ScriptEvent::TP;
        scripted.first = first;
        scripted.second = second;
        if (mSink->recording()) scripted.text = text;
        mSink->event(Json{{"event", "tp"}, {"first", first}, {"second", second}, {"text", text}},
                     "tp " + std::to_string(first) + " " + std::to_string(second) + " " + quoted(text),
                     std::move(scripted));
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::shared_ptr<EventSink> mSink;
};

class GripPrinter : public BnTPGripCallback {
   public:
    explicit GripPrinter(std::shared_ptr<EventSink> sink) : mSink(std::move(sink)) {}
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override {
        ScriptEvent scripted;
        scripted.type = ScriptEvent::Grip;
        if (mSink->recording()) scripted.values = data;
        mSink->event(Json{{"event", "grip"}, {"data", data}}, "grip " + valueText(data), std::move(scripted));
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::shared_ptr<EventSink> mSink;
};

// Makes each callback object on first use and returns the same one afterwards, so a command that
// registers nothing creates nothing. There is no lock: the commands use it from their worker
// alone.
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
    explicit Command(const Options& options) : o(options), sink(std::make_shared<EventSink>(options)) {}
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
        progress->waitingFor("'" + o.service + "' did not answer " + operation, operation, Peer::Service);
    }
};

int usageError(std::ostream& err, const std::string& message) {
    err << usageErrorText("tpctl", message, "the commands and options");
    return kExitUsage;
}

int report(const Failure& f, const Options& o, const std::string& operation, std::ostream& out, std::ostream& err) {
    if (o.json) {
        Json j = {{"error", f.error}, {"service", o.service}, {"operation", operation}};
        for (const auto& [key, value] : f.fields.items()) j[key] = value;
        j["message"] = f.message;
        j["exitCode"] = f.code;
        out << jsonText(o.pretty, j) << "\n";
    } else {
        err << "tpctl: " << f.message << "\n";
    }
    return f.code;
}

// The registry's names with their holders, asked within a second of its own (a registry that does not answer
// leaves them empty). Called on any thread; its worker may outlive the call, as every worker may.
std::vector<ServiceEntry> holders(ServiceAccess& access) {
    auto entries = std::make_shared<std::vector<ServiceEntry>>();
    auto progress = std::make_shared<Progress>();
    if (!runUntil(Clock::now() + std::chrono::seconds(1), progress,
                  [&access, entries] { access.list(entries.get()); })) {
        return {};
    }
    return *entries;
}

// What the registry says of the process holding name when it is stopped or has ended, else empty.
std::string holderNote(ServiceAccess& access, const std::string& name) {
    for (const ServiceEntry& e : holders(access)) {
        if (e.name == name) return processNote(e.pid, e.state, printable(e.process));
    }
    return "";
}

// A death told with the holder's pid, where the registry still knows it.
void tellDeath(ServiceAccess& access, const std::string& name, Failure* f) {
    const size_t at = f->message.find(kEnded);
    if (f->error != "dead" || at == std::string::npos) return;
    const std::string note = holderNote(access, name);
    if (!note.empty()) f->message.replace(at, sizeof kEnded - 1, note);
}

// The failure of a time-out: what did not answer, and why where it shows (a stopped process).
Failure timedOut(ServiceAccess& access, const std::shared_ptr<Command>& c) {
    const Peer peer = c->progress->peer();
    std::string note = peer == Peer::Registry  ? access.registryNote()
                       : peer == Peer::Service ? holderNote(access, c->o.service)
                                               : "";
    // A live service that did not answer: what it does with the call, as its runtime tells.
    if (note.empty() && peer == Peer::Service && c->binder.get() != nullptr) note = callsNote(c->binder);
    return c->progress->timedOut(c->o.timeoutMs, note);
}

// Runs work for c on a worker and waits until c's deadline; the failure of a time-out, or of the work.
Failure within(ServiceAccess& access, const std::shared_ptr<Command>& c, std::function<void(Command&)> work) {
    if (!runUntil(c->deadline, c->progress, [c, work = std::move(work)] { work(*c); })) return timedOut(access, c);
    Failure f = c->failed;
    tellDeath(access, c->o.service, &f);
    return f;
}

// "'NAME' is not registered", with what is: the closest name, else a few of those registered, or none.
std::string notRegistered(ServiceAccess& access, const std::string& name) {
    std::vector<ServiceEntry> entries;
    std::string text = "'" + name + "' is not registered";
    if (access.list(&entries) != STATUS_OK) return text;
    std::vector<std::string> names;
    for (const ServiceEntry& e : entries) names.push_back(printable(e.name));
    if (names.empty()) return text + "; nothing is registered";
    const std::string closest = didYouMean(name, names);
    if (!closest.empty()) return text + closest;
    constexpr size_t kShown = 4;
    text += "; registered: ";
    for (size_t n = 0; n < std::min(kShown, names.size()); ++n) text += (n ? ", " : "") + names[n];
    if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more (tpctl list)";
    return text;
}

// Looks the service up into c.binder, polling until the deadline with --wait. On the worker.
bool lookUp(ServiceAccess& access, Command& c) {
    const std::string& name = c.o.service;
    const std::string notYet = "'" + name + "' was not registered";
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        c.progress->waitingFor("the service registry did not answer the lookup of '" + name + "'", "checkService",
                               Peer::Registry);
        binder_status_t status = STATUS_OK;
        c.binder = access.find(name, &status);
        if (c.binder.get() != nullptr) break;
        if (status != STATUS_OK) {
            c.failed = registryFailure(access, status);
            return false;
        }
        if (!c.o.wait || Clock::now() + pause >= c.deadline) {
            // Waited out, the name is known not to be there: a listing the deadline cuts short leaves that said.
            if (c.o.wait) {
                c.progress->waitingFor(notYet, "listServices", Peer::None, kExitNotFound);
            } else {
                c.progress->waitingFor("the service registry did not answer listServices", "listServices",
                                       Peer::Registry);
            }
            c.failed = failure(
                    kExitNotFound, "not found",
                    notRegistered(access, name) + (c.o.wait ? " (waited " + durationText(c.o.timeoutMs) + ")" : ""));
            return false;
        }
        c.progress->waitingFor(notYet, "checkService", Peer::None, kExitNotFound);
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
        c.failed = failure(kExitTransaction, "dead", "'" + name + "' is dead: " + kEnded);
    } else if (ping != STATUS_OK) {
        c.failed =
                failure(kExitTransaction, "transaction error", "'" + name + "' does not answer: " + statusText(ping));
    } else {
        c.failed = failure(kExitNotFound, "wrong interface",
                           "'" + name + "' is not a " + std::string(ITouchscreen::descriptor));
    }
    return false;
}

// A value outside the three known ones gives "unknown" and not an error, so that list still prints
// the entry.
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
    c->progress->waitingFor("the service registry did not answer listServices", "listServices", Peer::Registry);
    const Failure f = within(access, c, [&access, entries](Command& command) {
        const binder_status_t status = access.list(entries.get());
        if (status != STATUS_OK) command.failed = registryFailure(access, status);
    });
    if (f.code != kExitOk) return report(f, c->o, "listServices", out, err);
    if (entries->empty()) {
        // Said beside the output, which stays empty for scripts; naming the registry tells one asked by mistake.
        err << "tpctl: no service is registered with the service registry (" + access.transport() + ")\n";
        return kExitOk;
    }
    size_t width = 4;
    for (const ServiceEntry& e : *entries) width = std::max(width, e.name.size());
    if (c->o.longList && !c->o.json) {
        out << std::string("NAME") + std::string(width - 4, ' ') + "  "
            << "    PID    UID  PROCESS          STATE\n";
    }
    for (const ServiceEntry& e : *entries) {
        if (c->o.json) {
            out << jsonText(c->o.pretty, Json{{"service", e.name},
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
    const Failure f = within(access, c, [&access, &op, args, results](Command& command) {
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
        out << jsonText(c->o.pretty, Json{{"operation", op.name}, {"status", "ok"}, {"results", fields}}) << "\n";
    } else {
        out << op.name << ": ok\n";
        for (const Result& r : *results) out << "  " << r.name << " = " << valueText(r.value) << "\n";
    }
    return kExitOk;
}

// The binder library calls this with the pointer that was given to AIBinder_linkToDeath. It only
// wakes the printing loop through the sink and touches nothing else of the Command.
void onServiceDied(void* cookie) { static_cast<EventSink*>(cookie)->serviceDied(); }

// listen's --record: each event as a line of tp-service's script, its delay counted from the previous event's
// (the first's from when both callbacks were registered), so that tp-service --script FILE sends the same events
// at the same pace. Each line is flushed as it is written: a listen interrupted leaves what it received.
class Recorder {
   public:
    ~Recorder() {
        if (mFile != nullptr) std::fclose(mFile);
    }
    // False with *error when path cannot be written.
    bool open(const std::string& path, const std::string& service, std::string* error) {
        mPath = path;
        mFile = std::fopen(path.c_str(), "we");
        if (mFile == nullptr) return failed(error);
        std::fprintf(mFile, "# the events tpctl listen received from %s; tp-service --script %s sends them again\n",
                     printable(service).c_str(), printable(path).c_str());
        return std::fflush(mFile) == 0 || failed(error);
    }
    void start(Clock::time_point at) { mStart = at; }
    // Writes event number n; *note (else empty) says what could not be kept: an event no line holds is left out
    // as a comment, a pause over a script's longest delay shortened to it. False with *error on a write error.
    bool write(const Received& r, int64_t n, std::string* note, std::string* error) {
        note->clear();
        // Delays from the start, rounded once each, so that rounding does not add up over many events.
        const int64_t atMs = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::microseconds>(r.at - mStart).count() / 1000);
        int64_t after = std::max<int64_t>(0, atMs - mWrittenMs);
        if (after > kMaxDelayMs) {
            *note = "the pause before event " + std::to_string(n) + " is written as " + durationText(kMaxDelayMs) +
                    ", the longest a script takes";
            after = kMaxDelayMs;
        }
        ScriptEvent event = r.event;
        event.afterMs = static_cast<uint32_t>(after);
        std::string line, why;
        if (scriptLine(event, &line, &why)) {
            mWrittenMs += after;
        } else {
            *note = "event " + std::to_string(n) + " is left out: a script has no line for " + why;
            line = "# left out: " + printable(r.line);
        }
        return (std::fputs((line + "\n").c_str(), mFile) >= 0 && std::fflush(mFile) == 0) || failed(error);
    }

   private:
    bool failed(std::string* error) {
        *error = "--record " + mPath + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    std::string mPath;
    std::FILE* mFile = nullptr;
    Clock::time_point mStart;
    int64_t mWrittenMs = 0;  // the sum of the delays written
};

int cmdListen(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    Recorder recorder;
    if (std::string why; !c->o.record.empty() && !recorder.open(c->o.record, c->o.service, &why)) {
        return report(failure(kExitUsage, "record", why), c->o, "listen", out, err);
    }
    const Failure f = within(access, c, [&access](Command& command) {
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
    // The header and the footer go to standard error, so that standard output holds the events alone.
    if (!o.json) {
        std::string header = "listening to " + o.service;
        if (o.count >= 0) header += ", " + std::to_string(o.count) + " event" + (o.count == 1 ? "" : "s");
        if (o.listenMs >= 0) header += ", " + durationText(o.listenMs) + " at most";
        err << header + "\n" << std::flush;
    }
    recorder.start(Clock::now());
    access.onListening();
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.listenMs);
    int64_t received = 0;
    bool died = false;
    Received event;
    while (o.count < 0 || received < o.count) {
        if (!c->sink->next(&event, o.listenMs >= 0 ? &deadline : nullptr, &died)) break;
        ++received;
        out << event.line << std::endl;
        if (o.record.empty()) continue;
        std::string note, why;
        if (!recorder.write(event, received, &note, &why)) {
            c->death.reset();
            return report(failure(kExitUsage, "record", why), o, "listen", out, err);
        }
        if (!note.empty()) err << "tpctl: --record " + o.record + ": " + note + "\n" << std::flush;
    }
    c->death.reset();
    if (died) return report(failure(kExitTransaction, "dead", "'" + o.service + "' died"), o, "listen", out, err);
    if (o.count >= 0 && received < o.count) {
        Failure late = failure(kExitTimeout, "timeout",
                               std::to_string(received) + " of " + std::to_string(o.count) + " event" +
                                       (o.count == 1 ? "" : "s") + " arrived within " + durationText(o.listenMs));
        late.fields["received"] = received;
        return report(late, o, "listen", out, err);
    }
    if (!o.json) err << std::to_string(received) + " event" + (received == 1 ? "" : "s") + " received\n" << std::flush;
    return kExitOk;
}

// The failure of a dump or shell command that did not come back with STATUS_OK: the transport's, or the
// service's own status.
Failure descriptorCallFailure(const std::string& service, const std::string& operation, binder_status_t status) {
    Failure f;
    if (status == STATUS_DEAD_OBJECT) {
        f = failure(kExitTransaction, "dead", "'" + service + "' is dead: " + kEnded);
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

// The pointers lead into the strings of words, which must outlive the call and stay unchanged; the
// callers pass a Command's constant options, held by the worker. No null pointer closes the array,
// so its size has to be passed along.
std::vector<const char*> argumentArray(const std::vector<std::string>& words) {
    std::vector<const char*> array;
    for (const std::string& w : words) array.push_back(w.c_str());
    return array;
}

// Writes what the service sends through the pipe as it arrives (escaped, or kept for JSON) until the pipe's end,
// or until done ends and what was sent by then is read (a service that keeps its copy of the descriptor open
// cannot hold tpctl); *count receives the bytes read. False at the deadline.
bool copyDump(int fd, int done, Clock::time_point deadline, bool json, std::string* kept, size_t* count,
              std::ostream& out) {
    std::string held;  // a lead byte of a C1 control whose second byte has not come yet
    char last = '\n';
    char buffer[65536];
    bool draining = false;
    *count = 0;
    for (;;) {
        if (!draining) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p[2] = {{fd, POLLIN, 0}, {done, POLLIN, 0}};
            const int ready = poll(p, 2, static_cast<int>(std::min<int64_t>(left, 60000)));
            if (ready <= 0) continue;
            if (p[0].revents == 0) {
                // The call has returned: what it wrote is in the pipe, read without waiting for more.
                draining = true;
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            }
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        *count += static_cast<size_t>(n);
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
    if (!json && *count > 0 && last != '\n') out << "\n";
    out.flush();
    return true;
}

// Runs call (a dump or a shell command) on a worker with the write end of a pipe and copies what comes through it
// as copyDump does, until the call has returned and the pipe is read, or the deadline. The failure of a time-out,
// or of the call.
Failure throughPipe(ServiceAccess& access, const std::shared_ptr<Command>& c, const std::string& operation,
                    std::function<void(Command&, int fd)> call, std::string* kept, size_t* count, std::ostream& out) {
    int data[2], done[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
        return failure(kExitTransaction, "transaction error",
                       operation + ": no pipe for the service to write to: " + std::strerror(errno));
    }
    ndk::ScopedFileDescriptor reading(data[0]), finished(done[0]);
    // The worker's, closed when it ends: the end of done tells that the call has returned; writing is closed
    // as soon as it has, so that the pipe ends once the service's copy goes too.
    auto writing = std::make_shared<ndk::ScopedFileDescriptor>(data[1]);
    auto ending = std::make_shared<ndk::ScopedFileDescriptor>(done[1]);
    c->progress->waitingFor("the service registry did not answer the lookup of '" + c->o.service + "'", "checkService",
                            Peer::Registry);
    launch(c->progress, [c, &access, writing, ending, operation, call = std::move(call)] {
        if (!lookUp(access, *c)) return;
        c->waitingFor(operation);
        call(*c, writing->get());
        writing->set(-1);
    });
    writing.reset();
    ending.reset();
    if (!copyDump(reading.get(), finished.get(), c->deadline, c->o.json, kept, count, out) ||
        !c->progress->waitUntil(c->deadline)) {
        return timedOut(access, c);
    }
    Failure f = c->failed;
    tellDeath(access, c->o.service, &f);
    return f;
}

// The service's own dump, through a pipe, with the arguments after "--". A dump that writes nothing is told as
// none: a class without one answers STATUS_OK and writes nothing.
int cmdDump(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    std::string text;
    size_t count = 0;
    const Failure f = throughPipe(
            access, c, "dump",
            [](Command& command, int fd) {
                std::vector<const char*> args = argumentArray(command.o.passed);
                const binder_status_t status =
                        AIBinder_dump(command.binder.get(), fd, args.data(), static_cast<uint32_t>(args.size()));
                if (status != STATUS_OK) command.failed = descriptorCallFailure(command.o.service, "dump", status);
            },
            &text, &count, out);
    if (f.code != kExitOk) return report(f, c->o, "dump", out, err);
    if (count == 0) {
        return report(failure(kExitRemote, "no dump",
                              "'" + c->o.service + "' has no dump: it answered STATUS_OK and wrote nothing"),
                      c->o, "dump", out, err);
    }
    if (c->o.json) out << jsonText(c->o.pretty, Json{{"service", c->o.service}, {"dump", text}}) << "\n";
    return kExitOk;
}

// A shell command of the service with the access's output and error, and its input relayed (input_relay.h);
// fails with the command's status when it is not STATUS_OK. With --json the command's output is kept for the
// result's object, so that standard output holds JSON alone. The service is looked up within the time-out; the
// command itself, on a terminal's input, waits for as long as the person types unless --timeout is given.
int cmdShell(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    auto result = std::make_shared<binder_status_t>(STATUS_OK);
    const ShellDescriptors fds = access.shellDescriptors();
    Failure f = within(access, c, [&access](Command& command) { lookUp(access, command); });
    if (f.code != kExitOk) return report(f, c->o, "shell", out, err);
    if (!c->o.timeoutGiven && isatty(fds.in)) c->deadline = Clock::now() + std::chrono::hours(24 * 365 * 100);
    InputRelay relay;
    std::string problem;
    if (!relay.start(fds.in, &problem)) {
        return report(failure(kExitTransaction, "transaction error", "shell: " + problem), c->o, "shell", out, err);
    }
    c->progress = std::make_shared<Progress>();
    auto call = [input = relay.serviceEnd(), fds, result](Command& command, int output) {
        std::vector<const char*> args = argumentArray(command.o.passed);
        const binder_status_t status =
                ABinderHost_shellCommand(command.binder.get(), input->get(), output, fds.err, args.data(),
                                         static_cast<uint32_t>(args.size()), result.get());
        if (status != STATUS_OK) command.failed = descriptorCallFailure(command.o.service, "shell", status);
    };
    std::string text;
    size_t count = 0;
    f = c->o.json ? throughPipe(access, c, "shell", call, &text, &count, out)
                  : within(access, c, [call, fds](Command& command) {
                        command.waitingFor("shell");
                        call(command, fds.out);
                    });
    // A command given up on reads no more: its input ends here.
    relay.stop();
    if (f.code == kExitTimeout) f.message += "; its input ended there";
    if (f.code == kExitOk && *result == STATUS_INVALID_OPERATION) {
        // What a service without a shell command answers, and what a command may answer too.
        f = failure(kExitRemote, "command failed",
                    "shell: '" + c->o.service + "' answered " + statusText(*result) +
                            ": it has no shell command, or refused this one");
    } else if (f.code == kExitOk && *result != STATUS_OK) {
        std::string why = "shell: the command answered " + statusText(*result);
        // A service writes nothing for a caller it refuses: who was refused is said here.
        if (*result == STATUS_PERMISSION_DENIED) {
            why += ": uid " + std::to_string(geteuid()) +
                   " is refused (tp-service trusts a uid given with --allow-uid)";
        }
        f = failure(kExitRemote, "command failed", why);
    }
    if (f.code == kExitRemote) {
        f.fields["result"] = *result;
        f.fields["resultName"] = statusName(*result);
    }
    if (c->o.json) f.fields["output"] = text;
    if (f.code != kExitOk) return report(f, c->o, "shell", out, err);
    if (c->o.json) {
        out << jsonText(c->o.pretty, Json{{"service", c->o.service},
                                          {"result", *result},
                                          {"resultName", statusName(*result)},
                                          {"output", text}})
            << "\n";
    }
    return kExitOk;
}

// monitor NAME...: each name looked up as every command looks one up; no name: every process of this uid (of any,
// for root) that holds a name, through the first name it holds. Then watched (monitor.h).
int cmdMonitor(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    MonitorRequest request = c->o.monitor;
    request.json = c->o.json;
    request.pretty = c->o.pretty;
    request.ms = c->o.listenMs;
    request.count = c->o.count;
    if (!request.read.empty()) return readMonitor(request, out, err);
    auto targets = std::make_shared<std::vector<MonitorTarget>>();
    c->progress->waitingFor("the service registry did not answer listServices", "listServices", Peer::Registry);
    const Failure f = within(access, c, [&access, targets](Command& command) {
        std::vector<ServiceEntry> entries;
        const binder_status_t status = access.list(&entries);
        if (status != STATUS_OK) {
            command.failed = registryFailure(access, status);
            return;
        }
        std::vector<std::string> names = command.o.names;
        if (names.empty()) {
            std::vector<pid_t> seen;
            for (const ServiceEntry& e : entries) {
                const bool mine = geteuid() == 0 || e.uid == geteuid();
                if (!mine || e.state == ABINDERHOST_HOLDER_DEAD ||
                    std::find(seen.begin(), seen.end(), e.pid) != seen.end()) {
                    continue;
                }
                seen.push_back(e.pid);
                names.push_back(e.name);
            }
        }
        for (const std::string& name : names) {
            Options options = command.o;
            options.service = name;
            Command one(options);
            one.progress = command.progress;
            one.deadline = command.deadline;
            if (!lookUp(access, one)) {
                command.failed = one.failed;
                return;
            }
            pid_t pid = 0;
            for (const ServiceEntry& e : entries) {
                if (e.name == name) pid = e.pid;
            }
            targets->push_back({name, pid, one.binder});
        }
    });
    if (f.code != kExitOk) return report(f, c->o, "monitor", out, err);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c->deadline - Clock::now()).count();
    return runMonitor(*targets, request, std::max<int64_t>(left, 1), out, err);
}

// calls [NAME]: the calls the service's process serves now.
int cmdCalls(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    auto calls = std::make_shared<std::vector<ABinderHost_CallInFlight>>();
    const Failure f = within(access, c, [&access, calls](Command& command) {
        if (!lookUp(access, command)) return;
        command.waitingFor("listCalls");
        const binder_status_t status = ABinderHost_listCalls(
                command.binder.get(),
                [](const ABinderHost_CallInFlight* call, void* context) {
                    static_cast<std::vector<ABinderHost_CallInFlight>*>(context)->push_back(*call);
                },
                calls.get());
        if (status == STATUS_PERMISSION_DENIED) {
            command.failed = failure(
                    kExitRemote, "permission denied",
                    "'" + command.o.service + "' belongs to another uid: only its own uid and root may list its calls");
        } else if (status != STATUS_OK) {
            command.failed = failure(kExitTransaction, "transaction error",
                                     "listCalls: the call did not get through: " + statusText(status));
        }
    });
    if (f.code != kExitOk) return report(f, c->o, "listCalls", out, err);
    if (calls->empty() && !c->o.json) err << "tpctl: '" + c->o.service + "' is serving no call now\n";
    printCalls(*calls, c->o.json, c->o.pretty, out);
    return kExitOk;
}

// replay CAPTURE [--to NAME]: the capture's calls to the service again (monitor.h).
int cmdReplay(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    const Failure f = within(access, c, [&access](Command& command) { lookUp(access, command); });
    if (f.code != kExitOk) return report(f, c->o, "replay", out, err);
    return runReplay(c->o.capture, c->o.service, c->binder, c->o.timeoutMs, c->o.json, out, err);
}

// The service looked up as every command looks it up, then fuzzed (fuzz.h).
int cmdFuzz(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    const Failure f = within(access, c, [&access](Command& command) { lookUp(access, command); });
    if (f.code != kExitOk) return report(f, c->o, "fuzz", out, err);
    return runFuzz(c->o.service, c->binder, c->o.timeoutMs, c->o.fuzz, access, out, err);
}

int cmdVersion(ServiceAccess& access, const std::shared_ptr<Command>& c, std::ostream& out, std::ostream& err) {
    const Failure f = within(access, c, [&access](Command& command) {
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
        out << jsonText(c->o.pretty, r) << "\n";
    } else {
        out << c->o.service << ": " << ITouchscreen::descriptor << " version " << r["version"].get<int32_t>()
            << ", hash " << printable(r["hash"].get<std::string>()) << "\n";
    }
    return kExitOk;
}

// The interfaces tpctl speaks, from their wire tables: no service is asked.
int cmdDescribe(const Options& o, std::ostream& out) {
    for (const Interface& i : interfaces()) {
        if (o.json) {
            Json operations = Json::array();
            for (const Operation& op : i.operations) {
                Json params = Json::array();
                for (const Param& p : op.params) {
                    params.push_back(Json{
                            {"name", p.name}, {"type", p.type}, {"direction", p.kind == Kind::Length ? "out" : "in"}});
                }
                operations.push_back(Json{{"name", op.name},
                                          {"code", op.code},
                                          {"oneway", i.oneway},
                                          {"params", params},
                                          {"result", op.result}});
            }
            out << jsonText(o.pretty, Json{{"descriptor", i.descriptor},
                                           {"version", i.version},
                                           {"hash", *i.hash},
                                           {"operations", operations}})
                << "\n";
            continue;
        }
        out << "interface " << i.descriptor << " version " << i.version << ", hash " << *i.hash << "\n";
        for (const Operation& op : i.operations) {
            std::string params;
            for (const Param& p : op.params) {
                params += std::string(params.empty() ? "" : ", ") + (p.kind == Kind::Length ? "out " : "") + p.type +
                          " " + p.name;
            }
            char code[8];
            std::snprintf(code, sizeof code, "%3u", static_cast<unsigned>(op.code));
            out << "  " << code << "  " << (i.oneway ? "oneway " : "") << op.result << " " << op.name << "(" << params
                << ")\n";
        }
    }
    return kExitOk;
}

// ---- The command line -----------------------------------------------------------------------------------------

const std::vector<std::string> kCommands = {"list",     "call", "listen",  "dump",  "shell", "version",
                                            "describe", "fuzz", "monitor", "calls", "replay"};

// The options of every command, and those of command's own ("list": --long; "listen": --seconds, --count,
// --timestamps; "call": --json-args; "fuzz": --seconds, --seed, --replay).
OptionParser optionsOf(const std::string& command, Options* o) {
    OptionParser parser;
    parser.flag("json", 'j', &o->json)
            .flag("pretty", 0, &o->pretty)
            .value("service", 0, nonEmptyInto(&o->service, "a name"))
            .value("timeout", 't',
                   [o](const std::string& value, std::string* error) {
                       o->timeoutGiven = true;
                       return parseDuration(value, 1, 86400000, &o->timeoutMs, error);
                   })
            .flag("wait", 0, &o->wait)
            .flag("verbose", 'v', &o->verbose)
            .flag("help", 'h', &o->help)
            .flag("version", 'V', &o->version);
    addEndpointOptions(&parser, &o->endpoint);
    if (command == "list") parser.flag("long", 'l', &o->longList);
    if (command == "listen" || command == "monitor") {
        parser.value("seconds", 0, [o](const std::string& value, std::string* error) {
                  return parseDuration(value, 0, 86400000, &o->listenMs, error);
              }).value("count", 0, [o](const std::string& value, std::string* error) {
            if (parseInteger(value, 0, 1000000000, &o->count)) return true;
            *error = "takes a count from 0 to 1000000000, not '" + value + "': " + numberProblem(value, 0, 1000000000);
            return false;
        });
    }
    if (command == "listen") {
        parser.flag("timestamps", 0, &o->timestamps).value("record", 0, nonEmptyInto(&o->record, "a file"));
    }
    if (command == "monitor") addMonitorOptions(&parser, &o->monitor);
    if (command == "replay") parser.value("to", 0, nonEmptyInto(&o->service, "a name"));
    if (command == "fuzz") addFuzzOptions(&parser, &o->fuzz);
    if (command == "call") {
        parser.value("json-args", 0, [o](const std::string& value, std::string*) {
            o->jsonArgs = value;
            o->jsonArgsGiven = true;
            return true;
        });
    }
    return parser;
}

// Reads all of fd, at most limit bytes; false with *error past it or on a read error.
bool readAll(int fd, size_t limit, std::string* text, std::string* error) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > limit) {
            *error = "is over " + std::to_string(limit) + " bytes";
            return false;
        }
    }
}

}  // namespace

std::string tpctlUsage() {
    std::string text =
            "usage: tpctl [OPTIONS] COMMAND [ARGS...]\n"
            "commands:\n"
            "  list [-l|--long]                  the names registered with the service registry; --long adds the\n"
            "                                    process holding each (pid, uid, name, alive/stopped/dead)\n"
            "  call OPERATION ARGS...            one operation of the service, its status and results\n"
            "  call OPERATION --json-args JSON   the same with the arguments as a JSON object by parameter name\n"
            "                                    (or an array in order); JSON \"-\" reads it from standard input\n"
            "  listen [--seconds TIME] [--count N] [--timestamps] [--record FILE]\n"
            "                                    registers both callbacks and prints each event as it arrives;\n"
            "                                    --record writes them to FILE as a tp-service script, their\n"
            "                                    delays included (tp-service --script FILE sends them again)\n"
            "  dump [SERVICE] [-- ARGS...]       the service's own dump (of any interface), given ARGS\n"
            "  shell [SERVICE] [-- ARGS...]      runs the service's shell command ARGS with this terminal's\n"
            "                                    input (relayed; on a terminal no time-out unless --timeout is\n"
            "                                    given), output and error; fails when the command does\n"
            "  version                           the interface version and hash of the service\n"
            "  monitor [NAME...] [--op OP] [--uid UID] [--seconds TIME] [--count N] [--write FILE] [--buffer BYTES]\n"
            "                                    every transaction the processes holding NAMEs (default: every\n"
            "                                    process of this uid holding a name) serve and make, decoded: time,\n"
            "                                    direction, caller, operation, arguments, status, results, duration\n"
            "                                    and descriptors carried; --op and --uid (repeatable) keep only\n"
            "                                    those; --write keeps them in a pcapng capture; --buffer: what\n"
            "                                    each process may queue for the monitor before it drops (4 MiB)\n"
            "  monitor --read FILE [--op OP] [--uid UID] [--count N]\n"
            "                                    a capture, shown as it was seen\n"
            "  calls [NAME]                      the transactions the service is serving now: age, thread, caller\n"
            "                                    and operation\n"
            "  replay CAPTURE [--to NAME]        sends the calls a capture saw a service serve to NAME (default\n"
            "                                    --service) again, and reports each reply that differs\n"
            "  describe                          the interfaces tpctl speaks: each operation's code, parameters and\n"
            "                                    result, and which are one-way (no service is asked)\n" +
            std::string(kFuzzUsage) +
            "options (before or after the command; for call, before OPERATION; for dump and shell, before \"--\"):\n"
            "  -j, --json        one JSON object per result, event or error\n"
            "  --pretty          JSON indented, over several lines (implies --json)\n"
            "  --service NAME    the service to use (default " +
            std::string(kDefaultService) +
            ")\n"
            "  -t, --timeout TIME  how long the registry and the service may take to answer, all of a command's\n"
            "                    requests together (1ms to 86400 s, default " +
            std::to_string(kDefaultTimeoutSeconds) +
            " s)\n"
            "  --wait            wait, within the timeout, for the service to be registered\n"
            "  --transport NAME  driver or socket: how services are reached (default: $BINDER_TRANSPORT, else the\n"
            "                    binder driver where a device is, else sockets)\n"
            "  --device PATH     the binder device (default: $BINDER_DEVICE, else /dev/binder); implies the driver\n"
            "  --socket PATH     the registry's socket (default: $BINDER_SOCKET, else as servicemanager finds it);\n"
            "                    implies sockets\n"
            "  -v, --verbose     say on standard error what services are reached through (the binder driver or\n"
            "                    sockets, and which)\n"
            "  -h, --help        this text\n"
            "  -V, --version     tpctl's version\n"
            "An option's value follows it as the next word or after '=' (--timeout=2). TIME: seconds (2, 0.5), or\n"
            "with a unit (500ms, 1.5s, 2m). listen's --timestamps puts each event's time (UTC) before it; JSON\n"
            "events always carry it. call OPERATION --help prints the operation's usage; after a \"--\" every word\n"
            "is an argument as it is (tpctl call hwTsSetAftConfig -- --help sends \"--help\").\n" +
            std::string(kNumberSyntax) +
            "; bool: true/false, 1/0, on/off;\n"
            "length: 0.." +
            std::to_string(kMaxLength) + ", the size of the array asked for. Operations:\n";
    for (const Operation& op : operations()) text += "  " + signature(op) + "\n";
    text += "exit codes: 0 ok, 2 usage error (or listen's --record FILE cannot be written), 3 the name is not\n"
            "registered (or holds another interface), 4 transaction error (the call did not reach the service, or\n"
            "it died), 5 the service answered an error status (or shell's command failed, or it has no dump or\n"
            "shell command, or a replayed reply differs), 6 no answer within --timeout (or listen's or monitor's\n"
            "--count not reached within --seconds), 7 no usable binder device or no registry,\n" +
            std::string(kFuzzExitCodes) + "\n";
    return text;
}

int runTpctl(const std::vector<std::string>& args, ServiceAccess& access, std::ostream& out, std::ostream& err) {
    Options o;
    size_t at = 0;
    std::string error;
    if (!optionsOf("", &o).take(args, &at, &error)) return usageError(err, error);
    if (at >= args.size() || args[at] == "--") {
        if (o.version) {
            out << "tpctl " << TP_VERSION << "\n";
            return kExitOk;
        }
        if (o.help) {
            out << tpctlUsage();
            return kExitOk;
        }
        return usageError(err, at >= args.size() ? "missing COMMAND" : "missing COMMAND before '--'");
    }
    const std::string command = args[at++];
    if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) {
        return usageError(err, "unknown command '" + command + "'" + didYouMean(command, kCommands));
    }
    const OptionParser parser = optionsOf(command, &o);
    std::vector<std::string> words;
    if (command == "call") {
        if (!parser.take(args, &at, &error)) return usageError(err, error);
        // After OPERATION, -h or --help asks for its usage and --json-args gives the arguments; after a "--"
        // every word is an argument as it is.
        bool literal = false;
        for (size_t n = at; n < args.size(); ++n) {
            const std::string& word = args[n];
            if (!literal && !words.empty() && word == "--") {
                literal = true;
            } else if (!literal && !words.empty() && (word == "-h" || word == "--help")) {
                o.help = true;
            } else if (!literal && !words.empty() && word.rfind("--json-args", 0) == 0 &&
                       (word.size() == 11 || word[11] == '=')) {
                size_t next = n;
                if (!parser.take(args, &next, &error)) return usageError(err, error);
                n = next - 1;
            } else {
                words.push_back(word);
            }
        }
    } else if (command == "fuzz") {
        // [NAME], options around it.
        if (!parser.take(args, &at, &error)) return usageError(err, error);
        if (at < args.size() && args[at] != "--") o.service = args[at++];
        if (!parser.take(args, &at, &error)) return usageError(err, error);
        if (at < args.size()) return usageError(err, "fuzz takes [NAME], not '" + args[at] + "' as well");
        if (o.json || o.pretty) return usageError(err, "fuzz reports in text, not JSON");
    } else if (command == "monitor" || command == "calls" || command == "replay") {
        // monitor [NAME...], calls [NAME], replay CAPTURE: options around the words.
        while (at < args.size()) {
            if (!parser.take(args, &at, &error)) return usageError(err, error);
            if (at < args.size() && args[at] == "--") ++at;
            if (at < args.size()) words.push_back(args[at++]);
        }
        if (command == "calls" && words.size() > 1)
            return usageError(err, "calls takes [NAME], not '" + words[1] + "' as well");
        if (command == "calls" && !words.empty()) o.service = words[0];
        if (command == "monitor") o.names = words;
        if (command == "replay" && words.size() != 1 && !o.help) {
            return usageError(err, words.empty() ? "replay needs a CAPTURE (tpctl monitor --write FILE makes one)"
                                                 : "replay takes one CAPTURE, not '" + words[1] + "' as well");
        }
        if (command == "replay" && !words.empty()) o.capture = words[0];
        if (command == "monitor" && !o.monitor.read.empty() && !words.empty()) {
            return usageError(err, "monitor --read takes no NAME: it reads the capture alone");
        }
        words.clear();
    } else if (command == "dump" || command == "shell") {
        // [SERVICE] [-- ARGS...], options around SERVICE.
        if (!parser.take(args, &at, &error)) return usageError(err, error);
        if (at < args.size() && args[at] != "--") {
            o.service = args[at++];
            if (!parser.take(args, &at, &error)) return usageError(err, error);
        }
        if (at < args.size() && args[at] != "--") {
            return usageError(err, command + " takes [SERVICE] [-- ARGS...], not '" + args[at] + "' as well");
        }
        if (at < args.size()) o.passed.assign(args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    } else {
        if (!parser.take(args, &at, &error)) return usageError(err, error);
        if (at < args.size() && args[at] == "--") ++at;
        if (at < args.size()) return usageError(err, command + " takes no argument, not '" + args[at] + "'");
    }
    if (!checkEndpoint(o.endpoint, &error)) return usageError(err, error);
    o.json = o.json || o.pretty;
    if (o.help) {
        const Operation* op = words.empty() ? nullptr : findOperation(words[0]);
        out << (op != nullptr ? "usage: tpctl call " + signature(*op) + "\n" : tpctlUsage());
        return kExitOk;
    }
    if (o.version) {
        out << "tpctl " << TP_VERSION << "\n";
        return kExitOk;
    }
    if (command == "describe") return cmdDescribe(o, out);
    const Operation* op = nullptr;
    std::vector<Value> values;
    if (command == "call") {
        if (words.empty()) return usageError(err, "call needs an OPERATION");
        op = findOperation(words[0]);
        if (op == nullptr) {
            const std::string hint = unknownOperationHint(words[0]);
            return usageError(err, "unknown operation '" + words[0] + "'" +
                                           (hint.empty() ? " (tpctl describe lists the operations)" : hint));
        }
        bool parsed = false;
        if (o.jsonArgsGiven) {
            if (words.size() > 1) {
                return usageError(err,
                                  std::string(op->name) + " takes its arguments as words or --json-args, not both");
            }
            std::string text = o.jsonArgs;
            if (text == "-") {
                text.clear();
                if (!readAll(access.shellDescriptors().in, 1 << 20, &text, &error)) {
                    err << "tpctl: --json-args -: standard input " << error << "\n";
                    return kExitUsage;
                }
            }
            parsed = parseJsonArgs(*op, text, &values, &error);
        } else {
            parsed = parseArgs(*op, std::vector<std::string>(words.begin() + 1, words.end()), &values, &error);
        }
        if (!parsed) {
            err << "tpctl: " << error << "\n";
            return kExitUsage;
        }
    }
    access.useEndpoint(o.endpoint);
    auto c = std::make_shared<Command>(o);
    c->deadline = Clock::now() + std::chrono::milliseconds(o.timeoutMs);
    // One write, so that the line stays whole beside other programs writing to the same terminal.
    if (o.verbose) err << "tpctl: reaching services through " + access.transport() + "\n";
    if (command == "call") return cmdCall(*op, values, access, c, out, err);
    if (command == "list") return cmdList(access, c, out, err);
    if (command == "listen") return cmdListen(access, c, out, err);
    if (command == "dump") return cmdDump(access, c, out, err);
    if (command == "shell") return cmdShell(access, c, out, err);
    if (command == "fuzz") return cmdFuzz(access, c, out, err);
    if (command == "monitor") return cmdMonitor(access, c, out, err);
    if (command == "calls") return cmdCalls(access, c, out, err);
    if (command == "replay") return cmdReplay(access, c, out, err);
    return cmdVersion(access, c, out, err);
}

bool runBounded(int64_t ms, std::function<void()> work) {
    return runUntil(Clock::now() + std::chrono::milliseconds(ms), std::make_shared<Progress>(), std::move(work));
}

void waitForAbandonedCallsForTesting() {
    // There is no time limit: a call that does not return blocks this for good, so a test must
    // first let the calls it gave up on come to an end.
    std::unique_lock<std::mutex> lock(abandoned().mutex);
    abandoned().none.wait(lock, [] { return abandoned().running == 0; });
}

}  // namespace tptools
