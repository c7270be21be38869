// The resolver: lookup shape, retries of temporary failures with their pauses,
// family preference, statistics, the cache and its lock, numeric cache entries.
#include "net_support.h"
#include "support/alloc_hooks.h"

#include <chrono>
#include <future>
#include <thread>

namespace {

using vorn::test::log_capture;
using vorn::test::lookup_script;
using vorn::test::numeric_host;

// What the statistics callback saw, copied out so that the tests can check it after the lookup.
// The start values tell "not called" from real reports: dns_ms begins at -1 because 0 is a valid
// duration, and ip_null separates a NULL address from an empty one.
struct stats_seen {
	int calls = 0;
	vorn_dns *dns = nullptr;
	std::string hostname;
	bool ip_null = false;
	std::string ip;
	uint16_t port = 0;
	int64_t dns_ms = -1;
};

// Statistics callback. ctx must be the stats_seen registered with it, which has to stay alive as
// long as lookups on that object can report.
void record_stats(vorn_dns *dns, vorn_dns_stats_record *stats, void *ctx)
{
	auto *seen = static_cast<stats_seen *>(ctx);
	seen->calls++;
	seen->dns = dns;
	seen->hostname = stats->hostname ? stats->hostname : "(null)";
	seen->ip_null = stats->ip == nullptr;
	seen->ip = stats->ip ? stats->ip : "";
	seen->port = stats->port;
	seen->dns_ms = stats->dns_ms;
}

// A resolver object with a cache of its own.
struct resolver {
	vorn_dns *dns = nullptr;
	vorn_dns_cache *cache = nullptr;
	explicit resolver(bool with_cache)
	{
		EXPECT_EQ(vorn_dns_init(&dns), 0);
		if (with_cache) {
			EXPECT_EQ(vorn_dns_cache_init(&cache), 0);
			// Setting the cache does not hand over ownership: this struct frees it itself.
			vorn_dns_set_cache(dns, cache);
		}
	}
	// The resolver object goes first because it still refers to the cache. Without a cache the
	// pointer is NULL, which the free function accepts.
	~resolver()
	{
		vorn_dns_free(&dns);
		vorn_dns_cache_free(&cache);
	}
};

// Writes each list entry as its numeric address plus "/s" for a stream socket or "/d" for another
// type, so the order of a list can be compared at a glance. A NULL list gives an empty vector.
std::vector<std::string> describe(const addrinfo *list)
{
	std::vector<std::string> out;
	for (; list; list = list->ai_next)
		out.push_back(numeric_host(list) + (list->ai_socktype == SOCK_STREAM ? "/s" : "/d"));
	return out;
}

TEST(DnsResolve, StreamAddressesFirstThenDatagram)
{
	resolver r(false);
	lookup_script script;
	log_capture debug(VORN_LOG_DEBUG);
	addrinfo *list = vorn_dns_resolve(r.dns, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(list, nullptr);
	// One address appears twice because the resolver asks once per socket type and joins the
	// answers, streams in front.
	EXPECT_EQ(describe(list), (std::vector<std::string>{"127.0.0.1/s", "127.0.0.1/d"}));
	ASSERT_EQ(script.calls.size(), 2u);
	EXPECT_EQ(script.calls[0].socktype, SOCK_STREAM);
	EXPECT_EQ(script.calls[1].socktype, SOCK_DGRAM);
	// The port travels as decimal text, and AI_NUMERICSERV keeps getaddrinfo from looking it up as
	// a service name.
	EXPECT_EQ(script.calls[0].service, "80");
	EXPECT_EQ(script.calls[0].flags, AI_NUMERICSERV);
	auto msgs = debug.messages();
	ASSERT_FALSE(msgs.empty());
	EXPECT_EQ(msgs[0], "resolving 127.0.0.1:80...\n");
	// One "has" line per list entry, hence two for a single address.
	EXPECT_EQ(debug.count_starting("has 127.0.0.1:80\n"), 2);
	vorn_dns_freeaddrinfo(r.dns, &list);
	EXPECT_EQ(list, nullptr);
}

TEST(DnsResolve, ServiceAndMessageForms)
{
	struct Case {
		const char *host;
		uint16_t port;
		int family;
		const char *service, *message;
	};
	// Port 0 means no service: the lookup gets NULL, the flag is left out and the message shows no
	// port. Brackets depend on the requested family, not on the host text, so "::1" with AF_UNSPEC
	// is logged without them. A NULL host is logged as empty.
	static const Case cases[] = {
		{"127.0.0.1", 0, AF_UNSPEC, "(null)", "resolving 127.0.0.1...\n"},
		{"::1", 443, AF_INET6, "443", "resolving [::1]:443...\n"},
		{"::1", 443, AF_UNSPEC, "443", "resolving ::1:443...\n"},
		{nullptr, 8080, AF_INET, "8080", "resolving :8080...\n"},
	};
	resolver r(false);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		// A new script for each case, so calls[0] is that case's first lookup.
		lookup_script script;
		log_capture debug(VORN_LOG_DEBUG);
		addrinfo *list = vorn_dns_resolve(r.dns, c.host, c.port, c.family, AF_UNSPEC);
		EXPECT_NE(list, nullptr);
		ASSERT_FALSE(script.calls.empty());
		EXPECT_EQ(script.calls[0].service, c.service);
		EXPECT_EQ(script.calls[0].family, c.family);
		EXPECT_EQ(script.calls[0].flags, c.port ? AI_NUMERICSERV : 0);
		ASSERT_FALSE(debug.messages().empty());
		EXPECT_EQ(debug.messages()[0], c.message);
		vorn_dns_freeaddrinfo(r.dns, &list);
	}
}

TEST(DnsResolve, TemporaryFailureIsRetriedTwiceWithPauses)
{
	for (bool with_cache : {false, true}) {
		SCOPED_TRACE(with_cache ? "with cache" : "without cache");
		resolver r(with_cache);
		stats_seen seen;
		vorn_dns_set_stats_callback(r.dns, record_stats, &seen);
		lookup_script script;
		script.fail_with = EAI_AGAIN;
		// Three failures use up all the attempts: the first one and two retries.
		script.fail_times = 3;
		log_capture debug(VORN_LOG_DEBUG), error(VORN_LOG_ERROR);

		EXPECT_EQ(vorn_dns_resolve(r.dns, "retry.test", 80, AF_UNSPEC, AF_UNSPEC), nullptr);
		// Pauses lie between attempts. None follows the last failure, so three attempts make two
		// pauses.
		EXPECT_EQ(script.sleeps, (std::vector<int>{100, 100}));
		// A failed stream lookup ends its attempt before the datagram lookup, so there are 3 calls
		// and not 6.
		EXPECT_EQ(script.calls.size(), 3u);
		EXPECT_EQ(debug.count_starting("resolving retry.test:80...\n"), 3);
		EXPECT_EQ(error.messages(), (std::vector<std::string>{
			std::string("Failed to resolve 'retry.test' (") + gai_strerror(EAI_AGAIN) + ")\n"}));
		// Retries are logged one by one on the debug channel, but the error and the statistics
		// report come once, after giving up.
		EXPECT_EQ(seen.calls, 1);
		EXPECT_TRUE(seen.ip_null);
		EXPECT_EQ(seen.hostname, "retry.test");
		EXPECT_EQ(seen.port, 80);
		EXPECT_GE(seen.dns_ms, 0);
	}
}

TEST(DnsResolve, SuccessAfterTwoTemporaryFailures)
{
	resolver r(true);
	lookup_script script;
	script.fail_with = EAI_AGAIN;
	// Two failures leave exactly the third and last attempt to succeed.
	script.fail_times = 2;
	addrinfo *list = vorn_dns_resolve(r.dns, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(script.sleeps, (std::vector<int>{100, 100}));
	// The returned list is the cached one, so the cache frees it and the test must not.
	EXPECT_EQ(vorn_dns_cache_get(r.cache, "127.0.0.1", 80), list);
}

TEST(DnsResolve, PermanentFailureIsNotRetried)
{
	resolver r(false);
	stats_seen seen;
	vorn_dns_set_stats_callback(r.dns, record_stats, &seen);
	lookup_script script;
	log_capture error(VORN_LOG_ERROR);
	EXPECT_EQ(vorn_dns_resolve(r.dns, "nowhere.test", 80, AF_UNSPEC, AF_UNSPEC), nullptr);
	EXPECT_TRUE(script.sleeps.empty());
	// One call: the failed stream lookup is neither repeated nor followed by a datagram lookup.
	EXPECT_EQ(script.calls.size(), 1u);
	EXPECT_EQ(error.all(), std::string("Failed to resolve 'nowhere.test' (") + gai_strerror(EAI_NONAME) + ")\n");
	EXPECT_EQ(seen.calls, 1);
	EXPECT_TRUE(seen.ip_null);
}

// A lookup that succeeds without a single address leaves nothing to connect to: it
// fails like an unknown name, is not retried and is never cached.
TEST(DnsResolve, SuccessWithoutAddressIsNoAnswer)
{
	// The hook is global, so it has to be put back before the test ends. The checks in between are
	// EXPECTs, which do not leave the function, so the restoring line is reached.
	auto saved = vorn::detail::dns_getaddrinfo_hook;
	vorn::detail::dns_getaddrinfo_hook = [](const char *, const char *, const addrinfo *, addrinfo **res) {
		*res = nullptr;
		return 0;
	};
	resolver r(true);
	log_capture error(VORN_LOG_ERROR);
	EXPECT_EQ(vorn_dns_resolve(r.dns, "empty.test", 80, AF_UNSPEC, AF_UNSPEC), nullptr);
	EXPECT_EQ(vorn_dns_cache_get(r.cache, "empty.test", 80), nullptr);
	EXPECT_EQ(vorn_dns_cache_ip(r.dns, "127.0.0.1", "empty.test", 80), VORN_ERR_GENERAL);
	vorn::detail::dns_getaddrinfo_hook = saved;
	const std::string why = gai_strerror(EAI_NONAME);
	// The two callers word the failure differently: resolving names the host and puts the reason
	// in parentheses, while the numeric entry names address and port and puts the reason after a
	// colon.
	EXPECT_EQ(error.all(), "Failed to resolve 'empty.test' (" + why + ")\n" +
		"Failed to resolve '127.0.0.1:80': " + why + "\n");
}

// While it pauses, the resolver must not hold its mutex: another lookup through
// the same object gets through.
vorn_dns *pausing_dns;
// The pause handler receives just an int, so the object to use and the outcome pass through these
// globals.
bool other_lookup_got_through;

// Runs in place of the pause. It starts a second lookup on the same object, for port 81 so that it
// is a different cache key, and waits for it to finish.
void lookup_from_another_thread(int)
{
	// launch::async forces a real thread. A deferred call would not start by itself, and wait_for
	// would report it as deferred instead of ready.
	auto done = std::async(std::launch::async, [] {
		addrinfo *l = vorn_dns_resolve(pausing_dns, "127.0.0.1", 81, AF_UNSPEC, AF_UNSPEC);
		vorn_dns_freeaddrinfo(pausing_dns, &l);
	});
	other_lookup_got_through = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
	// Returning is no way out here: the destructor of a future from std::async waits for its
	// thread, so the test would hang instead of failing.
	if (!other_lookup_got_through)
		std::abort(); // the other thread is stuck on the mutex for good
}

TEST(DnsResolve, MutexIsReleasedDuringPauses)
{
	resolver r(true);
	lookup_script script;
	script.fail_with = EAI_AGAIN;
	// One failure gives one pause, and it is used up by then, so the lookup made from within the
	// pause succeeds.
	script.fail_times = 1;
	script.on_sleep = lookup_from_another_thread;
	// Must be set before the resolve call, which runs the handler from inside.
	pausing_dns = r.dns;
	addrinfo *list = vorn_dns_resolve(r.dns, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	EXPECT_NE(list, nullptr);
	EXPECT_TRUE(other_lookup_got_through);
	// The other thread's answer for port 81 reached the shared cache, so its lookup ran to the end
	// during the pause.
	EXPECT_NE(vorn_dns_cache_get(r.cache, "127.0.0.1", 81), nullptr);
}

TEST(DnsResolve, CacheHitDoesNoLookupAndNoReport)
{
	resolver r(true);
	stats_seen seen;
	vorn_dns_set_stats_callback(r.dns, record_stats, &seen);
	lookup_script script;
	log_capture debug(VORN_LOG_DEBUG);

	addrinfo *first = vorn_dns_resolve(r.dns, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(first, nullptr);
	// One call for stream and one for datagram. The number must stay at 2 when the same key is
	// asked for again.
	EXPECT_EQ(script.calls.size(), 2u);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.dns, r.dns);
	EXPECT_EQ(seen.ip, "127.0.0.1");
	EXPECT_EQ(seen.hostname, "127.0.0.1");
	EXPECT_FALSE(seen.ip_null);

	debug.clear();
	addrinfo *second = vorn_dns_resolve(r.dns, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	EXPECT_EQ(second, first);
	EXPECT_EQ(script.calls.size(), 2u) << "no second lookup";
	EXPECT_EQ(seen.calls, 1) << "no second report";
	EXPECT_EQ(debug.messages(), (std::vector<std::string>{"Found dns cache entry 127.0.0.1:80\n"}));

	// Releasing a cached list only forgets it.
	vorn_dns_freeaddrinfo(r.dns, &second);
	EXPECT_EQ(second, nullptr);
	EXPECT_EQ(vorn_dns_cache_get(r.cache, "127.0.0.1", 80), first);
	// Walking the list after its release shows that its entries are still there to be read.
	EXPECT_EQ(describe(first).size(), 2u);

	// With a cache every list needs a key.
	EXPECT_EQ(vorn_dns_resolve(r.dns, nullptr, 80, AF_UNSPEC, AF_UNSPEC), nullptr);
}

TEST(DnsResolve, PreferredFamilyReordersStably)
{
	resolver r(false);
	lookup_script script;
	script.name = "mixed.test";
	script.addresses = {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2"};

	addrinfo *list = vorn_dns_resolve(r.dns, "mixed.test", 80, AF_UNSPEC, AF_INET6);
	// The list arrives as four stream entries, then four datagram entries, with the families
	// alternating. Preferring IPv6 moves all its entries ahead in their old order, so IPv6
	// datagram entries end up before IPv4 stream ones.
	EXPECT_EQ(describe(list), (std::vector<std::string>{"2001:db8::1/s", "2001:db8::2/s",
				    "2001:db8::1/d", "2001:db8::2/d", "192.0.2.1/s", "192.0.2.2/s",
				    "192.0.2.1/d", "192.0.2.2/d"}));
	vorn_dns_freeaddrinfo(r.dns, &list);

	list = vorn_dns_resolve(r.dns, "mixed.test", 80, AF_UNSPEC, AF_INET);
	EXPECT_EQ(describe(list)[0], "192.0.2.1/s");
	EXPECT_EQ(describe(list)[1], "192.0.2.2/s");
	vorn_dns_freeaddrinfo(r.dns, &list);

	// A family of its own, or no preference: the list stays as it came.
	for (int family : {AF_INET6, AF_UNSPEC}) {
		// Two combinations: family IPv6 with an IPv4 preference, which must be ignored, and no
		// restriction with no preference. The script returns both families even for the IPv6
		// request, so a wrong reordering would show.
		list = vorn_dns_resolve(r.dns, "mixed.test", 80, family, family == AF_UNSPEC ? AF_UNSPEC : AF_INET);
		EXPECT_EQ(describe(list), (std::vector<std::string>{"192.0.2.1/s", "2001:db8::1/s",
					    "192.0.2.2/s", "2001:db8::2/s", "192.0.2.1/d", "2001:db8::1/d",
					    "192.0.2.2/d", "2001:db8::2/d"}));
		vorn_dns_freeaddrinfo(r.dns, &list);
	}
}

TEST(DnsCacheIp, StoresNumericAddressUnderName)
{
	resolver r(true);
	lookup_script script;
	EXPECT_EQ(vorn_dns_cache_ip(r.dns, "127.0.0.1", "four.test", 8080), 0);
	EXPECT_EQ(vorn_dns_cache_ip(r.dns, "::1", "six.test", 443), 0);
	// Two lookups per address, one for each socket type. Calls 0 and 1 belong to the IPv4 entry, 2
	// and 3 to the IPv6 one, which is why the family is checked at index 2.
	ASSERT_EQ(script.calls.size(), 4u);
	EXPECT_EQ(script.calls[0].family, AF_INET);
	// AI_NUMERICHOST makes getaddrinfo parse the address without asking a name server.
	EXPECT_EQ(script.calls[0].flags, AI_NUMERICHOST | AI_NUMERICSERV);
	EXPECT_EQ(script.calls[2].family, AF_INET6);
	// The entry was stored as "four.test". The different case still finds it, because the cache
	// folds the case of hosts.
	addrinfo *four = vorn_dns_resolve(r.dns, "FOUR.test", 8080, AF_UNSPEC, AF_UNSPEC);
	EXPECT_EQ(script.calls.size(), 4u) << "answered from the cache";
	EXPECT_EQ(describe(four), (std::vector<std::string>{"127.0.0.1/s", "127.0.0.1/d"}));
	// sin_port is in network byte order, so it is converted before the comparison.
	EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(four->ai_addr)->sin_port), 8080);
	EXPECT_EQ(describe(vorn_dns_cache_get(r.cache, "six.test", 443))[0], "::1/s");
}

TEST(DnsCacheIp, FailedLookupIsReported)
{
	struct Case {
		const char *ip, *message;
	};
	static const Case cases[] = {
		{"127.0.0.1", "Failed to resolve '127.0.0.1:80': "},
		{"::1", "Failed to resolve '[::1]:80': "},
	};
	resolver r(true);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ip);
		lookup_script script;
		script.fail_with = EAI_FAIL;
		script.fail_times = 1;
		log_capture error(VORN_LOG_ERROR);
		// The getaddrinfo code goes to the error log as text. The caller gets the general error
		// instead.
		EXPECT_EQ(vorn_dns_cache_ip(r.dns, c.ip, "h.test", 80), VORN_ERR_GENERAL);
		EXPECT_EQ(error.all(), std::string(c.message) + gai_strerror(EAI_FAIL) + "\n");
		EXPECT_TRUE(script.sleeps.empty()) << "a numeric entry is not retried";
		EXPECT_EQ(vorn_dns_cache_get(r.cache, "h.test", 80), nullptr);
	}
}

TEST(DnsCacheIp, BadArguments)
{
	resolver with(true), without(false);
	vorn_dns_cache *defaults_cache = nullptr;
	ASSERT_EQ(vorn_dns_cache_init(&defaults_cache), 0);
	// NULL names the default object in this call, unlike in vorn_dns_cache_ip.
	vorn_dns_set_cache(nullptr, defaults_cache);
	lookup_script script;
	// A NULL object does not mean the default here, even when that has a cache.
	EXPECT_EQ(vorn_dns_cache_ip(nullptr, "127.0.0.1", "h.test", 80), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_ip(without.dns, "127.0.0.1", "h.test", 80), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_ip(with.dns, "127.0.0.1", nullptr, 80), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_ip(with.dns, nullptr, "h.test", 80), VORN_ERR_INVALID_VALUE);
	// The address must be numeric: a name is refused, and so is an address with five parts.
	EXPECT_EQ(vorn_dns_cache_ip(with.dns, "localhost", "h.test", 80), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_dns_cache_ip(with.dns, "127.0.0.1.5", "h.test", 80), VORN_ERR_INVALID_VALUE);
	// The arguments are checked first, so none of the rejected calls reached a lookup.
	EXPECT_TRUE(script.calls.empty());
	// The default object outlives this test, so the cache is unset before it is freed.
	vorn_dns_set_cache(nullptr, nullptr);
	vorn_dns_cache_free(&defaults_cache);
}

TEST(DnsDefault, NullObjectIsTheDefaultAndSurvivesItsFree)
{
	vorn_dns_cache *cache = nullptr;
	ASSERT_EQ(vorn_dns_cache_init(&cache), 0);
	EXPECT_EQ(vorn_dns_init(nullptr), 0);
	vorn_dns_set_cache(nullptr, cache);
	EXPECT_EQ(vorn_dns_get_cache(nullptr), cache);

	// Freeing the default releases its mutex; a lookup through it still works.
	vorn_dns_free(nullptr);
	addrinfo *list = vorn_dns_resolve(nullptr, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(list, nullptr);
	// The default object used the cache set above, so setting it survived the free.
	EXPECT_EQ(vorn_dns_cache_get(cache, "127.0.0.1", 80), list);
	vorn_dns_freeaddrinfo(nullptr, &list);
	// Initialises the default again after its free, for the tests that use it later.
	EXPECT_EQ(vorn_dns_init(nullptr), 0);

	vorn_dns_set_cache(nullptr, nullptr);
	vorn_dns_cache_free(&cache);

	vorn_dns *none = nullptr;
	// Here the address is valid and the object behind it is NULL, whereas the earlier call passed
	// no address at all. Both forms must be accepted.
	vorn_dns_free(&none);
}

TEST(DnsDefault, TimeoutIsStoredOnTheObjectItNames)
{
	resolver r(false);
	EXPECT_EQ(r.dns->timeout, -1);
	vorn_dns_set_timeout(r.dns, 2500);
	EXPECT_EQ(r.dns->timeout, 2500);

	// NULL stores on the default object, which the statistics callback is handed.
	stats_seen seen;
	// The context is a plain int here, which receives the timeout of the object the callback is
	// handed.
	struct probe {
		static void record(vorn_dns *dns, vorn_dns_stats_record *, void *ctx)
		{
			*static_cast<int *>(ctx) = dns->timeout;
		}
	};
	// Starts at 0, so the 5000 checked below also proves that the callback ran.
	int default_timeout = 0;
	vorn_dns_set_timeout(nullptr, 5000);
	vorn_dns_set_stats_callback(nullptr, probe::record, &default_timeout);
	lookup_script script;
	addrinfo *list = vorn_dns_resolve(nullptr, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	vorn_dns_freeaddrinfo(nullptr, &list);
	EXPECT_EQ(default_timeout, 5000);
	EXPECT_EQ(r.dns->timeout, 2500) << "another object keeps its own";
	// The registered context is a local variable, so the callback has to go before the test
	// returns. The timeout goes back to its initial -1 for later tests.
	vorn_dns_set_stats_callback(nullptr, nullptr, nullptr);
	vorn_dns_set_timeout(nullptr, -1);
}

// Who frees a list is recorded with the list: a cached one stays with its cache
// after the cache is unset from the object, an uncached one is freed after a cache
// was set (ASan and LSan catch a double free or a leak).
TEST(DnsResolve, ReleaseFollowsTheListNotTheCurrentCache)
{
	resolver r(true);
	lookup_script script;
	addrinfo *cached = vorn_dns_resolve(r.dns, "127.0.0.1", 80, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(cached, nullptr);
	vorn_dns_set_cache(r.dns, nullptr);
	// No cache is set at this moment, so this list belongs to the caller.
	addrinfo *mine = vorn_dns_resolve(r.dns, "127.0.0.1", 81, AF_UNSPEC, AF_UNSPEC);
	ASSERT_NE(mine, nullptr);
	// The object has no cache now, yet this list must not be freed: r.cache still holds it.
	// Reading it below would touch freed memory otherwise.
	vorn_dns_freeaddrinfo(r.dns, &cached);
	EXPECT_EQ(cached, nullptr);
	addrinfo *still = vorn_dns_cache_get(r.cache, "127.0.0.1", 80);
	ASSERT_NE(still, nullptr);
	EXPECT_EQ(describe(still), (std::vector<std::string>{"127.0.0.1/s", "127.0.0.1/d"}));

	vorn_dns_set_cache(r.dns, r.cache);
	// The reverse case: a cache is set again, but this list never entered it, so the release has
	// to free it.
	vorn_dns_freeaddrinfo(r.dns, &mine);
	EXPECT_EQ(mine, nullptr);
	EXPECT_EQ(vorn_dns_cache_get(r.cache, "127.0.0.1", 81), nullptr);
}

TEST(DnsResolve, AllocationFailure)
{
	// Captured outside the runs, so the last check covers the messages of every run.
	log_capture error(VORN_LOG_ERROR);
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_dns *dns = nullptr;
		vorn_dns_cache *cache = nullptr;
		int rc = vorn_dns_init(&dns);
		if (rc) {
			EXPECT_TRUE(run.failed());
			EXPECT_TRUE(rc == VORN_ERR_NO_MEMORY || rc == VORN_ERR_INVALID_VALUE) << rc;
			return;
		}
		rc = vorn_dns_cache_init(&cache);
		if (rc) {
			EXPECT_TRUE(run.failed());
			// Just the resolver object exists at this point, and the failed cache init left
			// nothing to free.
			vorn_dns_free(&dns);
			return;
		}
		vorn_dns_set_cache(dns, cache);
		addrinfo *list = vorn_dns_resolve(dns, "127.0.0.1", 80, AF_UNSPEC, AF_INET6);
		// NULL is accepted solely in a run with a failed allocation. Otherwise the list must be
		// the very one the cache holds.
		if (!list)
			EXPECT_TRUE(run.failed());
		else
			EXPECT_EQ(vorn_dns_cache_get(cache, "127.0.0.1", 80), list);
		// Runs even after a failed resolve, so the object must still be usable then.
		rc = vorn_dns_cache_ip(dns, "::1", "six.test", 80);
		if (rc) {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
		}
		// The list may be NULL here, after a failed resolve.
		vorn_dns_freeaddrinfo(dns, &list);
		vorn_dns_free(&dns);
		vorn_dns_cache_free(&cache);
	});
	// A list that the cache cannot take is freed and reported as NULL, silently.
	EXPECT_TRUE(error.messages().empty()) << error.all();
}

} // namespace
