// ThreadSanitizer builds only. Qt's QMutex locks with futexes inside the
// (uninstrumented) Qt library, so the sanitizer cannot see that a QMutex orders
// the accesses it guards and would report every guarded access as a race.
// These definitions take the place of QMutex::lock/tryLock/unlock for calls
// from our code, forward to Qt's own and tell the sanitizer about the
// acquire/release edges.
#include <QMutex>

#include <dlfcn.h>

extern "C" {
void __tsan_acquire(void *address);
void __tsan_release(void *address);
}

namespace {

template <typename Function> Function realFunction(const char *symbol)
{
    void *address = dlsym(RTLD_NEXT, symbol);
    if (!address)
        abort();
    return reinterpret_cast<Function>(address);
}

} // namespace

void QMutex::lock()
{
    static const auto real = realFunction<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout)
{
    static const auto real = realFunction<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = realFunction<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}
