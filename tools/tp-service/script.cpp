#include "script.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "numbers.h"

namespace tptools {
namespace {

// Returns an empty string when the line is good (or blank), else why it is not.
std::string parseLine(const std::string& raw, bool* isEvent, ScriptEvent* event) {
    *isEvent = false;
    std::string line = raw;
    // getline removes the newline but not the carriage return of a CRLF file, which would
    // otherwise end up in the text of a tp event.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string word;
    // Extraction skips leading white space, so blank lines and indented comments end here too.
    if (!(in >> word) || word[0] == '#') return "";
    if (word != "after") return "expected 'after MS EVENT...', not '" + word + "'";
    std::string ms;
    if (!(in >> ms)) return "'after' needs a delay in milliseconds";
    int64_t delay = 0;
    if (!parseInteger(ms, 0, kMaxDelayMs, &delay)) {
        return "delay '" + ms + "' is not a number of milliseconds (0 to " + std::to_string(kMaxDelayMs) + ")";
    }
    event->afterMs = static_cast<uint32_t>(delay);
    std::string kind;
    if (!(in >> kind)) return "missing event after the delay (touch, tp or grip)";
    if (kind == "touch") {
        // Read as words and not as integers, so that parseInt32 sets the syntax and the message
        // can quote the word: 0xffffffff is -1, and 010 is refused.
        std::string x, y, extra;
        if (!(in >> x >> y)) return "touch takes X Y";
        if (in >> extra) return "touch takes X Y, and no more ('" + extra + "')";
        if (!parseInt32(x, &event->first)) return "touch X '" + x + "' is not an int32";
        if (!parseInt32(y, &event->second)) return "touch Y '" + y + "' is not an int32";
        event->type = ScriptEvent::Touch;
    } else if (kind == "tp") {
        std::string a, b;
        if (!(in >> a >> b)) return "tp takes A B TEXT...";
        if (!parseInt32(a, &event->first)) return "tp A '" + a + "' is not an int32";
        if (!parseInt32(b, &event->second)) return "tp B '" + b + "' is not an int32";
        std::string rest;
        // Takes the rest of the line as it stands. Blanks before the text are dropped, those
        // inside and after it are kept; with nothing after B, rest stays empty and so does the
        // text.
        std::getline(in, rest);
        const size_t start = rest.find_first_not_of(" \t");
        event->text = start == std::string::npos ? "" : rest.substr(start);
        if (event->text.size() > kMaxScriptText) {
            return "tp text takes at most " + std::to_string(kMaxScriptText) + " bytes, not " +
                   std::to_string(event->text.size());
        }
        event->type = ScriptEvent::TP;
    } else if (kind == "grip") {
        std::string list, extra;
        if (!(in >> list)) return "grip takes V1,V2,...";
        if (in >> extra) return "grip takes one comma-separated list without spaces ('" + extra + "')";
        // Counted from the commas, so an overlong list is refused before its values are parsed:
        // "1,2,3" has two commas and three values.
        const size_t count = static_cast<size_t>(std::count(list.begin(), list.end(), ',')) + 1;
        if (count > kMaxGripValues) {
            return "grip takes at most " + std::to_string(kMaxGripValues) + " values, not " + std::to_string(count);
        }
        std::string field;
        std::istringstream fields(list);
        event->values.clear();
        // An empty field, as in "1,,2", is refused by parseInt32.
        while (std::getline(fields, field, ',')) {
            int32_t v = 0;
            if (!parseInt32(field, &v)) return "grip value '" + field + "' is not an int32";
            event->values.push_back(v);
        }
        // getline yields no empty field after a final comma, so "1,2," passes the loop as two good
        // values and has to be caught here. The list is not empty, since the extraction succeeded.
        if (list.back() == ',') return "grip list ends with a comma";
        event->type = ScriptEvent::Grip;
    } else {
        return "unknown event '" + kind + "' (touch, tp or grip)";
    }
    *isEvent = true;
    return "";
}

}  // namespace

bool parseScript(std::istream& in, const std::string& name, std::vector<ScriptEvent>* events, std::string* error) {
    events->clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines count too, so the number matches the file.
        ++number;
        // A fresh event for each line, so nothing carries over from the one before.
        ScriptEvent event;
        bool isEvent = false;
        const std::string why = parseLine(line, &isEvent, &event);
        if (!why.empty()) {
            *error = name + ":" + std::to_string(number) + ": " + why;
            events->clear();
            return false;
        }
        if (isEvent) {
            event.line = number;
            events->push_back(std::move(event));
        }
    }
    // The stream's read failed (not its end): what came before is not the whole script.
    if (in.bad()) {
        *error = name + ": cannot be read: a read error after line " + std::to_string(number);
        events->clear();
        return false;
    }
    return true;
}

bool scriptLine(const ScriptEvent& event, std::string* line, std::string* why) {
    if (event.afterMs > kMaxDelayMs) {
        *why = "a delay over " + std::to_string(kMaxDelayMs) + " ms";
        return false;
    }
    std::string text = "after " + std::to_string(event.afterMs) + " ";
    switch (event.type) {
        case ScriptEvent::Touch:
            text += "touch " + std::to_string(event.first) + " " + std::to_string(event.second);
            break;
        case ScriptEvent::TP: {
            // The text is the rest of the line from its first non-blank, up to the newline, a '\r' before it cut.
            const std::string& t = event.text;
            if (t.find('\n') != std::string::npos ||
                (!t.empty() && (t.back() == '\r' || t[0] == ' ' || t[0] == '\t'))) {
                *why = "a tp text with a newline, a carriage return at its end or a blank at its start";
                return false;
            }
            if (t.size() > kMaxScriptText) {
                *why = "a tp text over " + std::to_string(kMaxScriptText) + " bytes";
                return false;
            }
            text += "tp " + std::to_string(event.first) + " " + std::to_string(event.second) +
                    (t.empty() ? "" : " " + t);
            break;
        }
        case ScriptEvent::Grip:
            if (event.values.empty() || event.values.size() > kMaxGripValues) {
                *why = event.values.empty() ? std::string("grip data without values")
                                            : "grip data of over " + std::to_string(kMaxGripValues) + " values";
                return false;
            }
            text += "grip ";
            for (size_t n = 0; n < event.values.size(); ++n) {
                text += (n ? "," : "") + std::to_string(event.values[n]);
            }
            break;
    }
    *line = std::move(text);
    return true;
}

bool loadScript(const std::string& path, std::vector<ScriptEvent>* events, std::string* error) {
    events->clear();
    struct stat info;
    // Opening a directory for reading can succeed and fail only at the first read, so it is
    // refused here with a clear reason. If stat fails, the open below reports why.
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *error = path + ": cannot be read: " + std::strerror(EISDIR);
        return false;
    }
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    return parseScript(in, path, events, error);
}

}  // namespace tptools
