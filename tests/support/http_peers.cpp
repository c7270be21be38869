// Loopback HTTP peers for the tests: nginx, tinyproxy and a scripted Python server.
#include "support/http_peers.h"

#include <vorn.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

// Runs nginx, tinyproxy and a Python server as child processes on loopback and gives tests their
// URLs, ports and logs. Each peer's start() writes its config or script into the peer's own
// directory, spawns the program through child_process and reports success once the peer can be
// reached. nginx and tinyproxy get a port from free_loopback_port(), because their configs must
// name one, and are probed with wait_listening(). The Python server binds a port itself and prints
// it on a pipe; afterwards it reports back through the files "recorded" and "connections". Files,
// TLS settings and timeouts that go into a config take effect only at the next start().
extern char **environ;

namespace vorn::test {

namespace {

using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; a deadline already
// passed must make it return at once.
int ms_left(clock_type::time_point deadline)
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
	return left > 0 ? static_cast<int>(left) : 0;
}

// The scripted server: a thread per connection, the test's handle() on each.
const char *script_server_main = R"PY(
import os, socket, sys, threading, time

_dir = sys.argv[1]
_lock = threading.Lock()
_count = [0]

def record(data):
    with _lock:
        with open(os.path.join(_dir, "recorded"), "ab") as f:
            f.write(data)

def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest

def send(conn, data, split=0, delay=0.0):
    if isinstance(data, str):
        data = data.encode("latin-1")
    if not split:
        conn.sendall(data)
        return
    for i in range(0, len(data), split):
        conn.sendall(data[i:i + split])
        if delay:
            time.sleep(delay)

def wait_closed(conn, t=5.0):
    conn.settimeout(t)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass

exec(open(os.path.join(_dir, "script.py")).read())

def _serve(conn, n):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        handle(conn, n)
    except Exception as e:
        record(("\nSCRIPT ERROR %r\n" % (e,)).encode())
    finally:
        try:
            conn.close()
        except OSError:
            pass

def main():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print("PORT %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        n = _count[0]
        _count[0] += 1
        with open(os.path.join(_dir, "connections"), "w") as f:
            f.write(str(_count[0]))
        threading.Thread(target=_serve, args=(conn, n), daemon=True).start()

main()
)PY";

} // namespace

// True means only that the process was spawned. Whether the program works shows later, when the
// caller waits for its port or its first line.
bool child_process::start(const std::vector<std::string> &argv, const std::string &log_file,
	bool stdout_pipe)
{
	// One object holds at most one child, so an earlier one is ended before its pid and pipe are
	// replaced.
	stop();
	std::vector<char *> args;
	for (auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	// posix_spawn() finds the end of the arguments by this null. The pointers before it borrow the
	// strings of argv, which outlive the call.
	args.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	std::string out = log_file.empty() ? "/dev/null" : log_file;
	int pipefd[2] = {-1, -1};
	if (stdout_pipe) {
		// Close-on-exec keeps both pipe ends out of the spawned programs. The dup2 below gives the
		// child a copy as descriptor 1 without that flag, the only one to survive its exec.
		if (pipe2(pipefd, O_CLOEXEC))
			return false;
		posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
	} else {
		// Stdout and stderr open the same file separately, each with its own offset; O_APPEND puts
		// every write at the end, so neither overwrites the other.
		posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	}
	posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	pid_t pid;
	// posix_spawn() returns the error number instead of setting errno, and does not search PATH,
	// so args[0] has to be a path.
	int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	if (stdout_pipe) {
		// The parent's copy of the write end has to go, or read_line() would never see end of file
		// after the child exits.
		close(pipefd[1]);
		if (rc)
			close(pipefd[0]);
		else
			out_fd_ = pipefd[0];
	}
	if (rc)
		return false;
	pid_ = pid;
	return true;
}

// Serves lines from pending_ before reading more, and keeps what follows the newline for the next
// call: a read of "PORT 4000\nab" returns "PORT 4000" and leaves "ab". False on timeout, end of
// file, error or without a pipe; an unfinished line then stays in pending_.
bool child_process::read_line(std::string *line, int timeout_ms)
{
	// One deadline covers the whole line, so a child that trickles out single bytes cannot stretch
	// the wait.
	auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		size_t nl = pending_.find('\n');
		if (nl != std::string::npos) {
			*line = pending_.substr(0, nl);
			pending_.erase(0, nl + 1);
			return true;
		}
		if (out_fd_ < 0)
			return false;
		pollfd p{out_fd_, POLLIN, 0};
		if (poll(&p, 1, ms_left(deadline)) <= 0)
			return false;
		char buf[512];
		ssize_t n = read(out_fd_, buf, sizeof buf);
		if (n <= 0)
			return false;
		pending_.append(buf, static_cast<size_t>(n));
	}
}

// Calling it again, or without a child, does nothing. The pipe is closed first, so a child still
// writing gets an error or SIGPIPE rather than blocking on a full pipe.
void child_process::stop()
{
	if (out_fd_ >= 0) {
		close(out_fd_);
		out_fd_ = -1;
	}
	// kill() with 0 or -1 would signal the whole process group or every process it may reach, so
	// only a real pid gets past here.
	if (pid_ <= 0)
		return;
	kill(pid_, SIGTERM);
	auto deadline = clock_type::now() + std::chrono::seconds(5);
	int status;
	// With WNOHANG, 0 means the child still runs. Its pid (now reaped) or -1 ends the loop.
	while (waitpid(pid_, &status, WNOHANG) == 0) {
		if (clock_type::now() > deadline) {
			kill(pid_, SIGKILL);
			// SIGKILL cannot be caught or ignored, so this wait may block; it reaps the child and
			// leaves no zombie.
			waitpid(pid_, &status, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	pid_ = -1;
}

// Binding with sin_port 0 lets the kernel choose a port, which getsockname() then reads back.
// Returns 0 when a step fails. Nothing holds the port once it is returned.
int free_loopback_port()
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in sin{};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof sin;
	int port = 0;
	if (fd >= 0 && !bind(fd, reinterpret_cast<sockaddr *>(&sin), len) &&
		!getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len))
		port = ntohs(sin.sin_port);
	if (fd >= 0)
		close(fd);
	return port;
}

// Tries at least once, even with a timeout of 0. Each probe is a real connection that the peer
// sees opened and closed without data.
bool wait_listening(int port, int timeout_ms)
{
	auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
	do {
		int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in sin{};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(static_cast<uint16_t>(port));
		sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0;
		close(fd);
		if (ok)
			return true;
		// A refused connect returns at once; pace the retries.
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	} while (ms_left(deadline) > 0);
	return false;
}

bool have_program(const std::string &path)
{
	return access(path.c_str(), X_OK) == 0;
}

std::string sha256_file(const std::string &path)
{
	// 32 digest bytes make 64 hex digits, plus the NUL. On failure the result is an empty string,
	// which no real digest equals.
	char hex[65] = "";
	if (vorn_hash_file("sha256", path.c_str(), hex, sizeof hex))
		return "";
	return hex;
}

std::string sha256_bytes(const std::string &data)
{
	unsigned char digest[32];
	if (vorn_hash_fast(VORN_HASH_SHA256, data.data(), data.size(), digest))
		return "";
	char hex[65];
	vorn_memtohex(digest, sizeof digest, hex, sizeof hex);
	return hex;
}

// ---- nginx ----

nginx_peer::nginx_peer()
{
	// www is made here so that files can be added before start(). tmp is needed because nginx
	// creates the last directory of its temp paths, such as tmp/body, but not the parents.
	std::filesystem::create_directories(dir_.file("www"));
	std::filesystem::create_directories(dir_.file("tmp"));
}

nginx_peer::~nginx_peer()
{
	// Runs before the members are destroyed, so nginx is gone before its directory is.
	stop();
}

bool nginx_peer::available()
{
	return have_program("/usr/sbin/nginx");
}

std::string nginx_peer::add_file(const std::string &name, const std::string &data)
{
	std::string path = dir_.file("www/" + name);
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	// The unnamed stream closes at the end of this statement, so the data is written out before
	// the path is returned.
	std::ofstream(path, std::ios::binary) << data;
	return path;
}

std::string nginx_peer::add_random_file(const std::string &name, size_t size, unsigned seed)
{
	std::string path = dir_.file("www/" + name);
	std::filesystem::create_directories(std::filesystem::path(path).parent_path());
	std::ofstream out(path, std::ios::binary);
	// The standard fixes this generator's sequence, so the same seed and size give the same bytes
	// in each run.
	std::mt19937_64 gen(seed);
	std::vector<uint64_t> block(8192);
	for (size_t done = 0; done < size;) {
		for (auto &w : block)
			w = gen();
		// The last block is cut to fit. A block holds 8192 * 8 = 65536 bytes, so a size of 100000
		// is written as 65536 and then 34464.
		size_t n = std::min(size - done, block.size() * sizeof(uint64_t));
		out.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
		done += n;
	}
	return path;
}

bool nginx_peer::start()
{
	if (!available())
		return false;
	port_ = free_loopback_port();
	std::string tls_listen;
	// Without a chain, tls_port_ keeps its 0 and the wait at the end skips it. The TLS listener
	// joins the same server block, so both ports share the locations.
	if (!tls_chain_.empty()) {
		tls_port_ = free_loopback_port();
		tls_listen = "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n"
			"    ssl_certificate " + tls_chain_ + ";\n    ssl_certificate_key " + tls_key_ + ";\n"
			"    ssl_session_cache shared:vorn:1m;\n    ssl_session_tickets on;\n"
			// nginx before 1.23.4 leaves TLS 1.3 out unless it is named.
			"    ssl_protocols TLSv1.2 TLSv1.3;\n";
	}
	const std::string d = dir_.path();
	// {PLAIN} tells nginx that the password is stored unhashed. The file lies beside www, not in
	// it, so it is not served.
	dir_.write("htpasswd", "user:{PLAIN}pass\n");
	// "daemon off" and "master_process off" keep nginx in the one process spawned here; if it
	// forked away, stop() would signal the wrong pid. Under /chunked/, sub_filter makes nginx drop
	// Content-Length because a replacement could change the size, while its pattern is meant never
	// to match, so the body stays as it is.
	std::string conf =
		"daemon off;\nmaster_process off;\nworker_processes 1;\n"
		"pid " + d + "/nginx.pid;\nerror_log " + d + "/error.log warn;\n"
		"events { worker_connections 256; }\n"
		"http {\n"
		"  access_log off;\n"
		"  client_body_temp_path " + d + "/tmp/body;\n"
		"  proxy_temp_path " + d + "/tmp/proxy;\n"
		"  fastcgi_temp_path " + d + "/tmp/fastcgi;\n"
		"  uwsgi_temp_path " + d + "/tmp/uwsgi;\n"
		"  scgi_temp_path " + d + "/tmp/scgi;\n"
		"  types { text/html html; text/plain txt; application/octet-stream bin; "
		"application/gzip gz tgz; }\n"
		"  default_type application/octet-stream;\n"
		"  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
		"  keepalive_requests 1000000; keepalive_timeout " + keepalive_timeout_ + ";\n"
		"  gzip on; gzip_min_length 1; gzip_types text/plain; gzip_http_version 1.0;\n"
		"  gzip_proxied any;\n"
		"  server {\n"
		"    listen 127.0.0.1:" + std::to_string(port_) + ";\n"
		"    server_name localhost;\n" + tls_listen +
		"    root " + d + "/www;\n"
		"    location /chunked/ {\n"
		"      alias " + d + "/www/;\n"
		"      gzip off;\n"
		"      sub_filter_types *; sub_filter 'vorn-marker-never-present' 'x'; sub_filter_once off;\n"
		"    }\n"
		"    location ~ ^/redirect/(.*)$ { return 302 /$1; }\n"
		"    location ~ ^/redirect-abs/(.*)$ { return 302 http://127.0.0.1:" + std::to_string(port_) + "/$1; }\n"
		"    location /auth/ { auth_basic \"vorn\"; auth_basic_user_file " + d + "/htpasswd; }\n"
		"    location ~ ^/r301/(.*)$ { return 301 /$1; }\n"
		"    location ~ ^/r303/(.*)$ { return 303 /$1; }\n"
		"    location ~ ^/r307/(.*)$ { return 307 /$1; }\n"
		"    location ~ ^/r308/(.*)$ { return 308 /$1; }\n"
		"    location ~ ^/redirect-port/(\\d+)/(.*)$ { return 302 http://127.0.0.1:$1/$2; }\n"
		"    location = /cookie/set { add_header Set-Cookie \"vorn_session=abc123; Path=/; Max-Age=3600\"; "
		"return 200 \"set\\n\"; }\n"
		"    location = /cookie/echo { return 200 \"cookie=$http_cookie\\n\"; }\n"
		"    location = /status/204 { return 204; }\n"
		"    location = /status/304 { return 304; }\n"
		"    location = /status/404 { return 404 \"not here\\n\"; }\n"
		"  }\n"
		"}\n";
	std::string conf_path = dir_.write("nginx.conf", conf);
	// -p and -e keep nginx to the private directory even before it has read the config, so errors
	// in the config itself land in error.log too.
	if (!proc_.start({"/usr/sbin/nginx", "-p", d, "-c", conf_path, "-e", d + "/error.log"},
		d + "/stdout.log"))
		return false;
	// Both listeners must answer. A failed start stops the child, so the caller has nothing left
	// to clean up.
	if (!wait_listening(port_) || (tls_port_ && !wait_listening(tls_port_))) {
		proc_.stop();
		return false;
	}
	return true;
}

// Only stored here; start() writes both paths into the config unquoted, so they must not contain
// spaces or semicolons.
void nginx_peer::enable_tls(const std::string &chain_file, const std::string &key_file)
{
	tls_chain_ = chain_file;
	tls_key_ = key_file;
}

std::string nginx_peer::url(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::string nginx_peer::tls_url(const std::string &path) const
{
	// The host is a name rather than the address, so a client that verifies the certificate needs
	// one issued for localhost.
	return "https://localhost:" + std::to_string(tls_port_) + "/" + path;
}

// ---- tinyproxy ----

bool tinyproxy_peer::available()
{
	return have_program("/usr/bin/tinyproxy");
}

bool tinyproxy_peer::start(const std::vector<int> &connect_ports)
{
	if (!available())
		return false;
	port_ = free_loopback_port();
	std::string conf = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\n"
		"MaxClients 64\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"" + dir_.file("tinyproxy.log") + "\"\n"
		"PidFile \"" + dir_.file("tinyproxy.pid") + "\"\nDisableViaHeader Yes\n";
	// Once a ConnectPort line exists, tinyproxy refuses CONNECT to other ports. An empty list
	// writes none and leaves every port allowed.
	for (int p : connect_ports)
		conf += "ConnectPort " + std::to_string(p) + "\n";
	std::string path = dir_.write("tinyproxy.conf", conf);
	// -d keeps tinyproxy in the foreground, so the spawned pid is the proxy itself.
	if (!proc_.start({"/usr/bin/tinyproxy", "-d", "-c", path}, dir_.file("stdout.log")))
		return false;
	if (!wait_listening(port_)) {
		proc_.stop();
		return false;
	}
	return true;
}

std::string tinyproxy_peer::url() const
{
	return "http://127.0.0.1:" + std::to_string(port_);
}

std::string tinyproxy_peer::log() const
{
	return temp_dir::read(dir_.file("tinyproxy.log"));
}

// ---- scripted server ----

script_server::script_server(const std::string &script) : script_(script) {}

script_server::~script_server()
{
	stop();
}

bool script_server::start()
{
	// Full paths, tried in order, since the spawn does no PATH lookup.
	const char *pythons[] = {"/usr/bin/python3", "/usr/local/bin/python3"};
	std::string python;
	for (const char *p : pythons)
		if (have_program(p)) {
			python = p;
			break;
		}
	if (python.empty())
		return false;
	// Has to exist before the spawn: server.py executes it while loading. A script that fails to
	// load ends the server before it prints its port, and read_line() then returns false.
	dir_.write("script.py", script_);
	std::string main_path = dir_.write("server.py", script_server_main);
	if (!proc_.start({python, main_path, dir_.path()}, "", true))
		return false;
	std::string line;
	// The server prints this line after listen(), so no probe is needed; a probe would be counted
	// as connection 0 and shift the n that handle() receives.
	if (!proc_.read_line(&line, 15000) || line.rfind("PORT ", 0) != 0) {
		proc_.stop();
		return false;
	}
	// Skips the five characters of "PORT ": "PORT 40123" gives 40123.
	port_ = std::stoi(line.substr(5));
	return true;
}

std::string script_server::url(const std::string &path) const
{
	return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

// An exception raised in handle() is recorded here as well, as a "SCRIPT ERROR" line, so a broken
// script shows up in this text.
std::string script_server::recorded() const
{
	return temp_dir::read(dir_.file("recorded"));
}

// The server writes the total when it accepts a connection, before handle() runs, so the number
// can include connections still being served.
int script_server::connections() const
{
	std::string s = temp_dir::read(dir_.file("connections"));
	return s.empty() ? 0 : std::stoi(s);
}

} // namespace vorn::test
