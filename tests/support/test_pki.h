// A test PKI made at test time with certtool (a root, an intermediate, leaves for
// 127.0.0.1 and localhost, an expired leaf, a wrong-host leaf and a chain under an
// untrusted root), and TLS servers on free loopback ports (gnutls-serv, openssl
// s_server) started as child processes and stopped by their process id.
#ifndef VORN_TESTS_TEST_PKI_H
#define VORN_TESTS_TEST_PKI_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::test {

// Whether a program is on PATH.
bool have_program(const char *name);

// Runs a command line through /bin/sh and waits for it; its exit status (-1 when it
// could not run). Output goes to log_file when one is given, else to /dev/null.
int run_command(const std::string &command, const std::string &log_file = "");

// A free TCP port on 127.0.0.1 (bound once and released, so a server may take it).
uint16_t free_loopback_port();

// Waits (bounded) until something accepts TCP connections on 127.0.0.1:port. With a
// child given, gives up when it exits (then reaped, *exited set).
bool wait_listening(uint16_t port, int timeout_ms, pid_t child = -1, bool *exited = nullptr);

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

// A TLS server child process on a free loopback port, stopped (SIGTERM, then SIGKILL)
// and reaped by its process id when the object goes.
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

	bool ok() const { return pid_ > 0 && port_ != 0; }
	uint16_t port() const { return port_; }
	pid_t pid() const { return pid_; }
	const std::string &log() const { return log_; }
	void stop();

private:
	pid_t pid_ = -1;
	uint16_t port_ = 0;
	std::string log_;
};

// Starts a child process (argv[0] searched on PATH) with its output in log_file; -1
// when it cannot start.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_file);
// Ends a child by its id: SIGTERM, a bounded wait, then SIGKILL; always reaped.
void stop_process(pid_t pid);

} // namespace vorn::test

#endif
