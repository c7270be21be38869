// A test PKI made at test time with certtool (a root, an intermediate, leaves for
// 127.0.0.1 and localhost, an expired leaf, a wrong-host leaf and a chain under an
// untrusted root), and TLS servers on free loopback ports (gnutls-serv, openssl
// s_server) started as child processes and stopped by their process id.
#ifndef VORN_TESTS_TEST_PKI_H
#define VORN_TESTS_TEST_PKI_H

#include "support/http_peers.h"

#include <sys/types.h>

#include <gnutls/gnutls.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

// Runs a command line through /bin/sh and waits for it; its exit status (-1 when it
// could not run). Output goes to log_file when one is given, else to /dev/null.
int run_command(const std::string &command, const std::string &log_file = "");

// The files of one certificate: its PEM certificate, its key and the chain that a
// server sends (the certificate and its intermediates).
struct pki_cert {
	std::string cert, key, chain;
};

// The PKI is made once per test program in a private directory and removed at exit.
// Every file name is absolute.
class test_pki {
public:
	// The process-wide PKI; nullptr when certtool is missing or the generation failed
	// (the reason is in error()).
	static const test_pki *get();
	static const std::string &error();

	std::string dir;
	std::string root_cert;      // the trust anchor of the good chains
	pki_cert intermediate;      // CA under the root
	pki_cert leaf;              // localhost and 127.0.0.1, under the intermediate
	pki_cert expired;           // the same names, validity ended in the past
	pki_cert wrong_host;        // only wrong.example.invalid
	std::string other_root;     // a root nobody trusts
	pki_cert untrusted;         // localhost and 127.0.0.1 under other_root

	// Makes one more leaf under the intermediate: its DNS names and IP addresses,
	// extra certtool template lines (e.g. validity dates). nullptr-like empty cert on
	// failure.
	pki_cert make_leaf(const std::string &name, const std::vector<std::string> &dns_names,
		const std::vector<std::string> &ips, const std::string &extra_template = "") const;

private:
	bool generate();
	pki_cert issue(const std::string &name, const std::string &template_text, const pki_cert *issuer,
		const std::string &issuer_chain) const;
};

// A TLS server child process on a free loopback port, stopped by its process id when
// the object goes.
class tls_server {
public:
	enum class kind { gnutls_serv, openssl_s_server };

	struct options {
		kind program = kind::gnutls_serv;
		const pki_cert *cert = nullptr;   // default: the PKI's good leaf
		std::string priority;             // gnutls-serv --priority
		std::vector<std::string> alpn;    // protocols the server accepts
		bool http = true;                 // answer GET requests (gnutls-serv --http, s_server -www)
		bool tickets = true;              // session tickets
		std::string ocsp_response;        // DER OCSP response file to staple
		std::vector<std::string> extra;   // more arguments, verbatim
	};

	explicit tls_server(const options &opts);
	~tls_server();
	tls_server(const tls_server &) = delete;
	tls_server &operator=(const tls_server &) = delete;

	bool ok() const { return proc_.running() && port_ != 0; }
	uint16_t port() const { return port_; }
	pid_t pid() const { return proc_.pid(); }
	const std::string &log() const { return log_; }
	void stop() { proc_.stop(); }

private:
	child_process proc_;
	uint16_t port_ = 0;
	std::string log_;
};

// A GnuTLS server on a thread of the test, for cases that need exact control: it
// accepts connections on a free loopback port, runs the server handshake with the
// given certificate and hands each session to the test's function (which may read,
// write, stall or return to close). Stopped and joined when the object goes.
class inproc_tls_server {
public:
	using handler = std::function<void(gnutls_session_t session, int fd)>;
	struct options {
		const pki_cert *cert = nullptr;        // default: the PKI's good leaf
		std::vector<std::string> alpn;         // protocols the server accepts
		std::string priority = "NORMAL";
		bool handshake = true;                 // false: hand over the raw socket
		bool ipv6 = false;                     // listen on ::1 instead of 127.0.0.1
	};
	inproc_tls_server(const options &opts, handler fn);
	~inproc_tls_server();
	inproc_tls_server(const inproc_tls_server &) = delete;
	inproc_tls_server &operator=(const inproc_tls_server &) = delete;

	bool ok() const { return port_ != 0; }
	uint16_t port() const { return port_; }
	// Set while the server is being stopped; handlers that wait should watch it.
	bool stopping() const { return stopping_.load(); }
	// Result of the last server handshake (0 success).
	int last_handshake() const { return last_handshake_.load(); }

private:
	void run();
	options opts_;
	handler fn_;
	int fd_ = -1;
	uint16_t port_ = 0;
	std::atomic<bool> stopping_{false};
	std::atomic<int> last_handshake_{1};
	gnutls_certificate_credentials_t creds_ = nullptr;
	gnutls_priority_t prio_ = nullptr;
	std::thread thread_;
};

} // namespace vorn::test

#endif
