// The resolver: name lookups through getaddrinfo with retries of temporary
// failures, family preference, a statistics report and the DNS cache.
#include "net/dns.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace vorn::detail {

// Turns a host name and port into one list of socket addresses and answers from a DNS cache when
// one is set. A null handle selects one built-in object shared by the whole process, whose mutex
// is made on demand under a guard. A lookup tries the cache, takes the object's mutex, tries the
// cache again, then asks getaddrinfo, repeating temporary failures after a pause. The result is
// reordered by preferred family, reported to the statistics callback and handed to the cache,
// which then owns it. Lists go back through vorn_dns_freeaddrinfo, which frees only those that no
// cache has taken.
getaddrinfo_fn dns_getaddrinfo_hook = ::getaddrinfo;
millisleep_fn dns_millisleep_hook = vorn_millisleep;

// Runs the lookup once per socket type and joins the two lists. Both calls must succeed: if the
// datagram lookup fails, the stream list is freed and the error returned, so the caller has
// nothing to release.
int dns_getaddrinfo(int family, int flags, const char *host, uint16_t port,
	struct addrinfo **out) noexcept
{
	*out = nullptr;
	struct addrinfo hints = {};
	hints.ai_family = family;
	hints.ai_flags = flags;

	char service[32];
	const char *serv = nullptr;
	if (port) {
		// The service is passed as digits, so getaddrinfo need not look up a service name.
		hints.ai_flags |= AI_NUMERICSERV;
		vorn_snprintf(service, sizeof service, "%hu", port);
		serv = service;
		if (!host)
			vorn_debug_printf("resolving :%s...\n", service);
		else if (family == AF_INET6)
			vorn_debug_printf("resolving [%s]:%s...\n", host, service);
		else
			vorn_debug_printf("resolving %s:%s...\n", host, service);
	} else {
		vorn_debug_printf("resolving %s...\n", host);
	}

	struct addrinfo *stream = nullptr, *dgram = nullptr;
	hints.ai_socktype = SOCK_STREAM;
	int rc = dns_getaddrinfo_hook(host, serv, &hints, &stream);
	if (rc)
		return rc;
	hints.ai_socktype = SOCK_DGRAM;
	rc = dns_getaddrinfo_hook(host, serv, &hints, &dgram);
	if (rc) {
		if (stream)
			freeaddrinfo(stream);
		return rc;
	}
	if (!stream) {
		*out = dgram;
		return dgram ? 0 : EAI_NONAME; // nothing to connect to is no answer
	}
	// The datagram list is hung on the last stream node: streams A, B and datagram C become A, B,
	// C, and one freeaddrinfo on the head releases them all.
	struct addrinfo *last = stream;
	while (last->ai_next)
		last = last->ai_next;
	last->ai_next = dgram;
	*out = stream;
	return 0;
}

} // namespace vorn::detail

namespace {

constexpr int max_attempts = 3;
constexpr int retry_pause_ms = 100;

vorn_dns default_dns = {nullptr, nullptr, nullptr, nullptr, -1};
// Whether default_dns.mutex exists; the guard serialises its creation and release.
std::atomic<bool> default_mutex_ready{false};
std::mutex default_mutex_guard;

bool ensure_default_mutex() noexcept
{
	// The acquire load pairs with the release store below: a thread that sees true also sees the
	// finished mutex handle. The second test under the guard stops two threads from both creating
	// it.
	if (default_mutex_ready.load(std::memory_order_acquire))
		return true;
	std::lock_guard<std::mutex> guard(default_mutex_guard);
	if (!default_mutex_ready.load(std::memory_order_relaxed)) {
		if (vorn_thread_mutex_init(&default_dns.mutex))
			return false;
		default_mutex_ready.store(true, std::memory_order_release);
	}
	return true;
}

void release_default_mutex() noexcept
{
	std::lock_guard<std::mutex> guard(default_mutex_guard);
	if (default_mutex_ready.load(std::memory_order_relaxed)) {
		vorn_thread_mutex_destroy(&default_dns.mutex);
		default_mutex_ready.store(false, std::memory_order_release);
	}
}

void dns_exit_cleanup()
{
	release_default_mutex();
}

// The handler is registered even when the mutex cannot be made now: a later
// vorn_dns_init may still make it, and the handler tests the flag.
__attribute__((constructor)) void dns_module_once()
{
	(void)ensure_default_mutex();
	std::atexit(dns_exit_cleanup);
}

vorn_dns *object(vorn_dns *dns)
{
	return dns ? dns : &default_dns;
}

// The resolver mutex, taken only while a cache is set; released on every way out.
class resolver_lock {
public:
	resolver_lock(vorn_thread_mutex m, bool enabled) noexcept : m_(m), enabled_(enabled) {}
	~resolver_lock() { unlock(); }
	resolver_lock(const resolver_lock &) = delete;
	resolver_lock &operator=(const resolver_lock &) = delete;

	// Locking twice or unlocking twice does nothing, so the retry loop can let go during a pause
	// and the destructor can still run after an explicit unlock.
	void lock() noexcept
	{
		if (enabled_ && !held_) {
			vorn_thread_mutex_lock(m_);
			held_ = true;
		}
	}
	void unlock() noexcept
	{
		if (held_) {
			vorn_thread_mutex_unlock(m_);
			held_ = false;
		}
	}

private:
	vorn_thread_mutex m_;
	bool enabled_;
	bool held_ = false;
};

// Every address of the family, in list order, then all others, in list order.
struct addrinfo *prefer_family(struct addrinfo *list, int family)
{
	// Each tail points at the link to fill next, so nodes move without allocation. With AF_INET6
	// preferred, v4a, v6a, v4b becomes v6a, v4a, v4b. If no node matches, first_tail still points
	// at first, and the final join returns the list in its old order.
	struct addrinfo *first = nullptr, **first_tail = &first;
	struct addrinfo *rest = nullptr, **rest_tail = &rest;
	for (struct addrinfo *ai = list, *next; ai; ai = next) {
		next = ai->ai_next;
		ai->ai_next = nullptr;
		if (ai->ai_family == family) {
			*first_tail = ai;
			first_tail = &ai->ai_next;
		} else {
			*rest_tail = ai;
			rest_tail = &ai->ai_next;
		}
	}
	*first_tail = rest;
	return first;
}

void log_addresses(const struct addrinfo *list)
{
	for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) {
		char host[1025], serv[32];
		int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, serv, sizeof serv,
			NI_NUMERICHOST | NI_NUMERICSERV);
		if (rc)
			vorn_debug_printf("has ??? (%s)\n", gai_strerror(rc));
		else if (ai->ai_family == AF_INET6)
			vorn_debug_printf("has [%s]:%s\n", host, serv);
		else
			vorn_debug_printf("has %s:%s\n", host, serv);
	}
}

} // namespace

extern "C" {

int vorn_dns_init(vorn_dns **dns)
{
	// A failure to make the default mutex matters only when the caller asked for the default
	// object; a new handle gets its own.
	if (!ensure_default_mutex() && !dns)
		return VORN_ERR_INVALID_VALUE;
	if (!dns)
		return VORN_ERR_OK;
	auto *d = static_cast<vorn_dns *>(vorn_calloc_fn(1, sizeof(vorn_dns)));
	if (!d)
		return VORN_ERR_NO_MEMORY;
	d->timeout = -1;
	if (vorn_thread_mutex_init(&d->mutex)) {
		vorn_free(d);
		return VORN_ERR_INVALID_VALUE;
	}
	*dns = d;
	return VORN_ERR_OK;
}

void vorn_dns_free(vorn_dns **dns)
{
	if (!dns) {
		// A later lookup through the default object creates the mutex again.
		release_default_mutex();
		return;
	}
	// The cache is only borrowed, so it outlives the handle and its owner must free it.
	if (!*dns)
		return;
	vorn_thread_mutex_destroy(&(*dns)->mutex);
	vorn_free(*dns);
	*dns = nullptr;
}

void vorn_dns_set_timeout(vorn_dns *dns, int timeout)
{
	object(dns)->timeout = timeout;
}

void vorn_dns_set_cache(vorn_dns *dns, vorn_dns_cache *cache)
{
	object(dns)->cache = cache;
}

vorn_dns_cache *vorn_dns_get_cache(vorn_dns *dns)
{
	return object(dns)->cache;
}

// The setters write without a lock, so set an object up before other threads resolve through it.
void vorn_dns_set_stats_callback(vorn_dns *dns, vorn_dns_stats_callback fn, void *ctx)
{
	vorn_dns *d = object(dns);
	d->stats_callback = fn;
	d->stats_ctx = ctx;
}

struct addrinfo *vorn_dns_resolve(vorn_dns *dns, const char *host, uint16_t port, int family,
	int preferred_family)
{
	vorn_dns *d = object(dns);
	vorn_dns_cache *cache = d->cache;
	vorn_dns_stats_callback callback = d->stats_callback;
	int64_t start = callback ? vorn_get_timemillis() : 0;

	if (cache) {
		// A cached list needs a key, and the cache owns every list handed out.
		if (!host)
			return nullptr;
		// vorn_dns_free(nullptr) may have destroyed the default mutex, so it is made again before
		// the handle is copied into the lock.
		if (d == &default_dns && !ensure_default_mutex())
			return nullptr;
	}

	// Without a cache the mutex is not touched at all, not even read.
	resolver_lock lock(cache ? d->mutex : nullptr, cache != nullptr);
	struct addrinfo *list = nullptr;
	int rc;
	for (int attempt = 1;; attempt++) {
		if (cache) {
			if ((list = vorn_dns_cache_get(cache, host, port)))
				return list;
			lock.lock();
			// Another thread may have resolved the same name while this one waited for the mutex;
			// the second look saves a repeated query. A cache hit returns without calling the
			// statistics callback.
			if ((list = vorn_dns_cache_get(cache, host, port)))
				return list;
		}
		rc = vorn::detail::dns_getaddrinfo(family, 0, host, port, &list);
		// Only EAI_AGAIN is retried: at most three lookups with two pauses, 200 ms of waiting in
		// all. The loop is left with the mutex still held when a cache is set, so the result can
		// be added before another thread looks.
		if (rc != EAI_AGAIN || attempt == max_attempts)
			break;
		// Other lookups can proceed during the pause, and the next round checks the cache again
		// for what they found.
		lock.unlock();
		vorn::detail::dns_millisleep_hook(retry_pause_ms);
	}

	vorn_dns_stats_record stats = {};
	if (callback) {
		stats.hostname = host;
		stats.port = port;
		// The time includes waiting for the mutex and the retry pauses, not just the last query.
		stats.dns_ms = vorn_get_timemillis() - start;
	}

	if (rc) {
		vorn_error_printf(_("Failed to resolve '%s' (%s)\n"), host ? host : "", gai_strerror(rc));
		lock.unlock();
		if (callback)
			callback(d, &stats, d->stats_ctx);
		return nullptr;
	}

	if (family == AF_UNSPEC && preferred_family != AF_UNSPEC)
		list = prefer_family(list, preferred_family);

	if (callback) {
		char ip[1025], serv[32];
		if (getnameinfo(list->ai_addr, list->ai_addrlen, ip, sizeof ip, serv, sizeof serv,
			    NI_NUMERICHOST | NI_NUMERICSERV))
			stats.ip = "???";
		else
			stats.ip = ip;
		callback(d, &stats, d->stats_ctx);
	}

	if (vorn_logger_is_active(vorn_get_logger(VORN_LOG_DEBUG)))
		log_addresses(list);

	if (cache) {
		// If the key was added meanwhile, the cache frees this list and puts its own into the
		// variable, so only the value after the call may be returned. On failure the list is still
		// ours to free.
		rc = vorn_dns_cache_add(cache, host, port, &list);
		lock.unlock();
		if (rc < 0) {
			freeaddrinfo(list);
			return nullptr;
		}
	}
	return list;
}

void vorn_dns_freeaddrinfo(vorn_dns *dns, struct addrinfo **addrinfo)
{
	if (!addrinfo || !*addrinfo)
		return;
	// A list a cache has taken stays with that cache, set on the object or not.
	(void)dns;
	// The mark sits on the head node alone, so pass the pointer that vorn_dns_resolve returned,
	// not a later node.
	if (!vorn::detail::dns_list_is_cached(*addrinfo))
		freeaddrinfo(*addrinfo);
	*addrinfo = nullptr;
}

int vorn_dns_cache_ip(vorn_dns *dns, const char *ip, const char *name, uint16_t port)
{
	// Unlike the setters, a null handle is refused here instead of meaning the default object.
	if (!dns || !dns->cache || !name)
		return VORN_ERR_INVALID_VALUE;
	int family;
	if (vorn_ip_is_family(ip, VORN_ADDR_FAMILY_IPV4))
		family = AF_INET;
	else if (vorn_ip_is_family(ip, VORN_ADDR_FAMILY_IPV6))
		family = AF_INET6;
	else
		return VORN_ERR_INVALID_VALUE;

	struct addrinfo *list;
	// AI_NUMERICHOST keeps this to parsing the literal, with no name server query.
	int rc = vorn::detail::dns_getaddrinfo(family, AI_NUMERICHOST, ip, port, &list);
	if (rc) {
		if (family == AF_INET)
			vorn_error_printf(_("Failed to resolve '%s:%d': %s\n"), ip, port, gai_strerror(rc));
		else
			vorn_error_printf(_("Failed to resolve '[%s]:%d': %s\n"), ip, port, gai_strerror(rc));
		return VORN_ERR_GENERAL;
	}
	// The address is stored under the name, so a later lookup of that name and port gets it from
	// the cache. An entry already there wins: the new list is freed and the call still succeeds.
	rc = vorn_dns_cache_add(dns->cache, name, port, &list);
	if (rc < 0) {
		freeaddrinfo(list);
		return rc;
	}
	return VORN_ERR_OK;
}

} // extern "C"
