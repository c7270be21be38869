// The DNS cache: one list per host and port, case-insensitive hosts, the first list
// kept, argument checks and allocation failure.
#include "net_support.h"
#include "support/alloc_hooks.h"

namespace {

using vorn::test::log_capture;
using vorn::test::numeric_list;

struct cache_owner {
	vorn_dns_cache *cache = nullptr;
	cache_owner() { EXPECT_EQ(vorn_dns_cache_init(&cache), 0); }
	~cache_owner() { vorn_dns_cache_free(&cache); }
};

TEST(DnsCache, FirstListForAKeyWins)
{
	cache_owner c;
	addrinfo *first = numeric_list("127.0.0.1", 80);
	addrinfo *held = first;
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "example.test", 80, &held), 0);
	EXPECT_EQ(held, first);

	// A second list for the key is freed (ASan reports a leak otherwise) and the
	// caller is left holding the cached one.
	held = numeric_list("127.0.0.2", 80);
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "example.test", 80, &held), 0);
	EXPECT_EQ(held, first);

	// Adding the cached list again frees nothing (ASan reports a double free otherwise).
	held = first;
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "example.test", 80, &held), 0);
	EXPECT_EQ(held, first);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "example.test", 80), first);
}

TEST(DnsCache, HostsFoldCasePortsDoNot)
{
	cache_owner c;
	addrinfo *l80 = numeric_list("127.0.0.1", 80), *l443 = numeric_list("127.0.0.1", 443);
	addrinfo *a = l80, *b = l443;
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "Example.TEST", 80, &a), 0);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "example.test", 80), l80);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "EXAMPLE.test", 80), l80);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "example.test", 443), nullptr);
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "example.test", 443, &b), 0);
	EXPECT_EQ(b, l443) << "{host, 443} is an entry of its own";
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "example.test", 443), l443);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "example.tes", 80), nullptr);
	// Bytes above 0x7f fold as unsigned bytes, without crashing the hash.
	addrinfo *hi = numeric_list("127.0.0.3", 80);
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "\xc3\xa9t\xe9.test", 80, &hi), 0);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "\xc3\xa9t\xe9.test", 80), hi);
}

TEST(DnsCache, HitsAreLoggedOnTheDebugChannel)
{
	cache_owner c;
	addrinfo *v6 = numeric_list("::1", 443), *v4 = numeric_list("127.0.0.1", 80);
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "::1", 443, &v6), 0);
	ASSERT_EQ(vorn_dns_cache_add(c.cache, "host.test", 80, &v4), 0);
	log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "nothing.test", 80), nullptr);
	EXPECT_TRUE(debug.messages().empty()) << "a miss writes no message";
	vorn_dns_cache_get(c.cache, "::1", 443);
	vorn_dns_cache_get(c.cache, "host.test", 80);
	EXPECT_EQ(debug.messages(), (std::vector<std::string>{"Found dns cache entry [::1]:443\n",
				     "Found dns cache entry host.test:80\n"}));
}

TEST(DnsCache, BadArguments)
{
	EXPECT_EQ(vorn_dns_cache_init(nullptr), VORN_ERR_INVALID_VALUE);
	cache_owner c;
	addrinfo *list = numeric_list("127.0.0.1", 80);
	addrinfo *none = nullptr;
	EXPECT_EQ(vorn_dns_cache_add(nullptr, "h", 80, &list), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_add(c.cache, nullptr, 80, &list), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_add(c.cache, "h", 80, nullptr), VORN_ERR_INVALID_VALUE);
	// An empty list is never cached: a later hit would have nothing to connect to.
	EXPECT_EQ(vorn_dns_cache_add(c.cache, "h", 80, &none), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, "h", 80), nullptr);
	EXPECT_EQ(vorn_dns_cache_get(nullptr, "h", 80), nullptr);
	EXPECT_EQ(vorn_dns_cache_get(c.cache, nullptr, 80), nullptr);
	freeaddrinfo(list);

	vorn_dns_cache_free(nullptr);
	vorn_dns_cache *null_cache = nullptr;
	vorn_dns_cache_free(&null_cache);
	EXPECT_EQ(null_cache, nullptr);
}

TEST(DnsCache, AllocationFailure)
{
	addrinfo *spare = numeric_list("127.0.0.1", 80);
	ASSERT_NE(spare, nullptr);
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_dns_cache *cache = nullptr;
		int rc = vorn_dns_cache_init(&cache);
		if (rc) {
			EXPECT_TRUE(run.failed());
			EXPECT_TRUE(rc == VORN_ERR_NO_MEMORY || rc == VORN_ERR_INVALID_VALUE) << rc;
			EXPECT_EQ(cache, nullptr);
			return;
		}
		// The list comes from the system allocator, outside the hooks.
		addrinfo *list = numeric_list("127.0.0.1", 80);
		addrinfo *held = list;
		rc = vorn_dns_cache_add(cache, "example.test", 80, &held);
		if (rc) {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
			EXPECT_EQ(held, list) << "the caller keeps its list";
			EXPECT_EQ(vorn_dns_cache_get(cache, "example.test", 80), nullptr);
			freeaddrinfo(list);
		} else {
			EXPECT_FALSE(run.failed());
			EXPECT_EQ(vorn_dns_cache_get(cache, "example.test", 80), list);
		}
		vorn_dns_cache_free(&cache);
		EXPECT_EQ(cache, nullptr);
	});
	freeaddrinfo(spare);
}

} // namespace
