// The test PKI and the TLS server children of the peer tests.
#include "support/test_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char **environ;

namespace vorn::test {

namespace {

std::string quote(const std::string &s)
{
	std::string q = "'";
	for (char c : s) {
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

std::string read_text(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pki_error;

std::string pki_dir_to_remove;

void remove_pki_dir()
{
	if (!pki_dir_to_remove.empty()) {
		std::error_code ec;
		std::filesystem::remove_all(pki_dir_to_remove, ec);
	}
}

} // namespace

bool have_program(const char *name)
{
	return run_command(std::string("command -v ") + name) == 0;
}

int run_command(const std::string &command, const std::string &log_file)
{
	std::string full = command + (log_file.empty() ? " >/dev/null 2>&1" : " >>" + quote(log_file) + " 2>&1");
	int rc = std::system(full.c_str());
	if (rc == -1 || !WIFEXITED(rc))
		return -1;
	return WEXITSTATUS(rc);
}

uint16_t free_loopback_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 0;
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	uint16_t port = 0;
	if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0 &&
		getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) == 0)
		port = ntohs(sin.sin_port);
	close(fd);
	return port;
}

bool wait_listening(uint16_t port, int timeout_ms, pid_t child, bool *exited)
{
	if (exited)
		*exited = false;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (std::chrono::steady_clock::now() < deadline) {
		if (child > 0) {
			int status;
			if (waitpid(child, &status, WNOHANG) == child) {
				if (exited)
					*exited = true; // died before it listened
				return false;
			}
		}
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sin.sin_port = htons(port);
		bool up = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
		close(fd);
		if (up)
			return true;
		// Polling a connect has no event to wait on; a short pause between attempts.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_file)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	const char *out = log_file.empty() ? "/dev/null" : log_file.c_str();
	posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
	posix_spawn_file_actions_adddup2(&actions, 1, 2);
	std::vector<char *> args;
	for (auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	pid_t pid = -1;
	if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
		pid = -1;
	posix_spawn_file_actions_destroy(&actions);
	return pid;
}

void stop_process(pid_t pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	for (int i = 0; i < 200; i++) {
		int status;
		if (waitpid(pid, &status, WNOHANG) == pid)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	kill(pid, SIGKILL);
	int status;
	waitpid(pid, &status, 0);
}

const std::string &test_pki::error()
{
	return pki_error;
}

const test_pki *test_pki::get()
{
	static std::once_flag once;
	static test_pki *pki;
	std::call_once(once, [] {
		if (!have_program("certtool")) {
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
	t += extra_template.empty() ? "expiration_days = 30\n" : extra_template;
	return issue(name, t, &intermediate, intermediate.cert);
}

bool test_pki::generate()
{
	const char *base = std::getenv("TMPDIR");
	std::string templ = std::string(base && *base ? base : "/tmp") + "/vorn-pki-XXXXXX";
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
	const char *program = o.program == kind::gnutls_serv ? "gnutls-serv" : "openssl";
	if (!have_program(program))
		return;
	// A port taken between our probe and the server's bind makes the start fail:
	// try a few ports.
	for (int attempt = 0; attempt < 5 && pid_ <= 0; attempt++) {
		uint16_t port = free_loopback_port();
		std::vector<std::string> argv;
		if (o.program == kind::gnutls_serv) {
			argv = {"gnutls-serv", "-p", std::to_string(port), "--x509certfile", cert.chain,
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
			argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert.cert,
				"-key", cert.key, "-cert_chain", pki->intermediate.cert, "-naccept", "1000000"};
			if (o.http)
				argv.push_back("-www");
			if (!o.tickets)
				argv.push_back("-no_ticket");
			if (!o.alpn.empty()) {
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
		pid_t pid = spawn_process(argv, log_);
		if (pid <= 0)
			break;
		bool exited;
		if (wait_listening(port, 10000, pid, &exited)) {
			pid_ = pid;
			port_ = port;
		} else if (!exited) {
			stop_process(pid);
		}
	}
}

tls_server::~tls_server()
{
	stop();
}

void tls_server::stop()
{
	if (pid_ > 0)
		stop_process(pid_);
	pid_ = -1;
}

} // namespace vorn::test
