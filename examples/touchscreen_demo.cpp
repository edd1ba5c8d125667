// A touchscreen client and service in one process, across a loopback that carries every call as bytes the way
// a process boundary does. The client registers both callbacks, calls every operation and prints what it
// sent, what came back and the events the service pushed to it.
#include <aidl/vendor/quarn/hardware/tp/BnTPCallback.h>
#include <aidl/vendor/quarn/hardware/tp/BnTPGripCallback.h>
#include <aidl/vendor/quarn/hardware/tp/ITouchscreen.h>
#include <binder_host.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ExampleTouchscreen.h"

using namespace aidl::vendor::quarn::hardware::tp;

namespace {

// The elements are joined without spaces, so {3,1,4} gives "[3,1,4]" and an empty vector gives
// "[]".
std::string str(const std::vector<int32_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
    return out + "]";
}
std::string str(const ITPIntString& r) { return "{" + std::to_string(r.intValue) + ", \"" + r.stringValue + "\"}"; }
// A string literal passed to str() would convert to bool and print "true", so text goes into a row
// directly and not through these overloads.
std::string str(bool b) { return b ? "true" : "false"; }
std::string str(int32_t v) { return std::to_string(v); }

// Rows of text printed as an aligned table.
class Table {
   public:
    // The header is row 0 and fixes the number of columns. A later row may be shorter, but must
    // not be longer, because print() indexes its widths by the header's size.
    explicit Table(std::vector<std::string> header) { mRows.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { mRows.push_back(std::move(row)); }
    // Goes over the rows twice, since the first line can be padded only once the widest cell of
    // each column is known. Widths count bytes, so text outside ASCII would not line up.
    void print(const char* title) const {
        std::vector<size_t> widths(mRows[0].size(), 0);
        for (const auto& row : mRows) {
            for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
        }
        std::printf("\n%s\n", title);
        for (size_t r = 0; r < mRows.size(); ++r) {
            std::string line;
            for (size_t i = 0; i < mRows[r].size(); ++i) {
                // The subtraction cannot wrap below zero, because widths[i] is the maximum over
                // every row, this one included.
                line += (i ? " | " : "") + mRows[r][i] + std::string(widths[i] - mRows[r][i].size(), ' ');
            }
            std::printf("%s\n", line.c_str());
            // The rule goes under the header only. Its "-+-" is as wide as the " | " between
            // cells, so widths 4 and 6 give "-----+-------", with the plus below the bar.
            if (r == 0) {
                std::string rule;
                for (size_t i = 0; i < widths.size(); ++i) rule += (i ? "-+-" : "") + std::string(widths[i], '-');
                std::printf("%s\n", rule.c_str());
            }
        }
    }

   private:
    std::vector<std::vector<std::string>> mRows;
};

// The client's callbacks: each event becomes a row.
class EventLog {
   public:
    // The number is taken and the row appended under one lock, so rows stand in the order of their
    // numbers, from 1, even if events arrive on several threads.
    void add(const std::string& callback, const std::string& values) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.add({std::to_string(++mCount), callback, values});
    }
    // Holds the lock while it writes, so an event arriving meanwhile waits and is missing from the
    // printout.
    void print() const {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.print("Events the client received");
    }

   private:
    mutable std::mutex mMutex;
    int mCount = 0;
    Table mEvents{{"#", "callback", "values"}};
};

// Receives the touch events the service pushes. The log is borrowed, not owned, so it must stay
// alive for as long as an event can arrive.
class TouchEvents : public BnTPCallback {
   public:
    explicit TouchEvents(EventLog* log) : mLog(log) {}
    ndk::ScopedAStatus notifyTHPEvents(int32_t first, int32_t second) override {
        mLog->add("notifyTHPEvents", str(first) + ", " + str(second));
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus notifyTPEvents(int32_t first, int32_t second, const std::string& text) override {
        mLog->add("notifyTPEvents", str(first) + ", " + str(second) + ", \"" + text + "\"");
        return ndk::ScopedAStatus::ok();
    }

   private:
    EventLog* mLog;
};

class GripEvents : public BnTPGripCallback {
   public:
    explicit GripEvents(EventLog* log) : mLog(log) {}
    // The whole vector becomes a single cell, so grip data of any length fits the log's three
    // columns.
    ndk::ScopedAStatus notifyGripEvents(const std::vector<int32_t>& data) override {
        mLog->add("notifyGripEvents", str(data));
        return ndk::ScopedAStatus::ok();
    }

   private:
    EventLog* mLog;
};

std::string describe(const ndk::ScopedAStatus& status) { return status.isOk() ? "ok" : status.getDescription(); }

}  // namespace

int main() {
    auto service = ndk::SharedRefBase::make<example::ExampleTouchscreen>();
    // SpAIBinder adopts the reference it is given and drops it at the end of main.
    ndk::SpAIBinder remote(ABinderHost_newLoopback(service->asBinder().get()));
    std::shared_ptr<ITouchscreen> ts = ITouchscreen::fromBinder(remote);
    if (ts == nullptr) {
        std::fprintf(stderr, "the service binder does not serve %s\n", ITouchscreen::descriptor);
        return 1;
    }
    std::printf("Client holds a %s for %s\n", ts->isRemote() ? "proxy" : "local object", ITouchscreen::descriptor);

    EventLog events;
    Table calls({"code", "operation", "sent", "status", "returned"});
    // Records one finished call. The out variables below are reused from call to call, so after a
    // failure they may hold an older result, and "-" is shown instead.
    auto row = [&](int code, const char* name, const std::string& sent, const ndk::ScopedAStatus& status,
                   const std::string& returned) {
        calls.add({std::to_string(code), name, sent, describe(status), status.isOk() ? returned : "-"});
    };

    int32_t i = 0;
    bool b = false;
    ITPIntString r;
    std::vector<int32_t> v;
    std::string h;

    ndk::ScopedAStatus s = ts->getInterfaceVersion(&i);
    // The code column is decimal, so this row shows 16777215 and the next one 16777214.
    row(0xFFFFFF, "getInterfaceVersion", "", s, str(i));
    s = ts->getInterfaceHash(&h);
    row(0xFFFFFE, "getInterfaceHash", "", s, h);

    // Both callbacks are registered before any mode change or injection, as events pushed earlier
    // would reach nobody. The client keeps no pointer to either object.
    s = ts->hwTsSetCallback(ndk::SharedRefBase::make<TouchEvents>(&events), &i);
    row(13, "hwTsSetCallback", "touch callback", s, str(i));
    s = ts->hwTsSetGripCallback(ndk::SharedRefBase::make<GripEvents>(&events), &i);
    row(20, "hwTsSetGripCallback", "grip callback", s, str(i));

    s = ts->hwSetFeatureConfig(7, "palm_rejection=strict", &i);
    row(1, "hwSetFeatureConfig", "7, \"palm_rejection=strict\"", s, str(i));
    s = ts->hwTsCalibrationTest(1, &r);
    row(2, "hwTsCalibrationTest", "1", s, str(r));
    s = ts->hwTsCapacitanceMmiTest(&r);
    row(3, "hwTsCapacitanceMmiTest", "", s, str(r));
    s = ts->hwTsCapacitanceRunningTest(2, &r);
    row(4, "hwTsCapacitanceRunningTest", "2", s, str(r));
    s = ts->hwTsGetChipInfo(&r);
    row(5, "hwTsGetChipInfo", "", s, str(r));
    // The vector goes in with the length the client has room for, and assign() also clears what an
    // earlier call left in it.
    v.assign(5, 0);
    s = ts->hwTsGetEasyWakeupGestureData(&v, &b);
    row(6, "hwTsGetEasyWakeupGestureData", "room for 5", s, str(b) + ", " + str(v));
    // Comes after the grip callback's registration and before the grip data is read, so that both
    // ways of getting grip values follow an injection.
    s = ts->hwTsRunCommand("inject_grip", "3,1,4,1,5", &r);
    row(9, "hwTsRunCommand", "\"inject_grip\", \"3,1,4,1,5\"", s, str(r));
    v.assign(5, 0);
    s = ts->hwTsGetGripData(&v, &b);
    row(7, "hwTsGetGripData", "room for 5", s, str(b) + ", " + str(v));
    s = ts->hwTsSetRoiEnable(true, &b);
    row(21, "hwTsSetRoiEnable", "true", s, str(b));
    // The edge case of a client that offers no room at all.
    v.clear();
    s = ts->hwTsGetRoiData(&v, &b);
    row(8, "hwTsGetRoiData", "room for 0", s, str(b) + ", " + str(v));
    s = ts->hwTsRunCommand("inject_touch", "540,1200", &r);
    row(9, "hwTsRunCommand", "\"inject_touch\", \"540,1200\"", s, str(r));
    // Not of the form "x,y". Whatever status comes back is recorded like any other, and the run
    // goes on.
    s = ts->hwTsRunCommand("inject_touch", "nowhere", &r);
    row(9, "hwTsRunCommand", "\"inject_touch\", \"nowhere\"", s, str(r));
    s = ts->hwTsSetAftAlgoOrientation(90, &i);
    row(10, "hwTsSetAftAlgoOrientation", "90", s, str(i));
    s = ts->hwTsSetAftAlgoState(1, &i);
    row(11, "hwTsSetAftAlgoState", "1", s, str(i));
    s = ts->hwTsSetAftConfig("edge=8;corner=16", &i);
    row(12, "hwTsSetAftConfig", "\"edge=8;corner=16\"", s, str(i));
    s = ts->hwTsSetCoverMode(true, &b);
    row(14, "hwTsSetCoverMode", "true", s, str(b));
    s = ts->hwTsSetCoverWindowSize(true, 0, 0, 1080, 600, &b);
    row(15, "hwTsSetCoverWindowSize", "true, 0, 0, 1080, 600", s, str(b));
    s = ts->hwTsSetDozeMode(1, 30, 0, &b);
    row(16, "hwTsSetDozeMode", "1, 30, 0", s, str(b));
    s = ts->hwTsSetEasyWakeupGesture(0x3, &b);
    row(17, "hwTsSetEasyWakeupGesture", "0x3", s, str(b));
    s = ts->hwTsSetEasyWakeupGestureReportEnable(true, &b);
    row(18, "hwTsSetEasyWakeupGestureReportEnable", "true", s, str(b));
    s = ts->hwTsSetGloveMode(true, &b);
    row(19, "hwTsSetGloveMode", "true", s, str(b));
    s = ts->hwTsSnrTest(&i);
    // The unit is added here; the service returns a bare number.
    row(22, "hwTsSnrTest", "", s, str(i) + " dB");
    s = ts->hwTsStylusCalibrationMmiTest(&r);
    row(23, "hwTsStylusCalibrationMmiTest", "", s, str(r));

    // Printed only now because column widths depend on every row. Events get a table of their own
    // and are not interleaved with the calls.
    calls.print("Calls from the client to the service");
    events.print();
    // Asks the service object directly, not through the loopback, since describe() belongs to the
    // example class and not to the interface.
    std::printf("\nService state afterwards\n%s", service->describe().c_str());
    // Failed calls show only in the table's status column; they do not change the exit code.
    return 0;
}
