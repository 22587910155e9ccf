#pragma once
// Clang's thread-safety annotations, and a mutex and a scoped lock that carry
// them: code that names which lock guards a member, and which lock a function
// needs, is checked by clang (-Wthread-safety, an error in the clang build).
// Under other compilers the annotations are empty and the types are a plain
// std::mutex and a lock over it.

#include <mutex>

#if defined(__clang__)
#define ZM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZM_THREAD_ANNOTATION(x)
#endif

#define ZM_CAPABILITY(x) ZM_THREAD_ANNOTATION(capability(x))
#define ZM_SCOPED_CAPABILITY ZM_THREAD_ANNOTATION(scoped_lockable)
#define ZM_GUARDED_BY(x) ZM_THREAD_ANNOTATION(guarded_by(x))
#define ZM_PT_GUARDED_BY(x) ZM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZM_REQUIRES(...) ZM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZM_EXCLUDES(...) ZM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZM_ACQUIRE(...) ZM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZM_RELEASE(...) ZM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZM_TRY_ACQUIRE(...) ZM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZM_NO_THREAD_SAFETY_ANALYSIS ZM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ZolmarenScreen::Platform {

// A std::mutex the analysis knows as a capability.
class ZM_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZM_ACQUIRE() { mutex_.lock(); }
  void unlock() ZM_RELEASE() { mutex_.unlock(); }
  bool try_lock() ZM_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let it go and take it again
// inside the scope.
class ZM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ZM_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() ZM_RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ZM_RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() ZM_ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace ZolmarenScreen::Platform
