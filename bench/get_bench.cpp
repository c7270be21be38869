// The one-call GET of a small file on one kept connection: vorn_http_get reusing a
// connection slot beside libcurl's easy interface reusing one handle, against the
// same nginx on loopback, plain and over TLS (certificates checked on both sides).
#include <vorn.h>

#include "bench/compare.h"
#include "support/http_peers.h"
#include "support/test_pki.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_CURL
#include <curl/curl.h>
#endif

#include <string>

namespace {

// Times repeated downloads of one small file from a local nginx while the connection stays open
// between requests. A single peer object, made on first use and shared by the cases, starts the
// server and sets the CA file for the vorn side. Each case first checks its ok flag and skips
// itself if the setup failed. The received bytes are only counted, and a wrong count ends the case
// with an error.
constexpr size_t small_size = 2048;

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
		nginx.enable_tls(pki->leaf.chain, pki->leaf.key);
		ok = nginx.start();
		// Clearing the directory leaves the test root as the configured CA source. The settings
		// take no connection argument, so they are made once here for all vorn requests.
		vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, pki->root_cert.c_str());
	}
	// The leaf names 127.0.0.1, so neither side resolves a name.
	std::string url(bool tls) const
	{
		return tls ? "https://127.0.0.1:" + std::to_string(nginx.tls_port()) + "/small.bin"
		           : nginx.url("small.bin");
	}
};

peer &server()
{
	static peer p;
	return p;
}

int count_body(vorn_http_response *, void *user_data, const char *, size_t n)
{
	*static_cast<size_t *>(user_data) += n;
	return 0;
}

void BM_vorn_http_get_reuse(benchmark::State &state, bool tls)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	vorn_global_init(0);
	const std::string url = server().url(tls);
	vorn_iri *iri = vorn_iri_parse(url.c_str(), nullptr);
	// Starts empty: the first request opens the connection and leaves it here for the later ones.
	// That one connect, and the TLS handshake for https, is within the timed loop, as it is for
	// curl.
	vorn_http_connection *slot = nullptr;
	for (auto _ : state) {
		size_t got = 0;
		vorn_http_response *resp = vorn_http_get(VORN_HTTP_IRI, iri, VORN_HTTP_CONNECTION_SLOT, &slot,
			VORN_HTTP_BODY_CALLBACK, count_body, &got, 0);
		// Evaluated before the response is freed, and with the null check first.
		bool ok = resp && resp->code == 200 && got == small_size;
		vorn_http_free_response(&resp);
		if (!ok) {
			// SkipWithError does not leave the loop by itself, hence the break; the cleanup below
			// still runs.
			state.SkipWithError("vorn_http_get failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
	vorn_http_close(&slot);
	vorn_iri_free(&iri);
	vorn_global_deinit();
}
// The case mostly waits for the server, which CPU time would not show, so wall-clock time is used.
BENCHMARK_CAPTURE(BM_vorn_http_get_reuse, http, false)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_vorn_http_get_reuse, https, true)->Iterations(2000)->UseRealTime();

#ifdef VORN_BENCH_CURL

// Must return the full byte count, because libcurl treats any other number as a write error and
// ends the transfer.
size_t curl_count(char *, size_t size, size_t n, void *user_data)
{
	*static_cast<size_t *>(user_data) += size * n;
	return size * n;
}

void BM_curl_easy_reuse(benchmark::State &state, bool tls)
{
	if (!server().ok) {
		state.SkipWithError("nginx or the test PKI is not available");
		return;
	}
	size_t got = 0;
	const std::string url = server().url(tls);
	CURL *c = curl_easy_init();
	curl_easy_setopt(c, CURLOPT_URL, url.c_str());
	curl_easy_setopt(c, CURLOPT_PROXY, "");
	curl_easy_setopt(c, CURLOPT_CAINFO, server().pki->root_cert.c_str());
	// Drops libcurl's default CA directory, to match the vorn side.
	curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_count);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
	// Without this, libcurl may agree on HTTP/2 over TLS, and the two sides would no longer do the
	// same work.
	curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
	// Both sides follow redirects, so both look at every answer for one.
	curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
	curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
	for (auto _ : state) {
		// The callback adds to the count, so it must go back to 0 before each transfer.
		got = 0;
		if (curl_easy_perform(c) != CURLE_OK || got != small_size) {
			state.SkipWithError("curl transfer failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
	curl_easy_cleanup(c);
}
BENCHMARK_CAPTURE(BM_curl_easy_reuse, http, false)->Iterations(2000)->UseRealTime();
BENCHMARK_CAPTURE(BM_curl_easy_reuse, https, true)->Iterations(2000)->UseRealTime();

VORN_BENCH_COMPARE("one-call GET on a kept connection, HTTP", "BM_curl_easy_reuse/http",
	"BM_vorn_http_get_reuse/http");
VORN_BENCH_COMPARE("one-call GET on a kept connection, HTTPS", "BM_curl_easy_reuse/https",
	"BM_vorn_http_get_reuse/https");

#endif

} // namespace
