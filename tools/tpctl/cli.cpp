#include "cli.h"

#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "json.h"
#include "operations.h"

namespace tptools {

using aidl::vendor::quarn::hardware::tp::BnTPCallback;
using aidl::vendor::quarn::hardware::tp::BnTPGripCallback;
using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using aidl::vendor::quarn::hardware::tp::ITPCallback;
using aidl::vendor::quarn::hardware::tp::ITPGripCallback;

namespace {

struct Options {
    bool json = false;
    bool wait = false;
    bool help = false;
    std::string service = kDefaultService;
    long seconds = -1;
    long count = -1;
};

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
    bool next(std::string* line, const std::chrono::steady_clock::time_point* deadline, bool* died) {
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
        mSink->push(mSink->json() ? JsonObject().add("event", "touch").add("x", x).add("y", y).str()
                                  : "touch x=" + std::to_string(x) + " y=" + std::to_string(y));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override {
        mSink->push(mSink->json()
                        ? JsonObject().add("event", "tp").add("first", first).add("second", second).add("text", text).str()
                        : "tp " + std::to_string(first) + " " + std::to_string(second) + " " + valueText(text));
        return ndk::ScopedAStatus::ok();
    }

   private:
    std::shared_ptr<EventSink> mSink;
};

class GripPrinter : public BnTPGripCallback {
   public:
    explicit GripPrinter(std::shared_ptr<EventSink> sink) : mSink(std::move(sink)) {}
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override {
        mSink->push(mSink->json() ? JsonObject().add("event", "grip").add("data", data).str()
                                  : "grip " + valueText(data));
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

int usageError(std::ostream& err, const std::string& message) {
    err << "tpctl: " << message << "\n(tpctl --help lists the commands)\n";
    return kExitUsage;
}

bool parseCount(const std::string& word, long* out) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(word.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < 0 || value > 1000000000L) return false;
    *out = value;
    return true;
}

// Takes the options at args[*at...]; stops at the first word that is not one. allowListen: --seconds/--count.
bool takeOptions(const std::vector<std::string>& args, size_t* at, Options* options, bool allowListen,
                 std::string* error) {
    while (*at < args.size()) {
        const std::string& arg = args[*at];
        auto value = [&](std::string* out) {
            if (*at + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            *out = args[++*at];
            return true;
        };
        std::string v;
        if (arg == "--json") {
            options->json = true;
        } else if (arg == "--wait") {
            options->wait = true;
        } else if (arg == "-h" || arg == "--help") {
            options->help = true;
        } else if (arg == "--service") {
            if (!value(&options->service)) return false;
        } else if (allowListen && (arg == "--seconds" || arg == "--count")) {
            if (!value(&v)) return false;
            long* target = arg == "--seconds" ? &options->seconds : &options->count;
            if (!parseCount(v, target)) {
                *error = arg + " takes a whole number, not '" + v + "'";
                return false;
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            *error = "unknown option '" + arg + "'";
            return false;
        } else {
            if (arg == "--") ++*at;
            return true;
        }
        ++*at;
    }
    return true;
}

std::string statusText(const ndk::ScopedAStatus& status) {
    std::string text = status.getDescription();
    return text.empty() ? "error" : text;
}

// 0, 4 or 5 for a status, as the exit codes say.
int exitFor(const ndk::ScopedAStatus& status) {
    if (status.isOk()) return kExitOk;
    if (status.getExceptionCode() == EX_TRANSACTION_FAILED) return kExitTransaction;
    return kExitRemote;
}

void printStatusError(const std::string& what, const ndk::ScopedAStatus& status, const Options& o, std::ostream& out) {
    if (o.json) {
        out << JsonObject()
                   .add("operation", what)
                   .add("status", exitFor(status) == kExitTransaction ? "transaction error" : "remote error")
                   .add("exception", static_cast<int32_t>(status.getExceptionCode()))
                   .add("statusCode", static_cast<int32_t>(status.getStatus()))
                   .add("serviceSpecific", status.getServiceSpecificError())
                   .add("message", std::string(status.getMessage()))
                   .str()
            << "\n";
    } else {
        out << what << ": " << (exitFor(status) == kExitTransaction ? "transaction error" : "remote error") << ": "
            << statusText(status) << "\n";
    }
}

std::shared_ptr<ITouchscreen> connect(ServiceAccess& access, const Options& o, ndk::SpAIBinder* binder,
                                      std::ostream& err, int* code) {
    *binder = access.find(o.service, o.wait);
    if (binder->get() == nullptr) {
        err << "tpctl: service '" << o.service << "' not found\n";
        *code = kExitNotFound;
        return nullptr;
    }
    std::shared_ptr<ITouchscreen> ts = ITouchscreen::fromBinder(*binder);
    if (ts == nullptr) {
        // fromBinder is null too when the interface query did not get through: a ping tells that apart.
        const binder_status_t ping = AIBinder_ping(binder->get());
        if (ping != STATUS_OK) {
            err << "tpctl: service '" << o.service << "' does not answer (its process died, or the call failed): "
                << ndk::ScopedAStatus::fromStatus(ping).getDescription() << "\n";
            *code = kExitTransaction;
        } else {
            err << "tpctl: service '" << o.service << "' is not an " << ITouchscreen::descriptor << "\n";
            *code = kExitNotFound;
        }
    }
    return ts;
}

int cmdList(ServiceAccess& access, const Options& o, std::ostream& out, std::ostream& err) {
    std::vector<std::string> names;
    const binder_status_t status = access.list(&names);
    if (status != STATUS_OK) {
        err << "tpctl: the service registry cannot be reached (status " << status << ")\n";
        return status == STATUS_NO_INIT || status == STATUS_DEAD_OBJECT ? kExitNotFound : kExitTransaction;
    }
    for (const std::string& name : names) {
        if (o.json) {
            out << JsonObject().add("service", name).str() << "\n";
        } else {
            out << name << "\n";
        }
    }
    return kExitOk;
}

int cmdCall(const std::vector<std::string>& words, ServiceAccess& access, const Options& o, std::ostream& out,
            std::ostream& err) {
    if (words.empty()) return usageError(err, "call needs an OPERATION");
    const Operation* op = findOperation(words[0]);
    if (op == nullptr) return usageError(err, "unknown operation '" + words[0] + "'");
    std::vector<Value> args;
    std::string error;
    if (!parseArgs(*op, std::vector<std::string>(words.begin() + 1, words.end()), &args, &error)) {
        err << "tpctl: " << error << "\n";
        return kExitUsage;
    }
    ndk::SpAIBinder binder;
    int code = kExitOk;
    std::shared_ptr<ITouchscreen> ts = connect(access, o, &binder, err, &code);
    if (ts == nullptr) return code;
    auto sink = std::make_shared<EventSink>(o.json);
    SinkCallbacks callbacks(sink);
    // A registered callback is this process's object: serve the calls that reach it.
    const std::string name = op->name;
    if (name == "hwTsSetCallback" || name == "hwTsSetGripCallback") access.serveCallbacks();
    std::vector<Result> results;
    ndk::ScopedAStatus status = op->call(*ts, args, &callbacks, &results);
    if (!status.isOk()) {
        printStatusError(op->name, status, o, out);
        return exitFor(status);
    }
    if (o.json) {
        JsonObject fields;
        for (const Result& r : results) {
            std::visit([&](const auto& v) { fields.add(r.name, v); }, r.value);
        }
        out << JsonObject().add("operation", op->name).add("status", "ok").addRaw("results", fields.str()).str()
            << "\n";
    } else {
        out << op->name << ": ok\n";
        for (const Result& r : results) out << "  " << r.name << " = " << valueText(r.value) << "\n";
    }
    return kExitOk;
}

void onServiceDied(void* cookie) { static_cast<EventSink*>(cookie)->serviceDied(); }

int cmdListen(ServiceAccess& access, const Options& o, std::ostream& out, std::ostream& err) {
    ndk::SpAIBinder binder;
    int code = kExitOk;
    std::shared_ptr<ITouchscreen> ts = connect(access, o, &binder, err, &code);
    if (ts == nullptr) return code;
    access.serveCallbacks();
    auto sink = std::make_shared<EventSink>(o.json);
    SinkCallbacks callbacks(sink);
    // Linked before the registrations, so that a death at any point after them is told; for the time of the
    // listen only: the recipient's deletion (declared after sink) ends the link before sink goes.
    std::unique_ptr<AIBinder_DeathRecipient, void (*)(AIBinder_DeathRecipient*)> death(
            AIBinder_DeathRecipient_new(onServiceDied), AIBinder_DeathRecipient_delete);
    if (AIBinder_isRemote(binder.get()) && AIBinder_linkToDeath(binder.get(), death.get(), sink.get()) != STATUS_OK) {
        // A link fails for a binder whose process is gone.
        err << "tpctl: the service died\n";
        return kExitTransaction;
    }
    int32_t result = 0;
    ndk::ScopedAStatus status = ts->hwTsSetCallback(callbacks.touch(), &result);
    if (status.isOk()) status = ts->hwTsSetGripCallback(callbacks.grip(), &result);
    if (!status.isOk()) {
        printStatusError("listen", status, o, out);
        return exitFor(status);
    }
    if (!o.json) {
        out << "listening to " << o.service;
        if (o.count >= 0) out << ", " << o.count << " event" << (o.count == 1 ? "" : "s");
        if (o.seconds >= 0) out << ", " << o.seconds << " s at most";
        out << std::endl;
    }
    access.onListening();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
    long received = 0;
    bool died = false;
    std::string line;
    while (o.count < 0 || received < o.count) {
        if (!sink->next(&line, o.seconds >= 0 ? &deadline : nullptr, &died)) break;
        ++received;
        out << line << std::endl;
    }
    death.reset();
    if (died) {
        err << "tpctl: the service died\n";
        return kExitTransaction;
    }
    if (!o.json) out << received << " event" << (received == 1 ? "" : "s") << " received" << std::endl;
    return kExitOk;
}

// The service's dump through a descriptor where the transport passes one, else its "dump" command.
int cmdDump(ServiceAccess& access, const Options& o, std::ostream& out, std::ostream& err) {
    ndk::SpAIBinder binder;
    int code = kExitOk;
    std::shared_ptr<ITouchscreen> ts = connect(access, o, &binder, err, &code);
    if (ts == nullptr) return code;
    std::string text;
    bool done = false;
    if (FILE* file = std::tmpfile()) {
        if (AIBinder_dump(binder.get(), fileno(file), nullptr, 0) == STATUS_OK) {
            std::rewind(file);
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
            done = !text.empty();
        }
        std::fclose(file);
    }
    if (!done) {
        aidl::vendor::quarn::hardware::tp::ITPIntString record;
        ndk::ScopedAStatus status = ts->hwTsRunCommand("dump", "", &record);
        if (!status.isOk()) {
            printStatusError("dump", status, o, out);
            return exitFor(status);
        }
        text = record.stringValue;
    }
    if (o.json) {
        out << JsonObject().add("service", o.service).add("dump", text).str() << "\n";
    } else {
        out << text;
        if (!text.empty() && text.back() != '\n') out << "\n";
    }
    return kExitOk;
}

int cmdVersion(ServiceAccess& access, const Options& o, std::ostream& out, std::ostream& err) {
    ndk::SpAIBinder binder;
    int code = kExitOk;
    std::shared_ptr<ITouchscreen> ts = connect(access, o, &binder, err, &code);
    if (ts == nullptr) return code;
    int32_t version = 0;
    std::string hash;
    ndk::ScopedAStatus status = ts->getInterfaceVersion(&version);
    if (status.isOk()) status = ts->getInterfaceHash(&hash);
    if (!status.isOk()) {
        printStatusError("version", status, o, out);
        return exitFor(status);
    }
    if (o.json) {
        out << JsonObject()
                   .add("service", o.service)
                   .add("descriptor", ITouchscreen::descriptor)
                   .add("version", version)
                   .add("hash", hash)
                   .str()
            << "\n";
    } else {
        out << o.service << ": " << ITouchscreen::descriptor << " version " << version << ", hash " << hash
            << "\n";
    }
    return kExitOk;
}

}  // namespace

std::string tpctlUsage() {
    std::string text =
            "usage: tpctl [OPTIONS] COMMAND [ARGS...]\n"
            "commands:\n"
            "  list                              the names registered with the service registry\n"
            "  call OPERATION ARGS...            one operation of the service, its status and results\n"
            "  listen [--seconds N] [--count N]  registers both callbacks and prints each event as it arrives\n"
            "  dump                              the service's current state\n"
            "  version                           the interface version and hash of the service\n"
            "options (before or after the command; for call, before OPERATION):\n"
            "  --json            one JSON object per result or event\n"
            "  --service NAME    the service to use (default " +
            std::string(kDefaultService) +
            ")\n"
            "  --wait            wait a few seconds for the service to be registered\n"
            "  -h, --help        this text\n"
            "call OPERATION --help prints the operation's usage; after a \"--\" every word is an argument as it is\n"
            "(tpctl call hwTsSetAftConfig -- --help sends \"--help\").\n"
            "operations (int32: decimal -2147483648..2147483647, or 0x hex up to 0xffffffff, taken as the 32-bit\n"
            "pattern; bool: true/false, 1/0, on/off; length: 0..4096, the size of the array asked for):\n";
    for (const Operation& op : operations()) text += "  " + signature(op) + "\n";
    text += "exit codes: 0 ok, 2 usage error, 3 service not found (or another interface), 4 transaction error (the\n"
            "call did not reach the service, or it died), 5 the service answered an error status\n";
    return text;
}

int runTpctl(const std::vector<std::string>& args, ServiceAccess& access, std::ostream& out, std::ostream& err) {
    Options o;
    size_t at = 0;
    std::string error;
    if (!takeOptions(args, &at, &o, false, &error)) return usageError(err, error);
    if (at >= args.size()) {
        if (o.help) {
            out << tpctlUsage();
            return kExitOk;
        }
        return usageError(err, "missing COMMAND");
    }
    const std::string command = args[at++];
    if (command == "call") {
        if (!takeOptions(args, &at, &o, false, &error)) return usageError(err, error);
        std::vector<std::string> words;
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
        if (o.help) {
            if (!words.empty()) {
                if (const Operation* op = findOperation(words[0])) {
                    out << "usage: tpctl call " << signature(*op) << "\n";
                    return kExitOk;
                }
            }
            out << tpctlUsage();
            return kExitOk;
        }
        return cmdCall(words, access, o, out, err);
    }
    const bool listen = command == "listen";
    if (!takeOptions(args, &at, &o, listen, &error)) return usageError(err, error);
    if (at < args.size()) return usageError(err, command + " takes no argument '" + args[at] + "'");
    if (o.help) {
        out << tpctlUsage();
        return kExitOk;
    }
    if (command == "list") return cmdList(access, o, out, err);
    if (listen) return cmdListen(access, o, out, err);
    if (command == "dump") return cmdDump(access, o, out, err);
    if (command == "version") return cmdVersion(access, o, out, err);
    return usageError(err, "unknown command '" + command + "'");
}

}  // namespace tptools
