// What a remote binder knows of its far object's class: the descriptors that came with it in parcels, kept and
// passed on, and asked of the far object only when none came at all.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "binder.h"

namespace {

using hostbinder::RemoteBinder;

// A far object that answers the descriptor query with "asked.Class" and counts the questions.
class CountingTransport final : public hostbinder::Transport {
   public:
    explicit CountingTransport(int* asked) : mAsked(asked) {}
    binder_status_t transact(transaction_code_t, const AParcel&, AParcel*, binder_flags_t) override {
        return STATUS_OK;
    }
    bool isAlive() const override { return true; }
    binder_status_t ping() override { return STATUS_OK; }
    binder_status_t queryDescriptor(std::string* descriptor) override {
        ++*mAsked;
        *descriptor = "asked.Class";
        return STATUS_OK;
    }
    binder_status_t watchForDeath(RemoteBinder&) override { return STATUS_OK; }
    void onLastStrongRef(RemoteBinder&) override {}

   private:
    int* mAsked;
};

// Classes live for the rest of the process; kept here, one per descriptor, in a map never destroyed.
const AIBinder_Class* classOf(const std::string& descriptor) {
    static auto* const classes = new std::map<std::string, const AIBinder_Class*>;
    const AIBinder_Class*& clazz = (*classes)[descriptor];
    if (clazz == nullptr) {
        clazz = AIBinder_Class_define(
                descriptor.c_str(), [](void* args) { return args; }, [](void*) {},
                [](AIBinder*, transaction_code_t, const AParcel*, AParcel*) -> binder_status_t { return STATUS_OK; });
    }
    return clazz;
}

struct Remote {
    int asked = 0;
    RemoteBinder* binder = new RemoteBinder(std::make_unique<CountingTransport>(&asked));
    ~Remote() { binder->decStrong(); }
};

TEST(RemoteDescriptors, AClassMatchingAnyDescriptorThatCameAssociatesWithoutAsking) {
    const AIBinder_Class* truth = classOf("test.Truth");
    Remote remote;
    // A process passing the binder on first with a false descriptor, then its owner's own.
    remote.binder->learnDescriptor("test.Lie");
    remote.binder->learnDescriptor("test.Truth");
    EXPECT_EQ(std::string("test.Lie\0test.Truth\0", 20), remote.binder->knownDescriptors());
    EXPECT_TRUE(remote.binder->associateClass(truth));
    EXPECT_EQ(0, remote.asked);
    // Once associated, its class's descriptor is what goes on with it.
    EXPECT_EQ(std::string("test.Truth\0", 11), remote.binder->knownDescriptors());
    EXPECT_FALSE(remote.binder->associateClass(classOf("test.Lie")));
}

TEST(RemoteDescriptors, SeveralComeTogetherAndNoMoreThanFourAreKept) {
    Remote remote;
    remote.binder->learnDescriptor(std::string("a.One\0a.Two\0", 12));
    remote.binder->learnDescriptor("a.Two");
    remote.binder->learnDescriptor(std::string("a.Three\0a.Four\0a.Five\0", 22));
    remote.binder->learnDescriptor(std::string(256, 'x'));
    EXPECT_EQ(std::string("a.One\0a.Two\0a.Three\0a.Four\0", 27), remote.binder->knownDescriptors());
    EXPECT_TRUE(remote.binder->associateClass(classOf("a.Four")));
    Remote other;
    other.binder->learnDescriptor(std::string("a.One\0a.Two\0a.Three\0a.Four\0", 27));
    EXPECT_FALSE(other.binder->associateClass(classOf("a.Five"))) << "the fifth was not kept";
    EXPECT_EQ(0, remote.asked + other.asked);
}

TEST(RemoteDescriptors, OneThatCameWithoutAnyIsNeverAskedOneThatCameOutsideAParcelIs) {
    // A list that holds no name that could be learnt counts as none at all.
    const std::string tooLong(RemoteBinder::kMaxDescriptorLearnt + 1, 'x');
    const struct {
        const char* what;
        std::string list;
    } withoutAnyUsable[] = {
            {"an empty list", ""},
            {"a lone zero byte", std::string(1, '\0')},
            {"only zero bytes", std::string(3, '\0')},
            {"only a name too long", tooLong},
            {"only names too long, each terminated", tooLong + '\0' + tooLong + '\0'},
    };
    for (const auto& c : withoutAnyUsable) {
        SCOPED_TRACE(c.what);
        Remote withoutAny;
        withoutAny.binder->learnDescriptor(c.list);
        EXPECT_FALSE(withoutAny.binder->associateClass(classOf("asked.Class")));
        EXPECT_EQ(0, withoutAny.asked) << "asking would block on the process that sent it";
        EXPECT_EQ("", withoutAny.binder->knownDescriptors());
        withoutAny.binder->learnDescriptor("asked.Class");
        EXPECT_TRUE(withoutAny.binder->associateClass(classOf("asked.Class")));
        EXPECT_EQ(0, withoutAny.asked);
    }

    Remote outside;
    EXPECT_TRUE(outside.binder->associateClass(classOf("asked.Class")));
    EXPECT_EQ(1, outside.asked);
}

}  // namespace
