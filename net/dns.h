// What the resolver shares with the TCP layer and the tests: the records behind
// the resolver handles and the seams of its name lookups and retry pauses.
#ifndef VORN_NET_DNS_H
#define VORN_NET_DNS_H

#include "core/internal.h"

#include <netdb.h>

struct vorn_dns {
	vorn_dns_cache *cache;              // borrowed
	vorn_thread_mutex mutex;            // serialises lookups while a cache is set
	vorn_dns_stats_callback stats_callback;
	void *stats_ctx;
	int timeout;                        // stored, not used by lookups
};

namespace vorn::detail {

using getaddrinfo_fn = int (*)(const char *node, const char *service,
	const struct addrinfo *hints, struct addrinfo **res);
using millisleep_fn = void (*)(int ms);

// Every name lookup and every pause between retries goes through these, so a test
// can make lookups fail on purpose and watch the pauses without waiting. They start
// as the system's getaddrinfo and vorn_millisleep; change them only while no other
// thread resolves.
extern getaddrinfo_fn dns_getaddrinfo_hook;
extern millisleep_fn dns_millisleep_hook;

// Marks the head of a list that a DNS cache has taken over: vorn_dns_freeaddrinfo
// then only forgets it. Ownership travels with the list, so releasing one never
// depends on whether a cache happens to be set at that moment. getaddrinfo copies
// only the hint flags into ai_flags, none of which uses this bit.
constexpr int dns_list_cached = 0x40000000;

[[nodiscard]] inline bool dns_list_is_cached(const struct addrinfo *list) noexcept
{
	return (list->ai_flags & dns_list_cached) != 0;
}

// The shared lookup step: stream addresses first, then datagram ones. Returns 0 or
// the getaddrinfo error code, EAI_NONAME when neither lookup gave an address; *out
// is empty on error.
[[nodiscard]] int dns_getaddrinfo(int family, int flags, const char *host, uint16_t port,
	struct addrinfo **out) noexcept;

} // namespace vorn::detail

#endif
