// Real and scripted HTTP peers on loopback for the tests: nginx and tinyproxy with
// configs generated in a private directory, and a Python server that runs a script
// of the test's own for each connection. Each starts on a free loopback port, is
// waited for (bounded) until it listens, and is stopped by its process id.
#ifndef VORN_TESTS_HTTP_PEERS_H
#define VORN_TESTS_HTTP_PEERS_H

#include "support/temp_dir.h"

#include <vorn.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorn::test {

// A child process started from an argument list and stopped by its pid.
class child_process {
public:
	child_process() = default;
	~child_process() { stop(); }
	child_process(const child_process &) = delete;
	child_process &operator=(const child_process &) = delete;

	// Starts argv[0] (a path) with stdout and stderr to log_file (or /dev/null);
	// with stdout_pipe, stdout goes to a pipe read by read_line instead.
	bool start(const std::vector<std::string> &argv, const std::string &log_file = "",
		bool stdout_pipe = false);
	// One line of the child's stdout, waited for at most timeout_ms.
	bool read_line(std::string *line, int timeout_ms);
	// SIGTERM, then SIGKILL after a bounded wait; reaps the child.
	void stop();
	pid_t pid() const { return pid_; }
	bool running() const { return pid_ > 0; }

private:
	pid_t pid_ = -1;
	int out_fd_ = -1;
	std::string pending_;
};

// An unused loopback TCP port (bound, read and released).
int free_loopback_port();
// Polls connect() to 127.0.0.1:port until it succeeds or timeout_ms have passed.
bool wait_listening(int port, int timeout_ms = 10000);
// True when an executable exists at path.
bool have_program(const std::string &path);
// Lower-case hex SHA-256 of a file or of bytes.
std::string sha256_file(const std::string &path);
std::string sha256_bytes(const std::string &data);

// A parsed URL (NULL when it does not parse), released with the holder.
struct iri_ptr {
	explicit iri_ptr(const std::string &url) : p(vorn_iri_parse(url.c_str(), nullptr)) {}
	~iri_ptr() { vorn_iri_free(&p); }
	iri_ptr(const iri_ptr &) = delete;
	iri_ptr &operator=(const iri_ptr &) = delete;
	vorn_iri *p;
};

// A response (NULL when the call gave none), released with the holder or when
// another is assigned.
struct response_ptr {
	explicit response_ptr(vorn_http_response *r = nullptr) : p(r) {}
	~response_ptr() { vorn_http_free_response(&p); }
	response_ptr(const response_ptr &) = delete;
	response_ptr &operator=(vorn_http_response *r)
	{
		vorn_http_free_response(&p);
		p = r;
		return *this;
	}
	vorn_http_response *operator->() const { return p; }
	explicit operator bool() const { return p; }
	// The collected body, empty when there is none.
	std::string body() const { return p && p->body ? std::string(p->body->data, p->body->length) : ""; }
	vorn_http_response *p;
};

// A body callback that hashes what it is given (SHA-256) and counts the bytes.
struct digest_sink {
	vorn_hash_handle *h = nullptr;
	size_t bytes = 0;
	digest_sink() { vorn_hash_init(&h, VORN_HASH_SHA256); }
	~digest_sink()
	{
		unsigned char d[32];
		if (h)
			vorn_hash_deinit(&h, d);
	}
	digest_sink(const digest_sink &) = delete;
	digest_sink &operator=(const digest_sink &) = delete;
	// Lower-case hex of the digest; ends the hashing.
	std::string hex()
	{
		unsigned char d[32];
		vorn_hash_deinit(&h, d);
		char out[65];
		vorn_memtohex(d, sizeof d, out, sizeof out);
		return out;
	}
	static int on_body(vorn_http_response *, void *ctx, const char *data, size_t n)
	{
		auto *s = static_cast<digest_sink *>(ctx);
		vorn_hash(s->h, data, n);
		s->bytes += n;
		return 0;
	}
};

// nginx serving <dir>/www on 127.0.0.1:port():
//   /                static files, gzip for text/plain, keep-alive without limit
//                    of requests (idle for 120 s unless set_keepalive_timeout)
//   /chunked/        the files of /, sent chunked (no Content-Length)
//   /redirect/<x>    302 to /<x>;   /redirect-abs/<x>  302 to http://127.0.0.1:port/<x>
//   /auth/           auth_basic, user "user" password "pass" (realm "vorn")
//   /r301/<x> /r303/<x> /r307/<x> /r308/<x>   that redirect to /<x>
//   /redirect-port/<p>/<x>   302 to http://127.0.0.1:<p>/<x>
//   /cookie/set      sets the cookie vorn_session=abc123 (Path=/, an hour)
//   /cookie/echo     answers "cookie=" and the Cookie header it received
//   /status/<n>      an empty answer with status n (204, 304 ...) or a short body
class nginx_peer {
public:
	nginx_peer();
	~nginx_peer();
	static bool available();
	// Writes a file below www/ (directories are made) and returns its full path.
	std::string add_file(const std::string &name, const std::string &data);
	// Writes size pseudo-random bytes (seeded) below www/ without holding them all.
	std::string add_random_file(const std::string &name, size_t size, unsigned seed = 1);
	// Before start: also serve the same locations over TLS on tls_port(), with this
	// certificate chain and key (PEM files).
	void enable_tls(const std::string &chain_file, const std::string &key_file);
	// Before start: how long nginx keeps an idle connection (its keepalive_timeout).
	void set_keepalive_timeout(const std::string &timeout) { keepalive_timeout_ = timeout; }
	bool start();
	void stop() { proc_.stop(); }
	int port() const { return port_; }
	int tls_port() const { return tls_port_; }
	std::string url(const std::string &path) const;
	// https://localhost:tls_port()/path
	std::string tls_url(const std::string &path) const;
	const temp_dir &dir() const { return dir_; }

private:
	temp_dir dir_;
	child_process proc_;
	int port_ = 0;
	int tls_port_ = 0;
	std::string tls_chain_, tls_key_;
	std::string keepalive_timeout_ = "120s";
};

// tinyproxy on 127.0.0.1:port(), allowed to CONNECT to the given ports.
class tinyproxy_peer {
public:
	static bool available();
	bool start(const std::vector<int> &connect_ports);
	void stop() { proc_.stop(); }
	int port() const { return port_; }
	std::string url() const;
	// What tinyproxy logged (for checks of what went through it).
	std::string log() const;

private:
	temp_dir dir_;
	child_process proc_;
	int port_ = 0;
};

// A Python server on loopback that runs `handle(conn, n)` of the given script for
// each accepted connection (n counts connections from 0), each in its own thread.
// The script may use these helpers:
//   read_request(conn)        -> bytes of one request (header and Content-Length
//                                body), b"" when the client closed
//   send(conn, data, split=0, delay=0.0)   data in pieces of split bytes (0: whole),
//                                with delay seconds between them
//   record(data)              appends bytes to the record file read by recorded()
//   wait_closed(conn, t=5.0)  waits (bounded) until the client closes
//   conn.close()              and anything else of Python's socket module
class script_server {
public:
	explicit script_server(const std::string &script);
	~script_server();
	bool start();
	void stop() { proc_.stop(); }
	int port() const { return port_; }
	std::string url(const std::string &path = "") const;
	std::string recorded() const;
	// Number of connections handled so far, as the server last reported it.
	int connections() const;

private:
	temp_dir dir_;
	std::string script_;
	child_process proc_;
	int port_ = 0;
};

} // namespace vorn::test

#endif
