// Which callers tp-service answers. The 23 operations (callback registrations among them: touch events are as
// private as keystrokes) and the shell commands are answered only for trusted uids; the version, the hash and the
// dump are open to every caller. The check is made in the transaction function, before the request is read, so
// it covers every operation of the wire table and no operation can be added without it.
//
// A shell command's input is read only while its caller is there (shell_input.h): the caller's terminal or pipe is
// not read after it has gone.
//
// A fake's behaviour (fake.h), where one is given, applies to the operations of trusted callers only, after the
// check.
//
// Ownership: a TrustedTouchscreen is made with ndk::SharedRefBase::make and owns its policy, which never changes,
// and its fake.
// Threads: any binder thread may call it. Errors: a refused operation answers EX_SECURITY with a message that names
// the uid and how to trust it; a refused shell command STATUS_PERMISSION_DENIED, with nothing written to any of
// its descriptors.
#pragma once

#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ExampleTouchscreen.h"
#include "fake.h"

namespace tptools {

class CallerPolicy {
   public:
    explicit CallerPolicy(std::set<uid_t> trusted) : mTrusted(std::move(trusted)) {}
    // This process's uid, root, and the --allow-uid ones.
    static CallerPolicy standard(const std::vector<uid_t>& allowed);

    bool trusts(uid_t uid) const { return mTrusted.count(uid) != 0; }
    // Why uid is refused what, for the caller to read.
    std::string refusal(uid_t uid, const std::string& what) const;

   private:
    std::set<uid_t> mTrusted;
};

// The reference service behind the policy. Its binder is of a class of its own with the interface's descriptor:
// other processes (and loopbacks) see an ITouchscreen, while ITouchscreen::fromBinder on the local binder itself
// answers null, so this process reaches it as the object, not through its binder.
class TrustedTouchscreen : public example::ExampleTouchscreen {
   public:
    // fake: null for the service's own answers alone.
    explicit TrustedTouchscreen(CallerPolicy policy, std::unique_ptr<Fake> fake = nullptr)
        : mPolicy(std::move(policy)), mFake(std::move(fake)) {}

    binder_status_t handleShellCommand(int in, int out, int err, const char** argv, uint32_t argc) override;
    const CallerPolicy& policy() const { return mPolicy; }
    Fake* fake() const { return mFake.get(); }

   protected:
    ndk::SpAIBinder createBinder() override;
    // Bounded by the calling process (AIBinder_getCallingPid) and kMaxShellInputTime.
    bool readShellInput(int in, std::string* input, std::string* why) override;

   private:
    const CallerPolicy mPolicy;
    const std::unique_ptr<Fake> mFake;
};

}  // namespace tptools
