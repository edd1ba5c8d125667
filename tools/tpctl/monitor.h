// tpctl monitor, calls and replay: the runtime's tap (binder_host.h) seen from the command line.
//
// monitor attaches to each process given (by a name it holds) or to every process of this uid holding a name
// (all of them for root), and prints each transaction they serve or make, decoded with the interfaces' wire
// tables; --write keeps the records in a capture (capture.h), --read prints one. calls lists the transactions a
// service is serving now. replay sends the calls a capture saw a service serve to a service again and reports
// each reply that differs from the recorded one.
//
// Threads: called on runTpctl's thread; a request to another process is bounded by the command's --timeout.
// Errors: the exit codes of cli.h (kExitTimeout: monitor's --count not reached within --seconds; replay: 5 when
// a reply differs); the message goes to err.
#pragma once

#include <android/binder_auto_utils.h>
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "capture.h"
#include "command_line.h"
#include "json.h"

namespace tptools {

// monitor's own options, and what it shares with listen (--seconds, --count) and with every command.
struct MonitorRequest {
    std::vector<std::string> operations;  // --op, repeatable: only these operations
    std::vector<uint32_t> uids;           // --uid, repeatable: only calls from these uids
    std::string write;                    // --write FILE
    std::string read;                     // --read FILE
    int64_t buffer = 4 << 20;             // --buffer BYTES: what each process may queue for the monitor
    int64_t ms = -1;                      // --seconds; -1: until interrupted
    int64_t count = -1;                   // --count; -1: no limit
    bool json = false;
    bool pretty = false;
};

// Adds --op NAME, --uid UID, --write FILE, --read FILE and --buffer BYTES to parser, into *request.
void addMonitorOptions(OptionParser* parser, MonitorRequest* request);

// A process to monitor, through one of its objects.
struct MonitorTarget {
    std::string name;
    pid_t pid = 0;
    ndk::SpAIBinder binder;
};

// Attaches to every target, each within attachMs, then prints records until --count, --seconds or the end of
// every target's process.
int runMonitor(const std::vector<MonitorTarget>& targets, const MonitorRequest& request, int64_t attachMs,
               std::ostream& out, std::ostream& err);
// Prints the records of request.read, with the same filters.
int readMonitor(const MonitorRequest& request, std::ostream& out, std::ostream& err);

// One record as monitor shows it: the JSON object, and its text line.
struct ShownEvent {
    Json json;
    std::string text;
    std::string operation;  // as operationName
    std::string arguments;  // as text: "mode=1, arg1=0" (raw bytes where undecoded)
};
ShownEvent showEvent(const TapEvent& event);

// "ITouchscreen.hwTsRunCommand", or the runtime's own ("ping", "dump", ...), or "code 0x..." for an unknown
// code of descriptor's interface.
std::string operationName(const std::string& descriptor, uint32_t code);

// The calls the process holding service serves now, within ms: STATUS_OK or why they cannot be had;
// STATUS_TIMED_OUT when it does not answer in time.
binder_status_t callsInFlight(const ndk::SpAIBinder& service, int64_t ms, std::vector<ABinderHost_CallInFlight>* calls);
// tpctl calls: the table (or JSON lines) of calls.
void printCalls(const std::vector<ABinderHost_CallInFlight>& calls, bool json, bool pretty, std::ostream& out);
// What the service does with this process's call, for a time-out message: "it is serving hwTsRunCommand (for
// 9.8 s)", "it serves no call of tpctl's (2 others)", or that it does not answer either; asked within a second.
std::string callsNote(const ndk::SpAIBinder& service);

// Replays the calls of the capture to service (registered as name), each within stepMs.
int runReplay(const std::string& capture, const std::string& name, const ndk::SpAIBinder& service, int64_t stepMs,
              bool json, std::ostream& out, std::ostream& err);

}  // namespace tptools
