// Event scripts for tp-service: one event per line, each after a delay counted from the previous event.
//
//   # a comment; blank lines are ignored
//   after MS touch X Y            notifyTHPEvents(X, Y)
//   after MS tp A B TEXT...       notifyTPEvents(A, B, "TEXT...") (the rest of the line, may be empty)
//   after MS grip V1,V2,...       notifyGripEvents([V1, V2, ...])
//
// MS is 0 .. kMaxDelayMs; X, Y, A, B and the grip values are int32s, all in the tools' number syntax (numbers.h). '#'
// starts a comment only as a line's first word: later on a line it is part of it (of a tp line's text, say). A grip
// line takes at most kMaxGripValues values and a tp text at most kMaxScriptText bytes, so that each event fits one
// one-way call (a receiver has half of its 1 MiB transaction space for those). A script is checked whole before any of
// it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace tptools {

constexpr uint32_t kMaxDelayMs = 3600000;
constexpr size_t kMaxGripValues = 65536;
constexpr size_t kMaxScriptText = 65536;

struct ScriptEvent {
    enum Type { Touch, TP, Grip } type = Touch;
    uint32_t afterMs = 0;
    int32_t first = 0;
    int32_t second = 0;
    std::string text;
    std::vector<int32_t> values;
    int line = 0;
};

// Parses every line; false with *error "NAME:LINE: why" for the first bad line (NAME names the source), or
// "NAME: cannot be read: ..." when the stream fails before its end.
bool parseScript(std::istream& in, const std::string& name, std::vector<ScriptEvent>* events, std::string* error);
// The line that parseScript reads back as event (its line number aside): "after 5 tp 1 2 glove on". False with
// *why when no line can hold it: a tp text with a newline, a carriage return at its end or a blank at its start,
// or an event over a line's limits.
bool scriptLine(const ScriptEvent& event, std::string* line, std::string* why);
// Reads path and parses it; a file that cannot be read (missing, a directory, a read error) is an error naming it.
bool loadScript(const std::string& path, std::vector<ScriptEvent>* events, std::string* error);

}  // namespace tptools
