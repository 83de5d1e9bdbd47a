#pragma once

// ThreadSanitizer builds only: a way to keep the race checker out of work
// that is entirely RocksDB's own. Nothing in other builds.

#if defined(__SANITIZE_THREAD__)
#define PARVOX_RACE_CHECK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PARVOX_RACE_CHECK 1
#endif
#endif

#ifdef PARVOX_RACE_CHECK
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace storage {

// While one lives, ThreadSanitizer records none of this thread's memory
// accesses; its locking and unlocking still count, so what the thread does
// afterwards is checked as before. For calls into the prebuilt RocksDB
// library that pass memory between threads through synchronisation the
// checker cannot see.
class UncheckedAccesses {
 public:
#ifdef PARVOX_RACE_CHECK
  UncheckedAccesses() { __tsan_ignore_thread_begin(); }
  ~UncheckedAccesses() { __tsan_ignore_thread_end(); }
#else
  // Not defaulted, so that a scope holding one is not an unused variable.
  UncheckedAccesses() {}
  ~UncheckedAccesses() {}
#endif
  UncheckedAccesses(const UncheckedAccesses&) = delete;
  UncheckedAccesses& operator=(const UncheckedAccesses&) = delete;
};

}  // namespace storage
