// HTTP/1.1 against libcurl on the same nginx on loopback: many small GETs on one
// kept-alive connection, one 1 GB body handed to a callback with the same read
// buffer size on both sides, and (ours alone, as libcurl has no header parser of
// its own to call) a typical 15-line header block. The transfers are timed by the
// wall clock, as they wait on the server.
#include "http/connection.h"

#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_PEERS
#include "support/http_peers.h"
#include <curl/curl.h>
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Times an HTTP client in two ways: parsing a fixed header block in memory, and fetching a small
// and a 1 GB file from a local nginx, with libcurl doing the same fetches. A single peer object,
// built on first use, writes both files and starts the server. The two GET loops take a path and
// the expected body size; body bytes go to a callback that adds them to one global counter, zeroed
// before a request and compared after it. A failed start or a wrong size marks the run as an
// error.
const char header_block[] =
	"HTTP/1.1 200 OK\r\n"
	"Server: nginx/1.22.1\r\n"
	"Date: Sun, 27 Dec 2026 18:30:24 GMT\r\n"
	"Content-Type: text/html; charset=utf-8\r\n"
	"Content-Length: 48213\r\n"
	"Last-Modified: Sat, 26 Dec 2026 10:12:01 GMT\r\n"
	"Connection: keep-alive\r\n"
	"ETag: \"6b31593f-bc55\"\r\n"
	"Cache-Control: max-age=3600, public\r\n"
	"Expires: Sun, 27 Dec 2026 19:30:24 GMT\r\n"
	"Vary: Accept-Encoding\r\n"
	"Accept-Ranges: bytes\r\n"
	"Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
	"X-Content-Type-Options: nosniff\r\n"
	"Set-Cookie: session=abc123; Path=/; HttpOnly\r\n";

void BM_vorn_parse_header_block(benchmark::State &state)
{
	char copy[sizeof header_block];
	for (auto _ : state) {
		// The parser takes a writable array, so it is refilled each round to give every round the
		// same text. The copy includes the closing NUL and is part of the measured time.
		std::memcpy(copy, header_block, sizeof header_block);
		vorn_http_response *resp = vorn_http_parse_response_header(copy);
		benchmark::DoNotOptimize(resp);
		vorn_http_free_response(&resp);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_vorn_parse_header_block);

#ifdef VORN_BENCH_PEERS

struct peer {
	vorn::test::nginx_peer nginx;
	bool ok = false;
	peer()
	{
		nginx.add_file("small.txt", std::string(512, 's'));
		// A sparse file: the disk holds none of it, the socket carries all of it.
		std::string big = nginx.add_file("big.bin", "");
		// 1L << 30 is 1,073,741,824 bytes, the size the 1 GB benchmarks expect. If truncate fails,
		// nginx is not started and ok stays false, which makes the GET loops skip.
		ok = truncate(big.c_str(), 1L << 30) == 0 && nginx.start();
		// Read it once, so that no side pays for filling the page cache.
		if (FILE *f = std::fopen(big.c_str(), "rb")) {
			// Static keeps the 64 KB block off the stack. The file takes 16,384 full reads, and
			// the empty read after them ends the loop.
			static char block[1 << 16];
			while (std::fread(block, 1, sizeof block, f) == sizeof block) {
			}
			std::fclose(f);
		}
	}
};

peer &the_peer()
{
	// Built on the first call, so a run of the header benchmark alone starts no server.
	static peer p;
	return p;
}

size_t bytes_seen;

int count_body(vorn_http_response *, void *, const char *, size_t n)
{
	bytes_seen += n;
	return 0;
}

size_t curl_count(char *, size_t size, size_t n, void *)
{
	bytes_seen += size * n;
	// libcurl aborts the transfer when the callback returns another number than it was given.
	return size * n;
}

void vorn_gets(benchmark::State &state, const char *path, size_t want)
{
	peer &p = the_peer();
	if (!p.ok) {
		state.SkipWithError("nginx did not start");
		return;
	}
	vorn_iri *iri = vorn_iri_parse(p.nginx.url(path).c_str(), nullptr);
	vorn_http_connection *conn = nullptr;
	if (vorn_http_open(&conn, iri)) {
		state.SkipWithError("open failed");
		return;
	}
	vorn_tcp_set_timeout(conn->tcp, 30000);
	for (auto _ : state) {
		bytes_seen = 0;
		vorn_http_request *req = vorn_http_create_request(iri, "GET");
		vorn_http_add_header(req, "Accept", "*/*");
		vorn_http_request_set_body_cb(req, count_body, nullptr);
		vorn_http_response *resp = nullptr;
		if (vorn_http_send_request(conn, req) == 0)
			resp = vorn_http_get_response(conn);
		// A failed send leaves resp null, so that is tested before the field is read. keep_alive
		// must hold because the next round sends on the same connection.
		if (!resp || bytes_seen != want || !resp->keep_alive) {
			state.SkipWithError("bad response");
			// The break jumps over the frees at the end of the loop body, so this round's objects
			// go here; the connection and the IRI are still released after the loop.
			vorn_http_free_response(&resp);
			vorn_http_free_request(&req);
			break;
		}
		vorn_http_free_response(&resp);
		vorn_http_free_request(&req);
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want));
	vorn_http_close(&conn);
	vorn_iri_free(&iri);
}

// Our connection reads into a buffer of conn_buffer_bytes; libcurl gets the same
// (its default is 16 KiB).
void curl_gets(benchmark::State &state, const char *path, size_t want)
{
	peer &p = the_peer();
	if (!p.ok) {
		state.SkipWithError("nginx did not start");
		return;
	}
	CURL *curl = curl_easy_init();
	std::string url = p.nginx.url(path);
	curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
	curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_count);
	curl_easy_setopt(curl, CURLOPT_PROXY, "");
	curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
	curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(vorn::detail::conn_buffer_bytes));
	for (auto _ : state) {
		bytes_seen = 0;
		if (curl_easy_perform(curl) != CURLE_OK || bytes_seen != want) {
			state.SkipWithError("curl failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want));
	curl_easy_cleanup(curl);
}

void BM_vorn_small_gets_keepalive(benchmark::State &state)
{
	vorn_gets(state, "small.txt", 512);
}
BENCHMARK(BM_vorn_small_gets_keepalive)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_curl_small_gets_keepalive(benchmark::State &state)
{
	curl_gets(state, "small.txt", 512);
}
BENCHMARK(BM_curl_small_gets_keepalive)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_vorn_1gb_body(benchmark::State &state)
{
	vorn_gets(state, "big.bin", 1u << 30);
}
BENCHMARK(BM_vorn_1gb_body)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_curl_1gb_body(benchmark::State &state)
{
	curl_gets(state, "big.bin", 1u << 30);
}
BENCHMARK(BM_curl_1gb_body)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

VORN_BENCH_COMPARE("HTTP 512-byte GETs on a kept connection", "BM_curl_small_gets_keepalive",
	"BM_vorn_small_gets_keepalive");
VORN_BENCH_COMPARE("HTTP 1 GB body", "BM_curl_1gb_body", "BM_vorn_1gb_body");

#endif

} // namespace
