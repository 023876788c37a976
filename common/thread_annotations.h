// Locking rules the compiler checks: clang's thread-safety analysis (-Wthread-safety, an error of
// the clang checks build, preset "checks") reads these attributes; other compilers see nothing.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);          // read or written only with mu_ held
//   void Bump() REQUIRES(mu_);           // callers hold mu_
//   void Stop() EXCLUDES(mu_);           // callers must not hold mu_ (it takes it)
//
// The lock types that carry these rules are in common/mutex.h.
#pragma once

#if defined(__clang__)
#define TALLY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALLY_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (a capability); the name shows in the analysis' messages.
#define CAPABILITY(x) TALLY_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock from construction to destruction (RAII).
#define SCOPED_CAPABILITY TALLY_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with the given lock held (shared for reads, exclusive for writes).
#define GUARDED_BY(x) TALLY_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only with the given lock held.
#define PT_GUARDED_BY(x) TALLY_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock ordering: this lock is taken after / before the given ones.
#define ACQUIRED_AFTER(...) TALLY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) TALLY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller holds the locks (exclusively / at least shared) across the call.
#define REQUIRES(...) TALLY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TALLY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes the locks and returns holding them / releases locks the caller held.
#define ACQUIRE(...) TALLY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TALLY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TALLY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TALLY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TALLY_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the locks when it returns the given value.
#define TRY_ACQUIRE(...) TALLY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TALLY_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks: the function takes them itself.
#define EXCLUDES(...) TALLY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Checks at run time that the lock is held; the analysis takes it as held afterwards.
#define ASSERT_CAPABILITY(x) TALLY_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TALLY_THREAD_ANNOTATION(assert_shared_capability(x))

// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) TALLY_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TALLY_THREAD_ANNOTATION(no_thread_safety_analysis)
