// Clang's thread-safety annotations: every field a thread shares with
// another is guarded by a named Mutex, owned by one named thread (a
// ThreadRole), or immutable (const) after construction, and clang
// (-Wthread-safety) checks each access.  Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define KD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KD_THREAD_ANNOTATION(x)
#endif

#define KD_CAPABILITY(x) KD_THREAD_ANNOTATION(capability(x))
#define KD_SCOPED_CAPABILITY KD_THREAD_ANNOTATION(scoped_lockable)
#define KD_GUARDED_BY(x) KD_THREAD_ANNOTATION(guarded_by(x))
#define KD_PT_GUARDED_BY(x) KD_THREAD_ANNOTATION(pt_guarded_by(x))
#define KD_REQUIRES(...) KD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KD_ACQUIRE(...) KD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KD_RELEASE(...) KD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KD_TRY_ACQUIRE(...) KD_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define KD_EXCLUDES(...) KD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KD_ASSERT_CAPABILITY(x) KD_THREAD_ANNOTATION(assert_capability(x))
#define KD_RETURN_CAPABILITY(x) KD_THREAD_ANNOTATION(lock_returned(x))
#define KD_NO_THREAD_SAFETY_ANALYSIS KD_THREAD_ANNOTATION(no_thread_safety_analysis)
