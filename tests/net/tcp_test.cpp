// TCP connections on loopback: record defaults and setters, bind addresses,
// trying addresses in turn, connect and read timeouts, large and formatted writes,
// a peer that resets, IPv4 and IPv6.
#include "net/tcp.h"
#include "net_support.h"
#include "support/alloc_hooks.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace {

using vorn::test::chain;
using vorn::test::listener;
using vorn::test::log_capture;
using vorn::test::lookup_script;
using vorn::test::numeric_list;

// Drives TCP records against real listeners on loopback and checks return codes, record fields,
// log texts and the bytes that reach the peer. Small owners release records, resolvers and sockets
// at the end of a scope, also when an ASSERT leaves a test early. A null record stands for the
// default settings, which new records copy when they are made; these are shared by the whole
// process, so a test that changes them has to put them back. Connect and accept can run one after
// the other in a single thread, because the kernel completes a connection while it waits in the
// listener's queue.
struct tcp_owner {
	vorn_tcp *tcp = vorn_tcp_init();
	~tcp_owner() { vorn_tcp_deinit(&tcp); }
};

// A resolver whose cache the test fills by hand.
struct cached_resolver {
	vorn_dns *dns = nullptr;
	vorn_dns_cache *cache = nullptr;
	cached_resolver()
	{
		// EXPECT and not ASSERT, because GoogleTest's ASSERT macros do not compile in a
		// constructor.
		EXPECT_EQ(vorn_dns_init(&dns), 0);
		EXPECT_EQ(vorn_dns_cache_init(&cache), 0);
		vorn_dns_set_cache(dns, cache);
	}
	~cached_resolver()
	{
		// The resolver goes first, so that it does not outlive the cache it points to.
		vorn_dns_free(&dns);
		vorn_dns_cache_free(&cache);
	}
	void add(const char *name, uint16_t port, addrinfo *list)
	{
		// ASSERT leaves only this helper, not the test that called it; a failed add then shows up
		// again as a failed connect.
		ASSERT_EQ(vorn_dns_cache_add(cache, name, port, &list), 0);
	}
};

// Takes the connections that the test made and did not use.
void accept_and_close(const listener &server, int count)
{
	// The count must match the connections still queued: each one that is missing costs a full
	// accept timeout and fails the test.
	for (int i = 0; i < count; i++) {
		int peer = server.accept_one();
		EXPECT_GE(peer, 0);
		if (peer >= 0)
			close(peer);
	}
}

// Reads until at least want bytes have come, and returns early with what it has on end of stream,
// on an error or after ten seconds of silence. A chunk may bring more than want, so the result can
// be longer. Tests ask for one byte and expect an empty string to see that the other side has
// closed.
std::string read_all(int fd, size_t want)
{
	std::string got;
	char chunk[65536];
	while (got.size() < want) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 10000) <= 0)
			break;
		ssize_t n = read(fd, chunk, sizeof chunk);
		if (n <= 0)
			break;
		got.append(chunk, static_cast<size_t>(n));
	}
	return got;
}

// A record connected to a fresh loopback listener, and the accepted peer.
struct connection {
	// The listener is declared before the record, so it exists when the constructor connects and
	// is destroyed after the record has closed its socket.
	listener server;
	tcp_owner t;
	// Starts as an error, so a listener that could not be opened also fails the test's check for
	// 0.
	int rc = VORN_ERR_GENERAL;
	int peer = -1;
	explicit connection(const char *ip = "127.0.0.1") : server(ip)
	{
		if (server.ok() && (rc = vorn_tcp_connect(t.tcp, ip, server.port())) == 0)
			peer = server.accept_one();
	}
	~connection()
	{
		if (peer >= 0)
			close(peer);
	}
	// A copy would close the same peer descriptor a second time.
	connection(const connection &) = delete;
	connection &operator=(const connection &) = delete;
};

// Walks one record through its defaults, its setters and the calls that must cope with null or
// with no connection.
TEST(TcpRecord, DefaultsAndSetters)
{
	// Set before the record is made, since the name is copied at that moment; the later change to
	// changed.test must not reach the record.
	vorn_tcp_set_ssl_hostname(nullptr, "default.test");
	tcp_owner t;
	ASSERT_NE(t.tcp, nullptr);
	EXPECT_EQ(t.tcp->sockfd, -1);
	EXPECT_EQ(t.tcp->connect_timeout, -1);
	EXPECT_EQ(vorn_tcp_get_timeout(t.tcp), -1);
	EXPECT_EQ(vorn_tcp_get_family(t.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_preferred_family(t.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_ssl(t.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_protocol(t.tcp), VORN_PROTOCOL_HTTP_1_1);
	ASSERT_NE(vorn_tcp_get_ssl_hostname(t.tcp), nullptr);
	EXPECT_STREQ(vorn_tcp_get_ssl_hostname(t.tcp), "default.test");
	EXPECT_NE(vorn_tcp_get_ssl_hostname(t.tcp), vorn_tcp_get_ssl_hostname(nullptr)) << "its own copy";
	vorn_tcp_set_ssl_hostname(nullptr, "changed.test");
	EXPECT_STREQ(vorn_tcp_get_ssl_hostname(t.tcp), "default.test");
	vorn_tcp_deinit(nullptr); // frees the default's name
	EXPECT_EQ(vorn_tcp_get_ssl_hostname(nullptr), nullptr);

	// Setting the stored name again must not read freed memory.
	vorn_tcp_set_ssl_hostname(t.tcp, vorn_tcp_get_ssl_hostname(t.tcp));
	EXPECT_STREQ(vorn_tcp_get_ssl_hostname(t.tcp), "default.test");
	vorn_tcp_set_ssl_hostname(t.tcp, nullptr);
	EXPECT_EQ(vorn_tcp_get_ssl_hostname(t.tcp), nullptr);

	// The first number is set and the second must be read back. 7 is no known family, and as it
	// follows 2, reading 0 shows that an unknown value resets the setting instead of being
	// ignored.
	for (auto [in, out] : {std::pair{1, 1}, {2, 2}, {7, 0}, {0, 0}}) {
		vorn_tcp_set_family(t.tcp, in);
		EXPECT_EQ(vorn_tcp_get_family(t.tcp), out) << in;
		vorn_tcp_set_preferred_family(t.tcp, in);
		EXPECT_EQ(vorn_tcp_get_preferred_family(t.tcp), out) << in;
	}
	vorn_tcp_set_family(t.tcp, VORN_ADDR_FAMILY_IPV6);
	// The field holds the socket family, while the getter translates it back to the library's own
	// constant.
	EXPECT_EQ(t.tcp->family, AF_INET6);

	// 3 is binary 11 and turns TLS on; 2 is binary 10 and turns it off, although it is not zero.
	vorn_tcp_set_ssl(t.tcp, 3);
	EXPECT_EQ(vorn_tcp_get_ssl(t.tcp), 1);
	vorn_tcp_set_ssl(t.tcp, 2); // only the lowest bit counts
	EXPECT_EQ(vorn_tcp_get_ssl(t.tcp), 0);
	vorn_tcp_set_tls_false_start(t.tcp, 1);
	EXPECT_EQ(vorn_tcp_get_tls_false_start(t.tcp), 1);
	vorn_tcp_set_tcp_fastopen(t.tcp, 1);
	EXPECT_EQ(vorn_tcp_get_tcp_fastopen(t.tcp), 0);
	vorn_tcp_set_protocol(t.tcp, VORN_PROTOCOL_HTTP_2);
	EXPECT_EQ(vorn_tcp_get_protocol(t.tcp), VORN_PROTOCOL_HTTP_2);
	vorn_tcp_set_timeout(t.tcp, 250);
	EXPECT_EQ(vorn_tcp_get_timeout(t.tcp), 250);
	EXPECT_EQ(vorn_tcp_get_timeout(nullptr), -1) << "the default is untouched";

	EXPECT_EQ(vorn_tcp_get_ip(nullptr), nullptr);
	EXPECT_EQ(vorn_tcp_get_local_port(nullptr), 0);
	EXPECT_EQ(vorn_tcp_get_local_port(t.tcp), 0);
	EXPECT_EQ(vorn_tcp_connect(nullptr, "127.0.0.1", 80), VORN_ERR_INVALID_VALUE);
	char byte;
	// With null arguments a read gives 0, just as it does at end of stream, while write and the
	// readiness check give -1.
	EXPECT_EQ(vorn_tcp_read(nullptr, &byte, 1), 0);
	EXPECT_EQ(vorn_tcp_read(t.tcp, nullptr, 1), 0);
	EXPECT_EQ(vorn_tcp_write(nullptr, "x", 1), -1);
	EXPECT_EQ(vorn_tcp_write(t.tcp, nullptr, 1), -1);
	EXPECT_EQ(vorn_tcp_ready_2_transfer(nullptr, VORN_IO_READABLE), -1);
	// An unconnected record fails at once instead of waiting for a socket it lacks.
	EXPECT_LT(vorn_tcp_read(t.tcp, &byte, 1), 0);
	EXPECT_EQ(vorn_tcp_write(t.tcp, "x", 1), -1);
	vorn_tcp_set_timeout(t.tcp, -1);
	EXPECT_EQ(vorn_tcp_ready_2_transfer(t.tcp, VORN_IO_READABLE), -1);
	vorn_tcp_close(nullptr);
	// A pointer to a null record is not the same as a null pointer: the latter releases the
	// default's host name, as above.
	vorn_tcp *none = nullptr;
	vorn_tcp_deinit(&none);
}

// Changes the defaults between the making of two records: the later one must show each new value
// and the earlier one the built-in values.
TEST(TcpRecord, DefaultSettingsReachNewRecordsOnly)
{
	// Has to be made before the first setter below, or it would copy the changed defaults.
	tcp_owner before;
	vorn_dns *dns = nullptr;
	ASSERT_EQ(vorn_dns_init(&dns), 0);
	vorn_tcp_set_dns(nullptr, dns);
	vorn_tcp_set_timeout(nullptr, 1500);
	vorn_tcp_set_connect_timeout(nullptr, 700);
	vorn_tcp_set_family(nullptr, VORN_ADDR_FAMILY_IPV4);
	vorn_tcp_set_preferred_family(nullptr, VORN_ADDR_FAMILY_IPV6);
	vorn_tcp_set_ssl(nullptr, 1);
	vorn_tcp_set_tls_false_start(nullptr, 1);
	vorn_tcp_set_protocol(nullptr, VORN_PROTOCOL_HTTP_2);
	vorn_tcp_set_bind_interface(nullptr, "lo");
	EXPECT_EQ(vorn_tcp_get_timeout(nullptr), 1500);
	EXPECT_EQ(vorn_tcp_get_family(nullptr), VORN_ADDR_FAMILY_IPV4);
	EXPECT_EQ(vorn_tcp_get_preferred_family(nullptr), VORN_ADDR_FAMILY_IPV6);
	EXPECT_EQ(vorn_tcp_get_ssl(nullptr), 1);
	EXPECT_EQ(vorn_tcp_get_tls_false_start(nullptr), 1);
	EXPECT_EQ(vorn_tcp_get_protocol(nullptr), VORN_PROTOCOL_HTTP_2);

	tcp_owner after;
	EXPECT_EQ(after.tcp->dns, dns);
	EXPECT_EQ(vorn_tcp_get_timeout(after.tcp), 1500);
	EXPECT_EQ(after.tcp->connect_timeout, 700);
	// The default was set with the library's constants; the fields of the new record hold the
	// matching AF_ values.
	EXPECT_EQ(after.tcp->family, AF_INET);
	EXPECT_EQ(after.tcp->preferred_family, AF_INET6);
	EXPECT_EQ(vorn_tcp_get_ssl(after.tcp), 1);
	EXPECT_EQ(vorn_tcp_get_tls_false_start(after.tcp), 1);
	EXPECT_EQ(vorn_tcp_get_protocol(after.tcp), VORN_PROTOCOL_HTTP_2);
	EXPECT_STREQ(after.tcp->bind_interface, "lo");
	EXPECT_EQ(after.tcp->sockfd, -1);

	// A record made earlier kept its own settings.
	EXPECT_EQ(before.tcp->dns, nullptr);
	EXPECT_EQ(vorn_tcp_get_timeout(before.tcp), -1);
	EXPECT_EQ(before.tcp->connect_timeout, -1);
	EXPECT_EQ(vorn_tcp_get_family(before.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_preferred_family(before.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_ssl(before.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_tls_false_start(before.tcp), 0);
	EXPECT_EQ(vorn_tcp_get_protocol(before.tcp), VORN_PROTOCOL_HTTP_1_1);
	EXPECT_EQ(before.tcp->bind_interface, nullptr);

	// Back to the built-in values for the other tests.
	vorn_tcp_set_dns(nullptr, nullptr);
	vorn_tcp_set_timeout(nullptr, -1);
	vorn_tcp_set_connect_timeout(nullptr, -1);
	vorn_tcp_set_family(nullptr, VORN_ADDR_FAMILY_ANY);
	vorn_tcp_set_preferred_family(nullptr, VORN_ADDR_FAMILY_ANY);
	vorn_tcp_set_ssl(nullptr, 0);
	vorn_tcp_set_tls_false_start(nullptr, 0);
	vorn_tcp_set_protocol(nullptr, VORN_PROTOCOL_HTTP_1_1);
	vorn_tcp_set_bind_interface(nullptr, nullptr);
	vorn_dns_free(&dns);
}

// Gives each text to the bind address setter and looks at the node and service that reach the
// scripted lookup. Both forms with a port must be split at the right colon, which for IPv6 is the
// one behind the closing bracket.
TEST(TcpRecord, BindAddressForms)
{
	// For a text that resolves, node and service are what the lookup must receive, and "(null)" is
	// how the script records a null pointer. For a rejected text they stay null, and error is the
	// whole expected log, empty where the text is refused without a message.
	struct Case {
		const char *text;
		bool resolves;
		const char *node, *service, *error;
	};
	static const Case cases[] = {
		{"[::1]:8080", true, "::1", "8080", ""},
		{"[::1]", true, "::1", "(null)", ""},
		{"192.0.2.1:5000", true, "192.0.2.1", "5000", ""},
		{"192.0.2.1", true, "192.0.2.1", "(null)", ""},
		{"192.0.2.1:65535", true, "192.0.2.1", "65535", ""},
		{"192.0.2.1:http", false, nullptr, nullptr, ""},
		{"192.0.2.1:", false, nullptr, nullptr, ""},
		// too large, not cut to 6553 or wrapped
		{"192.0.2.1:65536", false, nullptr, nullptr, "Invalid port in bind address '192.0.2.1:65536'\n"},
		{"192.0.2.1:123456", false, nullptr, nullptr, "Invalid port in bind address '192.0.2.1:123456'\n"},
	};
	tcp_owner t;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// A new script and a new capture for each case, so calls and messages of earlier rows are
		// not counted.
		lookup_script script;
		log_capture error(VORN_LOG_ERROR);
		vorn_tcp_set_bind_address(t.tcp, c.text);
		if (!c.resolves) {
			// The port is judged before any lookup, so a bad text never reaches the resolver.
			EXPECT_TRUE(script.calls.empty());
			EXPECT_EQ(t.tcp->bind_addrinfo, nullptr);
			EXPECT_EQ(error.all(), c.error);
			continue;
		}
		ASSERT_FALSE(script.calls.empty());
		EXPECT_EQ(script.calls[0].node, c.node);
		EXPECT_EQ(script.calls[0].service, c.service);
		EXPECT_NE(t.tcp->bind_addrinfo, nullptr);
		EXPECT_TRUE(error.messages().empty());
	}
	vorn_tcp_set_bind_address(t.tcp, "192.0.2.1:99999");
	EXPECT_EQ(t.tcp->bind_addrinfo, nullptr);
	vorn_tcp_set_bind_address(t.tcp, nullptr);
	EXPECT_EQ(t.tcp->bind_addrinfo, nullptr);
}

TEST(TcpRecord, RecordsKeepTheirOwnBindAddress)
{
	listener server;
	ASSERT_TRUE(server.ok());
	vorn_tcp_set_bind_address(nullptr, "127.0.0.1");
	tcp_owner first, second;
	ASSERT_NE(first.tcp->bind_addrinfo, nullptr);
	ASSERT_EQ(vorn::test::numeric_host(first.tcp->bind_addrinfo), "127.0.0.1");
	EXPECT_NE(first.tcp->bind_addrinfo, second.tcp->bind_addrinfo);
	// Releasing or replacing the default's list leaves the records' alone (ASan: no
	// use after free when they connect).
	vorn_tcp_set_bind_address(nullptr, nullptr);
	EXPECT_EQ(vorn_tcp_connect(first.tcp, "127.0.0.1", server.port()), 0);
	vorn_tcp_set_bind_address(nullptr, "127.0.0.2");
	EXPECT_EQ(vorn_tcp_connect(second.tcp, "127.0.0.1", server.port()), 0);
	sockaddr_in local{};
	socklen_t len = sizeof local;
	ASSERT_EQ(getsockname(second.tcp->sockfd, reinterpret_cast<sockaddr *>(&local), &len), 0);
	char text[INET_ADDRSTRLEN];
	EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, text, sizeof text), "127.0.0.1");
	// A record's own change does not touch the default's list.
	{
		tcp_owner third;
		vorn_tcp_set_bind_address(third.tcp, nullptr);
		EXPECT_EQ(third.tcp->bind_addrinfo, nullptr);
	}
	tcp_owner fourth;
	ASSERT_NE(fourth.tcp->bind_addrinfo, nullptr);
	EXPECT_EQ(vorn::test::numeric_host(fourth.tcp->bind_addrinfo), "127.0.0.2");
	// Clears the default again, or records made by later tests would bind to 127.0.0.2.
	vorn_tcp_set_bind_address(nullptr, nullptr);
	accept_and_close(server, 2);
}

// The connection's list outlives a cache that was unset meanwhile, and a list
// resolved without a cache is freed even when one was set later (ASan and LSan:
// neither a double free nor a leak).
TEST(TcpConnect, AddressListOwnershipDoesNotFollowTheCache)
{
	listener server;
	ASSERT_TRUE(server.ok());
	{
		// Declared before the record, so the resolver and its cache are still there when the
		// record is destroyed.
		cached_resolver r;
		tcp_owner t;
		vorn_tcp_set_dns(t.tcp, r.dns);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), 0);
		// Kept aside because the close sets the record's own pointer to null, and the checks below
		// need to compare the cache's list with it.
		addrinfo *held = t.tcp->addrinfo;
		EXPECT_EQ(vorn_dns_cache_get(r.cache, "127.0.0.1", server.port()), held);
		// The cache is taken away between connect and close. If the close judged by the resolver's
		// present cache, it would free a list that the cache still owns.
		vorn_dns_set_cache(r.dns, nullptr);
		vorn_tcp_close(t.tcp);
		EXPECT_EQ(t.tcp->addrinfo, nullptr);
		// The cache still holds a usable list; freeing the cache frees it once.
		EXPECT_EQ(vorn_dns_cache_get(r.cache, "127.0.0.1", server.port()), held);
		EXPECT_EQ(vorn::test::numeric_host(held), "127.0.0.1");
	}
	{
		cached_resolver r;
		vorn_dns_set_cache(r.dns, nullptr);
		tcp_owner t;
		vorn_tcp_set_dns(t.tcp, r.dns);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), 0);
		// The reverse case: a cache appears only after the list was resolved without one. The
		// close must still free the list, and the cache must not have learned the key.
		vorn_dns_set_cache(r.dns, r.cache);
		vorn_tcp_close(t.tcp);
		EXPECT_EQ(vorn_dns_cache_get(r.cache, "127.0.0.1", server.port()), nullptr);
	}
	accept_and_close(server, 2);
}

// Gives one name two addresses and expects the connect to move on to the second after the first
// refuses, with one error line for the refusal and one debug line for each attempt.
TEST(TcpConnect, FirstAddressRefusesSecondAccepts)
{
	listener server;
	ASSERT_TRUE(server.ok());
	cached_resolver r;
	// Nothing listens on 127.0.0.2 at that port: the first address refuses.
	r.add("two.test", server.port(),
		chain({numeric_list("127.0.0.2", server.port()), numeric_list("127.0.0.1", server.port())}));
	tcp_owner t;
	vorn_tcp_set_dns(t.tcp, r.dns);
	// The script is here only to record lookups: an empty call list proves that the name came from
	// the cache.
	lookup_script script;
	log_capture error(VORN_LOG_ERROR), debug(VORN_LOG_DEBUG);
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "two.test", server.port()), 0);
	EXPECT_TRUE(script.calls.empty()) << "answered from the cache";
	ASSERT_NE(vorn_tcp_get_ip(t.tcp), nullptr);
	EXPECT_STREQ(vorn_tcp_get_ip(t.tcp), "127.0.0.1");
	EXPECT_EQ(error.all(), "Failed to connect (hostname='two.test', errno=" + std::to_string(ECONNREFUSED) + ")\n");
	std::string port = std::to_string(server.port());
	EXPECT_EQ(debug.count_starting("trying 127.0.0.2:" + port + "...\n"), 1);
	EXPECT_EQ(debug.count_starting("trying 127.0.0.1:" + port + "...\n"), 1);

	int peer = server.accept_one();
	ASSERT_GE(peer, 0);
	EXPECT_EQ(vorn_tcp_write(t.tcp, "ping", 4), 4);
	EXPECT_EQ(read_all(peer, 4), "ping");
	// The socket is non-blocking after the connect.
	EXPECT_TRUE(fcntl(t.tcp->sockfd, F_GETFL) & O_NONBLOCK);

	// A closed record keeps its address; a new connect closes the old socket.
	vorn_tcp_close(t.tcp);
	EXPECT_STREQ(vorn_tcp_get_ip(t.tcp), "127.0.0.1");
	EXPECT_EQ(read_all(peer, 1), "") << "the peer sees the close";
	close(peer);
}

TEST(TcpConnect, ReconnectClosesThePreviousSocket)
{
	listener server;
	ASSERT_TRUE(server.ok());
	tcp_owner t;
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), 0);
	int first = server.accept_one();
	ASSERT_GE(first, 0);
	// The record is still connected here, so this connect has to close the old socket itself; the
	// first peer then reads end of stream.
	ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), 0);
	EXPECT_EQ(read_all(first, 1), "") << "the first connection was closed";
	close(first);

	// Connecting again to the host the record holds must not read it after its release.
	ASSERT_STREQ(t.tcp->host, "127.0.0.1");
	ASSERT_EQ(vorn_tcp_connect(t.tcp, t.tcp->host, server.port()), 0);
	EXPECT_STREQ(t.tcp->host, "127.0.0.1");
	// Both later connections have been waiting in the listener's queue and come out in the order
	// they were made. This one can be accepted although its client side is already closed.
	int second = server.accept_one();
	ASSERT_GE(second, 0);
	close(second);
	int third = server.accept_one();
	ASSERT_GE(third, 0);
	close(third);
}

// Separates the codes for no usable address, a refused or unresolved host, and a failed TLS
// handshake.
TEST(TcpConnect, FailuresGiveTheirCodes)
{
	listener server;
	ASSERT_TRUE(server.ok());
	cached_resolver r;
	r.add("dgram.test", 9, numeric_list("127.0.0.1", 9, SOCK_DGRAM));
	// The order matters: the refused stream address comes first, and the datagram entry behind it
	// must not turn the result into the code for no stream address. The test relies on nothing
	// listening on port 9.
	r.add("refused.test", 9, chain({numeric_list("127.0.0.1", 9), numeric_list("127.0.0.1", 9, SOCK_DGRAM)}));
	tcp_owner t;
	vorn_tcp_set_dns(t.tcp, r.dns);
	lookup_script script;
	log_capture error(VORN_LOG_ERROR);
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "dgram.test", 9), VORN_ERR_GENERAL) << "no stream address";
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "refused.test", 9), VORN_ERR_CONNECT)
		<< "the datagram entry behind the refused one leaves the result alone";
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "nowhere.test", 80), VORN_ERR_CONNECT) << "resolution fails";

	// A TLS peer that never answers: the handshake fails within the connect timeout
	// and nothing looks encrypted.
	tcp_owner tls;
	vorn_tcp_set_ssl(tls.tcp, 1);
	// The kernel completes the TCP connection without an accept, so the connect gets as far as the
	// handshake and waits there for an answer that does not come, until the 200 ms are over.
	vorn_tcp_set_connect_timeout(tls.tcp, 200);
	EXPECT_EQ(vorn_tcp_connect(tls.tcp, "127.0.0.1", server.port()), VORN_ERR_HANDSHAKE);
	EXPECT_EQ(tls.tcp->sockfd, -1);
	EXPECT_EQ(tls.tcp->ssl_session, nullptr);
	// Stopping TLS must also work with no session, as after the failed handshake, and with no
	// record.
	vorn_tcp_tls_stop(tls.tcp);
	vorn_tcp_tls_stop(nullptr);
}

TEST(TcpConnect, BindAddressAndInterface)
{
	listener server;
	ASSERT_TRUE(server.ok());
	tcp_owner t;
	// Bound to 127.0.0.2, the peer sees that source address.
	vorn_tcp_set_bind_address(t.tcp, "127.0.0.2:0");
	{
		log_capture debug(VORN_LOG_DEBUG);
		ASSERT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), 0);
		EXPECT_EQ(debug.count_starting("binding to 127.0.0.2:0...\n"), 1);
	}
	sockaddr_in peer_addr{};
	socklen_t len = sizeof peer_addr;
	// Plain accept instead of accept_one, because the test needs the peer's address. It does not
	// block, since the connection is already in the queue.
	int peer = accept(server.fd(), reinterpret_cast<sockaddr *>(&peer_addr), &len);
	ASSERT_GE(peer, 0);
	char text[INET_ADDRSTRLEN];
	EXPECT_STREQ(inet_ntop(AF_INET, &peer_addr.sin_addr, text, sizeof text), "127.0.0.2");
	close(peer);
	vorn_tcp_close(t.tcp);

	// A bind that fails ends the connect at once.
	log_capture error(VORN_LOG_ERROR);
	tcp_owner busy;
	// The listener holds this very address and port, so the bind must fail as already in use.
	vorn_tcp_set_bind_address(busy.tcp, ("127.0.0.1:" + std::to_string(server.port())).c_str());
	EXPECT_EQ(vorn_tcp_connect(busy.tcp, "127.0.0.1", server.port()), VORN_ERR_GENERAL);
	EXPECT_EQ(error.count_starting("Failed to bind (hostname='127.0.0.1', errno="), 1);

	// An interface that does not exist is an error, not an ended process.
	vorn_tcp_set_bind_address(t.tcp, nullptr);
	vorn_tcp_set_bind_interface(t.tcp, "nosuchif0");
	// Drops the bind message from above, so that the next check looks only at the interface error.
	error.clear();
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), VORN_ERR_GENERAL);
	// The errno is left out of the comparison: without the privilege the kernel may refuse the
	// option before it looks for the interface.
	EXPECT_EQ(error.count_starting("Failed to set socket option BINDTODEVICE (hostname='127.0.0.1'"), 1);

	vorn_tcp_set_bind_interface(t.tcp, "lo");
	int rc = vorn_tcp_connect(t.tcp, "127.0.0.1", server.port());
	// Only a failure with EPERM skips the test; any other failure falls through to the check below
	// and is reported.
	if (rc != 0 && error.all().find("errno=" + std::to_string(EPERM)) != std::string::npos)
		GTEST_SKIP() << "binding to an interface needs a privilege here";
	EXPECT_EQ(rc, 0);
}

TEST(TcpConnect, TimeoutAgainstAFullBacklog)
{
	// A listener that never accepts: once its queue is full the kernel drops SYNs.
	listener server("127.0.0.1", 0);
	ASSERT_TRUE(server.ok());
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(server.port());
	inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
	// Kept open until the end, since closing one could free a place in the queue and let the
	// tested connect succeed.
	std::vector<int> fillers;
	for (int i = 0; i < 8; i++) {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		// The result is not checked: a non-blocking connect normally reports that it is in
		// progress, and the later ones are meant to get stuck.
		connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
		fillers.push_back(fd);
	}
	tcp_owner t;
	vorn_tcp_set_connect_timeout(t.tcp, 200);
	log_capture error(VORN_LOG_ERROR);
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), VORN_ERR_TIMEOUT);
	EXPECT_EQ(t.tcp->sockfd, -1) << "a timed-out connect is not a connection";
	// The log must name ETIMEDOUT even though the 200 ms limit ended the wait, long before the
	// kernel would have given up.
	EXPECT_EQ(error.all(), "Failed to connect (hostname='127.0.0.1', errno=" + std::to_string(ETIMEDOUT) + ")\n");
	for (int fd : fillers)
		close(fd);
}

TEST(TcpIo, ReadTimeoutsAgainstASilentServer)
{
	connection c;
	ASSERT_EQ(c.rc, 0);
	ASSERT_GE(c.peer, 0);
	vorn_tcp *tcp = c.t.tcp;
	char buf[16];
	log_capture error(VORN_LOG_ERROR);
	vorn_tcp_set_timeout(tcp, 100);
	// A timeout gives 0, the same value as end of stream, so the return value alone does not tell
	// the two apart.
	EXPECT_EQ(vorn_tcp_read(tcp, buf, sizeof buf), 0);
	vorn_tcp_set_timeout(tcp, 0);
	EXPECT_EQ(vorn_tcp_read(tcp, buf, sizeof buf), 0) << "nothing waiting is not an error";
	EXPECT_EQ(vorn_tcp_ready_2_transfer(tcp, VORN_IO_READABLE), 0);
	EXPECT_TRUE(error.messages().empty());

	ASSERT_EQ(write(c.peer, "hello", 5), 5);
	vorn_tcp_set_timeout(tcp, 5000);
	// Both directions are ready at once, with five bytes waiting and room in the send buffer, so
	// both flags must come back together.
	EXPECT_EQ(vorn_tcp_ready_2_transfer(tcp, VORN_IO_READABLE | VORN_IO_WRITABLE),
		VORN_IO_READABLE | VORN_IO_WRITABLE);
	EXPECT_EQ(vorn_tcp_read(tcp, buf, sizeof buf), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
}

// Sends 1 MiB through a small send buffer, first with a reader and a long timeout, which must
// deliver everything, then with no reader and timeout 0, which must stop short.
TEST(TcpIo, LargeWriteNeedsSeveralSends)
{
	connection c;
	ASSERT_EQ(c.rc, 0);
	ASSERT_GE(c.peer, 0);
	vorn_tcp *tcp = c.t.tcp;
	// A small send buffer makes the write hit a full socket many times.
	int small = 4096;
	setsockopt(tcp->sockfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

	std::string data(1 << 20, '\0');
	// The letters step by 7 and repeat every 26 bytes: a, h, o, v, c and so on. 4096 is not a
	// multiple of 26, so a block of that size lost or sent twice shifts the pattern and shows in
	// the comparison.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<char>('a' + i * 7 % 26);
	std::string got;
	// Has to read while the write runs: with nobody draining the socket, the buffers fill and the
	// write can only wait for its timeout. The string may be read again only after the join.
	std::thread reader([&] { got = read_all(c.peer, data.size()); });
	vorn_tcp_set_timeout(tcp, 10000);
	EXPECT_EQ(vorn_tcp_write(tcp, data.data(), data.size()), static_cast<ssize_t>(data.size()));
	reader.join();
	// Compared inside EXPECT_TRUE, so a failure prints two sizes and not two texts of 1 MiB.
	EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";

	// With timeout 0 a full socket ends the write with what was sent, no spinning.
	vorn_tcp_set_timeout(tcp, 0);
	// Nobody reads any more, but the kernel's buffers may still take a whole text or more. The
	// loop repeats until one write falls short and gives up after 64 full ones, which the last
	// check then reports. A result of 0 is fine if the socket was already full.
	ssize_t n;
	int rounds = 0;
	do
		n = vorn_tcp_write(tcp, data.data(), data.size());
	while (n == static_cast<ssize_t>(data.size()) && ++rounds < 64);
	EXPECT_GE(n, 0);
	EXPECT_LT(n, static_cast<ssize_t>(data.size()));
}

// A text above 6000 bytes must not be cut to the size of a fixed buffer, neither on the wire nor
// in the debug log.
TEST(TcpIo, PrintfWritesLongTextsWholeAndCopiesThemToDebug)
{
	connection c;
	ASSERT_EQ(c.rc, 0);
	ASSERT_GE(c.peer, 0);
	std::string path(6000, 'p');
	log_capture debug(VORN_LOG_DEBUG);
	std::string want = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n";
	EXPECT_EQ(vorn_tcp_printf(c.t.tcp, "GET /%s HTTP/1.1\r\nHost: %s:%d\r\n\r\n", path.c_str(), "127.0.0.1", 80),
		static_cast<ssize_t>(want.size()));
	EXPECT_EQ(read_all(c.peer, want.size()), want);
	EXPECT_EQ(debug.all(), want);
}

TEST(TcpIo, PeerResetGivesAnErrorNotASignal)
{
	// SIGPIPE at its default would end this test process.
	struct sigaction dfl{}, old{};
	dfl.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &dfl, &old);

	connection c;
	ASSERT_EQ(c.rc, 0);
	ASSERT_GE(c.peer, 0);
	vorn_tcp *tcp = c.t.tcp;
	// Lingering for zero seconds makes the close send a reset instead of an orderly end of stream.
	linger reset{1, 0};
	setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
	close(c.peer);
	// Already closed; with the old number left in place, the destructor would close it again.
	c.peer = -1;
	pollfd p{tcp->sockfd, POLLIN, 0};
	// Waits until the reset has arrived, so that the read below meets it and not an idle
	// connection.
	ASSERT_EQ(poll(&p, 1, 5000), 1);

	log_capture error(VORN_LOG_ERROR);
	char buf[8];
	EXPECT_LT(vorn_tcp_read(tcp, buf, sizeof buf), 0);
	EXPECT_EQ(error.count_starting("Failed to read 8 bytes (hostname='127.0.0.1', ip=127.0.0.1, errno=" +
			  std::to_string(ECONNRESET) + ")"), 1);
	ssize_t rc = 0;
	// Stops at the first failure, so exactly one send error is logged. The check leaves the errno
	// open, because after the read has taken the reset the send may fail with EPIPE instead.
	for (int i = 0; i < 3 && rc >= 0; i++)
		rc = vorn_tcp_write(tcp, "after reset", 11);
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(error.count_starting("Failed to send 11 bytes (hostname='127.0.0.1', ip=127.0.0.1, errno="), 1);
	sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpConnect, Ipv4AndIpv6)
{
	struct Case {
		// The debug log puts an IPv6 address in brackets to set it apart from the port, while
		// vorn_tcp_get_ip gives it without them.
		const char *ip, *shown;
	};
	static const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
	for (const auto &[ip, shown] : cases) {
		SCOPED_TRACE(ip);
		listener server(ip);
		// A machine without IPv6 cannot open the ::1 listener; that row is passed over and the
		// test goes on.
		if (!server.ok()) {
			std::printf("no %s on this machine; skipped\n", ip);
			continue;
		}
		tcp_owner t;
		lookup_script script;
		{
			log_capture debug(VORN_LOG_DEBUG);
			ASSERT_EQ(vorn_tcp_connect(t.tcp, ip, server.port()), 0);
			EXPECT_EQ(debug.count_starting(std::string("trying ") + shown + ":" +
					  std::to_string(server.port()) + "...\n"), 1);
		}
		EXPECT_STREQ(vorn_tcp_get_ip(t.tcp), ip);
		EXPECT_NE(vorn_tcp_get_local_port(t.tcp), 0);
		EXPECT_EQ(t.tcp->port, server.port());
		int peer = server.accept_one();
		ASSERT_GE(peer, 0);
		ASSERT_EQ(write(peer, "ok", 2), 2);
		char buf[4];
		vorn_tcp_set_timeout(t.tcp, 5000);
		EXPECT_EQ(vorn_tcp_read(t.tcp, buf, sizeof buf), 2);
		close(peer);
		EXPECT_EQ(vorn_tcp_read(t.tcp, buf, sizeof buf), 0) << "end of stream";
		vorn_tcp_close(t.tcp);
		EXPECT_EQ(t.tcp->sockfd, -1);
		EXPECT_EQ(t.tcp->addrinfo, nullptr);
	}
	// Family IPv6 asked for a v4 literal gets nothing to connect to.
	listener server;
	tcp_owner t;
	vorn_tcp_set_family(t.tcp, VORN_ADDR_FAMILY_IPV6);
	lookup_script script;
	log_capture error(VORN_LOG_ERROR);
	// The same code as for a name that does not resolve; the listener is there, so the port is not
	// the reason.
	EXPECT_EQ(vorn_tcp_connect(t.tcp, "127.0.0.1", server.port()), VORN_ERR_CONNECT);
}

TEST(TcpRecord, AllocationFailure)
{
	listener server;
	ASSERT_TRUE(server.ok());
	vorn_tcp_set_ssl_hostname(nullptr, "default.test");
	std::string text(5000, 'x'); // more than the stack storage of a formatted write
	// Runs the same sequence again and again with allocations made to fail. Comparing run.failed()
	// before and after a step tells whether the failure fell into that step, which decides between
	// the normal result and the out-of-memory result. Each way out has to free the record and
	// close the peer, since the next run uses the same listener.
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_tcp *tcp = vorn_tcp_init();
		if (!tcp) {
			EXPECT_TRUE(run.failed());
			return;
		}
		// A record that exists must have its copy of the default's name; if that copy fails, no
		// record may be returned.
		EXPECT_STREQ(vorn_tcp_get_ssl_hostname(tcp), "default.test");

		bool failed_before = run.failed();
		vorn_tcp_set_ssl_hostname(tcp, "other.test");
		if (run.failed() == failed_before) {
			EXPECT_STREQ(vorn_tcp_get_ssl_hostname(tcp), "other.test");
		} else {
			// No TLS without the server name that was asked for.
			vorn_tcp_set_ssl(tcp, 1);
			EXPECT_EQ(vorn_tcp_connect(tcp, "127.0.0.1", server.port()), VORN_ERR_NO_MEMORY);
			EXPECT_EQ(vorn_tcp_tls_start(tcp), VORN_ERR_NO_MEMORY);
			vorn_tcp_set_ssl(tcp, 0);
			vorn_tcp_deinit(&tcp);
			return;
		}

		failed_before = run.failed();
		vorn_tcp_set_bind_address(tcp, "127.0.0.1:0");
		// A failure here does not end the run: the bind address is optional in this test, and the
		// connect below must work with or without it.
		if (run.failed() == failed_before) {
			EXPECT_NE(tcp->bind_addrinfo, nullptr);
		}

		// Only the copies of address and host can fail: then no connection is
		// reported, rather than one without a peer address.
		failed_before = run.failed();
		int rc = vorn_tcp_connect(tcp, "127.0.0.1", server.port());
		// The kernel has made the connection even if a copy failed afterwards, so the peer is
		// taken in both cases. Left in the queue, it would be handed to the next run in place of
		// that run's own.
		int peer = server.accept_one();
		EXPECT_GE(peer, 0);
		if (run.failed() == failed_before) {
			EXPECT_EQ(rc, 0);
			EXPECT_STREQ(vorn_tcp_get_ip(tcp), "127.0.0.1");
			EXPECT_STREQ(tcp->host, "127.0.0.1");
		} else {
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
			EXPECT_EQ(tcp->sockfd, -1);
			EXPECT_EQ(tcp->host, nullptr);
			if (peer >= 0)
				close(peer);
			vorn_tcp_deinit(&tcp);
			return;
		}

		failed_before = run.failed();
		ssize_t n = vorn_tcp_printf(tcp, "%s", text.c_str());
		if (run.failed() == failed_before) {
			EXPECT_EQ(n, static_cast<ssize_t>(text.size()));
		} else {
			EXPECT_EQ(n, VORN_ERR_NO_MEMORY) << "a text cut short is not sent";
		}
		vorn_tcp_deinit(&tcp);
		if (peer >= 0)
			close(peer);
	});
	// Frees the default's host name set at the start, so later tests begin without one.
	vorn_tcp_deinit(nullptr);
}

} // namespace
