/*
 * Gives the recording doubles their default behaviour: a mocked event writes its call text to the
 * Recorder and then returns the status set with answerWith, while dump returns a fixed marker.
 */
#include "doubles.h"

namespace tptest {

using aidl::vendor::quarn::hardware::tp::testing::CallText;

std::string join(const std::vector<int32_t>& values) { return CallText::text(values); }

RecordingCallback::RecordingCallback() {
    // ON_CALL sets just the default action, so an action given in a test's own EXPECT_CALL
    // replaces it, and the recording with it.
    ON_CALL(*this, notifyTHPEvents).WillByDefault([this](int32_t first, int32_t second) {
        record(CallText::call("notifyTHPEvents", first, second));
        return answer();
    });
    ON_CALL(*this, notifyTPEvents).WillByDefault([this](int32_t first, int32_t second, const std::string& text) {
        record(CallText::call("notifyTPEvents", first, second, text));
        return answer();
    });
}
binder_status_t RecordingCallback::dump(int, const char**, uint32_t) { return kDumpAnswer; }

RecordingGripCallback::RecordingGripCallback() {
    ON_CALL(*this, notifyGripEvents).WillByDefault([this](const std::vector<int32_t>& data) {
        record(CallText::call("notifyGripEvents", data));
        return answer();
    });
}
binder_status_t RecordingGripCallback::dump(int, const char**, uint32_t) { return kDumpAnswer; }

RecordingTouchscreen::RecordingTouchscreen() { setDumpAnswer(kDumpAnswer); }

}  // namespace tptest
