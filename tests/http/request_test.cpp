// Request records and the exact request text they put on the wire.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using vorn::test::log_capture;

namespace {

// Builds request records through the library's calls and compares the text they serialise to with
// literal strings, byte for byte. A test parses a URL into an iri_ptr, which frees it at the end
// of its scope, creates a request from it, adds headers and perhaps a body, and lets text_of turn
// the record into a string. Requests are freed by hand, while body bytes come from body_copy and
// are left to the request to release. Refused input is checked through the return value and the
// captured log together, and the last test repeats the whole path with allocations failing.
struct iri_ptr {
	explicit iri_ptr(const char *url) : p(vorn_iri_parse(url, nullptr)) {}
	~iri_ptr() { vorn_iri_free(&p); }
	vorn_iri *p;
};

// Serialises into a buffer that starts with no storage, so its memory comes from the library. A
// negative result becomes "<fail>", which equals no expected text and so fails the caller's
// comparison visibly.
std::string text_of(vorn_http_request *req, int proxied = 0, int port = 80)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	ssize_t n = vorn_http_request_to_buffer(req, &buf, proxied, port);
	// The copy goes by length and has to be made before the buffer is released below.
	std::string s = n < 0 ? "<fail>" : std::string(buf.data, buf.length);
	EXPECT_TRUE(n < 0 || static_cast<size_t>(n) == buf.length);
	vorn_buffer_deinit(&buf);
	return s;
}

// Heap copy of the characters without the closing NUL, so the length has to be passed along
// separately. The tests hand the result to vorn_http_request_set_body and never free it
// themselves.
char *body_copy(const char *s)
{
	return static_cast<char *>(vorn_memdup(s, std::strlen(s)));
}

TEST(HttpRequest, TextTable)
{
	struct Case {
		const char *url, *method;
		int proxied, port;
		const char *header_name, *header_value; // one extra header or NULL
		const char *body;                        // NULL: none
		const char *want;
	};
	// The last row pins the escaping: a blank becomes %20 in the path but + in the query, and a
	// %20 already present is not escaped a second time.
	static const Case cases[] = {
		{"http://example.com/a/b?x=1", "GET", 0, 80, nullptr, nullptr, nullptr,
			"GET /a/b?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"},
		{"http://example.com", "GET", 0, 80, nullptr, nullptr, nullptr,
			"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
		// Absolute form through a proxy names the port also when it is the default.
		{"http://example.com/p", "GET", 1, 80, nullptr, nullptr, nullptr,
			"GET http://example.com:80/p HTTP/1.1\r\nHost: example.com\r\n\r\n"},
		{"https://example.com/p", "HEAD", 1, 443, nullptr, nullptr, nullptr,
			"HEAD https://example.com:443/p HTTP/1.1\r\nHost: example.com\r\n\r\n"},
		// Host carries the port when it is not the scheme's default.
		{"http://example.com:8080/p", "GET", 0, 8080, nullptr, nullptr, nullptr,
			"GET /p HTTP/1.1\r\nHost: example.com:8080\r\n\r\n"},
		{"https://example.com:80/", "GET", 0, 80, nullptr, nullptr, nullptr,
			"GET / HTTP/1.1\r\nHost: example.com:80\r\n\r\n"},
		{"http://[::1]/x", "GET", 0, 80, nullptr, nullptr, nullptr,
			"GET /x HTTP/1.1\r\nHost: [::1]\r\n\r\n"},
		{"http://[::1]:81/x", "GET", 1, 81, nullptr, nullptr, nullptr,
			"GET http://[::1]:81/x HTTP/1.1\r\nHost: [::1]:81\r\n\r\n"},
		// Seven letters of a longer method.
		{"http://h/", "PROPFINDX", 0, 80, nullptr, nullptr, nullptr,
			"PROPFIN / HTTP/1.1\r\nHost: h\r\n\r\n"},
		{"http://h/", "GET", 0, 80, "Accept", "*/*", nullptr,
			"GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"},
		// A value that ends its own line.
		{"http://h/", "GET", 0, 80, "X-A", "v\n", nullptr, "GET / HTTP/1.1\r\nHost: h\r\nX-A: v\n\r\n"},
		{"http://h/", "GET", 0, 80, "X-A", "v\r\n", nullptr, "GET / HTTP/1.1\r\nHost: h\r\nX-A: v\r\n\r\n"},
		{"http://h/", "GET", 0, 80, "X-Empty", "", nullptr, "GET / HTTP/1.1\r\nHost: h\r\nX-Empty: \r\n\r\n"},
		{"http://h/u", "POST", 0, 80, nullptr, nullptr, "0123456789",
			"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"},
		// A caller's Content-Length (any case) is the only one.
		{"http://h/u", "POST", 0, 80, "content-length", "3", "abc",
			"POST /u HTTP/1.1\r\nHost: h\r\ncontent-length: 3\r\n\r\nabc"},
		// Without a body a caller's Content-Length is just a header.
		{"http://h/u", "POST", 0, 80, "Content-Length", "0", nullptr,
			"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"},
		{"http://h/u", "POST", 0, 80, nullptr, nullptr, "",
			"POST /u HTTP/1.1\r\nHost: h\r\n\r\n"},
		{"http://h/a%20b/c d?q=a b", "GET", 0, 80, nullptr, nullptr, nullptr,
			"GET /a%20b/c%20d?q=a+b HTTP/1.1\r\nHost: h\r\n\r\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		iri_ptr iri(c.url);
		ASSERT_TRUE(iri.p);
		vorn_http_request *req = vorn_http_create_request(iri.p, c.method);
		ASSERT_TRUE(req);
		// Only the name decides whether a header is added; the X-Empty row has an empty value and
		// still expects its line.
		if (c.header_name) {
			ASSERT_EQ(vorn_http_add_header(req, c.header_name, c.header_value), 0);
		}
		// An empty string is not NULL, so that row does set a body, of length 0, and expects
		// neither a Content-Length nor a blank body after the header.
		if (c.body)
			vorn_http_request_set_body(req, nullptr, body_copy(c.body), std::strlen(c.body));
		EXPECT_EQ(text_of(req, c.proxied, c.port), c.want);
		vorn_http_free_request(&req);
		// The free function takes the address of the pointer and clears it, which makes a second
		// call on the same variable harmless.
		EXPECT_EQ(req, nullptr);
	}
}

// A caller's Host does not replace the generated one: both lines go out, the generated one first.
// The rest follow in the order of the calls, whichever of the three ways added them.
TEST(HttpRequest, HeadersKeepOrderAndRepeats)
{
	iri_ptr iri("http://h/");
	vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
	ASSERT_TRUE(req);
	EXPECT_EQ(vorn_http_add_header(req, "Host", "other"), 0);
	EXPECT_EQ(vorn_http_add_header_printf(req, "X-N", "%d-%s", 7, "x"), 0);
	vorn_http_header_param p{"X-P", "q"};
	EXPECT_EQ(vorn_http_add_header_param(req, &p), 0);
	// The type given with the body becomes a Content-Type line after the headers added so far, and
	// the computed length comes last.
	vorn_http_request_set_body(req, "text/plain", body_copy("hi"), 2);
	EXPECT_EQ(text_of(req), "GET / HTTP/1.1\r\nHost: h\r\nHost: other\r\nX-N: 7-x\r\nX-P: q\r\n"
				"Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
	vorn_http_free_request(&req);
}

// Caller text must not become other request lines: header names and methods are
// HTTP tokens, and a value holds a line break only as its own line end.
TEST(HttpRequest, HeadersAndMethodsThatWouldSplitTheRequest)
{
	// error is the part of the log message to look for; it tells a refused value from a refused
	// name.
	struct Case { const char *name, *value, *error; };
	// A lone CR at the end is refused, although "v\n" and "v\r\n" are accepted in the table above,
	// because it is no line end. In "a\n\n" one break is the value's own end and the other would
	// close the header block early.
	static const Case refused[] = {
		{"X-A", "a\r\nInjected: 1", "CR or LF"}, {"X-A", "a\nb", "CR or LF"}, {"X-A", "a\rb", "CR or LF"},
		{"X-A", "a\r", "CR or LF"}, {"X-A", "\r\n\r\n", "CR or LF"}, {"X-A", "a\n\n", "CR or LF"},
		{"X-A", "a\r\nb\r\n", "CR or LF"},
		{"X\r\nB", "v", "not an HTTP token"}, {"X\n", "v", "not an HTTP token"}, {"", "v", "not an HTTP token"},
		{"X A", "v", "not an HTTP token"}, {"X:A", "v", "not an HTTP token"}, {"X\tA", "v", "not an HTTP token"},
		{"X\x7f", "v", "not an HTTP token"}, {"X\x01", "v", "not an HTTP token"},
		{"X\xc3\xa9", "v", "not an HTTP token"}, {"(X)", "v", "not an HTTP token"},
	};
	iri_ptr iri("http://h/");
	vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
	ASSERT_TRUE(req);
	for (const auto &c : refused) {
		// PrintToString escapes the control bytes, so a failing row stays readable in the test
		// output.
		SCOPED_TRACE(testing::PrintToString(std::string(c.name) + "|" + c.value));
		log_capture errors;
		// Plain, formatted and parameter adding must refuse alike, or one of them would be a way
		// around the check.
		EXPECT_EQ(vorn_http_add_header(req, c.name, c.value), VORN_ERR_INVALID_VALUE);
		EXPECT_EQ(vorn_http_add_header_printf(req, c.name, "%s", c.value), VORN_ERR_INVALID_VALUE);
		vorn_http_header_param param{c.name, c.value};
		EXPECT_EQ(vorn_http_add_header_param(req, &param), VORN_ERR_INVALID_VALUE);
		EXPECT_NE(errors.all().find(c.error), std::string::npos) << errors.all();
	}
	// The refused headers left nothing behind: the single entry is the Host line that the request
	// was created with.
	EXPECT_EQ(vorn_vector_size(req->headers), 1);
	EXPECT_EQ(text_of(req), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
	// Every token byte is taken in a name.
	EXPECT_EQ(vorn_http_add_header(req, "!#$%&'*+-.^_`|~09azAZ", "v"), 0);
	vorn_http_free_request(&req);

	// Refusal yields a null request, so there is nothing to free in this loop. "GET /x" has to
	// fail because its blank would let the method supply a request target of its own.
	for (const char *method : {"G\r\nX:y", "GET /x", "", "G ET", "GE\tT", "GET\n", "G:T", "\x80"}) {
		SCOPED_TRACE(testing::PrintToString(std::string(method)));
		log_capture errors;
		EXPECT_EQ(vorn_http_create_request(iri.p, method), nullptr);
		EXPECT_NE(errors.all().find("Request method refused"), std::string::npos);
	}
	req = vorn_http_create_request(iri.p, "M-SEARCH");
	ASSERT_TRUE(req);
	// The record keeps seven characters of the method, so the eight of M-SEARCH lose their H. The
	// hyphen is a token character and passes.
	EXPECT_STREQ(req->method, "M-SEARC");
	vorn_http_free_request(&req);
}

TEST(HttpRequest, KeysAndTheirErrors)
{
	iri_ptr iri("http://h/");
	vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
	ASSERT_TRUE(req);
	vorn_http_request_set_int(req, VORN_HTTP_KEEP_HEADER, 7);
	// An integer option is held as one bit of flags, so the 7 set above reads back as 1.
	EXPECT_EQ(vorn_http_request_get_int(req, VORN_HTTP_KEEP_HEADER), 1);
	EXPECT_EQ(vorn_http_request_get_int(req, VORN_HTTP_IGNORE_LENGTH), 0);
	vorn_http_request_set_int(req, VORN_HTTP_IGNORE_LENGTH, 1);
	vorn_http_request_set_int(req, VORN_HTTP_KEEP_HEADER, 0);
	// Compares the whole flags word: clearing one option must leave the other one set and no
	// further bit behind.
	EXPECT_EQ(req->flags, VORN_HTTP_REQUEST_IGNORE_LENGTH);
	// Only the address of x is used, so it needs no value.
	int x;
	vorn_http_request_set_ptr(req, VORN_HTTP_USER_DATA, &x);
	EXPECT_EQ(vorn_http_request_get_ptr(req, VORN_HTTP_USER_DATA), &x);
	{
		// A key of the wrong kind is treated like an unknown one. The getters answer -1 or null;
		// the setters return nothing, so the log is their only sign. The messages are compared in
		// call order, each with the number of the key passed.
		log_capture errors;
		EXPECT_EQ(vorn_http_request_get_int(req, VORN_HTTP_USER_DATA), -1);
		vorn_http_request_set_int(req, 1, 1);
		EXPECT_EQ(vorn_http_request_get_ptr(req, VORN_HTTP_KEEP_HEADER), nullptr);
		vorn_http_request_set_ptr(req, 5, nullptr);
		EXPECT_EQ(errors.messages(), (std::vector<std::string>{
			"vorn_http_request_get_int: Unknown key 2019 (or value must not be an integer)\n",
			"vorn_http_request_set_int: Unknown key 1 (or value must not be an integer)\n",
			"vorn_http_request_get_ptr: Unknown key 2009 (or value must not be an integer)\n",
			"vorn_http_request_set_ptr: Unknown key 5 (or value must not be an integer)\n"}));
	}
	// The refused setters did not touch the options set before.
	EXPECT_EQ(req->flags, VORN_HTTP_REQUEST_IGNORE_LENGTH);
	vorn_http_free_request(&req);
	// req is already null here, and the next call passes no pointer at all; both must do nothing.
	vorn_http_free_request(&req);
	vorn_http_free_request(nullptr);
}

// The long path is checked by its complete text. The short one is checked by address: its escaped
// resource and host must lie in the arrays inside the record, without separate memory.
TEST(HttpRequest, LongResourceLeavesInlineStorage)
{
	std::string path(5000, 'a');
	iri_ptr iri(("http://h/" + path).c_str());
	vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
	ASSERT_TRUE(req);
	EXPECT_EQ(text_of(req), "GET /" + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
	vorn_http_free_request(&req);
	iri_ptr small("http://h/x");
	req = vorn_http_create_request(small.p, "GET");
	EXPECT_EQ(req->escaped_resource.data, req->esc_resource_buf);
	EXPECT_EQ(req->escaped_host.data, req->esc_host_buf);
	vorn_http_free_request(&req);
}

// Each run builds and serialises the same request. whole keeps the text of the first run without a
// failed allocation, and runs with a failure that went unreported are compared with it, so such a
// clean run has to come first.
TEST(HttpRequest, TortureBuildAndSerialise)
{
	iri_ptr iri("http://example.com:8080/some/path?q=1");
	ASSERT_TRUE(iri.p);
	std::string whole;
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_http_request *req = vorn_http_create_request(iri.p, "POST");
		// A null request is acceptable only if an allocation failed. Nothing else exists yet at
		// this point, so returning leaks nothing.
		if (!req) {
			EXPECT_TRUE(run.failed());
			return;
		}
		int rc = vorn_http_add_header(req, "Accept", "*/*");
		// rc gathers errors by OR, so it only tells zero from non-zero and is no longer a
		// particular error code. The format gives 300 characters, 299 zeros and a 5.
		rc |= vorn_http_add_header_printf(req, "X-Long", "%0300d", 5);
		rc |= vorn_http_add_header(req, "Content-Type", "text/plain");
		char *body = body_copy("body");
		// A lost body is recorded in rc, so the text of this run is not held against the whole
		// one.
		if (!body)
			rc = VORN_ERR_NO_MEMORY;
		vorn_http_request_set_body(req, nullptr, body, 4);
		vorn_buffer buf;
		// Sixteen bytes cannot hold even the request line, so the serialiser has to move from this
		// array to larger memory, which is one more place for an allocation to fail.
		char small[16];
		vorn_buffer_init(&buf, small, sizeof small);
		ssize_t n = vorn_http_request_to_buffer(req, &buf, 0, 8080);
		if (!run.failed()) {
			EXPECT_EQ(rc, 0);
			ASSERT_GT(n, 0);
			if (whole.empty())
				whole.assign(buf.data, buf.length);
			EXPECT_EQ(std::string(buf.data, buf.length), whole);
		} else if (rc == 0 && n >= 0) {
			// A failure that was worked around; a cut text never passes as whole.
			EXPECT_EQ(std::string(buf.data, buf.length), whole);
		}
		// On success the text ends in a NUL exactly at the returned length, also after a failure
		// that was worked around.
		if (n >= 0) {
			EXPECT_EQ(std::strlen(buf.data), static_cast<size_t>(n));
		}
		vorn_buffer_deinit(&buf);
		vorn_http_free_request(&req);
	});
}

} // namespace
