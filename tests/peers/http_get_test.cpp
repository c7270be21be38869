// The one-call GET against nginx and scripted servers on loopback: options, every
// body sink and its failures, redirects and their limit, the 401 retry, connection
// reuse through a slot, caller credentials on redirects, and a Digest login a server
// checks.
#include "support/ci.h"
#include "support/http_peers.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using vorn::test::log_capture;
using vorn::test::nginx_peer;
using vorn::test::response_ptr;
using vorn::test::script_server;

namespace {

using vorn::test::in_ci;

// The text "(none)" stands for a missing response or a missing body, so a comparison can tell
// those from a body that is present but empty. The string is built from pointer and length, so a
// NUL byte inside the body would not cut it short.
std::string body_of(const vorn_http_response *resp)
{
	return resp && resp->body ? std::string(resp->body->data, resp->body->length) : std::string("(none)");
}

// Reads in binary mode so that the bytes compare exactly. A file that cannot be opened gives an
// empty string, which then fails the comparison with the expected body.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Appends instead of assigning, so the caller sees the same string however the body is split into
// pieces, and bytes of an earlier answer in the same call would show up in front. user_data passes
// through as void*, so the caller has to hand over a std::string.
int collect(vorn_http_response *, void *user_data, const char *data, size_t length)
{
	static_cast<std::string *>(user_data)->append(data, length);
	return 0;
}

// Adds the status code rather than one, so a single number tells how often it ran and for what:
// one 200 gives 200, two give 400, and a 302 followed by a 200 gives 502.
int count_headers(vorn_http_response *resp, void *user_data)
{
	*static_cast<int *>(user_data) += resp->code;
	return 0;
}

// A keep-alive server that answers every request by the number in its path: below
// `redirects` a 302 to the next number with a body of its own, else 200 "final".
const char *redirect_chain_script = R"(
def handle(conn, n):
    while True:
        req = read_request(conn)
        if not req:
            return
        record(req.split(b"\r\n")[0] + b"\n")
        k = int(req.split(b" ")[1].strip(b"/") or b"0")
        if k < LIMIT:
            body = b"redirect body %d" % k
            send(conn, b"HTTP/1.1 302 Found\r\nLocation: /%d\r\nContent-Length: %d\r\n\r\n" % (k + 1, len(body)) + body)
        else:
            send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal")
)";

// Puts the number in place of the script's single LIMIT. With limit 2, /0 leads to /1 and /1 to
// /2, which answers "final", so three requests are made; with limit 0 every numbered path answers
// "final" at once. Paths must be numeric, because the script converts them with int().
std::string chain_script(int limit)
{
	std::string s = redirect_chain_script;
	return s.replace(s.find("LIMIT"), 5, std::to_string(limit));
}

// One nginx serves all tests of this suite. The static pointer doubles as the state: null means
// there is no running server, and SetUp then keeps the test body from running, so the bodies use
// the pointer without checking it.
class HttpGet : public testing::Test {
protected:
	// Runs once, before the first test of the suite. It asserts nothing itself: a missing or
	// failed nginx just leaves the pointer null, and SetUp decides for each test what that means.
	static void SetUpTestSuite()
	{
		if (!nginx_peer::available())
			return;
		nginx = new nginx_peer;
		nginx->add_file("small.txt", "a small file\n");
		if (!nginx->start()) {
			// A server that failed to start must not stay in the pointer, or SetUp would let the
			// tests run against it.
			delete nginx;
			nginx = nullptr;
		}
	}
	static void TearDownTestSuite()
	{
		delete nginx;
		nginx = nullptr;
	}
	void SetUp() override
	{
		if (!nginx) {
			// In CI a missing server is a failure, so that a broken setup cannot pass as a row of
			// skipped tests; elsewhere the test is skipped. Both macros return from SetUp, and
			// googletest then does not run the body.
			if (in_ci())
				FAIL() << "nginx did not start";
			GTEST_SKIP() << "nginx is not installed";
		}
	}
	static nginx_peer *nginx;
};

nginx_peer *HttpGet::nginx = nullptr;

// Each bad call has to return null and log its reason. The captures live in their own scopes, so
// every comparison sees the messages of one call only, and comparing the whole text also shows
// that nothing else was logged as an error.
TEST_F(HttpGet, OptionErrors)
{
	struct Case {
		const char *message;
		int key;
	};
	{
		log_capture errors(VORN_LOG_ERROR);
		// The 0 that ends the option list comes first here, so the call has no options at all.
		EXPECT_EQ(vorn_http_get(0), nullptr);
		EXPECT_EQ(errors.text(), "Missing URL/URI\n");
	}
	// An unknown key has to stop the call: the arguments are variadic, so the type of a value
	// behind such a key cannot be known, nor where the next key would begin.
	for (int key : {2003, 2005, 2006, 2007, 2012, 2019, 2020, 1999, 2022}) {
		log_capture errors(VORN_LOG_ERROR);
		EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, nginx->url("small.txt").c_str(), key, 0), nullptr);
		EXPECT_EQ(errors.text(), "Unknown option " + std::to_string(key) + "\n");
	}
	{
		log_capture errors(VORN_LOG_ERROR);
		EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, "http://", 0), nullptr);
		const std::string &text = errors.text();
		// Compares only the last 18 characters, the length of the expected line with its newline,
		// because other error lines may come before it.
		EXPECT_EQ(text.substr(text.size() - 18), "Error parsing URL\n") << text;
	}
	// This server would answer and record any request that reached it, so the empty record shows
	// that a limit of -1 is refused before a request goes out.
	script_server server(chain_script(0));
	ASSERT_TRUE(server.start());
	EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, server.url("0").c_str(), VORN_HTTP_MAX_REDIRECTS, -1, 0), nullptr);
	EXPECT_EQ(server.recorded(), "");
}

TEST_F(HttpGet, EverySink)
{
	const std::string url = nginx->url("small.txt");
	const std::string want = "a small file\n";
	{
		response_ptr r(vorn_http_get(VORN_HTTP_URL, url.c_str(), 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		EXPECT_EQ(body_of(r.p), want);
		EXPECT_EQ(r->req, nullptr);
		EXPECT_NE(r->header, nullptr); // every request of the call keeps its header
	}
	vorn::test::temp_dir dir;
	const std::string file = dir.path() + "/body";
	// Shared by the next two blocks: the first must leave it untouched, and the second then writes
	// to it from position 0.
	FILE *stream = std::tmpfile();
	{
		// The file wins over the stream.
		response_ptr r(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_BODY_TO_STREAM, stream,
			VORN_HTTP_BODY_TO_FILE, file.c_str(), 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->body, nullptr);
		EXPECT_EQ(read_file(file), want);
		EXPECT_EQ(std::ftell(stream), 0);
	}
	{
		response_ptr r(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_BODY_TO_STREAM, stream, 0));
		ASSERT_TRUE(r);
		// C requires a repositioning between writing and reading on one stream, and the read has
		// to start at the first byte.
		std::rewind(stream);
		char got[64] = {};
		// Asks for 64 bytes and must get 13, the length of the file, so extra bytes after the body
		// would be noticed too. The zeroed buffer ends the string for the comparison that follows.
		EXPECT_EQ(std::fread(got, 1, sizeof(got), stream), want.size());
		EXPECT_EQ(std::string(got), want);
	}
	std::fclose(stream);
	{
		std::string got;
		int codes = 0;
		response_ptr r(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_BODY_CALLBACK, collect, &got,
			VORN_HTTP_HEADER_CALLBACK, count_headers, &codes, 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(got, want);
		// A sum of exactly 200 means the header callback ran once, for the final answer.
		EXPECT_EQ(codes, 200);
	}
	{
		const std::string fd_file = dir.path() + "/fd";
		int fd = ::open(fd_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		ASSERT_GE(fd, 0);
		// The test opens and closes the descriptor itself. It closes it before the assertion on
		// the response, which may return from the test, so the descriptor is not left open on
		// failure.
		response_ptr r(vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_BODY_TO_FD, fd, 0));
		::close(fd);
		ASSERT_TRUE(r);
		EXPECT_EQ(read_file(fd_file), want);
	}
}

// The directory is missing, so opening fails for any user, root included. The body then has
// nowhere to go, and the call must return null even though the server had an answer for it.
TEST_F(HttpGet, BodyFileThatCannotOpen)
{
	vorn_http_connection *slot = nullptr;
	log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(vorn_http_get(VORN_HTTP_URL, nginx->url("small.txt").c_str(), VORN_HTTP_BODY_TO_FILE,
		"/nonexistent-dir/x", VORN_HTTP_CONNECTION_SLOT, &slot, 0), nullptr);
	EXPECT_NE(debug.text().find("Failed to open '/nonexistent-dir/x' for writing\n"), std::string::npos);
	// The unread answer must not stay on a connection handed back for reuse.
	EXPECT_EQ(slot, nullptr);
}

// Announces a body of 1 GB, sends 4 MB of it, then records whether the client closed
// the connection (rather than waiting for the rest).
const char *endless_body_script = R"(
def handle(conn, n):
    read_request(conn)
    conn.settimeout(10)
    try:
        send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n" + b"x" * 4194304)
        while conn.recv(65536):
            pass
        record(b"closed ")
    except socket.timeout:
        record(b"waited ")
    except OSError:
        record(b"closed ")
)";

// Clears the descriptor it holds when it goes.
struct fd_holder {
	// A value of -1 means that nothing is held. Cases that write to a file or a stream leave it
	// so, and the destructor then closes nothing.
	int fd = -1;
	~fd_holder()
	{
		if (fd >= 0)
			::close(fd);
	}
};

// Runs each kind of sink into a write error and expects a null response, an empty slot and a
// logged reason. Body size decides where the error shows: the small body stays in stdio's buffer
// until the flush or close, while the endless one overflows the buffer and fails in the middle of
// the transfer.
TEST_F(HttpGet, BodySinkThatFailsFailsTheCall)
{
	// A closed pipe must give EPIPE here, not end the test.
	struct sigaction ignore{}, saved{};
	ignore.sa_handler = SIG_IGN;
	// On Linux, writing to /dev/full fails with ENOSPC (28), and writing to a pipe without a
	// reader fails with EPIPE (32). The expected texts are searched for as substrings and leave
	// out byte counts that depend on how the data was split; only the closed pipe names one, the
	// 13 bytes of the small file.
	ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
	script_server endless(endless_body_script);
	ASSERT_TRUE(endless.start());

	enum sink { file, stream, fd_full, fd_closed_pipe };
	struct Case {
		const char *what;
		sink kind;
		bool endless; // else a small body that fits in stdio's buffer
		const char *message;
	};
	static const Case cases[] = {
		{"file whose close fails", file, false, "Failed to write '/dev/full' (28)\n"},
		{"file whose writes fail", file, true, "Failed to fwrite "},
		{"stream whose flush fails", stream, false, "Failed to flush the body stream (28)\n"},
		{"stream whose writes fail", stream, true, "Failed to fwrite "},
		{"descriptor of a full device", fd_full, true, "bytes of data (28)\n"},
		{"descriptor of a closed pipe", fd_closed_pipe, false, "Failed to write 13 bytes of data (32)\n"},
	};
	int endless_calls = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string url = c.endless ? endless.url("big") : nginx->url("small.txt");
		FILE *out = nullptr;
		// Declared inside the loop, so the descriptor is closed at the end of each case, also when
		// an assertion returns early.
		fd_holder fd;
		int sink_key = VORN_HTTP_BODY_TO_FD;
		const void *sink_value = nullptr;
		if (c.kind == file) {
			sink_key = VORN_HTTP_BODY_TO_FILE;
			sink_value = "/dev/full";
		} else if (c.kind == stream) {
			// Opening the device succeeds; the error comes only when buffered data is really
			// written out.
			ASSERT_TRUE(out = std::fopen("/dev/full", "w"));
			sink_key = VORN_HTTP_BODY_TO_STREAM;
			sink_value = out;
		} else if (c.kind == fd_full) {
			ASSERT_GE(fd.fd = ::open("/dev/full", O_WRONLY), 0);
		} else {
			// With the read end closed before the call, the very first write to the other end
			// fails.
			int ends[2];
			ASSERT_EQ(pipe(ends), 0);
			::close(ends[0]);
			fd.fd = ends[1];
		}
		vorn_http_connection *slot = nullptr;
		log_capture errors(VORN_LOG_ERROR);
		// There are two forms of the call because the arguments are variadic and are not
		// converted: a descriptor must travel as an int, a file name or stream as a pointer.
		vorn_http_response *resp = sink_key == VORN_HTTP_BODY_TO_FD
			? vorn_http_get(VORN_HTTP_URL, url.c_str(), VORN_HTTP_BODY_TO_FD, fd.fd, VORN_HTTP_CONNECTION_SLOT, &slot, 0)
			: vorn_http_get(VORN_HTTP_URL, url.c_str(), sink_key, sink_value, VORN_HTTP_CONNECTION_SLOT, &slot, 0);
		EXPECT_EQ(resp, nullptr);
		// The expectation above does not stop the test, so a response returned against it is still
		// released here, and the slot is treated the same way below.
		vorn_http_free_response(&resp);
		// A connection whose body was not read to its end is not handed back.
		EXPECT_EQ(slot, nullptr);
		vorn_http_close(&slot);
		EXPECT_NE(errors.text().find(c.message), std::string::npos) << errors.text();
		// The stream belongs to the test and is still open after the failed call.
		if (out)
			std::fclose(out);
		if (c.endless) {
			// The transfer stopped at the failed write: the server saw the close at once.
			std::string want;
			// All endless cases share one server whose record keeps growing, so the text wanted is
			// one "closed " per endless case so far: the third expects "closed closed closed ".
			for (int i = ++endless_calls; i > 0; i--)
				want += "closed ";
			// The server notes the close on its own time, so the record is polled. It gives up on
			// a silent client after 10 seconds and writes "waited ", which is as long as "closed
			// "; the 15 seconds here leave room for that, so the loop ends and the comparison
			// shows which of the two happened.
			auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
			while (endless.recorded().size() < want.size() && std::chrono::steady_clock::now() < deadline)
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			EXPECT_EQ(endless.recorded(), want);
		}
	}
	// The signal setting belongs to the whole process, so the former one is put back for later
	// tests.
	sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(HttpGet, RedirectKindsAreFollowed)
{
	for (const char *path : {"redirect/small.txt", "r301/small.txt", "r303/small.txt", "r307/small.txt",
		     "r308/small.txt", "redirect/redirect/small.txt"}) {
		SCOPED_TRACE(path);
		std::string got;
		response_ptr r(vorn_http_get(VORN_HTTP_URL, nginx->url(path).c_str(), VORN_HTTP_BODY_CALLBACK, collect,
			&got, 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		// The redirects' own bodies reached no sink.
		EXPECT_EQ(got, "a small file\n");
	}
	// A 304 is a 3xx status but no redirect, so it must come back as the answer itself.
	response_ptr r(vorn_http_get(VORN_HTTP_URL, nginx->url("status/304").c_str(), 0));
	ASSERT_TRUE(r);
	EXPECT_EQ(r->code, 304);
}

// The limit counts redirects followed, so the server sees one request more than that. By default
// five are followed: with a chain of 6, requests go to /0 through /5, and the 302 of /5 is
// returned with its body "redirect body 5". Reaching the limit is therefore not an error, and the
// body of the redirect that is returned does go to the sink.
TEST_F(HttpGet, RedirectLimit)
{
	struct Case {
		int chain;     // 302s before the final 200
		int limit;     // -2: the default
		int code;
		const char *body;
		int requests;
	};
	static const Case cases[] = {
		{5, -2, 200, "final", 6},
		{6, -2, 302, "redirect body 5", 6},
		{3, 0, 302, "redirect body 0", 1},
		{3, 2, 302, "redirect body 2", 3},
		{2, 2, 200, "final", 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.chain) + " redirects, limit " + std::to_string(c.limit));
		// A fresh server for each case keeps the record, and with it the request count, from
		// carrying over.
		script_server server(chain_script(c.chain));
		ASSERT_TRUE(server.start());
		std::string got;
		// The -2 is never passed on; it selects the call without the option, so that the built-in
		// default applies.
		response_ptr r(c.limit == -2
				? vorn_http_get(VORN_HTTP_URL, server.url("0").c_str(), VORN_HTTP_BODY_CALLBACK, collect, &got, 0)
				: vorn_http_get(VORN_HTTP_URL, server.url("0").c_str(), VORN_HTTP_MAX_REDIRECTS, c.limit,
					  VORN_HTTP_BODY_CALLBACK, collect, &got, 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, c.code);
		EXPECT_EQ(got, c.body);
		std::string lines = server.recorded();
		EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), c.requests) << lines;
	}
}

TEST_F(HttpGet, UnauthorizedIsRetriedOnce)
{
	// nginx: the empty credentials of the retry are refused too, and that 401 is returned.
	response_ptr r(vorn_http_get(VORN_HTTP_URL, nginx->url("auth/").c_str(), 0));
	ASSERT_TRUE(r);
	EXPECT_EQ(r->code, 401);

	// The retry carries Basic with a single colon, and its answer is returned even
	// when it is a redirect; a 401 after a redirect is not retried.
	script_server server(R"(
def handle(conn, n):
    while True:
        req = read_request(conn)
        if not req:
            return
        record(req)
        path = req.split(b" ")[1]
        if path == b"/first" and b"Authorization" not in req:
            send(conn, b"HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 6\r\n\r\ndenied")
        elif path == b"/first":
            send(conn, b"HTTP/1.1 302 Found\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n")
        elif path == b"/go":
            send(conn, b"HTTP/1.1 302 Found\r\nLocation: /first\r\nContent-Length: 0\r\n\r\n")
)");
	ASSERT_TRUE(server.start());
	std::string got;
	response_ptr retried(vorn_http_get(VORN_HTTP_URL, server.url("first").c_str(), VORN_HTTP_BODY_CALLBACK, collect,
		&got, 0));
	ASSERT_TRUE(retried);
	// The path /first answers 302 once it sees an Authorization header, so this code shows that
	// the retry took place and that its Location was not followed.
	EXPECT_EQ(retried->code, 302);
	EXPECT_EQ(got, ""); // "denied" went nowhere
	EXPECT_NE(server.recorded().find("Authorization: Basic Og==\r\n"), std::string::npos) << server.recorded();

	// The path /go redirects to /first, which answers 401 without credentials. Had the call
	// retried there, it would have come back with 302, so 401 proves that it did not.
	response_ptr after_redirect(vorn_http_get(VORN_HTTP_URL, server.url("go").c_str(), 0));
	ASSERT_TRUE(after_redirect);
	EXPECT_EQ(after_redirect->code, 401);
	// Here the 401 is the final answer, so its body is kept, unlike that of the 401 replaced by a
	// retry.
	EXPECT_EQ(body_of(after_redirect.p), "denied");
}

// The slot starts out null, the first call fills it, and each later call gets the same variable.
// Each round has its own capture, so a line logged in an earlier round cannot satisfy the checks
// of a later one.
TEST_F(HttpGet, SlotConnectionIsReused)
{
	vorn_http_connection *slot = nullptr;
	for (int i = 0; i < 3; i++) {
		log_capture debug(VORN_LOG_DEBUG);
		response_ptr r(vorn_http_get(VORN_HTTP_URL, nginx->url("redirect/small.txt").c_str(),
			VORN_HTTP_CONNECTION_SLOT, &slot, 0));
		ASSERT_TRUE(r);
		EXPECT_EQ(body_of(r.p), "a small file\n");
		ASSERT_NE(slot, nullptr);
		// The redirect to the same origin reuses it, and so does every later call.
		size_t opened = debug.text().find("opened connection 127.0.0.1\n");
		// Only the first round may open a connection. Its redirect already reuses that one, which
		// is why the reuse line is expected in every round, the first included.
		EXPECT_EQ(opened != std::string::npos, i == 0) << debug.text();
		EXPECT_NE(debug.text().find("reuse connection 127.0.0.1\n"), std::string::npos);
	}
	// Another origin closes the slot's connection and opens one of its own.
	script_server other(chain_script(0));
	ASSERT_TRUE(other.start());
	{
		log_capture debug(VORN_LOG_DEBUG);
		response_ptr r(vorn_http_get(VORN_HTTP_URL, other.url("0").c_str(), VORN_HTTP_CONNECTION_SLOT, &slot, 0));
		ASSERT_TRUE(r);
		EXPECT_NE(debug.text().find("close connection 127.0.0.1\n"), std::string::npos);
		EXPECT_NE(debug.text().find("opened connection 127.0.0.1\n"), std::string::npos);
	}
	// A connection left in the slot belongs to the caller, who has to close it.
	vorn_http_close(&slot);
}

TEST_F(HttpGet, CallerHeadersOnRedirects)
{
	script_server target(R"(
def handle(conn, n):
    while True:
        req = read_request(conn)
        if not req:
            return
        record(req)
        if b" /same " in req.split(b"\r\n")[0]:
            send(conn, b"HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 0\r\n\r\n")
        else:
            send(conn, b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
)");
	ASSERT_TRUE(target.start());
	// nginx answers with a redirect to the target's port, so the second request goes to another
	// origin.
	const std::string cross = nginx->url("redirect-port/" + std::to_string(target.port()) + "/landed");
	response_ptr r(vorn_http_get(VORN_HTTP_URL, cross.c_str(), VORN_HTTP_ADD_HEADER, "Authorization", "Bearer secret",
		VORN_HTTP_ADD_HEADER, "Cookie", "sid=1", VORN_HTTP_ADD_HEADER, "X-Trace", "7", 0));
	ASSERT_TRUE(r);
	EXPECT_EQ(r->code, 200);
	std::string seen = target.recorded();
	EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
	EXPECT_EQ(seen.find("sid=1"), std::string::npos) << seen;
	// Ordinary caller headers do cross origins. This check also proves that the request arrived,
	// without which the two searches above would find nothing in any case.
	EXPECT_NE(seen.find("X-Trace: 7\r\n"), std::string::npos) << seen;

	// Within one origin they stay, in the order given, with a body sent each time.
	response_ptr same(vorn_http_get(VORN_HTTP_URL, target.url("same").c_str(), VORN_HTTP_ADD_HEADER, "Authorization",
		"Bearer secret", VORN_HTTP_REQUEST_BODY, "abc", static_cast<size_t>(3), VORN_HTTP_METHOD, "POST", 0));
	ASSERT_TRUE(same);
	seen = target.recorded();
	size_t first = seen.find("POST /same HTTP/1.1\r\n");
	// The 302 keeps the POST and its body. The method also sets this request apart from the GET
	// for /landed that the earlier call left in the same record.
	size_t second = seen.find("POST /landed HTTP/1.1\r\n");
	ASSERT_NE(first, std::string::npos) << seen;
	ASSERT_NE(second, std::string::npos) << seen;
	// Searching from the second request on matters, because the first one carries the same header
	// and body and would satisfy the check by itself.
	EXPECT_NE(seen.find("Authorization: Bearer secret\r\n", second), std::string::npos);
	EXPECT_NE(seen.find("Content-Length: 3\r\n\r\nabc", second), std::string::npos);

	// A body of length 0 is not sent.
	response_ptr empty(vorn_http_get(VORN_HTTP_URL, target.url("plain").c_str(), VORN_HTTP_REQUEST_BODY, "abc",
		static_cast<size_t>(0), 0));
	ASSERT_TRUE(empty);
	seen = target.recorded();
	// The search starts at this request, since the earlier POSTs in the record do have a
	// Content-Length.
	EXPECT_EQ(seen.find("Content-Length", seen.find("GET /plain ")), std::string::npos);
}

// The server checks each Digest answer with Python's hashlib and says 200 or 403.
const char *digest_check_script = R"(
import hashlib, re
def handle(conn, n):
    while True:
        req = read_request(conn)
        if not req:
            return
        head = req.split(b"\r\n\r\n")[0].decode()
        method, uri = head.split(" ")[0:2]
        challenge = CHALLENGES[int(uri.strip("/"))]
        auth = [l for l in head.split("\r\n") if l.startswith("Authorization: Digest ")]
        if not auth:
            send(conn, "HTTP/1.1 401 No\r\nWWW-Authenticate: %s\r\nContent-Length: 0\r\n\r\n" % challenge)
            continue
        p = dict((k, v.strip('"')) for k, v in re.findall(r'(\w+)=("[^"]*"|[^,]*)', auth[0][22:]))
        alg = p.get("algorithm", "MD5")
        h = lambda s: hashlib.new("sha256" if alg.upper().startswith("SHA-256") else "md5", s.encode()).hexdigest()
        ha1 = h("%s:%s:secret pass" % (p["username"], p["realm"]))
        if alg.lower().endswith("-sess"):
            ha1 = h("%s:%s:%s" % (ha1, p["nonce"], p["cnonce"]))
        qop = p.get("qop")
        body = req.split(b"\r\n\r\n", 1)[1].decode()
        ha2 = h("%s:%s:%s" % (method, p["uri"], h(body))) if qop == "auth-int" else h("%s:%s" % (method, p["uri"]))
        want = h("%s:%s:%s:%s:%s:%s" % (ha1, p["nonce"], p["nc"], p["cnonce"], qop, ha2)) if qop else h("%s:%s:%s" % (ha1, p["nonce"], ha2))
        ok = want == p["response"] and p["uri"] == uri and p["username"] == "ann"
        send(conn, "HTTP/1.1 %s\r\nContent-Length: 0\r\n\r\n" % ("200 OK" if ok else "403 Bad"))
CHALLENGES = [
    'Digest realm="r0", nonce="n0"',
    'Digest realm="r1", nonce="n1", qop="auth"',
    'Digest realm="r2", nonce="n2", qop="auth,auth-int", algorithm=SHA-256',
    'Digest realm="r3", nonce="n3", qop="auth", algorithm=MD5-sess, opaque="o3"',
    'Digest realm="r4", nonce="n4", qop="auth", algorithm=SHA-256-sess',
    'Digest realm="r5", nonce="n5", qop="auth-int"',
]
)";

// Plays the login by hand for each challenge: a request without credentials, the 401, then a
// second request that answers the challenge on the same connection. The number in the path picks
// the entry of CHALLENGES, so the loop bound has to match the length of that list.
TEST(HttpDigestPeer, ServerAcceptsEachForm)
{
	script_server server(digest_check_script);
	if (!server.start()) {
		if (in_ci())
			FAIL() << "the scripted server did not start";
		GTEST_SKIP() << "python3 is missing";
	}
	for (int i = 0; i < 6; i++) {
		SCOPED_TRACE(i);
		vorn_iri *iri = vorn_iri_parse(server.url(std::to_string(i)).c_str(), nullptr);
		vorn_http_connection *conn = nullptr;
		ASSERT_EQ(vorn_http_open(&conn, iri), 0);
		vorn_http_request *req = vorn_http_create_request(iri, "POST");
		// The body is a heap copy to which the test keeps no pointer, so it goes to the request,
		// and each request needs a copy of its own.
		vorn_http_request_set_body(req, nullptr, static_cast<char *>(vorn_memdup("x=1", 3)), 3);
		ASSERT_EQ(vorn_http_send_request(conn, req), 0);
		vorn_http_response *resp = vorn_http_get_response(conn);
		ASSERT_NE(resp, nullptr);
		ASSERT_EQ(resp->code, 401);
		vorn_http_request *retry = vorn_http_create_request(iri, "POST");
		// The retry has to carry the same body: with qop auth-int, as in the last challenge, the
		// server includes a hash of the body it received in the value it checks.
		vorn_http_request_set_body(retry, nullptr, static_cast<char *>(vorn_memdup("x=1", 3)), 3);
		// The challenge is taken from the first response's own list, so that response may be freed
		// only after this call.
		vorn_http_add_credentials(retry, static_cast<vorn_http_challenge *>(vorn_vector_get(resp->challenges, 0)),
			"ann", "secret pass", 0);
		vorn_http_free_response(&resp);
		ASSERT_EQ(vorn_http_send_request(conn, retry), 0);
		resp = vorn_http_get_response(conn);
		ASSERT_NE(resp, nullptr);
		// The server says 200 only if the hash, the uri and the user name all match; a wrong
		// answer gives 403.
		EXPECT_EQ(resp->code, 200);
		vorn_http_free_response(&resp);
		vorn_http_free_request(&retry);
		vorn_http_free_request(&req);
		vorn_http_close(&conn);
		vorn_iri_free(&iri);
	}
}

} // namespace
