// The OCSP peers of the verification tests.
#include "support/ocsp_peers.h"

#include "support/test_pki.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

namespace vorn::test {

namespace {

// Builds one test PKI per process through an external Python tool and runs OCSP responders on it.
// ocsp_pki::get() makes the directory, picks two ports and runs the tool; both responder classes
// then take that PKI and name their files through its path(). A failed build leaves its reason in
// ocsp_error, and a responder that does not come up leaves ok_ false or port_ zero.
std::string ocsp_error;
std::string ocsp_dir_to_remove;

void remove_ocsp_dir()
{
	// The error_code overload reports filesystem errors instead of throwing them, which matters in
	// an exit handler.
	std::error_code ec;
	if (!ocsp_dir_to_remove.empty())
		std::filesystem::remove_all(ocsp_dir_to_remove, ec);
}

std::string tool()
{
	// Beside this file when the tests' source directory is not given (benchmarks).
	const char *src = std::getenv("VORN_SOURCE_DIR");
	if (src && *src)
		return std::string(src) + "/tests/support/ocsp_tool.py";
	return (std::filesystem::path(__FILE__).parent_path() / "ocsp_tool.py").string();
}

// python3 from PATH (the one with a recent cryptography package).
std::string python()
{
	return "python3";
}

// The lowest port the kernel hands out to connections that bind none.
int ephemeral_low()
{
	int low = 0, high = 0;
	std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
	return low > 1024 ? low : 32768;
}

// A port for a responder that the certificates name before it is started: below
// the ephemeral range, since any outgoing connection of the tests running beside
// this one could otherwise take it as its own port meanwhile. Checked free on every
// interface, where openssl ocsp binds; 0 when none is found.
uint16_t responder_port(uint16_t other)
{
	std::mt19937 pick{std::random_device{}()};
	std::uniform_int_distribution<int> in_range(10000, ephemeral_low() - 1);
	for (int attempt = 0; attempt < 100; attempt++) {
		auto port = static_cast<uint16_t>(in_range(pick));
		if (port == other)
			continue;
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = htonl(INADDR_ANY);
		bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
		if (fd >= 0)
			close(fd);
		if (free)
			return port;
	}
	return 0;
}

} // namespace

const std::string &ocsp_pki::error()
{
	return ocsp_error;
}

const ocsp_pki *ocsp_pki::get()
{
	static std::once_flag once;
	static ocsp_pki *pki;
	std::call_once(once, [] {
		const char *base = std::getenv("TMPDIR");
		std::string templ = std::string(base && *base ? base : "/tmp") + "/vorn-ocsp-XXXXXX";
		if (!mkdtemp(templ.data())) {
			ocsp_error = "mkdtemp failed";
			return;
		}
		auto *p = new ocsp_pki;
		p->dir = templ;
		ocsp_dir_to_remove = templ;
		std::atexit(remove_ocsp_dir);
		p->leaf_port = responder_port(0);
		p->ca_port = responder_port(p->leaf_port);
		if (!p->leaf_port || !p->ca_port) {
			ocsp_error = "no free port for the OCSP responders";
			delete p;
			return;
		}
		std::string log = p->dir + "/tool.log";
		if (run_command(python() + " " + tool() + " pki " + p->dir + " " + std::to_string(p->leaf_port) + " " +
				    std::to_string(p->ca_port),
			    log) != 0) {
			std::ifstream in(log);
			ocsp_error = "ocsp_tool.py pki failed: " + std::string(std::istreambuf_iterator<char>(in), {});
			delete p;
			return;
		}
		pki = p;
	});
	return pki;
}

openssl_responder::openssl_responder(const ocsp_pki &pki, uint16_t port, const std::string &index,
	const std::string &ca)
{
	std::string ca_cert = pki.path(ca + ".pem");
	log_ = pki.path("openssl-ocsp-" + std::to_string(port) + ".log");
	if (!proc_.start({"/usr/bin/openssl", "ocsp", "-index", pki.path(index), "-port", std::to_string(port),
			    "-rsigner", ca_cert, "-rkey", pki.path(ca + ".key"), "-CA", ca_cert, "-ndays", "1",
			    "-ignore_err"},
		    log_, true))
		return;
	// It prints "ACCEPT" once it listens. A probe connection instead would hold it:
	// it serves one connection at a time and waits on one that sends nothing.
	std::string line;
	// The timeout applies to each line; the loop also ends when openssl exits and the pipe closes.
	while (proc_.read_line(&line, 10000))
		if (line.rfind("ACCEPT", 0) == 0) {
			ok_ = true;
			break;
		}
}

scripted_responder::scripted_responder(const ocsp_pki &pki)
{
	// Another process can take the port before the tool binds it, so up to three are tried. A
	// failed spawn gives up at once.
	for (int attempt = 0; attempt < 3 && !port_; attempt++) {
		auto port = static_cast<uint16_t>(free_loopback_port());
		mode_file_ = pki.path("mode-" + std::to_string(port));
		mode("good");
		// env does the PATH search that child_process does not, as python() is a bare name.
		if (!proc_.start({"/usr/bin/env", python(), tool(), "serve", pki.dir, std::to_string(port), mode_file_},
			    pki.path("responder-" + std::to_string(port) + ".log")))
			return;
		if (wait_listening(port, 10000))
			port_ = port;
		else
			proc_.stop();
	}
}

std::string openssl_responder::log() const
{
	std::ifstream in(log_);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void scripted_responder::mode(const std::string &m) const
{
	// The temporary stream closes here, so the new mode is in the file on return.
	std::ofstream(mode_file_, std::ios::trunc) << m << "\n";
}

} // namespace vorn::test
