#pragma once
// What a lock guards and what a function expects of it, in the attributes
// of clang's thread-safety analysis, so that the compiler checks every
// access (the ZIVORA_THREAD_SAFETY build). Other compilers see nothing.
//
// The types that carry them are in platform/mutex.h: libstdc++'s own
// mutexes carry none.
#if defined(__clang__)
#define ZIVORA_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZIVORA_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) ZIVORA_THREAD_ATTRIBUTE(capability(name))
// A type whose object holds a lock for its lifetime.
#define SCOPED_CAPABILITY ZIVORA_THREAD_ATTRIBUTE(scoped_lockable)
// A member read or written only while the lock is held.
#define GUARDED_BY(lock) ZIVORA_THREAD_ATTRIBUTE(guarded_by(lock))
// A pointer member whose pointee is read or written only under the lock.
#define PT_GUARDED_BY(lock) ZIVORA_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// A function that its caller calls with the lock held.
#define REQUIRES(...) ZIVORA_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that takes the lock itself, so its caller must not hold it.
#define EXCLUDES(...) ZIVORA_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes, gives back or tries to take a lock.
#define ACQUIRE(...) ZIVORA_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZIVORA_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZIVORA_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The same for a lock taken shared: many holders read, none writes.
#define ACQUIRE_SHARED(...) ZIVORA_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZIVORA_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
// A function that answers a reference to the lock named.
#define RETURN_CAPABILITY(lock) ZIVORA_THREAD_ATTRIBUTE(lock_returned(lock))
