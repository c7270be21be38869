// Many threads resolving and connecting through one shared resolver and cache.
#include "net/tcp.h"
#include "net_support.h"

#include <atomic>
#include <map>
#include <thread>

namespace {

using vorn::test::listener;

// Runs several threads through one resolver and one cache, first with lookups alone and then with
// whole TCP connections. The first test counts the resolver's reports in a shared atomic counter
// and compares the list pointers that the threads got, so a key looked up twice would show. The
// second sends one byte per connection to a single acceptor and counts the arrivals. Both join
// their threads before they free the resolver and then the cache.
std::atomic<int> reports;

void count_report(vorn_dns *, vorn_dns_stats_record *stats, void *)
{
	EXPECT_NE(stats->ip, nullptr);
	reports++;
}

TEST(DnsThreads, SharedCacheLooksEachKeyUpOnce)
{
	vorn_dns *dns = nullptr;
	vorn_dns_cache *cache = nullptr;
	ASSERT_EQ(vorn_dns_init(&dns), 0);
	ASSERT_EQ(vorn_dns_cache_init(&cache), 0);
	vorn_dns_set_cache(dns, cache);
	vorn_dns_set_stats_callback(dns, count_report, nullptr);
	reports = 0;

	constexpr int threads = 8, rounds = 400, hosts = 4, ports = 16;
	using key = std::pair<std::string, uint16_t>;
	std::vector<std::map<key, addrinfo *>> seen(threads);
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		workers.emplace_back([&, t] {
			for (int i = 0; i < rounds; i++) {
				int k = (i * 7 + t) % (hosts * ports);
				std::string host = "127.0.0." + std::to_string(1 + k % hosts);
				uint16_t port = static_cast<uint16_t>(1000 + k / hosts);
				addrinfo *list = vorn_dns_resolve(dns, host.c_str(), port, AF_UNSPEC, AF_INET);
				if (!list) {
					ADD_FAILURE() << host << ":" << port;
					continue;
				}
				// Each thread writes only to its own map, and the vector has its full size before
				// the threads start, so no lock is needed.
				auto [it, fresh] = seen[t].emplace(key{host, port}, list);
				if (!fresh && it->second != list)
					ADD_FAILURE() << "two lists for " << host << ":" << port;
				vorn_dns_freeaddrinfo(dns, &list);
				if (i % 50 == 0) {
					std::string name = "name" + std::to_string(t) + ".test";
					EXPECT_EQ(vorn_dns_cache_ip(dns, "127.0.0.9", name.c_str(), port), 0);
				}
			}
		});
	}
	for (auto &w : workers)
		w.join();

	// Every key was looked up once; everyone got the cached list.
	EXPECT_EQ(reports.load(), hosts * ports);
	for (auto &per_thread : seen)
		for (auto &[k, list] : per_thread)
			EXPECT_EQ(vorn_dns_cache_get(cache, k.first.c_str(), k.second), list);
	// Thread 3 added this name in its round 0, where k = 3 gives port 1000.
	EXPECT_NE(vorn_dns_cache_get(cache, "name3.test", 1000), nullptr);

	vorn_dns_free(&dns);
	vorn_dns_cache_free(&cache);
}

TEST(DnsThreads, ConnectsThroughOneCache)
{
	listener server("127.0.0.1", 128);
	ASSERT_TRUE(server.ok());
	vorn_dns *dns = nullptr;
	vorn_dns_cache *cache = nullptr;
	ASSERT_EQ(vorn_dns_init(&dns), 0);
	ASSERT_EQ(vorn_dns_cache_init(&cache), 0);
	vorn_dns_set_cache(dns, cache);
	ASSERT_EQ(vorn_dns_cache_ip(dns, "127.0.0.1", "server.test", server.port()), 0);

	constexpr int threads = 6, connects = 25;
	std::atomic<int> received{0};
	std::thread acceptor([&] {
		for (int i = 0; i < threads * connects; i++) {
			int fd = server.accept_one(10000);
			// A missing client ends the loop after one timeout, so the join below still returns.
			if (fd < 0)
				break;
			char c;
			pollfd p{fd, POLLIN, 0};
			if (poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1 && c == 'x')
				received++;
			close(fd);
		}
	});
	std::vector<std::thread> clients;
	for (int t = 0; t < threads; t++) {
		clients.emplace_back([&, t] {
			vorn_tcp *tcp = vorn_tcp_init();
			ASSERT_NE(tcp, nullptr);
			vorn_tcp_set_dns(tcp, dns);
			vorn_tcp_set_timeout(tcp, 10000);
			const char *name = t % 2 ? "server.test" : "127.0.0.1";
			for (int i = 0; i < connects; i++) {
				EXPECT_EQ(vorn_tcp_connect(tcp, name, server.port()), 0);
				EXPECT_EQ(vorn_tcp_write(tcp, "x", 1), 1);
				vorn_tcp_close(tcp);
			}
			vorn_tcp_deinit(&tcp);
		});
	}
	for (auto &c : clients)
		c.join();
	acceptor.join();
	EXPECT_EQ(received.load(), threads * connects);
	vorn_dns_free(&dns);
	vorn_dns_cache_free(&cache);
}

} // namespace
