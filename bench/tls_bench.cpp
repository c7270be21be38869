// HTTPS against nginx on loopback with a test PKI, the same request on both sides:
// vorn_http_get beside libcurl's easy interface (GnuTLS flavour), certificate chain
// and host name checked on both. A small GET over a new connection with a full
// handshake and with a resumed session, on TLS 1.3 and on TLS 1.2, and 1 GB over
// one connection into a counting sink with the same read buffer on both sides.
#include <vorn.h>

#include "bench/compare.h"
#include "http/connection.h"
#include "support/http_peers.h"
#include "support/test_pki.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_CURL
#include <curl/curl.h>
#endif
#include <gnutls/gnutls.h>

#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

constexpr size_t small_size = 4096;
constexpr int64_t big_size = int64_t(1) << 30;
// Our connection reads into a buffer of this size, so libcurl gets the same.
constexpr long read_buffer_bytes = static_cast<long>(vorn::detail::conn_buffer_bytes);

struct protocol {
	const char *ours; // VORN_TLS_PROTOCOL: this version alone
	int gnutls_version;
};
const protocol tls13{"TLSv1_3", GNUTLS_TLS1_3};
const protocol tls12{"NORMAL:-VERS-ALL:+VERS-TLS1.2", GNUTLS_TLS1_2};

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
		vorn_global_init(0);
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
	}
	// The leaf names 127.0.0.1, so neither side resolves a name.
	std::string url(const char *path) const
	{
		return "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/" + path;
	}
};

peer &server()
{
	// Built on the first call and shared afterwards. The benchmarks call server() ahead of their
	// timing loops, so the setup is not measured.
	static peer p;
	return p;
}

// The last handshake's protocol version (GnuTLS's number) and whether it resumed.
struct handshake_seen {
	int version = -1;
	bool resumed = false;
};

// A case times only the handshake it names; anything else ends it with the reason.
bool handshake_as_named(benchmark::State &state, const handshake_seen &seen, const protocol &p, bool resumed)
{
	if (seen.version != p.gnutls_version)
		state.SkipWithError("the server and the client agreed on another protocol version");
	else if (seen.resumed != resumed)
		state.SkipWithError(resumed ? "the client did not resume the session" : "the client resumed a session");
	return seen.version == p.gnutls_version && seen.resumed == resumed;
}

// ---- ours ----

void on_handshake(const vorn_tls_stats_record *stats, void *ctx)
{
	auto *seen = static_cast<handshake_seen *>(ctx);
	seen->version = stats->version;
	seen->resumed = stats->resumed != 0;
}

int count_body(vorn_http_response *, void *user_data, const char *, size_t n)
{
	*static_cast<int64_t *>(user_data) += static_cast<int64_t>(n);
	return 0;
}

// One GET over a new connection, closed at the end; the body bytes, -1 on failure.
int64_t vorn_get(const std::string &url)
{
	int64_t got = 0;
	vorn_http_response *resp =
		vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_BODY_CALLBACK, count_body, &got, 0);
	bool ok = resp && resp->code == 200;
	vorn_http_free_response(&resp);
	return ok ? got : -1;
}

// The TLS settings of one case, undone when it ends.
class vorn_tls_case {
public:
	vorn_tls_case(const protocol &p, bool resumed)
	{
		vorn_ssl_deinit();
		vorn_ssl_set_config_string(VORN_TLS_PROTOCOL, p.ours);
		db_ = resumed ? vorn_tls_session_db_init(nullptr) : nullptr;
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, db_);
		vorn_ssl_init();
	}
	~vorn_tls_case()
	{
		vorn_ssl_deinit();
		vorn_ssl_set_config_object(VORN_TLS_SESSION_DB, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_PROTOCOL, "AUTO");
		vorn_tls_session_db_free(&db_);
	}
	vorn_tls_case(const vorn_tls_case &) = delete;
	vorn_tls_case &operator=(const vorn_tls_case &) = delete;

private:
	vorn_tls_session_db *db_;
};

// One request outside the timing that shows the handshake is the one the case
// names; with resumption, the first request also stores the session.
bool vorn_probe(benchmark::State &state, const std::string &url, const protocol &p, bool resumed)
{
	handshake_seen seen;
	vorn_ssl_set_stats_callback_tls(on_handshake, &seen);
	bool ok = vorn_get(url) >= 0 && (!resumed || vorn_get(url) >= 0);
	vorn_ssl_set_stats_callback_tls(nullptr, nullptr);
	if (!ok) {
		state.SkipWithError("vorn_http_get failed");
		return false;
	}
	return handshake_as_named(state, seen, p, resumed);
}

void BM_vorn_https_get(benchmark::State &state, const protocol &p, bool resumed)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	const std::string url = server().url("small.bin");
	vorn_tls_case settings(p, resumed);
	if (!vorn_probe(state, url, p, resumed))
		return;
	for (auto _ : state) {
		if (vorn_get(url) != static_cast<int64_t>(small_size)) {
			state.SkipWithError("vorn_http_get failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_vorn_https_get, tls13_full, tls13, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_vorn_https_get, tls13_resumed, tls13, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_vorn_https_get, tls12_full, tls12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_vorn_https_get, tls12_resumed, tls12, true)->UseRealTime();

void BM_vorn_https_1gb(benchmark::State &state)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	const std::string url = server().url("big.bin");
	vorn_get(url); // warms the server side like the peer's run
	for (auto _ : state) {
		if (vorn_get(url) != big_size) {
			state.SkipWithError("short body");
			break;
		}
	}
	state.SetBytesProcessed(state.iterations() * big_size);
}
BENCHMARK(BM_vorn_https_1gb)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- libcurl ----

#ifdef VORN_BENCH_CURL

struct curl_sink {
	CURL *handle = nullptr;
	int64_t bytes = 0;
	bool probe = false; // look at the TLS session while the transfer runs
	handshake_seen seen;
};

size_t curl_count(char *, size_t size, size_t n, void *ctx)
{
	auto *sink = static_cast<curl_sink *>(ctx);
	sink->bytes += static_cast<int64_t>(size * n);
	const curl_tlssessioninfo *info = nullptr;
	if (sink->probe && curl_easy_getinfo(sink->handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
		info->backend == CURLSSLBACKEND_GNUTLS && info->internals) {
		auto session = static_cast<gnutls_session_t>(info->internals);
		sink->seen.version = gnutls_protocol_get_version(session);
		sink->seen.resumed = gnutls_session_is_resumed(session) != 0;
	}
	return size * n;
}

// The request of vorn_get: a new connection each time (FRESH_CONNECT and
// FORBID_REUSE), verification of chain and host on (libcurl's default, as ours),
// HTTP/1.1, redirects followed as vorn_http_get follows them, no proxy from the
// environment.
CURL *curl_for(const std::string &url, curl_sink *sink)
{
	CURL *c = curl_easy_init();
	sink->handle = c;
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_PROXY, "");
	curl_easy_setopt(c, CURLOPT_CAINFO, server().pki->root_cert.c_str());
	curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_count);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, sink);
	curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
	curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
	curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
	curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
	curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
	return c;
}

bool curl_get(CURL *c, curl_sink *sink, int64_t want)
{
	sink->bytes = 0;
	long code = 0;
	return curl_easy_perform(c) == CURLE_OK && curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK &&
	       code == 200 && sink->bytes == want;
}

bool curl_probe(benchmark::State &state, CURL *c, curl_sink *sink, const protocol &p, bool resumed)
{
	sink->probe = true;
	bool ok = curl_get(c, sink, small_size) && (!resumed || curl_get(c, sink, small_size));
	sink->probe = false;
	if (!ok) {
		state.SkipWithError("curl transfer failed");
		return false;
	}
	return handshake_as_named(state, sink->seen, p, resumed);
}

void BM_curl_https_get(benchmark::State &state, const protocol &p, bool resumed)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	curl_sink sink;
	CURL *c = curl_for(server().url("small.bin"), &sink);
	long version = p.gnutls_version == GNUTLS_TLS1_3
		? long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3}
		: long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2};
	curl_easy_setopt(c, CURLOPT_SSLVERSION, version);
	curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, resumed ? 1L : 0L);
	if (curl_probe(state, c, &sink, p, resumed)) {
		for (auto _ : state) {
			if (!curl_get(c, &sink, small_size)) {
				state.SkipWithError("curl transfer failed");
				break;
			}
		}
	}
	state.SetItemsProcessed(state.iterations());
	curl_easy_cleanup(c);
}
// libcurl 7.88 with GnuTLS resumes no TLS 1.3 session here (its probe sees a full
// handshake every time): that case then ends saying so, and TLS 1.2 gives the
// resumed comparison.
BENCHMARK_CAPTURE(BM_curl_https_get, tls13_full, tls13, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_curl_https_get, tls13_resumed, tls13, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_curl_https_get, tls12_full, tls12, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_curl_https_get, tls12_resumed, tls12, true)->UseRealTime();

void BM_curl_https_1gb(benchmark::State &state)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	curl_sink sink;
	CURL *c = curl_for(server().url("big.bin"), &sink);
	curl_easy_setopt(c, CURLOPT_BUFFERSIZE, read_buffer_bytes);
	curl_get(c, &sink, big_size);
	for (auto _ : state) {
		if (!curl_get(c, &sink, big_size)) {
			state.SkipWithError("curl transfer failed");
			break;
		}
	}
	state.SetBytesProcessed(state.iterations() * big_size);
	curl_easy_cleanup(c);
}
BENCHMARK(BM_curl_https_1gb)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

VORN_BENCH_COMPARE("HTTPS GET, TLS 1.3, full handshake", "BM_curl_https_get/tls13_full", "BM_vorn_https_get/tls13_full");
VORN_BENCH_COMPARE("HTTPS GET, TLS 1.3, resumed session", "BM_curl_https_get/tls13_resumed",
	"BM_vorn_https_get/tls13_resumed");
VORN_BENCH_COMPARE("HTTPS GET, TLS 1.2, full handshake", "BM_curl_https_get/tls12_full", "BM_vorn_https_get/tls12_full");
VORN_BENCH_COMPARE("HTTPS GET, TLS 1.2, resumed session", "BM_curl_https_get/tls12_resumed",
	"BM_vorn_https_get/tls12_resumed");
VORN_BENCH_COMPARE("HTTPS 1 GB body", "BM_curl_https_1gb", "BM_vorn_https_1gb");

#endif

} // namespace
