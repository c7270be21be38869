// The test PKI and the TLS server children of the peer tests.
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vorn::test {

namespace {

// Builds the certificates the TLS tests need by running certtool, then serves them from child
// processes or from a thread of the test. The first call to test_pki::get() generates the PKI in a
// private directory, and its result, success or failure, is kept for the rest of the process. Both
// server classes take their default certificate from that PKI and show failure through a zero
// port, not an exception. In the in-process server, the constructor finishes the credentials and
// the listening socket before it starts the thread that uses them, and the destructor joins that
// thread before releasing them.
std::string quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s) {
		// A single quote can't be escaped inside single quotes, so the string is closed, a
		// backslashed quote added and the string reopened: a'b becomes 'a'\''b'.
		if (c == '\'')
			q += "'\\''";
		else
			q += c;
	}
	return q + "'";
}

void write_text(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary);
	out << text;
}

// An unreadable file gives an empty string, so a missing log only shortens an error message.
std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pki_error;

// Kept apart from the test_pki object, which get() deletes when generation fails; the directory is
// still removed at exit then.
std::string pki_dir_to_remove;

void remove_pki_dir()
{
	if (!pki_dir_to_remove.empty()) {
		// With an error_code, a failed removal doesn't throw out of the exit handler.
		std::error_code ec;
		std::filesystem::remove_all(pki_dir_to_remove, ec);
	}
}

} // namespace

int run_command(const std::string &command, const std::string &log_file)
{
	// The log is appended to, so the output of successive certtool runs collects in one file that
	// generate() can quote in its error.
	std::string full = command + (log_file.empty() ? " >/dev/null 2>&1" : " >>" + quote(log_file) + " 2>&1");
	int rc = std::system(full.c_str());
	// A shell killed by a signal also gives -1. A command the shell can't find gives the shell's
	// own status, 127.
	if (rc == -1 || !WIFEXITED(rc))
		return -1;
	return WEXITSTATUS(rc);
}

const std::string &test_pki::error()
{
	return pki_error;
}

const test_pki *test_pki::get()
{
	static std::once_flag once;
	static test_pki *pki;
	// Runs once even with concurrent callers. After a failure pki stays null, and later calls
	// return null without trying again.
	std::call_once(once, [] {
		if (!have_program("/usr/bin/certtool")) {
			pki_error = "certtool (gnutls-bin) is not installed";
			return;
		}
		auto *p = new test_pki;
		if (p->generate()) {
			pki = p;
		} else {
			delete p;
		}
	});
	return pki;
}

// Writes key, template, certificate and chain under names derived from name, so a repeated name
// reuses the same paths. A null issuer makes a self-signed certificate. On failure the result has
// empty paths, which callers detect through cert.empty().
pki_cert test_pki::issue(const std::string &name, const std::string &template_text, const pki_cert *issuer,
	const std::string &issuer_chain) const
{
	pki_cert c;
	c.key = dir + "/" + name + ".key";
	c.cert = dir + "/" + name + ".pem";
	c.chain = dir + "/" + name + "-chain.pem";
	std::string tmpl = dir + "/" + name + ".tmpl";
	std::string log = dir + "/certtool.log";
	write_text(tmpl, template_text);
	if (run_command("certtool --generate-privkey --key-type=ecdsa --outfile " + quote(c.key), log) != 0)
		return {};
	std::string cmd = issuer
		? "certtool --generate-certificate --load-privkey " + quote(c.key) + " --load-ca-certificate " +
			quote(issuer->cert) + " --load-ca-privkey " + quote(issuer->key)
		: "certtool --generate-self-signed --load-privkey " + quote(c.key);
	cmd += " --template " + quote(tmpl) + " --outfile " + quote(c.cert);
	if (run_command(cmd, log) != 0)
		return {};
	// The new certificate comes first, then the issuer's file. A leaf's chain is thus leaf plus
	// intermediate, without the root.
	write_text(c.chain, read_text(c.cert) + (issuer_chain.empty() ? "" : read_text(issuer_chain)));
	return c;
}

pki_cert test_pki::make_leaf(const std::string &name, const std::vector<std::string> &dns_names,
	const std::vector<std::string> &ips, const std::string &extra_template) const
{
	std::string t = "cn = \"" + (dns_names.empty() ? name : dns_names[0]) + "\"\n";
	for (auto &d : dns_names)
		t += "dns_name = \"" + d + "\"\n";
	for (auto &ip : ips)
		t += "ip_address = \"" + ip + "\"\n";
	t += "tls_www_server\nsigning_key\nencryption_key\n";
	// The extra template replaces the default lifetime instead of adding to it, so a caller that
	// passes one must include the validity lines, as the expired leaf does.
	t += extra_template.empty() ? "expiration_days = 30\n" : extra_template;
	return issue(name, t, &intermediate, intermediate.cert);
}

bool test_pki::generate()
{
	const char *base = std::getenv("TMPDIR");
	std::string templ = std::string(base && *base ? base : "/tmp") + "/vorn-pki-XXXXXX";
	// mkdtemp overwrites the trailing X characters in place, so templ then holds the real
	// directory name.
	if (!mkdtemp(templ.data())) {
		pki_error = "mkdtemp failed";
		return false;
	}
	dir = templ;
	pki_dir_to_remove = dir;
	std::atexit(remove_pki_dir);

	pki_cert root = issue("root", "cn = \"libvorn test root\"\nca\ncert_signing_key\ncrl_signing_key\n"
				      "expiration_days = 30\n",
		nullptr, "");
	root_cert = root.cert;
	if (root.cert.empty()) {
		pki_error = "root generation failed: " + read_text(dir + "/certtool.log");
		return false;
	}
	intermediate = issue("intermediate", "cn = \"libvorn test intermediate\"\nca\ncert_signing_key\n"
					     "crl_signing_key\nexpiration_days = 30\n",
		&root, "");
	if (intermediate.cert.empty()) {
		pki_error = "intermediate generation failed: " + read_text(dir + "/certtool.log");
		return false;
	}
	// make_leaf signs with the intermediate member, so this must come after it has been issued.
	leaf = make_leaf("leaf", {"localhost"}, {"127.0.0.1", "::1"});
	expired = make_leaf("expired", {"localhost"}, {"127.0.0.1", "::1"},
		"activation_date = \"2020-01-01 00:00:00 UTC\"\nexpiration_date = \"2021-01-01 00:00:00 UTC\"\n");
	wrong_host = make_leaf("wrong-host", {"wrong.example.invalid"}, {});

	pki_cert other = issue("other-root", "cn = \"libvorn untrusted root\"\nca\ncert_signing_key\n"
					     "expiration_days = 30\n",
		nullptr, "");
	other_root = other.cert;
	untrusted = issue("untrusted",
		"cn = \"localhost\"\ndns_name = \"localhost\"\nip_address = \"127.0.0.1\"\ntls_www_server\n"
		"signing_key\nencryption_key\nexpiration_days = 30\n",
		&other, "");
	if (leaf.cert.empty() || expired.cert.empty() || wrong_host.cert.empty() || untrusted.cert.empty()) {
		pki_error = "leaf generation failed: " + read_text(dir + "/certtool.log");
		return false;
	}
	return true;
}

tls_server::tls_server(const options &o)
{
	const test_pki *pki = test_pki::get();
	if (!pki)
		return;
	const pki_cert &cert = o.cert ? *o.cert : pki->leaf;
	const char *program = o.program == kind::gnutls_serv ? "/usr/bin/gnutls-serv" : "/usr/bin/openssl";
	if (!have_program(program))
		return;
	// A port taken between our probe and the server's bind makes the start fail:
	// try a few ports.
	for (int attempt = 0; attempt < 3 && !proc_.running(); attempt++) {
		auto port = static_cast<uint16_t>(free_loopback_port());
		std::vector<std::string> argv;
		if (o.program == kind::gnutls_serv) {
			argv = {program, "-p", std::to_string(port), "--x509certfile", cert.chain,
				"--x509keyfile", cert.key};
			if (o.http)
				argv.push_back("--http");
			if (!o.tickets)
				argv.push_back("--noticket");
			if (!o.priority.empty())
				argv.push_back("--priority=" + o.priority);
			for (auto &a : o.alpn)
				argv.push_back("--alpn=" + a);
			if (!o.ocsp_response.empty())
				argv.push_back("--ocsp-response=" + o.ocsp_response);
		} else {
			// gnutls-serv reads leaf and intermediate from one chain file, while s_server takes
			// the leaf and the intermediate as separate arguments.
			argv = {program, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.cert,
				"-key", cert.key, "-cert_chain", pki->intermediate.cert, "-naccept", "1000000"};
			if (o.http)
				argv.push_back("-www");
			if (!o.tickets)
				argv.push_back("-no_ticket");
			if (!o.alpn.empty()) {
				// s_server takes one comma-separated list where gnutls-serv takes repeated
				// options: h2 and http/1.1 become "h2,http/1.1".
				std::string list;
				for (auto &a : o.alpn)
					list += (list.empty() ? "" : ",") + a;
				argv.push_back("-alpn");
				argv.push_back(list);
			}
			if (!o.ocsp_response.empty()) {
				argv.push_back("-status_file");
				argv.push_back(o.ocsp_response);
			}
		}
		for (auto &a : o.extra)
			argv.push_back(a);
		log_ = pki->dir + "/server-" + std::to_string(port) + ".log";
		if (!proc_.start(argv, log_))
			break;
		// port_ is set only once the server is listening, so ok() stays false until clients can
		// connect.
		if (wait_listening(port, 10000))
			port_ = port;
		else
			proc_.stop();
	}
}

tls_server::~tls_server()
{
	stop();
}

inproc_tls_server::inproc_tls_server(const options &opts, handler fn) : opts_(opts), fn_(std::move(fn))
{
	const test_pki *pki = test_pki::get();
	if (!pki)
		return;
	const pki_cert &cert = opts_.cert ? *opts_.cert : pki->leaf;
	// These calls return 0 on success, so the chain stops at the first failure; the destructor
	// frees whatever was already allocated.
	if (gnutls_certificate_allocate_credentials(&creds_) ||
		gnutls_certificate_set_x509_key_file(creds_, cert.chain.c_str(), cert.key.c_str(), GNUTLS_X509_FMT_PEM) ||
		gnutls_priority_init(&prio_, opts_.priority.c_str(), nullptr))
		return;
	// The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
	// reads back.
	sockaddr_storage ss{};
	socklen_t len;
	if (opts_.ipv6) {
		auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
		sin6->sin6_family = AF_INET6;
		sin6->sin6_addr = in6addr_loopback;
		len = sizeof *sin6;
	} else {
		auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		len = sizeof *sin;
	}
	fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) || listen(fd_, 16) ||
		getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len))
		return;
	port_ = ntohs(opts_.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
				 : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
	thread_ = std::thread([this] { run(); });
}

inproc_tls_server::~inproc_tls_server()
{
	// The flag must be set before the join, or run() would never end. The join also waits for a
	// handler still running, so a handler that blocks has to watch stopping().
	stopping_ = true;
	if (thread_.joinable())
		thread_.join();
	if (fd_ >= 0)
		close(fd_);
	if (prio_)
		gnutls_priority_deinit(prio_);
	if (creds_)
		gnutls_certificate_free_credentials(creds_);
}

void inproc_tls_server::run()
{
	while (!stopping_) {
		pollfd p{fd_, POLLIN, 0};
		// The 50 ms limit lets an idle loop notice stopping_ soon. Connections are served one at a
		// time; others wait in the listen backlog.
		if (poll(&p, 1, 50) <= 0)
			continue;
		int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			continue;
		if (!opts_.handshake) {
			// Without a handshake the handler gets a null session and must use the descriptor. The
			// loop closes it afterwards, so the handler must not.
			fn_(nullptr, conn);
			close(conn);
			continue;
		}
		gnutls_session_t s;
		gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
		gnutls_priority_set(s, prio_);
		gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_);
		std::vector<gnutls_datum_t> protocols;
		for (auto &a : opts_.alpn)
			protocols.push_back({reinterpret_cast<unsigned char *>(const_cast<char *>(a.data())),
				static_cast<unsigned>(a.size())});
		if (!protocols.empty())
			gnutls_alpn_set_protocols(s, protocols.data(), static_cast<unsigned>(protocols.size()), 0);
		gnutls_transport_set_int(s, conn);
		// Bounds the handshake at 10 seconds, so a silent client can't hold the thread and the
		// destructor's join forever.
		gnutls_handshake_set_timeout(s, 10000);
		int rc;
		// Non-fatal results, such as an interrupted call or a warning alert, are retried.
		do
			rc = gnutls_handshake(s);
		while (rc < 0 && !gnutls_error_is_fatal(rc));
		// Stored before the handler runs, so the handler already sees this connection's result; a
		// failed handshake is recorded but never reaches the handler.
		last_handshake_ = rc;
		if (rc == 0)
			fn_(s, conn);
		gnutls_deinit(s);
		close(conn);
	}
}

} // namespace vorn::test
