// Mutex, condition-variable and thread wrappers over POSIX threads; every lock of
// the library is taken through them.
#include "core/internal.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>

struct vorn_thread_mutex_st {
	pthread_mutex_t mutex;
};

struct vorn_thread_cond_st {
	pthread_cond_t cond;
};

struct vorn_thread_st {
	pthread_t tid;
	bool started; // pthread_t has no reserved "no thread" value, so keep a flag
};

namespace {

// Allocates a zeroed cell for *handle; false (and *handle NULL) without memory.
template <class Cell> [[nodiscard]] bool alloc_cell(Cell **handle)
{
	*handle = static_cast<Cell *>(vorn_calloc_fn(1, sizeof(Cell)));
	return *handle != nullptr;
}

template <class Cell> void release_cell(Cell **handle)
{
	vorn_free(*handle);
	*handle = nullptr;
}

} // namespace

extern "C" {

VORN_API int vorn_thread_mutex_init(vorn_thread_mutex *mutex)
{
	if (!mutex)
		return VORN_ERR_INVALID_VALUE;
	if (!alloc_cell(mutex))
		return VORN_ERR_NO_MEMORY;
	int rc = pthread_mutex_init(&(*mutex)->mutex, nullptr);
	if (rc)
		release_cell(mutex); // a handle without a mutex behind it must not escape
	return rc;
}

VORN_API int vorn_thread_mutex_destroy(vorn_thread_mutex *mutex)
{
	// A second destroy sees the NULL handle the first one left.
	if (!mutex || !*mutex)
		return 0;
	int rc = pthread_mutex_destroy(&(*mutex)->mutex);
	release_cell(mutex);
	return rc;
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
	if (!cond)
		return VORN_ERR_INVALID_VALUE;
	if (!alloc_cell(cond))
		return VORN_ERR_NO_MEMORY;
	int rc = pthread_cond_init(&(*cond)->cond, nullptr);
	if (rc)
		release_cell(cond);
	return rc;
}

VORN_API int vorn_thread_cond_destroy(vorn_thread_cond *cond)
{
	if (!cond || !*cond)
		return 0;
	int rc = pthread_cond_destroy(&(*cond)->cond);
	release_cell(cond);
	return rc;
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
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
	int64_t deadline_ms;
	if (__builtin_add_overflow(now_ms, ms, &deadline_ms))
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
