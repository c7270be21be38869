// The DNS cache: address lists of earlier lookups keyed by host name and port,
// under the cache's own mutex. Entries are never removed while the cache lives.
#include "net/dns.h"

#include <cctype>
#include <cstring>

struct vorn_dns_cache {
	vorn_hashmap *entries;
	vorn_thread_mutex mutex;
};

namespace {

constexpr int initial_buckets = 16;

// One allocation: the record, then the host text that `host` points to.
struct dns_cache_entry {
	const char *host;
	struct addrinfo *addrinfo; // owned
	uint16_t port;
};

// Folds case the way vorn_strcasecmp does, so keys that compare equal hash equal.
unsigned int dns_cache_hash(const void *key)
{
	auto *entry = static_cast<const dns_cache_entry *>(key);
	unsigned int h = entry->port;
	for (auto *p = reinterpret_cast<const unsigned char *>(entry->host); *p; p++)
		h = h * 101 + static_cast<unsigned char>(std::tolower(*p));
	return h;
}

int dns_cache_compare(const void *a, const void *b)
{
	auto *x = static_cast<const dns_cache_entry *>(a);
	auto *y = static_cast<const dns_cache_entry *>(b);
	if (x->port != y->port)
		return x->port < y->port ? -1 : 1;
	return vorn_strcasecmp(x->host, y->host);
}

void dns_cache_entry_free(void *p)
{
	auto *entry = static_cast<dns_cache_entry *>(p);
	if (entry->addrinfo)
		freeaddrinfo(entry->addrinfo);
	vorn_free(entry);
}

dns_cache_entry *find(vorn_dns_cache *cache, const char *host, uint16_t port)
{
	dns_cache_entry key{host, nullptr, port};
	void *found = nullptr;
	vorn::detail::mutex_lock lock(cache->mutex);
	if (!vorn_hashmap_get(cache->entries, &key, &found))
		return nullptr;
	return static_cast<dns_cache_entry *>(found);
}

} // namespace

extern "C" {

int vorn_dns_cache_init(vorn_dns_cache **cache)
{
	if (!cache)
		return VORN_ERR_INVALID_VALUE;
	auto *c = static_cast<vorn_dns_cache *>(vorn_calloc_fn(1, sizeof(vorn_dns_cache)));
	if (!c)
		return VORN_ERR_NO_MEMORY;
	if (vorn_thread_mutex_init(&c->mutex)) {
		vorn_free(c);
		return VORN_ERR_INVALID_VALUE;
	}
	c->entries = vorn_hashmap_create(initial_buckets, dns_cache_hash, dns_cache_compare);
	if (!c->entries) {
		vorn_dns_cache_free(&c);
		return VORN_ERR_NO_MEMORY;
	}
	vorn_hashmap_set_key_destructor(c->entries, dns_cache_entry_free);
	vorn_hashmap_set_value_destructor(c->entries, dns_cache_entry_free);
	*cache = c;
	return VORN_ERR_OK;
}

void vorn_dns_cache_free(vorn_dns_cache **cache)
{
	if (!cache || !*cache)
		return;
	vorn_dns_cache *c = *cache;
	vorn_thread_mutex_lock(c->mutex);
	vorn_hashmap_free(&c->entries);
	vorn_thread_mutex_unlock(c->mutex);
	vorn_thread_mutex_destroy(&c->mutex);
	vorn_free(c);
	*cache = nullptr;
}

struct addrinfo *vorn_dns_cache_get(vorn_dns_cache *cache, const char *host, uint16_t port)
{
	if (!cache || !host)
		return nullptr;
	// The entry is read outside the lock: entries stay until the cache is freed.
	dns_cache_entry *entry = find(cache, host, port);
	if (!entry)
		return nullptr;
	// The address test only picks the message's form: skip it while nobody listens.
	if (vorn_logger_is_active(vorn_get_logger(VORN_LOG_DEBUG))) {
		if (vorn_ip_is_family(entry->host, VORN_ADDR_FAMILY_IPV6))
			vorn_debug_printf("Found dns cache entry [%s]:%d\n", entry->host, entry->port);
		else
			vorn_debug_printf("Found dns cache entry %s:%d\n", entry->host, entry->port);
	}
	return entry->addrinfo;
}

int vorn_dns_cache_add(vorn_dns_cache *cache, const char *host, uint16_t port,
	struct addrinfo **addrinfo)
{
	// An empty list is never cached: a hit must always give something to connect to.
	if (!cache || !host || !addrinfo || !*addrinfo)
		return VORN_ERR_INVALID_VALUE;

	dns_cache_entry key{host, nullptr, port};
	vorn::detail::mutex_lock lock(cache->mutex);
	void *found = nullptr;
	if (vorn_hashmap_get(cache->entries, &key, &found)) {
		auto *entry = static_cast<dns_cache_entry *>(found);
		if (entry->addrinfo != *addrinfo)
			freeaddrinfo(*addrinfo);
		*addrinfo = entry->addrinfo;
		return VORN_ERR_OK;
	}

	size_t hostlen = std::strlen(host);
	size_t size;
	if (vorn::detail::add_overflows(sizeof(dns_cache_entry), hostlen + 1, &size))
		return VORN_ERR_NO_MEMORY;
	auto *entry = static_cast<dns_cache_entry *>(vorn_malloc_fn(size));
	if (!entry)
		return VORN_ERR_NO_MEMORY;
	char *text = reinterpret_cast<char *>(entry + 1);
	std::memcpy(text, host, hostlen + 1);
	entry->host = text;
	entry->addrinfo = nullptr; // taken over only once the map holds the entry
	entry->port = port;
	if (vorn_hashmap_put(cache->entries, entry, entry) < 0) {
		vorn_free(entry);
		return VORN_ERR_NO_MEMORY;
	}
	entry->addrinfo = *addrinfo;
	entry->addrinfo->ai_flags |= vorn::detail::dns_list_cached;
	return VORN_ERR_OK;
}

} // extern "C"
