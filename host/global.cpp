// Library set-up and teardown with one option list, and the getters of its values.
#include "core/internal.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdlib>

namespace {

// Applies a caller's key and value list to the loggers, resolver, TCP defaults and cookies, and
// undoes much of it when the last user leaves. One shared state holds a count: the init that finds
// it at zero does the set-up, and the deinit that finds it at one does the teardown. A constructor
// makes the mutex before an init can lock it. Options go either straight to the library's defaults
// or into the state, from which the cookie database is built once the whole list has been read.
struct global_state {
	vorn_thread_mutex mutex;     // serialises vorn_global_init
	int init_count;              // inits not yet matched by a deinit
	vorn_dns_cache *dns_cache;   // owned, installed on the default resolver
	char *cookie_file;           // owned copy, so a caller's text may go away
	vorn_cookie_db *cookie_db;   // owned
	const char *psl_file;        // the caller's, read only while an init runs
	bool cookies_enabled;
	bool keep_session_cookies;
};

global_state state;
pthread_once_t module_once = PTHREAD_ONCE_INIT;

// Runs at process exit. The cookie file name is freed here because deinit leaves it in place, so a
// later init without that key still finds it.
void global_init_exit()
{
	vorn_thread_mutex_destroy(&state.mutex);
	vorn_free(state.cookie_file);
	state.cookie_file = nullptr;
}

// The mutex is made once for the process: remaking it on every init, as a flag
// test would, races with a concurrent first init.
void make_module()
{
	// The exit handler is registered only once the mutex exists, so it cannot destroy one that was
	// never made.
	if (vorn_thread_mutex_init(&state.mutex) == 0)
		std::atexit(global_init_exit);
}

// Normally runs before main; vorn_global_init calls it too, which covers an init made from another
// constructor that happens to run earlier. pthread_once makes the second call harmless.
__attribute__((constructor)) void global_init_once()
{
	pthread_once(&module_once, make_module);
}

vorn_logger *channel_of_key(int key) noexcept
{
	// Keys come in threes per channel: debug 1000-1002, error 1003-1005, info 1006-1008.
	static constexpr int channels[] = {VORN_LOG_DEBUG, VORN_LOG_ERROR, VORN_LOG_INFO};
	// Integer division picks the channel: 1004 gives (1004 - 1000) / 3 = 1, the error channel, and
	// 1007 gives 2, info. A key outside the three groups would index past the table, so callers
	// filter by case label first.
	return vorn_get_logger(channels[(key - VORN_GLOBAL_DEBUG_STREAM) / 3]);
}

void unknown_option(const char *function, int key) noexcept
{
	vorn_error_printf(_("%s: Unknown option %d"), function, key);
}

// Applies one key with its value, read with the key's own type; false for a key the
// list may not hold.
bool apply_key(int key, va_list *args) noexcept
{
	// The list is passed by pointer so that the caller's next va_arg continues after the value
	// taken here. Each value must have exactly the type its case reads, or the rest of the list is
	// misread.
	switch (key) {
	case VORN_GLOBAL_DEBUG_STREAM:
	case VORN_GLOBAL_ERROR_STREAM:
	case VORN_GLOBAL_INFO_STREAM:
		vorn_logger_set_stream(channel_of_key(key), va_arg(*args, FILE *));
		return true;
	case VORN_GLOBAL_DEBUG_FUNC:
	case VORN_GLOBAL_ERROR_FUNC:
	case VORN_GLOBAL_INFO_FUNC:
		vorn_logger_set_func(channel_of_key(key), va_arg(*args, vorn_logger_func));
		return true;
	case VORN_GLOBAL_DEBUG_FILE:
	case VORN_GLOBAL_ERROR_FILE:
	case VORN_GLOBAL_INFO_FILE:
		vorn_logger_set_file(channel_of_key(key), va_arg(*args, const char *));
		return true;
	case VORN_GLOBAL_DNS_CACHING:
		if (va_arg(*args, int)) {
			vorn_dns_cache *cache = nullptr;
			int rc = vorn_dns_cache_init(&cache);
			if (rc == 0) {
				// The new cache is installed before the old one is freed, so the default resolver
				// is not left pointing at freed memory. A value of 0 leaves an existing cache in
				// place.
				vorn_dns_set_cache(nullptr, cache);
				vorn_dns_cache_free(&state.dns_cache);
				state.dns_cache = cache;
			} else {
				vorn_error_printf(_("Failed to init DNS cache (%d)"), rc);
			}
		}
		return true;
	case VORN_GLOBAL_COOKIE_PSL_FILE:
		state.psl_file = va_arg(*args, const char *);
		// Naming a file also switches cookies on, so order counts: a later
		// VORN_GLOBAL_COOKIES_ENABLED of 0 turns them off again, while an earlier one is
		// overridden.
		state.cookies_enabled = true;
		return true;
	case VORN_GLOBAL_COOKIES_ENABLED:
		state.cookies_enabled = va_arg(*args, int) != 0;
		return true;
	case VORN_GLOBAL_COOKIE_FILE: {
		const char *name = va_arg(*args, const char *);
		char *copy = name ? vorn_strdup(name) : nullptr;
		if (name && !copy)
			vorn_error_printf(_("No memory for the cookie file name\n"));
		// The copy is made before the old name is freed, so passing the current name back in
		// works. A null name clears the setting.
		vorn_free(state.cookie_file);
		state.cookie_file = copy;
		state.cookies_enabled = true;
		return true;
	}
	case VORN_GLOBAL_KEEP_SESSION_COOKIES:
		state.keep_session_cookies = va_arg(*args, int) != 0;
		return true;
	case VORN_GLOBAL_BIND_ADDRESS:
		vorn_tcp_set_bind_address(nullptr, va_arg(*args, const char *));
		return true;
	case VORN_GLOBAL_ADDRESS_FAMILY:
		vorn_tcp_set_family(nullptr, va_arg(*args, int));
		return true;
	case VORN_GLOBAL_PREFERRED_FAMILY:
		vorn_tcp_set_preferred_family(nullptr, va_arg(*args, int));
		return true;
	case VORN_GLOBAL_TCP_FASTOPEN:
		vorn_tcp_set_tcp_fastopen(nullptr, va_arg(*args, int) != 0);
		return true;
	case VORN_GLOBAL_BIND_INTERFACE:
		vorn_tcp_set_bind_interface(nullptr, va_arg(*args, const char *));
		return true;
	default:
		// The value's type is unknown here, so it stays unread and the caller cannot go on with
		// the list.
		return false;
	}
}

} // namespace

extern "C" {

VORN_API void vorn_global_init(int first_key, ...)
{
	global_init_once();
	vorn_thread_mutex_lock(state.mutex);
	// Only the call that finds 0 goes on; a nested one raises the count and its options are not
	// read.
	if (state.init_count++ > 0) {
		vorn_thread_mutex_unlock(state.mutex);
		return;
	}

	vorn_console_init();
	vorn_random_init();
	vorn_http_init();

	state.psl_file = nullptr;
	va_list args;
	va_start(args, first_key);
	// A key of 0 ends the list, so a first key of 0 means no options at all.
	for (int key = first_key; key; key = va_arg(args, int)) {
		if (!apply_key(key, &args)) {
			va_end(args);
			vorn_thread_mutex_unlock(state.mutex);
			unknown_option("vorn_global_init", key);
			return;
		}
	}
	va_end(args);

	// Done after the loop so that the cookie keys may come in any order. Both the switch and a
	// file name are needed.
	if (state.cookies_enabled && state.cookie_file) {
		state.cookie_db = vorn_cookie_db_init(nullptr);
		if (state.cookie_db) {
			vorn_cookie_set_keep_session_cookies(state.cookie_db, state.keep_session_cookies);
			vorn_cookie_db_load(state.cookie_db, state.cookie_file);
			vorn_cookie_db_load_psl(state.cookie_db, state.psl_file);
		}
	}

	state.psl_file = nullptr;

	int rc = vorn_net_init();
	// The result is kept until the mutex is free, so the failure is reported without holding the
	// lock.
	vorn_thread_mutex_unlock(state.mutex);
	if (rc)
		vorn_error_printf_exit(_("%s: Failed to init networking (%d)"), "vorn_global_init", rc);
}

VORN_API void vorn_global_deinit(void)
{
	global_init_once();
	int rc = 0;
	bool last = false;
	{
		// Under the set-up mutex, so that a deinit racing an init neither loses a
		// count nor frees the cookie database while the other call sets it up.
		vorn::detail::mutex_lock lock(state.mutex);
		if (state.init_count == 1) {
			if (state.cookie_db && state.cookies_enabled && state.cookie_file)
				vorn_cookie_db_save(state.cookie_db, state.cookie_file);
			vorn_cookie_db_free(&state.cookie_db);
			vorn_tcp_set_bind_address(nullptr, nullptr);
			vorn_dns_set_cache(nullptr, nullptr);
			vorn_dns_cache_free(&state.dns_cache);
			rc = vorn_net_deinit();
			vorn_ssl_deinit();
			vorn_http_set_http_proxy(nullptr, nullptr);
			vorn_http_set_https_proxy(nullptr, nullptr);
			vorn_http_set_no_proxy(nullptr, nullptr);
			last = true;
		}
		if (state.init_count > 0)
			state.init_count--;
	}
	if (rc)
		vorn_error_printf(_("%s: Failed to deinit networking (%d)"), "vorn_global_deinit", rc);
	// A nested deinit leaves the terminal to the set-up still running.
	if (last)
		vorn_console_deinit();
}

VORN_API int vorn_global_get_int(int key)
{
	switch (key) {
	case VORN_GLOBAL_COOKIES_ENABLED:
		return state.cookies_enabled;
	case VORN_GLOBAL_KEEP_SESSION_COOKIES:
		return state.keep_session_cookies;
	case VORN_GLOBAL_ADDRESS_FAMILY:
		return vorn_tcp_get_family(nullptr);
	case VORN_GLOBAL_PREFERRED_FAMILY:
		return vorn_tcp_get_preferred_family(nullptr);
	default:
		// The 0 returned for an unknown key is also a valid value, so only the logged error tells
		// them apart.
		unknown_option("vorn_global_get_int", key);
		return 0;
	}
}

VORN_API void *vorn_global_get_ptr(int key)
{
	switch (key) {
	case VORN_GLOBAL_DEBUG_STREAM:
	case VORN_GLOBAL_ERROR_STREAM:
	case VORN_GLOBAL_INFO_STREAM:
		return vorn_logger_get_stream(channel_of_key(key));
	case VORN_GLOBAL_DEBUG_FILE:
	case VORN_GLOBAL_ERROR_FILE:
	case VORN_GLOBAL_INFO_FILE:
		// The const is cast away only to fit the shared return type; the text is not the caller's
		// to change.
		return const_cast<char *>(vorn_logger_get_file(channel_of_key(key)));
	case VORN_GLOBAL_COOKIE_FILE:
		// This is the library's own copy, valid until another VORN_GLOBAL_COOKIE_FILE replaces it
		// or the process exits.
		return state.cookie_file;
	case VORN_GLOBAL_COOKIE_DB:
		return state.cookie_db;
	default:
		unknown_option("vorn_global_get_ptr", key);
		return nullptr;
	}
}

// Separate from vorn_global_get_ptr because C and C++ do not guarantee that a function pointer
// survives conversion to void *.
VORN_API vorn_logger_func vorn_global_get_func(int key)
{
	switch (key) {
	case VORN_GLOBAL_DEBUG_FUNC:
	case VORN_GLOBAL_ERROR_FUNC:
	case VORN_GLOBAL_INFO_FUNC:
		return vorn_logger_get_func(channel_of_key(key));
	default:
		unknown_option("vorn_global_get_func", key);
		return nullptr;
	}
}

} // extern "C"
