// The cost of certificate checks in a full TLS handshake against gnutls-serv on
// loopback: verification off, the chain checked without OCSP, OCSP answered from
// the cache, and OCSP asked of the scripted responder for every certificate. The
// ratio to read is the cached case against the chain-only one.
#include <vorn.h>

#include "support/ocsp_peers.h"
#include "support/test_pki.h"

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct peers {
	const vorn::test::ocsp_pki *pki = vorn::test::ocsp_pki::get();
	vorn::test::pki_cert cert;
	std::unique_ptr<vorn::test::tls_server> server;
	std::unique_ptr<vorn::test::scripted_responder> responder;
	std::string ca_file, url;
	bool ok = false;
	peers()
	{
		if (!pki || !vorn::test::test_pki::get())
			return;
		cert = {pki->path("good.pem"), pki->path("good.key"), pki->path("good-chain.pem")};
		vorn::test::tls_server::options o;
		o.cert = &cert;
		o.tickets = false;
		server = std::make_unique<vorn::test::tls_server>(o);
		responder = std::make_unique<vorn::test::scripted_responder>(*pki);
		ca_file = pki->path("root.pem");
		url = responder->url();
		ok = server->ok() && responder->ok();
	}
};

peers &peer()
{
	static peers p;
	return p;
}

enum mode { verify_off, chain_only, ocsp_cached, ocsp_asked };

void BM_handshake(benchmark::State &state, mode m)
{
	peers &p = peer();
	if (!p.ok) {
		state.SkipWithError("peers did not start");
		return;
	}
	vorn_ocsp_db *db = vorn_ocsp_db_init(nullptr, nullptr);
	vorn_ssl_deinit();
	vorn_ssl_set_config_string(VORN_TLS_CA_DIR, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_CA_FILE, p.ca_file.c_str());
	vorn_ssl_set_config_string(VORN_TLS_OCSP_URL, p.url.c_str());
	vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, m != verify_off);
	vorn_ssl_set_config_int(VORN_TLS_OCSP_CHECK, m == ocsp_cached || m == ocsp_asked);
	// Stapling off: the cached case then looks up each certificate, not only the host.
	vorn_ssl_set_config_int(VORN_TLS_STAPLING, 0);
	vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, m == ocsp_asked ? nullptr : db);
	vorn_ssl_init();
	auto open = [&] {
		vorn_tcp *tcp = vorn_tcp_init();
		vorn_tcp_set_ssl(tcp, 1);
		vorn_tcp_set_ssl_hostname(tcp, "localhost");
		vorn_tcp_set_timeout(tcp, 10000);
		int rc = vorn_tcp_connect(tcp, "127.0.0.1", p.server->port());
		vorn_tcp_deinit(&tcp);
		return rc;
	};
	if (m == ocsp_cached && open() != 0)
		state.SkipWithError("first open failed");
	for (auto _ : state)
		if (open() != 0) {
			state.SkipWithError("open failed");
			break;
		}
	vorn_ssl_set_config_object(VORN_TLS_OCSP_DB, nullptr);
	vorn_ssl_set_config_string(VORN_TLS_OCSP_URL, nullptr);
	vorn_ssl_set_config_int(VORN_TLS_OCSP_CHECK, 0);
	vorn_ssl_set_config_int(VORN_TLS_VERIFY_PEER, 1);
	vorn_ssl_set_config_int(VORN_TLS_STAPLING, 1);
	vorn_ssl_deinit();
	vorn_ocsp_db_free(&db);
}

BENCHMARK_CAPTURE(BM_handshake, verify_off, verify_off)->UseRealTime();
BENCHMARK_CAPTURE(BM_handshake, chain_only, chain_only)->UseRealTime();
BENCHMARK_CAPTURE(BM_handshake, ocsp_cached, ocsp_cached)->UseRealTime();
BENCHMARK_CAPTURE(BM_handshake, ocsp_asked, ocsp_asked)->UseRealTime();

// Not a peer: the cost of OCSP answers from the cache over the chain check alone.
VORN_BENCH_COMPARE("chain check alone / OCSP from the cache (ours both)", "BM_handshake/chain_only",
	"BM_handshake/ocsp_cached");

} // namespace
