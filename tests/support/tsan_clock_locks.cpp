// Under ThreadSanitizer only: GCC 12's runtime does not intercept pthread_mutex_clocklock and the
// rwlock clock locks, which libstdc++ uses for timed waits on the steady clock (try_lock_for of
// timed_mutex and shared_timed_mutex). A lock taken there is invisible to the sanitizer, and its
// unlock is then reported as the unlock of an unlocked mutex. These definitions take the binary's
// place of glibc's and wait with the realtime variants, which the runtime does intercept.
//
// Also: libstdc++ is not built with the sanitizer, so the reference count of an exception object
// (std::exception_ptr's, and a catch block's handler count) is invisible to it, and the freeing of
// the object by its last release (an exception_ptr, or the end of a catch block, on the thread
// that handed it over) is reported as racing with its use on the thread that caught it.
#if defined(__SANITIZE_THREAD__)

#include <pthread.h>
#include <time.h>

namespace {

// The deadline on `clock` as a deadline on the realtime clock.
timespec realtime_deadline(clockid_t clock, const timespec* at) {
  if (clock == CLOCK_REALTIME) return *at;
  timespec on_clock{};
  timespec real{};
  ::clock_gettime(clock, &on_clock);
  ::clock_gettime(CLOCK_REALTIME, &real);
  long long ns = (static_cast<long long>(at->tv_sec) - on_clock.tv_sec) * 1000000000LL + (at->tv_nsec - on_clock.tv_nsec);
  ns += static_cast<long long>(real.tv_sec) * 1000000000LL + real.tv_nsec;
  if (ns < 0) ns = 0;
  timespec out{};
  out.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  out.tv_nsec = static_cast<long>(ns % 1000000000LL);
  return out;
}

}  // namespace

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* at) noexcept {
  const timespec deadline = realtime_deadline(clock, at);
  return ::pthread_mutex_timedlock(mutex, &deadline);
}

extern "C" int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* at) noexcept {
  const timespec deadline = realtime_deadline(clock, at);
  return ::pthread_rwlock_timedrdlock(lock, &deadline);
}

extern "C" int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* at) noexcept {
  const timespec deadline = realtime_deadline(clock, at);
  return ::pthread_rwlock_timedwrlock(lock, &deadline);
}

// The same list as tests/sanitizers/tsan.supp, for a test binary run without the script.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__exception_ptr::exception_ptr::_M_release\n"
         "race:__cxa_end_catch\n"
         "race:__cxa_free_exception\n"
         "race:__gxx_exception_cleanup\n";
}

#endif
