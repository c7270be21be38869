// Mutex, condition-variable and thread wrappers over POSIX threads; every lock of
// the library is taken through them.
#include "core/internal.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

// Every cell keeps the free hook that was current when it was allocated: module
// mutexes are made at load, before an application can replace the hooks, and are
// released at exit, after it may have; the application's free must never receive
// a block its allocator did not make.
using release_fn = void (*)(void *);

struct vorn_thread_mutex_st {
	pthread_mutex_t mutex;
	release_fn release;
};

struct vorn_thread_cond_st {
	pthread_cond_t cond;
	release_fn release;
};

struct vorn_thread_st {
	pthread_t tid;
	bool started; // pthread_t has no reserved "no thread" value, so keep a flag
	release_fn release;
};

namespace {

// Allocates a zeroed cell for *handle; false (and *handle NULL) without memory.
template <class Cell> [[nodiscard]] bool alloc_cell(Cell **handle)
{
	release_fn release = vorn_free;
	*handle = vorn::detail::hook_new<Cell>();
	if (*handle)
		(*handle)->release = release;
	return *handle != nullptr;
}

template <class Cell> void release_cell(Cell **handle)
{
	(*handle)->release(*handle);
	*handle = nullptr;
}

// Allocates the cell and runs the thread layer's init in it; a handle without a
// mutex or condition behind it must not escape, so a failed init frees the cell.
template <class Cell, class Init> int init_cell(Cell **handle, Init init)
{
	if (!handle)
		return VORN_ERR_INVALID_VALUE;
	if (!alloc_cell(handle))
		return VORN_ERR_NO_MEMORY;
	int rc = init(*handle);
	if (rc)
		release_cell(handle);
	return rc;
}

// A second destroy sees the NULL handle the first one left.
template <class Cell, class Destroy> int destroy_cell(Cell **handle, Destroy destroy)
{
	if (!handle || !*handle)
		return 0;
	int rc = destroy(*handle);
	release_cell(handle);
	return rc;
}

} // namespace

extern "C" {

VORN_API int vorn_thread_mutex_init(vorn_thread_mutex *mutex)
{
	return init_cell(mutex, [](vorn_thread_mutex m) { return pthread_mutex_init(&m->mutex, nullptr); });
}

VORN_API int vorn_thread_mutex_destroy(vorn_thread_mutex *mutex)
{
	return destroy_cell(mutex, [](vorn_thread_mutex m) { return pthread_mutex_destroy(&m->mutex); });
}

VORN_API void vorn_thread_mutex_lock(vorn_thread_mutex mutex)
{
	if (mutex)
		pthread_mutex_lock(&mutex->mutex);
}

VORN_API void vorn_thread_mutex_unlock(vorn_thread_mutex mutex)
{
	if (mutex)
		pthread_mutex_unlock(&mutex->mutex);
}

VORN_API int vorn_thread_cond_init(vorn_thread_cond *cond)
{
	return init_cell(cond, [](vorn_thread_cond c) { return pthread_cond_init(&c->cond, nullptr); });
}

VORN_API int vorn_thread_cond_destroy(vorn_thread_cond *cond)
{
	return destroy_cell(cond, [](vorn_thread_cond c) { return pthread_cond_destroy(&c->cond); });
}

VORN_API int vorn_thread_cond_signal(vorn_thread_cond cond)
{
	if (!cond)
		return EINVAL;
	return pthread_cond_broadcast(&cond->cond);
}

VORN_API int vorn_thread_cond_wait(vorn_thread_cond cond, vorn_thread_mutex mutex, int64_t ms)
{
	if (!cond || !mutex)
		return EINVAL;
	if (ms < 1)
		return pthread_cond_wait(&cond->cond, &mutex->mutex);

	// The deadline is absolute wall-clock time in whole milliseconds. A ms so large
	// that the sum wraps waits as long as the clock can express.
	int64_t deadline_ms;
	if (__builtin_add_overflow(vorn_get_timemillis(), ms, &deadline_ms))
		deadline_ms = INT64_MAX;
	struct timespec deadline;
	deadline.tv_sec = static_cast<time_t>(deadline_ms / 1000);
	deadline.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
	return pthread_cond_timedwait(&cond->cond, &mutex->mutex, &deadline);
}

VORN_API int vorn_thread_start(vorn_thread *thread, vorn_thread_start_fn start, void *arg, int flags)
{
	(void)flags;
	if (!thread || !start)
		return VORN_ERR_INVALID_VALUE;
	if (!alloc_cell(thread))
		return VORN_ERR_NO_MEMORY;
	int rc = pthread_create(&(*thread)->tid, nullptr, start, arg);
	if (rc) {
		release_cell(thread); // a later join must not wait on an id that never ran
		return rc;
	}
	(*thread)->started = true;
	return 0;
}

VORN_API int vorn_thread_join(vorn_thread *thread)
{
	if (!thread || !*thread || !(*thread)->started) {
		errno = ESRCH;
		return -1;
	}
	int rc = pthread_join((*thread)->tid, nullptr);
	release_cell(thread);
	return rc;
}

VORN_API vorn_thread_id vorn_thread_self(void)
{
	return static_cast<vorn_thread_id>(pthread_self());
}

VORN_API int vorn_thread_cancel(vorn_thread thread)
{
	(void)thread;
	return 0;
}

VORN_API int vorn_thread_kill(vorn_thread thread, int sig)
{
	(void)thread;
	(void)sig;
	return 0;
}

VORN_API int vorn_thread_support(void)
{
	return 1;
}

} // extern "C"
