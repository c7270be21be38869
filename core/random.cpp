// The process's one random-number generator: random_r over a 64-byte state, seeded
// lazily or by vorn_srandom, and only touched under its module mutex.
#include "core/internal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr size_t state_bytes = 64;

struct random_state {
	bool initialised; // the module mutex exists
	vorn_thread_mutex mutex;
	struct random_data generator;
	char state[state_bytes];
	bool seeded;
	bool exit_registered; // one handler serves every init and exit cycle
};

random_state rs;

// Caller holds the mutex. initstate_r saves the old position into the state the
// record points to, so the record must be zero or point at our own array.
void seed_locked(unsigned int seed)
{
	std::memset(&rs.generator, 0, sizeof rs.generator);
	std::memset(rs.state, 0, sizeof rs.state);
	initstate_r(seed, rs.state, sizeof rs.state, &rs.generator);
	rs.seeded = true;
}

void random_module_exit()
{
	if (rs.initialised) {
		vorn_thread_mutex_destroy(&rs.mutex);
		rs.initialised = false;
	}
}

__attribute__((constructor)) void random_module_once()
{
	if (!rs.initialised) {
		if (vorn_thread_mutex_init(&rs.mutex) == 0) {
			rs.initialised = true;
			if (!rs.exit_registered)
				rs.exit_registered = atexit(random_module_exit) == 0;
		}
	}
}

} // namespace

extern "C" {

VORN_API void vorn_random_init(void)
{
	random_module_once();
}

VORN_API void vorn_random_exit(void)
{
	random_module_exit();
}

VORN_API int vorn_random(void)
{
	vorn::detail::mutex_lock lock(rs.mutex);
	if (!rs.seeded)
		seed_locked(static_cast<unsigned int>(time(nullptr)) ^ static_cast<unsigned int>(getpid()));
	int32_t r;
	if (random_r(&rs.generator, &r))
		return 0;
	return r;
}

VORN_API void vorn_srandom(unsigned int seed)
{
	vorn::detail::mutex_lock lock(rs.mutex);
	seed_locked(seed);
}

} // extern "C"
