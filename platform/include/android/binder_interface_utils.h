// Bases of interface objects: shared ownership, the interface base, and the stub and proxy bases.
//
// Every interface object is created with SharedRefBase::make and lives while a std::shared_ptr owns it; the
// process stops when that rule is broken. A local object (BnCInterface) keeps only a weak reference to its
// binder, while the binder's user data owns the object, so the object lives at least as long as its binder.
// A proxy (BpCInterface) owns one strong reference to its remote binder for its whole life. All members may be
// called from any thread; asBinder is serialised per object.
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <memory>
#include <mutex>
#include <new>

namespace ndk {

class SharedRefBase {
   public:
    SharedRefBase() = default;
    SharedRefBase(const SharedRefBase&) = delete;
    SharedRefBase& operator=(const SharedRefBase&) = delete;
    virtual ~SharedRefBase() {
        std::call_once(mFlagThis, [] {
            __assert("frameworks/native/libs/binder/ndk/include_cpp/android/binder_interface_utils", 58,
                     "SharedRefBase: no ref created during lifetime");
        });
        if (mThis.lock() != nullptr) {
            __assert("frameworks/native/libs/binder/ndk/include_cpp/android/binder_interface_utils", 62,
                     "SharedRefBase: destructed but still able to lock weak_ptr. Is this object double-owned?");
        }
    }

    // An owner of this object. The first call ever makes the first owner; concurrent first calls share it.
    // Null once the last owner has gone.
    std::shared_ptr<SharedRefBase> ref() {
        std::shared_ptr<SharedRefBase> thiz;
        std::call_once(mFlagThis, [&] {
            thiz = std::shared_ptr<SharedRefBase>(this, [](SharedRefBase* object) { delete object; });
            mThis = thiz;
        });
        if (thiz == nullptr) thiz = mThis.lock();
        return thiz;
    }

    template <typename T>
    std::shared_ptr<T> ref() {
        return std::static_pointer_cast<T>(ref());
    }

    // The only way to create an interface object: allocated with malloc, owned at once.
    template <typename T, typename... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        T* object = new T(std::forward<Args>(args)...);
        return object->template ref<T>();
    }

    // malloc and free, in the runtime.
    static void* operator new(size_t size);
    static void operator delete(void* memory);
    static void* operator new[](size_t) = delete;
    static void operator delete[](void*) = delete;

   private:
    std::once_flag mFlagThis;
    std::weak_ptr<SharedRefBase> mThis;
};

// The base of every interface class.
class ICInterface : public SharedRefBase {
   public:
    ICInterface() = default;
    virtual ~ICInterface() = default;

    // A strong handle on the object's binder: the local binder (created on first use) of a local object, the
    // remote binder of a proxy, null for an object that cannot be sent.
    virtual SpAIBinder asBinder() = 0;
    virtual bool isRemote() = 0;
    virtual binder_status_t dump(int /*fd*/, const char** /*args*/, uint32_t /*numArgs*/) { return STATUS_OK; }
    // An object that does not override it has no shell command, and answers as a class without one does.
    virtual binder_status_t handleShellCommand(int /*in*/, int /*out*/, int /*err*/, const char** /*argv*/,
                                               uint32_t /*argc*/) {
        return STATUS_INVALID_OPERATION;
    }

    // The local object behind binder, when binder was made in this process by a class using ICInterfaceData.
    static std::shared_ptr<ICInterface> asInterface(AIBinder* binder);

    // Defines a binder class whose user data is an ICInterfaceData, with its dump and shell-command callbacks.
    static AIBinder_Class* defineClass(const char* interfaceDescriptor, AIBinder_Class_onTransact onTransact);

    // The user data of a local binder: one owner of its object.
    struct ICInterfaceData {
        std::shared_ptr<ICInterface> interface;

        static std::shared_ptr<ICInterface> getInterface(AIBinder* binder);
        static void* onCreate(void* args);
        static void onDestroy(void* userData);
        static binder_status_t onDump(AIBinder* binder, int fd, const char** args, uint32_t numArgs);
        static binder_status_t handleShellCommand(AIBinder* binder, int in, int out, int err, const char** argv,
                                                  uint32_t argc);
    };
};

inline std::shared_ptr<ICInterface> ICInterface::ICInterfaceData::getInterface(AIBinder* binder) {
    if (binder == nullptr) return nullptr;
    const auto* data = static_cast<const ICInterfaceData*>(AIBinder_getUserData(binder));
    if (data == nullptr) return nullptr;
    return data->interface;
}

inline void* ICInterface::ICInterfaceData::onCreate(void* args) {
    auto* interface = static_cast<ICInterface*>(args);
    return new ICInterfaceData{interface->ref<ICInterface>()};
}

inline void ICInterface::ICInterfaceData::onDestroy(void* userData) {
    delete static_cast<ICInterfaceData*>(userData);
}

inline binder_status_t ICInterface::ICInterfaceData::onDump(AIBinder* binder, int fd, const char** args,
                                                          uint32_t numArgs) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_DEAD_OBJECT;
    return interface->dump(fd, args, numArgs);
}

inline binder_status_t ICInterface::ICInterfaceData::handleShellCommand(AIBinder* binder, int in, int out,
                                                                      int err, const char** argv,
                                                                      uint32_t argc) {
    std::shared_ptr<ICInterface> interface = getInterface(binder);
    if (interface == nullptr) return STATUS_DEAD_OBJECT;
    return interface->handleShellCommand(in, out, err, argv, argc);
}

inline std::shared_ptr<ICInterface> ICInterface::asInterface(AIBinder* binder) {
    return ICInterfaceData::getInterface(binder);
}

inline AIBinder_Class* ICInterface::defineClass(const char* interfaceDescriptor,
                                                AIBinder_Class_onTransact onTransact) {
    AIBinder_Class* clazz = AIBinder_Class_define(interfaceDescriptor, ICInterfaceData::onCreate,
                                                  ICInterfaceData::onDestroy, onTransact);
    if (clazz != nullptr) {
        AIBinder_Class_setOnDump(clazz, ICInterfaceData::onDump);
        AIBinder_Class_setHandleShellCommand(clazz, ICInterfaceData::handleShellCommand);
    }
    return clazz;
}

// Base of a local object of interface INTERFACE. It holds no strong reference to its binder: asBinder makes a
// new binder whenever the previous one has gone.
template <typename INTERFACE>
class BnCInterface : public INTERFACE {
   public:
    BnCInterface() = default;
    virtual ~BnCInterface() = default;

    SpAIBinder asBinder() override {
        std::lock_guard<std::mutex> lock(mMutex);
        SpAIBinder binder;
        if (mWeakBinder.get() != nullptr) binder.set(AIBinder_Weak_promote(mWeakBinder.get()));
        if (binder.get() == nullptr) {
            binder = createBinder();
            mWeakBinder.set(AIBinder_Weak_new(binder.get()));
        }
        return binder;
    }
    bool isRemote() override { return false; }

   protected:
    // A new local binder whose user data owns this object; called only by asBinder, under its lock.
    virtual SpAIBinder createBinder() = 0;

   private:
    std::mutex mMutex;
    ScopedAIBinder_Weak mWeakBinder;
};

// Base of a proxy of interface INTERFACE for a remote binder.
template <typename INTERFACE>
class BpCInterface : public INTERFACE {
   public:
    explicit BpCInterface(const SpAIBinder& binder) : mBinder(binder) {}
    virtual ~BpCInterface() = default;

    SpAIBinder asBinder() override { return mBinder; }
    bool isRemote() override { return AIBinder_isRemote(mBinder.get()); }
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        return AIBinder_dump(asBinder().get(), fd, args, numArgs);
    }

   private:
    const SpAIBinder mBinder;
};

}  // namespace ndk
