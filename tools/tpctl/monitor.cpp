#include "monitor.h"

#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <binder_host.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "Transaction.h"
#include "cli.h"
#include "errors.h"
#include "numbers.h"
#include "operations.h"
#include "printable.h"

namespace tptools {

using aidl::vendor::quarn::hardware::tp::ITouchscreen;
using Clock = std::chrono::steady_clock;

namespace {

using ScopedParcel = std::unique_ptr<AParcel, void (*)(AParcel*)>;

ScopedParcel parcelOf(const std::string& bytes) {
    ScopedParcel parcel(AParcel_create(), AParcel_delete);
    if (parcel != nullptr &&
        AParcel_unmarshal(parcel.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) != STATUS_OK) {
        parcel.reset();
    }
    if (parcel != nullptr) AParcel_setDataPosition(parcel.get(), 0);
    return parcel;
}

std::string hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

// The runtime's own codes: four characters, the first '_'.
struct Named {
    char chars[5];
    const char* name;
};
constexpr Named kRuntimeNames[] = {{"_PNG", "ping"},         {"_NTF", "interfaceDescriptor"}, {"_DMP", "dump"},
                                   {"_CMD", "shellCommand"}, {"_TAP", "attachMonitor"},       {"_CLS", "listCalls"}};

const char* runtimeName(uint32_t code) {
    for (const Named& n : kRuntimeNames) {
        const uint32_t packed = (uint32_t(uint8_t(n.chars[0])) << 24) | (uint32_t(uint8_t(n.chars[1])) << 16) |
                                (uint32_t(uint8_t(n.chars[2])) << 8) | uint32_t(uint8_t(n.chars[3]));
        if (packed == code) return n.name;
    }
    return nullptr;
}

std::string codeText(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(code));
    return text;
}

// The operation of a record's interface and code, when the wire tables know it.
const Operation* operationOf(const std::string& descriptor, uint32_t code) {
    const Interface* interface = findInterface(descriptor);
    return interface != nullptr ? findOperation(*interface, code) : nullptr;
}

// A call's time as UTC in ISO 8601 with milliseconds.
std::string timeText(int64_t ns) {
    const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ns / 1000000 % 1000));
    return text;
}

std::string fieldsText(const std::vector<Field>& fields) {
    std::string text;
    for (const Field& f : fields) text += (text.empty() ? "" : ", ") + f.name + "=" + f.text;
    return text;
}

Json fieldsJson(const std::vector<Field>& fields) {
    Json json = Json::object();
    for (const Field& f : fields) json[f.name] = f.json;
    return json;
}

// What the bytes after pos hold that the decoding did not take.
std::string restOf(const AParcel* parcel, const std::string& bytes) {
    const auto pos = static_cast<size_t>(AParcel_getDataPosition(parcel));
    return pos < bytes.size() ? bytes.substr(pos) : std::string();
}

// A reply as shown: "ok result=0", "EX_ILLEGAL_STATE: busy", "STATUS_DEAD_OBJECT", or raw bytes.
struct ReplyView {
    std::string text;
    Json json = Json::object();
};

ReplyView replyView(const Operation* op, binder_status_t status, const std::string& bytes, bool oneWay) {
    ReplyView v;
    if (status != STATUS_OK) {
        v.text = statusName(status);
        v.json["status"] = statusName(status);
        return v;
    }
    v.json["status"] = "ok";
    if (oneWay) {
        v.text = "ok";
        return v;
    }
    ScopedParcel parcel = parcelOf(bytes);
    if (op != nullptr && op->decodeReply != nullptr && parcel != nullptr) {
        AStatus* remote = nullptr;
        if (AParcel_readStatusHeader(parcel.get(), &remote) == STATUS_OK) {
            const binder_exception_t exception = AStatus_getExceptionCode(remote);
            const std::string message = AStatus_getMessage(remote);
            const int32_t specific = AStatus_getServiceSpecificError(remote);
            AStatus_delete(remote);
            if (exception != EX_NONE) {
                v.text = exceptionName(exception);
                if (exception == EX_SERVICE_SPECIFIC) v.text += " " + std::to_string(specific);
                if (!message.empty()) v.text += ": " + quoted(message);
                v.json["exception"] = exceptionName(exception);
                if (exception == EX_SERVICE_SPECIFIC) v.json["serviceSpecific"] = specific;
                v.json["message"] = message;
                return v;
            }
            std::vector<Field> fields;
            const bool whole = op->decodeReply(*op, parcel.get(), &fields);
            const std::string rest = restOf(parcel.get(), bytes);
            v.text = "ok" + (fields.empty() ? "" : " " + fieldsText(fields));
            v.json["results"] = fieldsJson(fields);
            if (!whole) {
                v.text += ", cut short";
                v.json["cutShort"] = true;
            }
            if (!rest.empty()) {
                v.text += ", undecoded " + hex(rest);
                v.json["undecoded"] = hex(rest);
            }
            return v;
        }
    }
    v.text = "ok" + (bytes.empty() ? "" : " raw " + hex(bytes));
    if (!bytes.empty()) v.json["raw"] = hex(bytes);
    return v;
}

std::string droppedText(uint32_t dropped) {
    return "(" + std::to_string(dropped) + " record" + (dropped == 1 ? "" : "s") + " dropped: the monitor fell behind)";
}

bool wanted(const MonitorRequest& request, const TapEvent& event, const std::string& operation) {
    if (!request.uids.empty() &&
        std::find(request.uids.begin(), request.uids.end(), event.header.callerUid) == request.uids.end()) {
        return false;
    }
    if (request.operations.empty()) return true;
    const std::string bare = operation.substr(operation.rfind('.') + 1);
    return std::find_if(request.operations.begin(), request.operations.end(), [&](const std::string& op) {
               return op == operation || op == bare;
           }) != request.operations.end();
}

// Prints event when the filters pass it; true when printed.
bool show(const MonitorRequest& request, const TapEvent& event, std::ostream& out) {
    const ShownEvent shown = showEvent(event);
    if (!wanted(request, event, shown.operation)) {
        // What was lost is told whatever the filters, since the lost records may have passed them.
        const uint32_t dropped = event.header.dropped;
        if (dropped == 0) return false;
        if (request.json) {
            out << jsonLine(Json{{"time", shown.json["time"]}, {"pid", event.header.pid}, {"dropped", dropped}});
        } else {
            out << droppedText(dropped);
        }
        out << "\n" << std::flush;
        return false;
    }
    if (request.json) {
        out << (request.pretty ? shown.json.dump(2, ' ', false, Json::error_handler_t::replace) : jsonLine(shown.json));
    } else {
        out << shown.text;
    }
    out << "\n" << std::flush;
    return true;
}

}  // namespace

void addMonitorOptions(OptionParser* parser, MonitorRequest* request) {
    parser->value("op", 0,
                  [request](const std::string& value, std::string* error) {
                      const std::string bare = value.substr(value.rfind('.') + 1);
                      bool known = false;
                      std::vector<std::string> names;
                      for (const Named& n : kRuntimeNames) {
                          known = known || bare == n.name;
                          names.push_back(n.name);
                      }
                      for (const Interface& interface : interfaces()) {
                          for (const Operation& op : interface.operations) {
                              known = known || bare == op.name;
                              names.push_back(op.name);
                          }
                      }
                      if (!known) {
                          *error = "names no operation: '" + value + "'" + didYouMean(bare, names);
                          return false;
                      }
                      request->operations.push_back(value);
                      return true;
                  })
            .value("uid", 0,
                   [request](const std::string& value, std::string* error) {
                       int64_t uid = 0;
                       if (!parseInteger(value, 0, UINT32_MAX, &uid)) {
                           *error = "takes a uid, not '" + value + "': " + numberProblem(value, 0, UINT32_MAX);
                           return false;
                       }
                       request->uids.push_back(static_cast<uint32_t>(uid));
                       return true;
                   })
            .value("buffer", 0,
                   [request](const std::string& value, std::string* error) {
                       if (parseInteger(value, 4096, 1 << 30, &request->buffer)) return true;
                       *error = "takes a size in bytes from 4096 to 1073741824, not '" + value +
                                "': " + numberProblem(value, 4096, 1 << 30);
                       return false;
                   })
            .value("write", 0, nonEmptyInto(&request->write, "a file"))
            .value("read", 0, nonEmptyInto(&request->read, "a file"));
}

std::string operationName(const std::string& descriptor, uint32_t code) {
    if (const char* name = runtimeName(code)) return name;
    const std::string interface = shortName(descriptor);
    const std::string prefix = interface.empty() ? "" : interface + ".";
    if (code == aidl::vendor::quarn::hardware::tp::kVersionCode) return prefix + "getInterfaceVersion";
    if (code == aidl::vendor::quarn::hardware::tp::kHashCode) return prefix + "getInterfaceHash";
    if (const Operation* op = operationOf(descriptor, code)) return prefix + op->name;
    return prefix + "code " + codeText(code);
}

ShownEvent showEvent(const TapEvent& event) {
    const ABinderHost_TapRecord& h = event.header;
    const bool served = h.direction == ABINDERHOST_TAP_SERVED;
    const bool oneWay = (h.flags & FLAG_ONEWAY) != 0;
    ShownEvent shown;
    Json& j = shown.json;
    std::string descriptor = event.descriptor;
    ScopedParcel request = parcelOf(event.request);
    // An interface call begins with its token: the interface, where the record has none (a remote not yet
    // associated), and where arguments begin.
    bool tokenRead = false;
    if (request != nullptr && h.code >= FIRST_CALL_TRANSACTION && h.code <= LAST_CALL_TRANSACTION) {
        std::string token;
        if (AParcel_readString(request.get(), &token, ndk::AParcel_stdStringAllocator) == STATUS_OK) {
            tokenRead = true;
            if (descriptor.empty()) descriptor = token;
        } else {
            AParcel_setDataPosition(request.get(), 0);
        }
    }
    const Operation* op = tokenRead ? operationOf(descriptor, h.code) : nullptr;
    shown.operation = operationName(descriptor, h.code);
    j["time"] = timeText(h.timeNs);
    j["pid"] = h.pid;
    j["tid"] = h.tid;
    j["direction"] = served ? "served" : "made";
    j["callerPid"] = h.callerPid;
    j["callerUid"] = h.callerUid;
    j["interface"] = descriptor;
    j["operation"] = shown.operation;
    j["code"] = h.code;
    j["oneway"] = oneWay;
    std::string arguments;
    if (op != nullptr) {
        std::vector<Field> fields;
        const bool whole = op->decodeRequest(*op, request.get(), &fields);
        arguments = fieldsText(fields);
        j["arguments"] = fieldsJson(fields);
        const std::string rest = restOf(request.get(), event.request);
        if (!whole) {
            arguments += (arguments.empty() ? "" : ", ") + std::string("cut short");
            j["cutShort"] = true;
        }
        if (!rest.empty()) {
            arguments += (arguments.empty() ? "" : ", ") + std::string("undecoded ") + hex(rest);
            j["undecoded"] = hex(rest);
        }
    } else {
        // Past the token, where one was read: the interface is known, its code is not.
        const std::string raw = request != nullptr ? restOf(request.get(), event.request) : event.request;
        if (!raw.empty()) {
            arguments = "raw " + hex(raw);
            j["raw"] = hex(raw);
        }
    }
    shown.arguments = arguments;
    const ReplyView reply = replyView(op, h.status, event.reply, oneWay);
    for (const auto& [key, value] : reply.json.items()) j[key] = value;
    j["durationMs"] = static_cast<double>(h.durationNs) / 1e6;
    j["requestBytes"] = h.requestSize;
    j["replyBytes"] = h.replySize;
    j["requestFds"] = h.requestFds;
    j["replyFds"] = h.replyFds;
    if (h.truncated != 0) j["truncated"] = true;
    if (h.dropped != 0) j["dropped"] = h.dropped;

    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3f ms", static_cast<double>(h.durationNs) / 1e6);
    std::string text;
    if (h.dropped != 0) text += droppedText(h.dropped) + "\n";
    text += timeText(h.timeNs) + " pid " + std::to_string(h.pid) + (served ? " served " : " made ") +
            printable(shown.operation) + "(" + printable(arguments) + ")";
    if (served) text += " from pid " + std::to_string(h.callerPid) + " uid " + std::to_string(h.callerUid);
    text += oneWay ? " one-way" : "";
    text += " -> " + printable(reply.text) + " [" + duration + "]";
    if (h.requestFds + h.replyFds != 0) {
        text += " fds " + std::to_string(h.requestFds) + "/" + std::to_string(h.replyFds);
    }
    if (h.truncated != 0) text += " (cut to " + std::to_string(ABINDERHOST_TAP_KEPT) + " bytes)";
    shown.text = text;
    return shown;
}

int runMonitor(const std::vector<MonitorTarget>& targets, const MonitorRequest& request, int64_t attachMs,
               std::ostream& out, std::ostream& err) {
    CaptureWriter writer;
    std::string error;
    if (!request.write.empty() && !writer.open(request.write, &error)) {
        err << "tpctl: --write " << error << "\n";
        return kExitUsage;
    }
    struct Watched {
        int fd;
        std::string name;
        pid_t pid;
    };
    std::vector<Watched> watched;
    std::string attached;
    for (const MonitorTarget& target : targets) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
            err << "tpctl: monitor: no socket pair: " << std::strerror(errno) << "\n";
            return kExitTransaction;
        }
        // The monitored process writes into this end's buffer (the kernel caps it at net.core.wmem_max): bursts
        // survive a slow terminal; past it records are dropped and counted, never waited for.
        const int buffer = static_cast<int>(request.buffer);
        (void)setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        auto status = std::make_shared<binder_status_t>(STATUS_TIMED_OUT);
        const ndk::SpAIBinder binder = target.binder;
        const int far = pair[1];
        const bool done = runBounded(attachMs, [status, binder, far] {
            *status = ABinderHost_attachMonitor(binder.get(), far);
            ::close(far);
        });
        if (!done || *status != STATUS_OK) {
            err << "tpctl: monitor: '" << printable(target.name) << "' (pid " << target.pid << ") "
                << (!done                                 ? "did not answer within " + durationText(attachMs)
                    : *status == STATUS_PERMISSION_DENIED ? std::string("belongs to another uid: only its own uid "
                                                                        "and root may watch it")
                                                          : "cannot be watched: " + statusText(*status))
                << "\n";
            ::close(pair[0]);
            continue;
        }
        watched.push_back({pair[0], target.name, target.pid});
        attached +=
                (attached.empty() ? "" : ", ") + printable(target.name) + " (pid " + std::to_string(target.pid) + ")";
    }
    if (watched.empty()) {
        if (targets.empty()) err << "tpctl: monitor: no process of this uid holds a registered name\n";
        return targets.empty() ? kExitNotFound : kExitTransaction;
    }
    // One write, so that scripts waiting for it see the whole line.
    err << std::string("tpctl: monitoring ") + attached + "\n" << std::flush;

    std::vector<char> buffer(ABINDERHOST_TAP_MAX_RECORD);
    int64_t shown = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(request.ms);
    while (!watched.empty() && (request.count < 0 || shown < request.count)) {
        int wait = -1;
        if (request.ms >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            wait = static_cast<int>(std::min<int64_t>(left, 1000000));
        }
        std::vector<pollfd> polls;
        for (const Watched& w : watched) polls.push_back({w.fd, POLLIN, 0});
        const int ready = poll(polls.data(), polls.size(), wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (size_t n = polls.size(); n-- > 0;) {
            bool ended = (polls[n].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            if ((polls[n].revents & POLLIN) != 0) {
                const ssize_t got = recv(polls[n].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                // A socket whose far end has gone reads its end (0) once the records before it are read.
                ended = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
                if (got > 0) {
                    TapEvent event;
                    std::string why;
                    if (!parseTapRecord(buffer.data(), static_cast<size_t>(got), &event, &why)) {
                        err << "tpctl: monitor: pid " << watched[n].pid << " wrote " << why << "\n";
                        continue;
                    }
                    const bool printed = show(request, event, out);
                    if (printed && !request.write.empty() && !writer.write(event, &error)) {
                        err << "tpctl: --write " << error << "\n";
                        return kExitUsage;
                    }
                    if (printed && ++shown == request.count) break;
                    continue;
                }
            }
            if (ended) {
                err << "tpctl: monitor: '" << printable(watched[n].name) << "' (pid " << watched[n].pid
                    << ") has ended\n";
                ::close(watched[n].fd);
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
    }
    for (const Watched& w : watched) ::close(w.fd);
    if (!request.write.empty() && !writer.close(&error)) {
        err << "tpctl: --write " << error << "\n";
        return kExitUsage;
    }
    if (request.count >= 0 && shown < request.count) {
        err << "tpctl: monitor: " << shown << " of " << request.count << " records seen\n";
        return kExitTimeout;
    }
    return kExitOk;
}

int readMonitor(const MonitorRequest& request, std::ostream& out, std::ostream& err) {
    int64_t shown = 0;
    std::string error;
    CaptureWriter writer;
    if (!request.write.empty() && !writer.open(request.write, &error)) {
        err << "tpctl: --write " << error << "\n";
        return kExitUsage;
    }
    bool written = true;
    const bool read = readCapture(
            request.read,
            [&](const TapEvent& event) {
                if (!show(request, event, out)) return true;
                if (!request.write.empty() && !writer.write(event, &error)) {
                    written = false;
                    return false;
                }
                return request.count < 0 || ++shown < request.count;
            },
            &error);
    if (!read || !written) {
        err << "tpctl: monitor --" << (read ? "write " : "read ") << error << "\n";
        return kExitUsage;
    }
    return kExitOk;
}

binder_status_t callsInFlight(const ndk::SpAIBinder& service, int64_t ms,
                              std::vector<ABinderHost_CallInFlight>* calls) {
    struct Outcome {
        binder_status_t status = STATUS_TIMED_OUT;
        std::vector<ABinderHost_CallInFlight> calls;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool done = runBounded(ms, [service, outcome] {
        outcome->status = ABinderHost_listCalls(
                service.get(),
                [](const ABinderHost_CallInFlight* call, void* context) {
                    static_cast<std::vector<ABinderHost_CallInFlight>*>(context)->push_back(*call);
                },
                &outcome->calls);
    });
    if (!done) return STATUS_TIMED_OUT;
    *calls = outcome->calls;
    return outcome->status;
}

void printCalls(const std::vector<ABinderHost_CallInFlight>& calls, bool json, bool pretty, std::ostream& out) {
    if (!json && !calls.empty()) out << "AGE        THREAD  CALLER PID  CALLER UID  OPERATION\n";
    for (const ABinderHost_CallInFlight& call : calls) {
        const std::string operation = operationName(call.descriptor, call.code);
        const int64_t ms = call.ageNs / 1000000;
        if (json) {
            const Json j = {{"operation", operation},
                            {"interface", call.descriptor},
                            {"code", call.code},
                            {"ageMs", ms},
                            {"tid", call.tid},
                            {"callerPid", call.callerPid},
                            {"callerUid", call.callerUid},
                            {"oneway", (call.flags & FLAG_ONEWAY) != 0}};
            out << (pretty ? j.dump(2, ' ', false, Json::error_handler_t::replace) : jsonLine(j)) << "\n";
            continue;
        }
        char line[96];
        std::snprintf(line, sizeof line, "%-10s %-7d %-11d %-11u ", durationText(ms).c_str(), call.tid, call.callerPid,
                      call.callerUid);
        out << line << printable(operation) << ((call.flags & FLAG_ONEWAY) != 0 ? " (one-way)" : "") << "\n";
    }
}

namespace {

// An age as a time-out message gives it: to the tenth of a second ("9.8 s").
std::string ageText(int64_t ns) { return durationText((ns / 1000000 + 50) / 100 * 100); }

}  // namespace

std::string callsNote(const ndk::SpAIBinder& service) {
    std::vector<ABinderHost_CallInFlight> calls;
    const binder_status_t status = callsInFlight(service, 1000, &calls);
    if (status == STATUS_TIMED_OUT) return "it does not answer tpctl calls either (every thread busy, or stopped)";
    if (status != STATUS_OK) return "";
    const pid_t self = getpid();
    for (const ABinderHost_CallInFlight& call : calls) {
        if (call.callerPid != self) continue;
        const std::string operation = operationName(call.descriptor, call.code);
        return "it is serving " + operation.substr(operation.rfind('.') + 1) + " for " + ageText(call.ageNs);
    }
    std::string text = "it is not serving the call";
    if (!calls.empty()) {
        const std::string operation = operationName(calls[0].descriptor, calls[0].code);
        text += " (" + std::to_string(calls.size()) + " other" + (calls.size() == 1 ? "" : "s") + " in progress, " +
                operation.substr(operation.rfind('.') + 1) + " for " + ageText(calls[0].ageNs) + ")";
    }
    return text;
}

int runReplay(const std::string& capture, const std::string& name, const ndk::SpAIBinder& service, int64_t stepMs,
              bool json, std::ostream& out, std::ostream& err) {
    std::vector<TapEvent> calls;
    size_t skipped = 0;
    std::string error;
    const bool read = readCapture(
            capture,
            [&](const TapEvent& event) {
                const ABinderHost_TapRecord& h = event.header;
                if (h.direction != ABINDERHOST_TAP_SERVED || event.descriptor != ITouchscreen::descriptor ||
                    h.code < FIRST_CALL_TRANSACTION || h.code > LAST_CALL_TRANSACTION) {
                    return true;
                }
                // A binder or descriptor stays in the process that sent it; a call cut short cannot be sent again.
                if (h.truncated != 0 || !event.requestObjects.empty() || h.requestFds != 0) {
                    ++skipped;
                } else {
                    calls.push_back(event);
                }
                return true;
            },
            &error);
    if (!read) {
        err << "tpctl: replay: " << error << "\n";
        return kExitUsage;
    }
    if (ITouchscreen::fromBinder(service) == nullptr) {
        err << "tpctl: replay: '" << printable(name) << "' is not a " << ITouchscreen::descriptor << "\n";
        return kExitNotFound;
    }
    size_t differ = 0;
    for (size_t n = 0; n < calls.size(); ++n) {
        const TapEvent& event = calls[n];
        const Operation* op = operationOf(event.descriptor, event.header.code);
        const bool oneWay = (event.header.flags & FLAG_ONEWAY) != 0;
        struct Outcome {
            binder_status_t status = STATUS_TIMED_OUT;
            std::string reply;
        };
        auto outcome = std::make_shared<Outcome>();
        const std::string bytes = event.request;
        const uint32_t code = event.header.code;
        // Only what a caller may ask for: a driver's record also carries the flags its kernel adds.
        const binder_flags_t flags = event.header.flags & (FLAG_ONEWAY | FLAG_PRIVATE_VENDOR);
        const bool done = runBounded(stepMs, [service, outcome, bytes, code, flags] {
            AParcel* in = nullptr;
            binder_status_t status = AIBinder_prepareTransaction(service.get(), &in);
            if (status == STATUS_OK) {
                status = AParcel_unmarshal(in, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            }
            AParcel* reply = nullptr;
            if (status == STATUS_OK) {
                status = AIBinder_transact(service.get(), code, &in, &reply, flags);
            } else {
                AParcel_delete(in);
            }
            if (status == STATUS_OK && reply != nullptr) {
                std::string kept(static_cast<size_t>(AParcel_getDataSize(reply)), '\0');
                if (AParcel_marshal(reply, reinterpret_cast<uint8_t*>(kept.data()), 0, kept.size()) == STATUS_OK) {
                    outcome->reply = kept;
                }
            }
            AParcel_delete(reply);
            outcome->status = status;
        });
        const ReplyView recorded = replyView(op, event.header.status, event.reply, oneWay);
        const ReplyView now = replyView(op, done ? outcome->status : STATUS_TIMED_OUT, outcome->reply, oneWay);
        if (recorded.text == now.text) continue;
        ++differ;
        const ShownEvent shown = showEvent(event);
        if (json) {
            out << jsonLine(Json{{"call", n + 1},
                                 {"operation", shown.operation},
                                 {"arguments", shown.json.value("arguments", Json::object())},
                                 {"recorded", recorded.json},
                                 {"now", now.json}})
                << "\n";
        } else {
            out << "call " << n + 1 << " " << printable(shown.operation) << "(" << printable(shown.arguments)
                << "): recorded " << printable(recorded.text) << ", now " << printable(now.text) << "\n";
        }
    }
    const std::string summary = "replayed " + std::to_string(calls.size()) + " call" + (calls.size() == 1 ? "" : "s") +
                                " to '" + printable(name) + "': " + std::to_string(differ) + " repl" +
                                (differ == 1 ? "y differs" : "ies differ") +
                                (skipped != 0 ? ", " + std::to_string(skipped) +
                                                        " not replayed (they carry binders "
                                                        "or descriptors, or were cut short)"
                                              : "");
    if (json) {
        out << jsonLine(Json{{"replayed", calls.size()}, {"differ", differ}, {"skipped", skipped}}) << "\n";
    } else {
        out << summary << "\n";
    }
    return differ == 0 ? kExitOk : kExitRemote;
}

}  // namespace tptools
