// ThreadSanitizer builds only: librdkafka (as Debian builds it) starts its
// threads and takes its locks through C11 <threads.h>, which glibc
// implements by calling its pthread internals directly, past the
// sanitizer's interceptors. The sanitizer then never learns about those
// threads and crashes in the first allocation one makes (and would not see
// the library's locks either). Defining the C11 functions here, in the
// program, puts these definitions before glibc's for librdkafka; each one
// forwards to the pthread function the sanitizer intercepts. mtx_t and
// cnd_t are glibc's pthread_mutex_t and pthread_cond_t under other names.
// Nothing of this is compiled into other builds.

#if defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <pthread.h>
#include <threads.h>

#include <cstdint>
#include <ctime>

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));
static_assert(sizeof(thrd_t) == sizeof(pthread_t));
static_assert(sizeof(once_flag) == sizeof(pthread_once_t));

namespace {

int Result(int rc) {
  switch (rc) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case EBUSY:
      return thrd_busy;
    case ETIMEDOUT:
      return thrd_timedout;
    default:
      return thrd_error;
  }
}

struct Start {
  thrd_start_t func;
  void* arg;
};

void* Run(void* p) {
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(start.func(start.arg)));
}

pthread_mutex_t* mutex(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* cond(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

}  // namespace

// Referenced by the backend so that the linker keeps this file.
extern "C" const int driverKafkaTsanThreads = 1;

extern "C" {

int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
  auto* start = new Start{func, arg};
  const int rc = pthread_create(reinterpret_cast<pthread_t*>(thr), nullptr, Run, start);
  if (rc != 0) delete start;
  return Result(rc);
}

int thrd_join(thrd_t thr, int* res) {
  void* value = nullptr;
  const int rc = pthread_join(static_cast<pthread_t>(thr), &value);
  if (rc == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(value));
  return Result(rc);
}

int thrd_detach(thrd_t thr) { return Result(pthread_detach(static_cast<pthread_t>(thr))); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if ((type & mtx_recursive) != 0) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(mutex(m), &attr);
  pthread_mutexattr_destroy(&attr);
  return Result(rc);
}
int mtx_lock(mtx_t* m) { return Result(pthread_mutex_lock(mutex(m))); }
int mtx_trylock(mtx_t* m) { return Result(pthread_mutex_trylock(mutex(m))); }
int mtx_timedlock(mtx_t* m, const struct timespec* until) {
  return Result(pthread_mutex_timedlock(mutex(m), until));
}
int mtx_unlock(mtx_t* m) { return Result(pthread_mutex_unlock(mutex(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(mutex(m)); }

int cnd_init(cnd_t* c) { return Result(pthread_cond_init(cond(c), nullptr)); }
int cnd_signal(cnd_t* c) { return Result(pthread_cond_signal(cond(c))); }
int cnd_broadcast(cnd_t* c) { return Result(pthread_cond_broadcast(cond(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return Result(pthread_cond_wait(cond(c), mutex(m))); }
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* until) {
  return Result(pthread_cond_timedwait(cond(c), mutex(m), until));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(cond(c)); }

void call_once(once_flag* flag, void (*func)(void)) { pthread_once(reinterpret_cast<pthread_once_t*>(flag), func); }

}  // extern "C"

#endif  // __SANITIZE_THREAD__
