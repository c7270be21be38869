// Connect, one small request and its response on loopback: vorn_tcp beside plain
// sockets with getaddrinfo, against the same in-process server, by the wall clock
// (both sides wait on the server).
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Each side sends these exact bytes and counts bytes until the fixed length is reached; nothing
// parses the HTTP. The two lengths are therefore the whole protocol, and a client must stop at
// response_len: the server holds the connection open until the client closes, so reading to end of
// file would leave both waiting.
const char request[] = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
// The minus one drops the terminating zero, which must not go on the wire: 58 bytes of request, 59
// of response.
constexpr size_t request_len = sizeof request - 1;
constexpr size_t response_len = sizeof response - 1;

// Answers one request per connection, then waits for the client's close and resets,
// so neither side piles up TIME_WAIT sockets over many iterations.
class server {
public:
	server()
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t len = sizeof addr;
		// The port in addr is still 0 here, so the kernel picks a free one at bind; getsockname
		// then writes it back into addr for port_.
		if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) || listen(fd_, 128) ||
		    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len))
			std::abort();
		port_ = ntohs(addr.sin_port);
		// Started last, since run() uses fd_ without locking. The thread is never joined and loops
		// until the process ends, so the object must live as long, as the static in the_server()
		// does.
		std::thread([this] { run(); }).detach();
	}
	uint16_t port() const { return port_; }
	std::string port_text() const { return std::to_string(port_); }

private:
	void run()
	{
		for (;;) {
			int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (c < 0)
				continue;
			char buf[1024];
			size_t got = 0;
			while (got < request_len) {
				// Each read overwrites the start of buf, as only the count matters.
				ssize_t n = read(c, buf, sizeof buf);
				if (n <= 0)
					break;
				got += static_cast<size_t>(n);
			}
			if (write(c, response, response_len) < 0) {
			}
			while (read(c, buf, sizeof buf) > 0) {
			}
			// Linger on with a zero timeout makes close send a reset instead of the normal
			// shutdown.
			linger reset{1, 0};
			setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
			close(c);
		}
	}
	int fd_;
	uint16_t port_;
};

// Built on the first call, which both clients make before their timed loop.
server &the_server()
{
	static server s;
	return s;
}

void BM_plain_sockets(benchmark::State &state)
{
	std::string port = the_server().port_text();
	for (auto _ : state) {
		// The lookup stays inside the loop, so each iteration pays for it.
		addrinfo hints{}, *res = nullptr;
		hints.ai_family = AF_UNSPEC;
		hints.ai_socktype = SOCK_STREAM;
		hints.ai_flags = AI_NUMERICSERV;
		if (getaddrinfo("127.0.0.1", port.c_str(), &hints, &res)) {
			state.SkipWithError("getaddrinfo");
			break;
		}
		int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
		int on = 1;
		setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
		if (connect(fd, res->ai_addr, res->ai_addrlen)) {
			state.SkipWithError("connect");
			break;
		}
		freeaddrinfo(res);
		if (send(fd, request, request_len, MSG_NOSIGNAL) != static_cast<ssize_t>(request_len)) {
			state.SkipWithError("send");
			break;
		}
		char buf[256];
		size_t got = 0;
		while (got < response_len) {
			ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
			if (n <= 0)
				break;
			got += static_cast<size_t>(n);
		}
		benchmark::DoNotOptimize(got);
		close(fd);
	}
}
BENCHMARK(BM_plain_sockets)->UseRealTime();

void vorn_round_trip(benchmark::State &state, vorn_dns *dns)
{
	uint16_t port = the_server().port();
	for (auto _ : state) {
		vorn_tcp *tcp = vorn_tcp_init();
		vorn_tcp_set_dns(tcp, dns);
		if (vorn_tcp_connect(tcp, "127.0.0.1", port)) {
			state.SkipWithError("connect");
			vorn_tcp_deinit(&tcp);
			break;
		}
		if (vorn_tcp_write(tcp, request, request_len) != static_cast<ssize_t>(request_len)) {
			state.SkipWithError("write");
			vorn_tcp_deinit(&tcp);
			break;
		}
		char buf[256];
		size_t got = 0;
		// A read may return part of the response, so the loop appends at got; 256 bytes hold all
		// 59.
		while (got < response_len) {
			ssize_t n = vorn_tcp_read(tcp, buf + got, sizeof buf - got);
			if (n <= 0)
				break;
			got += static_cast<size_t>(n);
		}
		benchmark::DoNotOptimize(got);
		vorn_tcp_deinit(&tcp);
	}
}

void BM_vorn_tcp(benchmark::State &state)
{
	vorn_round_trip(state, nullptr);
}
BENCHMARK(BM_vorn_tcp)->UseRealTime();

// With a DNS cache, as library set-up installs when caching is on.
void BM_vorn_tcp_dns_cache(benchmark::State &state)
{
	// One cache serves all iterations, and its set-up is not timed. The handle that refers to the
	// cache is freed first.
	vorn_dns *dns = nullptr;
	vorn_dns_cache *cache = nullptr;
	vorn_dns_init(&dns);
	vorn_dns_cache_init(&cache);
	vorn_dns_set_cache(dns, cache);
	vorn_round_trip(state, dns);
	vorn_dns_free(&dns);
	vorn_dns_cache_free(&cache);
}
BENCHMARK(BM_vorn_tcp_dns_cache)->UseRealTime();

VORN_BENCH_COMPARE("connect and round trip", "BM_plain_sockets", "BM_vorn_tcp");
VORN_BENCH_COMPARE("connect and round trip, DNS cache", "BM_plain_sockets", "BM_vorn_tcp_dns_cache");

} // namespace
