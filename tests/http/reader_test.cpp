// Reading responses from a scripted server: replies split at every byte, interim
// answers, bodies by length, chunked and until close, hostile framing, timeouts,
// keep-alive and pipelining, and the decoder's workaround for gzip files.
#include "http/connection.h"
#include "support/alloc_hooks.h"
#include "support/http_peers.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using vorn::test::log_capture;
using vorn::test::script_server;

namespace {

using vorn::test::iri_ptr;

// One request on its own connection, or on *keep when given (opened when NULL).
struct fetch {
	// Runs the whole exchange while constructing: open if needed, send, then read the response. It
	// stops at the first step that fails, so rc holds the result of the last open or send and resp
	// stays NULL. A test therefore has to check resp before it looks inside.
	fetch(const script_server &s, const std::string &path, const char *method = "GET", int timeout = 5000,
		vorn_http_connection **keep = nullptr, uint8_t flags = 0)
	{
		iri_ptr iri(s.url(path));
		// Later steps go through this one pointer. With keep, the connection is stored in the
		// caller's variable and own stays NULL, which is why the destructor closes only what the
		// fetch opened for itself.
		conn_slot = keep ? keep : &own;
		if (!*conn_slot) {
			rc = vorn_http_open(conn_slot, iri.p);
			if (rc)
				return;
		}
		// Set for each fetch, also on a reused connection, so a timeout from an earlier request
		// does not carry over.
		vorn_tcp_set_timeout((*conn_slot)->tcp, timeout);
		req = vorn_http_create_request(iri.p, method);
		req->flags |= flags;
		rc = vorn_http_send_request(*conn_slot, req);
		if (rc == 0)
			resp = vorn_http_get_response(*conn_slot);
	}
	~fetch()
	{
		// The response goes first because it points to its request. Closing own comes last and
		// does nothing for a connection the caller keeps.
		vorn_http_free_response(&resp);
		vorn_http_free_request(&req);
		vorn_http_close(&own);
	}
	// Copies by length, so compressed bodies with NUL bytes inside arrive whole. A missing
	// response and a missing body look the same here, hence the separate checks of resp in the
	// tests.
	std::string body() const
	{
		return resp && resp->body ? std::string(resp->body->data, resp->body->length) : "";
	}
	// Reads resp without a check: call it only after resp was found to be set.
	bool mismatch() const { return resp->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH; }

	int rc = -1;
	vorn_http_connection *own = nullptr, **conn_slot = nullptr;
	vorn_http_request *req = nullptr;
	vorn_http_response *resp = nullptr;
};

// A Python literal of the bytes.
std::string py(const std::string &bytes)
{
	// Writing each byte as \xNN means that quotes, backslashes and line breaks in a reply need no
	// escaping of their own; "ok" becomes b'\x6f\x6b'.
	std::string out = "b'";
	// Unsigned on purpose: where char is signed, 0xff would be widened to a negative int and
	// printed as ffffffff, more than the small buffer can hold.
	for (unsigned char c : bytes) {
		char esc[8];
		snprintf(esc, sizeof esc, "\\x%02x", c);
		out += esc;
	}
	return out + "'";
}

// A server that answers connection n with reply, cut in two at byte n % length
// (each part on its own, with a pause between them).
std::string split_script(const std::string &reply)
{
	// The pause makes it likely that the two parts reach the client in separate reads. The server
	// then waits for the client to close, so the end of the body has to be found from its framing
	// and not from the connection ending.
	return "REPLY = " + py(reply) + "\n"
		"def handle(conn, n):\n"
		"    read_request(conn)\n"
		"    cut = n % len(REPLY)\n"
		"    send(conn, REPLY[:cut])\n"
		"    if cut:\n"
		"        import time; time.sleep(0.003)\n"
		"    send(conn, REPLY[cut:])\n"
		"    wait_closed(conn)\n";
}

// Sends the same reply to each request on a connection. With close_after the server hangs up after
// the first one, which gives bodies without a length their end and cuts short those that promised
// more.
std::string answer_script(const std::string &reply, bool close_after = false)
{
	return "REPLY = " + py(reply) + "\n"
		"def handle(conn, n):\n"
		"    while read_request(conn):\n"
		"        send(conn, REPLY)\n" +
		std::string(close_after ? "        conn.close()\n        return\n" : "");
}

TEST(HttpReader, EverySplitPosition)
{
	struct Case { const char *name; std::string reply, body; };
	// The chunked reply carries a chunk extension and a trailer line, and the interim one puts two
	// 1xx answers before the real one, so the cuts also fall inside the parts the reader has to
	// skip.
	const Case cases[] = {
		{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
		{"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
			"5;ext=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n", "hello world"},
		{"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\n"
			"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
		{"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "ok"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// One server for each reply, because the place of the cut depends on how many connections
		// the server has seen.
		script_server server(split_script(c.reply));
		ASSERT_TRUE(server.start());
		// The server picks the cut from its own connection number; the variable only labels the
		// pass. As each fetch opens a new connection, as many fetches as the reply has bytes cover
		// each position once.
		for (size_t cut = 0; cut < c.reply.size(); cut++) {
			SCOPED_TRACE(cut);
			fetch f(server, "x");
			ASSERT_TRUE(f.resp);
			EXPECT_EQ(f.resp->code, 200);
			EXPECT_EQ(f.body(), c.body);
			EXPECT_FALSE(f.mismatch());
			// Reusable after the fetch, which means the reader knew exactly where the response
			// ended.
			EXPECT_EQ(f.resp->keep_alive, 1);
		}
	}
}

TEST(HttpReader, BodyRules)
{
	struct Case {
		const char *name, *method;
		std::string reply, body;
		size_t content_length;
		int keep_alive;
	};
	// Where no body is allowed, content_length still reports the header: 1000 for HEAD, 4 for the
	// 204. Without a length header it is the number of bytes received, 13 for "until the end".
	// That row is also the one response that can't be followed by another on its connection.
	const Case cases[] = {
		{"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "", 1000, 1},
		{"204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\n", "", 4, 1},
		{"304", "GET", "HTTP/1.1 304 Not Modified\r\n\r\n", "", 0, 1},
		{"416", "GET", "HTTP/1.1 416 Range Not Satisfiable\r\n\r\n", "", 0, 1},
		{"404 body", "GET", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "gone", 4, 1},
		{"length 0", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 0, 1},
		{"until close", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end", 13, 0},
		{"POST keeps the encoded length", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc", 3, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// The server closes after its reply, which the body without a length needs. The keep_alive
		// of 1 in the other rows is thus drawn from the response itself and not from the state of
		// the socket.
		script_server server(answer_script(c.reply, true));
		ASSERT_TRUE(server.start());
		fetch f(server, "x", c.method);
		ASSERT_TRUE(f.resp);
		EXPECT_EQ(f.body(), c.body);
		EXPECT_EQ(f.resp->content_length, c.content_length);
		EXPECT_EQ(f.resp->keep_alive, c.keep_alive);
		EXPECT_FALSE(f.mismatch());
		EXPECT_GT(f.resp->finish_time, 0);
	}
}

TEST(HttpReader, CutAndMalformedBodies)
{
	struct Case {
		const char *name;
		std::string reply, body, error;
	};
	// Sizes are hexadecimal: "80000000" is 2147483648, one more than a 32-bit int holds, and "10"
	// promises 16 bytes of which ten arrive. The number with many digits would wrap to 3 in 64
	// bits, exactly the length of "abc", so a reader that ignored the overflow would take it for a
	// valid chunk. The error texts are only the start of a message when the address follows.
	const Case cases[] = {
		{"short body", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789", "0123456789",
			"Just got 10 of 20 bytes (http://127.0.0.1/x)\n"},
		{"negative chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n-5\r\nxxxxx\r\n0\r\n\r\n",
			"abc", "Failed to convert chunk size '-5' ("},
		{"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n", "",
			"Failed to convert chunk size '' ("},
		{"garbage chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n", "",
			"Failed to convert chunk size '3x' ("},
		{"chunk overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc\r\n", "",
			"Chunk size overflow: 80000000 ("},
		{"chunk overflow, many digits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
			"100000000000000000003\r\nabc\r\n", "", "Chunk size overflow: "},
		{"chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY4\r\nmore\r\n0\r\n\r\n",
			"abc", "Expected end-of-chunk not found ("},
		{"chunked cut by close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789", "0123456789",
			"Chunked body ended early after 10 bytes ("},
		{"chunk line past its bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e') +
			"\r\na\r\n0\r\n\r\n", "", "Chunk size line too long ("},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		script_server server(answer_script(c.reply, true));
		ASSERT_TRUE(server.start());
		log_capture errors;
		// Declared outside the inner block so that the connection outlives the fetch and can be
		// tried again below.
		vorn_http_connection *conn = nullptr;
		{
			fetch f(server, "x", "GET", 5000, &conn);
			ASSERT_TRUE(f.resp);
			EXPECT_EQ(f.body(), c.body);
			// Data received before the fault is still handed over, and only the flag tells that it
			// is not the whole body.
			EXPECT_TRUE(f.mismatch());
			EXPECT_EQ(f.resp->keep_alive, 0);
			EXPECT_NE(errors.all().find(c.error), std::string::npos) << errors.all();
		}
		// Its framing is lost: the connection refuses a further request.
		iri_ptr iri(server.url("y"));
		vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
		EXPECT_EQ(vorn_http_send_request(conn, req), -1);
		vorn_http_free_request(&req);
		vorn_http_close(&conn);
	}
}

TEST(HttpReader, HeaderFailures)
{
	struct Case { const char *name; std::string script, error; };
	// The first header has 300 * 1024 = 307200 bytes in one line, beyond the bound of 262144. The
	// hundred interim answers are each well formed, so only a limit on their number can end that
	// loop.
	const Case cases[] = {
		{"header past its bound", answer_script("HTTP/1.1 200 OK\r\nX: " + std::string(300 * 1024, 'h') + "\r\n\r\n"),
			"Response header larger than 262144 bytes"},
		{"closed inside the header", answer_script("HTTP/1.1 200 OK\r\nContent-Le", true), ""},
		{"not HTTP", answer_script("SSH-2.0-OpenSSH\r\n\r\n", true), "HTTP response header not found"},
		{"endless interim answers", "def handle(conn, n):\n    read_request(conn)\n"
			"    send(conn, b'HTTP/1.1 100 Continue\\r\\n\\r\\n' * 100)\n    wait_closed(conn)\n",
			"Too many interim responses"},
		{"silent server", "def handle(conn, n):\n    read_request(conn)\n    wait_closed(conn)\n",
			"Timed out waiting for the response header"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		script_server server(c.script);
		ASSERT_TRUE(server.start());
		log_capture errors;
		// The short timeout matters for the silent server, where nothing else would end the wait.
		fetch f(server, "x", "GET", 300);
		// Sending worked; the failure belongs to reading the response, which is why rc stays 0
		// while resp is NULL.
		EXPECT_EQ(f.rc, 0);
		EXPECT_EQ(f.resp, nullptr);
		EXPECT_NE(errors.all().find(c.error), std::string::npos) << errors.all();
		EXPECT_EQ(vorn_http_get_response(f.own), nullptr); // nothing pending any more
	}
}

// Header lines and a chunk-size line from the peer reach the logs with their
// control bytes escaped, the header's line breaks kept.
TEST(HttpReader, PeerTextIsLoggedEscaped)
{
	script_server server(answer_script("HTTP/1.1 200 OK\r\nX-Evil: \x1b[2J\x07 \xc2\x9b\r\n"
		"Transfer-Encoding: chunked\r\n\r\nz\x1b\r\n", true));
	ASSERT_TRUE(server.start());
	// Two captures at different levels, as the header text is logged for debugging while the bad
	// chunk size is reported as an error.
	log_capture debug(VORN_LOG_DEBUG), errors(VORN_LOG_ERROR);
	fetch f(server, "x");
	// The last two escaped bytes, c2 9b, are the UTF-8 form of the control character U+009B, so it
	// is not enough to escape bytes below 0x20. CR LF becomes a single LF in the log.
	EXPECT_NE(debug.all().find("HTTP/1.1 200 OK\nX-Evil: \\x1b[2J\\x07 \\xc2\\x9b\nTransfer-Encoding: chunked\n"),
		std::string::npos) << debug.all();
	EXPECT_NE(errors.all().find("Failed to convert chunk size 'z\\x1b'"), std::string::npos) << errors.all();
}

// A timeout is not the end of a body: the response fails instead of passing a cut
// body as complete, whatever the framing.
TEST(HttpReader, TimeoutInsideBodies)
{
	// Backslashes are doubled because these texts are pasted into a Python literal, and Python
	// turns them into CR and LF. The chunk size 64 is hexadecimal for 100, the same amount the
	// first head announces.
	static const char *const heads[] = {
		"HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n",
		"HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n64\\r\\n",
		"HTTP/1.0 200 OK\\r\\n\\r\\n",
	};
	for (const char *head : heads) {
		SCOPED_TRACE(head);
		// Seven bytes of body follow the head and then the server stays silent without closing,
		// for longer than the client is willing to wait.
		script_server server(std::string("def handle(conn, n):\n    read_request(conn)\n"
			"    send(conn, b'") + head + "partial')\n    wait_closed(conn, 5)\n");
		ASSERT_TRUE(server.start());
		log_capture errors;
		fetch f(server, "x", "GET", 300);
		// No response at all, unlike a body cut by a closed connection, which is delivered with
		// its mismatch flag.
		EXPECT_EQ(f.resp, nullptr);
		EXPECT_NE(errors.all().find("Timed out reading the body"), std::string::npos) << errors.all();
	}
}

TEST(HttpReader, KeepAliveAndPipelining)
{
	// The counter i lives as long as one connection, so "body 5" can only come from the fifth
	// request on it. For /pipe the first request releases all three answers in one write, and the
	// server reads the other two requests afterwards.
	script_server server(
		"def handle(conn, n):\n"
		"    i = 0\n"
		"    while True:\n"
		"        r = read_request(conn)\n"
		"        if not r:\n"
		"            return\n"
		"        record(r.split(b'\\r\\n')[0] + b'\\n')\n"
		"        if b'/pipe' in r:\n"
		"            send(conn, b'HTTP/1.1 200 OK\\r\\nContent-Length: 1\\r\\n\\r\\nA'\n"
		"                       b'HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1\\r\\nB\\r\\n0\\r\\n\\r\\n'\n"
		"                       b'HTTP/1.1 204 No Content\\r\\n\\r\\n')\n"
		"            read_request(conn); read_request(conn)\n"
		"            continue\n"
		"        i += 1\n"
		"        body = b'body %d' % i\n"
		"        send(conn, b'HTTP/1.1 200 OK\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body) + body)\n");
	ASSERT_TRUE(server.start());
	vorn_http_connection *conn = nullptr;
	for (int i = 1; i <= 5; i++) {
		fetch f(server, "k" + std::to_string(i), "GET", 5000, &conn);
		ASSERT_TRUE(f.resp);
		EXPECT_EQ(f.body(), "body " + std::to_string(i));
		EXPECT_EQ(f.resp->keep_alive, 1);
	}
	EXPECT_EQ(server.connections(), 1);

	// Three requests sent before any answer is read; the answers come in one write.
	iri_ptr iri(server.url("pipe"));
	// All three are sent before the first read, so the connection has to remember which requests
	// are waiting and in what order.
	vorn_http_request *reqs[3];
	for (auto &r : reqs) {
		r = vorn_http_create_request(iri.p, "GET");
		ASSERT_EQ(vorn_http_send_request(conn, r), 0);
	}
	const char *bodies[] = {"A", "B", ""};
	// The answers use three framings in a row: a length, chunks and no body. Reading one byte too
	// many or too few in one of them would spoil the next, as they arrived together.
	for (int i = 0; i < 3; i++) {
		vorn_http_response *resp = vorn_http_get_response(conn);
		ASSERT_TRUE(resp) << i;
		// Answers are matched to requests by order alone, since HTTP/1.1 puts nothing in a
		// response that names its request.
		EXPECT_EQ(resp->req, reqs[i]);
		EXPECT_EQ(resp->body ? std::string(resp->body->data, resp->body->length) : "", bodies[i]);
		vorn_http_free_response(&resp);
		vorn_http_free_request(&reqs[i]);
	}
	vorn_http_close(&conn);
	EXPECT_EQ(server.connections(), 1);
}

// Counters are global because the statistics callback receives no user pointer. The address of
// header_calls doubles as the user data for the header callback.
int header_calls;
int stats_calls;

int count_header(vorn_http_response *resp, void *data)
{
	header_calls++;
	// The pointer given at registration must come back unchanged.
	EXPECT_EQ(data, &header_calls);
	EXPECT_EQ(resp->code, 200);
	return 0;
}

// Counts only the calls that carry a response.
int count_stats(vorn_http_connection *, vorn_http_response *resp)
{
	stats_calls += resp != nullptr;
	return 0;
}

TEST(HttpReader, KeptHeaderCallbacksAndSinks)
{
	script_server server(answer_script("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nServer: s\r\n"
		"Content-Length: 6\r\n\r\nabcdef"));
	ASSERT_TRUE(server.start());
	iri_ptr iri(server.url("x"));
	vorn_http_connection *conn = nullptr;
	ASSERT_EQ(vorn_http_open(&conn, iri.p), 0);
	vorn_tcp_set_timeout(conn->tcp, 5000);
	vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
	vorn_http_request_set_int(req, VORN_HTTP_KEEP_HEADER, 1);
	// The server sends a 100 before the 200, so a count of one further down also shows that
	// interim answers don't reach this callback.
	vorn_http_request_set_header_cb(req, count_header, &header_calls);
	std::string got;
	// With a body callback the bytes go to the sink instead of the response, which is why
	// resp->body is expected to be NULL while content_length still says 6.
	vorn_http_request_set_body_cb(req, [](vorn_http_response *, void *data, const char *p, size_t n) {
		static_cast<std::string *>(data)->append(p, n);
		return 0;
	}, &got);
	// This setting belongs to the library and not to the connection, so it is in force only around
	// this one exchange.
	vorn_server_set_stats_callback(count_stats);
	ASSERT_EQ(vorn_http_send_request(conn, req), 0);
	vorn_http_response *resp = vorn_http_get_response(conn);
	// Cleared before the response is checked, since a failing assertion leaves the test at once
	// and would keep the callback active for later tests.
	vorn_server_set_stats_callback(nullptr);
	ASSERT_TRUE(resp);
	EXPECT_EQ(got, "abcdef");
	EXPECT_EQ(resp->body, nullptr);
	EXPECT_EQ(resp->content_length, 6u);
	ASSERT_TRUE(resp->header);
	// The kept text starts at the final status line, without the interim answer, and ends with the
	// last header line; the blank line after it is left out.
	EXPECT_EQ(std::string(resp->header->data, resp->header->length),
		"HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 6\r\n");
	EXPECT_EQ(header_calls, 1);
	EXPECT_EQ(stats_calls, 1);
	EXPECT_GE(req->header_read_time, req->sent_time);
	vorn_http_free_response(&resp);

	// Without keep_header the header text is not kept.
	vorn_http_request *plain = vorn_http_create_request(iri.p, "GET");
	ASSERT_EQ(vorn_http_send_request(conn, plain), 0);
	resp = vorn_http_get_response(conn);
	ASSERT_TRUE(resp);
	EXPECT_EQ(resp->header, nullptr);
	EXPECT_EQ(std::string(resp->body->data, resp->body->length), "abcdef");
	vorn_http_free_response(&resp);
	vorn_http_free_request(&plain);
	vorn_http_free_request(&req);
	vorn_http_close(&conn);
}

TEST(HttpReader, GzipFilesAndDecoding)
{
	// The same gzip bytes, announced as a coding, for a .tgz name, an application/gzip
	// type and a .gz name followed by a query.
	script_server server(
		"import gzip\n"
		"Z = gzip.compress(b'decoded text ' * 100)\n"
		"def handle(conn, n):\n"
		"    while True:\n"
		"        r = read_request(conn)\n"
		"        if not r:\n"
		"            return\n"
		"        ctype = b'application/gzip' if b'/typed' in r else b'text/plain'\n"
		"        if b'/chunked' in r:\n"
		"            body = b''.join(b'%x\\r\\n' % len(Z[i:i+7]) + Z[i:i+7] + b'\\r\\n' for i in range(0, len(Z), 7))\n"
		"            send(conn, b'HTTP/1.1 200 OK\\r\\nContent-Encoding: gzip\\r\\nTransfer-Encoding: chunked\\r\\n'\n"
		"                 b'Content-Type: ' + ctype + b'\\r\\n\\r\\n' + body + b'0\\r\\n\\r\\n')\n"
		"        else:\n"
		"            send(conn, b'HTTP/1.1 200 OK\\r\\nContent-Encoding: gzip\\r\\nContent-Length: %d\\r\\n'\n"
		"                 b'Content-Type: ' % len(Z) + ctype + b'\\r\\n\\r\\n' + Z)\n");
	ASSERT_TRUE(server.start());
	// The expected plain text, 100 times 13 characters, built the same way as in the script.
	std::string text;
	for (int i = 0; i < 100; i++)
		text += "decoded text ";
	struct Case { const char *path; bool decoded; };
	// A file whose name ends in .tgz or .gz, in any case, stays compressed, and so does one served
	// as application/gzip. With a query behind it the name no longer ends in .gz, so that body is
	// decoded. The chunked row delivers the stream in pieces of seven bytes, so the decoder has to
	// keep its state from chunk to chunk.
	static const Case cases[] = {
		{"plain", true}, {"chunked", true}, {"file.tgz", false}, {"file.GZ", false}, {"typed", false},
		{"file.gz?x=1", true},
	};
	vorn_http_connection *conn = nullptr;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		fetch f(server, c.path, "GET", 5000, &conn);
		ASSERT_TRUE(f.resp);
		if (c.decoded) {
			EXPECT_EQ(f.body(), text);
			EXPECT_EQ(f.resp->content_encoding, VORN_ENCODING_GZIP);
		} else {
			// 1f 8b is the signature every gzip file starts with, so the body was passed on as it
			// came. The encoding is then reported as identity, so that nobody tries to decode it
			// again.
			EXPECT_EQ(f.body().substr(0, 2), "\x1f\x8b");
			EXPECT_EQ(f.resp->content_encoding, VORN_ENCODING_IDENTITY);
		}
	}
	vorn_http_close(&conn);
}

// A body whose content coding does not decode, or whose compressed stream stops
// early, is flagged: what reached the sink is not what the server sent.
TEST(HttpReader, BrokenContentCodingIsFlagged)
{
	// Content-Length matches the shortened body in each case, so the transfer itself is complete
	// and only the decoder can notice the damage. Dropping four bytes from a gzip stream removes
	// the length field of its trailer, and dropping three from the zlib stream breaks its
	// checksum; in both cases the data before it is intact.
	script_server server(
		"import gzip, zlib\n"
		"Z = gzip.compress(b'decoded text ' * 1000)\n"
		"BODIES = {b'/whole': (b'gzip', Z), b'/corrupt': (b'gzip', b'\\x1f\\x8b\\x08\\x00' + b'\\xff' * 60),\n"
		"    b'/cut': (b'gzip', Z[:len(Z) // 2]), b'/cut-trailer': (b'gzip', Z[:-4]),\n"
		"    b'/cut-deflate': (b'deflate', zlib.compress(b'x' * 5000)[:-3])}\n"
		"def handle(conn, n):\n"
		"    while True:\n"
		"        r = read_request(conn)\n"
		"        if not r:\n"
		"            return\n"
		"        coding, body = BODIES[r.split(b' ')[1]]\n"
		"        send(conn, b'HTTP/1.1 200 OK\\r\\nContent-Encoding: ' + coding + b'\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body) + body)\n");
	ASSERT_TRUE(server.start());
	for (const char *path : {"whole", "corrupt", "cut", "cut-trailer", "cut-deflate"}) {
		SCOPED_TRACE(path);
		bool whole = !std::strcmp(path, "whole");
		log_capture errors;
		// A new connection each time, because the broken bodies leave theirs unusable for a
		// further request.
		fetch f(server, path);
		ASSERT_TRUE(f.resp);
		EXPECT_EQ(f.resp->code, 200);
		EXPECT_EQ(f.mismatch(), !whole);
		EXPECT_EQ(f.resp->keep_alive, whole);
		// The message names the resource without its leading slash. It must appear for a broken
		// body and must not for the whole one.
		std::string report = std::string("Decompress failed [host: 127.0.0.1 - resource: ") + path + "]\n";
		EXPECT_EQ(errors.all().find(report) != std::string::npos, !whole) << errors.all();
		if (whole) {
			// 1000 times the 13 characters of "decoded text ".
			EXPECT_EQ(f.body().size(), 13000u);
		}
	}
}

TEST(HttpReader, TortureWholeFetch)
{
	script_server server(answer_script("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
		"Set-Cookie: a=b\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
	ASSERT_TRUE(server.start());
	// Built before the runs start, so that failures are injected into the fetch and not into its
	// setup.
	iri_ptr iri(server.url("x"));
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_http_connection *conn = nullptr;
		int rc = vorn_http_open(&conn, iri.p);
		// A local server that is up leaves a failed allocation as the only accepted reason for not
		// connecting, and the slot must still be NULL because nothing closes it on this path.
		if (rc) {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(conn, nullptr);
			return;
		}
		vorn_tcp_set_timeout(conn->tcp, 5000);
		vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
		vorn_http_response *resp = nullptr;
		if (req && vorn_http_send_request(conn, req) == 0)
			resp = vorn_http_get_response(conn);
		// Three outcomes are accepted: the complete body if nothing failed, otherwise no response,
		// or one that is either flagged or complete.
		if (!run.failed()) {
			ASSERT_TRUE(resp);
			EXPECT_EQ(std::string(resp->body->data, resp->body->length), "hello world");
		} else if (resp) {
			// What passes as a whole body is the whole body.
			if (!(resp->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH)) {
				ASSERT_TRUE(resp->body);
				EXPECT_EQ(std::string(resp->body->data, resp->body->length), "hello world");
			}
		}
		// After a failure some of these are still NULL, so the release functions are called with
		// empty slots too.
		vorn_http_free_response(&resp);
		vorn_http_free_request(&req);
		vorn_http_close(&conn);
	});
}

} // namespace

namespace {

// Secrets stay on the wire as they are and show as "*" in the debug copy; with
// debug_skip_body the copy ends before the body.
TEST(HttpSend, DebugCopyHidesSecretsAndBody)
{
	// The request is recorded as it arrived, which lets the test compare the wire and the log for
	// the same bytes.
	script_server server(
		"def handle(conn, n):\n"
		"    r = read_request(conn)\n"
		"    record(r)\n"
		"    send(conn, b'HTTP/1.1 204 No Content\\r\\n\\r\\n')\n"
		"    wait_closed(conn)\n");
	ASSERT_TRUE(server.start());
	iri_ptr iri(server.url("secret"));
	vorn_http_connection *conn = nullptr;
	ASSERT_EQ(vorn_http_open(&conn, iri.p), 0);
	vorn_tcp_set_timeout(conn->tcp, 5000);
	vorn_http_request *req = vorn_http_create_request(iri.p, "POST");
	vorn_http_add_header(req, "Authorization", "Basic dXNlcjpwYXNz");
	// Spelled in lower case to show that the name is recognised in any case when its value is
	// hidden, while the wire keeps the spelling.
	vorn_http_add_header(req, "proxy-authorization", "Basic cHJveHk6cGFzcw==");
	vorn_http_add_header(req, "Cookie", "session=s3cr3t");
	vorn_http_add_header(req, "X-Plain", "shown");
	// The request takes over the copied buffer: nothing else here frees it. No content type is
	// given, so the expected text has no such header.
	vorn_http_request_set_body(req, nullptr, static_cast<char *>(vorn_memdup("0123456789", 10)), 10);
	req->flags |= VORN_HTTP_REQUEST_DEBUG_SKIP_BODY;
	log_capture debug(VORN_LOG_DEBUG);
	ASSERT_EQ(vorn_http_send_request(conn, req), 0);
	vorn_http_response *resp = vorn_http_get_response(conn);
	ASSERT_TRUE(resp);
	vorn_http_free_response(&resp);
	// The server waits for this close before its handler returns, so the connection is closed
	// before the server is stopped and its record is read.
	vorn_http_close(&conn);
	server.stop();

	std::string port = std::to_string(server.port());
	std::string head = "POST /secret HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
	EXPECT_EQ(server.recorded(), head + "Authorization: Basic dXNlcjpwYXNz\r\n"
		"proxy-authorization: Basic cHJveHk6cGFzcw==\r\nCookie: session=s3cr3t\r\nX-Plain: shown\r\n"
		"Content-Length: 10\r\n\r\n0123456789");
	// The byte count in the log is the size of what was really sent, with the secrets and the
	// body, and not the length of the shortened copy.
	std::string want = "# sent " + std::to_string(server.recorded().size()) + " bytes:\n" + head +
		"Authorization: *\r\nproxy-authorization: *\r\nCookie: *\r\nX-Plain: shown\r\nContent-Length: 10\r\n\r\n"
		"<body skipped>";
	EXPECT_NE(debug.all().find(want), std::string::npos) << debug.all();
	// Searches the whole debug output, since the match above would not notice a secret that is
	// logged a second time elsewhere.
	EXPECT_EQ(debug.all().find("s3cr3t"), std::string::npos);
	EXPECT_EQ(debug.all().find("dXNlcjpwYXNz"), std::string::npos);
	vorn_http_free_request(&req);
}

} // namespace
