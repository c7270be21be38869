// HTTPS against nginx on loopback with a test PKI: a small GET with a full and with
// a resumed handshake, and 1 GB over TLS into a counting sink; vorn_tcp with TLS
// beside libcurl (GnuTLS flavour) on the same server, certificate checks on both.
#include <vorn.h>

#include "support/http_peers.h"
#include "support/test_pki.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_CURL
#include <curl/curl.h>
#endif

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Times whole HTTPS downloads from one nginx on loopback through two clients. The first call of
// server() makes the files, starts nginx and points the vorn TLS settings at the test root, and
// each benchmark checks the ok flag before going on. The vorn side fetches through vorn_get, which
// opens and closes a connection per call, while the curl side sets up one handle in curl_for and
// performs it repeatedly. Every timed pass compares the body count with the known file size, so a
// cut-off transfer ends the run with an error instead of a figure.
constexpr size_t small_size = 4096;
constexpr int64_t big_size = int64_t(1) << 30;

// ok turns true only when the constructor gets as far as nginx.start() and that succeeds; each
// early return leaves it false.
struct peer {
	vorn::test::nginx_peer nginx;
	const vorn::test::test_pki *pki = nullptr;
	bool ok = false;
	peer()
	{
		pki = vorn::test::test_pki::get();
		if (!pki || !vorn::test::nginx_peer::available())
			return;
		nginx.add_random_file("small.bin", small_size);
		// Sparse: nginx reads zeros without disk traffic, TLS still encrypts every byte.
		std::string big = nginx.add_file("big.bin", "");
		if (truncate(big.c_str(), big_size) != 0)
			return;
		nginx.enable_tls(pki->leaf.chain, pki->leaf.key);
		ok = nginx.start();
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
		vorn_ssl_init();
	}
};

peer &server()
{
	// Built on the first call and shared afterwards. The benchmarks call server() ahead of their
	// timing loops, so the setup is not measured.
	static peer p;
	return p;
}

// One GET over a new TLS connection; the body bytes read (headers excluded).
int64_t vorn_get(const char *path, char *buf, size_t bufsize)
{
	vorn_tcp *tcp = vorn_tcp_init();
	vorn_tcp_set_ssl(tcp, 1);
	vorn_tcp_set_ssl_hostname(tcp, "localhost");
	vorn_tcp_set_timeout(tcp, 10000);
	// Stays -1 when the connect fails, which no expected size can match.
	int64_t body = -1;
	if (vorn_tcp_connect(tcp, "127.0.0.1", static_cast<uint16_t>(server().nginx.tls_port())) == 0) {
		std::string req = std::string("GET /") + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
		vorn_tcp_write(tcp, req.data(), req.size());
		int64_t total = 0, header_end = -1, want = -1;
		std::string head;
		for (;;) {
			ssize_t n = vorn_tcp_read(tcp, buf, bufsize);
			if (n <= 0)
				break;
			if (header_end < 0) {
				// The header may arrive in pieces, so they are joined before the search; a blank
				// line split between two reads is still found.
				head.append(buf, static_cast<size_t>(n));
				size_t e = head.find("\r\n\r\n");
				if (e != std::string::npos) {
					header_end = static_cast<int64_t>(e + 4);
					const char *cl = strcasestr(head.c_str(), "Content-Length:");
					// 15 is the length of "Content-Length:", and atoll skips the space behind it.
					// Without that header want is -1 and reading goes on until a read returns 0 or
					// less.
					want = cl ? std::atoll(cl + 15) : -1;
					// The read that completes the header may carry body bytes: with 4346 bytes
					// collected and a 250-byte header, total starts at 4096.
					total = static_cast<int64_t>(head.size()) - header_end;
				}
			} else {
				total += n;
			}
			if (want >= 0 && total >= want)
				break;
		}
		body = total;
	}
	vorn_tcp_deinit(&tcp);
	return body;
}

void BM_vorn_https_small(benchmark::State &state, bool resumed)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	vorn_tls_session_db *db = resumed ? vorn_tls_session_db_init(nullptr) : nullptr;
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db);
	char buf[16384];
	// This untimed fetch comes first so that a session can be stored before the timed passes.
	if (resumed)
		vorn_get("small.bin", buf, sizeof buf);
	for (auto _ : state) {
		if (vorn_get("small.bin", buf, sizeof buf) != static_cast<int64_t>(small_size)) {
			state.SkipWithError("short body");
			break;
		}
	}
	// The shared setting must drop the database before it is freed. The loop leaves by break, not
	// return, so this also runs after an error.
	vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
	vorn_tls_session_db_free(&db);
}
BENCHMARK_CAPTURE(BM_vorn_https_small, full, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_vorn_https_small, resumed, true)->UseRealTime();

void BM_vorn_https_1gb(benchmark::State &state)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	std::unique_ptr<char[]> buf(new char[256 * 1024]);
	vorn_get("big.bin", buf.get(), 256 * 1024); // warms the server side like the peer's run
	for (auto _ : state) {
		if (vorn_get("big.bin", buf.get(), 256 * 1024) != big_size) {
			state.SkipWithError("short body");
			break;
		}
	}
	state.SetBytesProcessed(state.iterations() * big_size);
}
// Three fixed passes make 3 x 1073741824 bytes, a sum that needs the 64-bit arithmetic of
// big_size.
BENCHMARK(BM_vorn_https_1gb)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef VORN_BENCH_CURL

// curl aborts a transfer when the callback returns less than it was given, so the full size goes
// back.
size_t count_bytes(char *, size_t size, size_t n, void *ctx)
{
	*static_cast<int64_t *>(ctx) += static_cast<int64_t>(size * n);
	return size * n;
}

// curl does not copy the resolve list, so the caller must keep it, and count, until the handle is
// done. The URL string is copied and may die here.
CURL *curl_for(const char *path, int64_t *count, curl_slist **resolve)
{
	CURL *c = curl_easy_init();
	std::string url = "https://localhost:" + std::to_string(server().nginx.tls_port()) + "/" + path;
	std::string entry = "localhost:" + std::to_string(server().nginx.tls_port()) + ":127.0.0.1";
	*resolve = curl_slist_append(nullptr, entry.c_str());
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_RESOLVE, *resolve);
	curl_easy_setopt(c, CURLOPT_CAINFO, server().pki->root_cert.c_str());
	curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, count);
	curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
	// With this and the next option no connection is reused, so every perform pays for a
	// handshake.
	curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
	curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
	return c;
}

void BM_curl_https_small(benchmark::State &state, bool resumed)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	int64_t count = 0;
	curl_slist *resolve = nullptr;
	CURL *c = curl_for("small.bin", &count, &resolve);
	curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, resumed ? 1L : 0L);
	// The session cache lives in the handle, so this untimed transfer fills it for the passes
	// below.
	if (resumed)
		curl_easy_perform(c);
	for (auto _ : state) {
		// count_bytes only adds, so the count restarts for each transfer.
		count = 0;
		if (curl_easy_perform(c) != CURLE_OK || count != static_cast<int64_t>(small_size)) {
			state.SkipWithError("curl transfer failed");
			break;
		}
	}
	curl_easy_cleanup(c);
	curl_slist_free_all(resolve);
}
BENCHMARK_CAPTURE(BM_curl_https_small, full, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_curl_https_small, resumed, true)->UseRealTime();

void BM_curl_https_1gb(benchmark::State &state)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	int64_t count = 0;
	curl_slist *resolve = nullptr;
	CURL *c = curl_for("big.bin", &count, &resolve);
	// Matches the 256 KB read buffer of the vorn run.
	curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
	curl_easy_perform(c);
	for (auto _ : state) {
		count = 0;
		if (curl_easy_perform(c) != CURLE_OK || count != big_size) {
			state.SkipWithError("curl transfer failed");
			break;
		}
	}
	state.SetBytesProcessed(state.iterations() * big_size);
	curl_easy_cleanup(c);
	curl_slist_free_all(resolve);
}
BENCHMARK(BM_curl_https_1gb)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

#endif

} // namespace
