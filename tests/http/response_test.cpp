// Response header blocks parsed into the response record: the status line, the
// fields the library understands, repeated and hostile headers.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using vorn::test::log_capture;

namespace {

// Feeds header text to the response parser and checks the record it returns, or the null and the
// log message it gives for a malformed block. parsed keeps its own writable copy of the text
// beside the result and frees the record when it goes out of scope. Further tests hand single name
// and value pairs to vorn_http_parse_header_line, which reports by return code whether a field was
// taken. The last two tests run both entry points with failing allocations.
struct parsed {
	explicit parsed(std::string text) : buf(std::move(text))
	{
		// The zero becomes part of the string's contents, so the parser finds an end even for an
		// empty text.
		buf.push_back(0);
		resp = vorn_http_parse_response_header(buf.data());
	}
	~parsed() { vorn_http_free_response(&resp); }
	std::string buf;
	vorn_http_response *resp;
};

// A length of 0 that was sent and no length at all both leave content_length at 0; only the flag
// tells them apart.
bool has_length(const vorn_http_response *r)
{
	return r->flags & VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH;
}

TEST(HttpResponseHeader, StatusLines)
{
	// Without a Connection field, keep_alive follows the version: 1 for HTTP/1.1 and 2.0, 0 for
	// 1.0 and ICY. The Connection rows show the field overriding that default both ways.
	struct Case {
		const char *text;
		int code, major, minor, keep_alive;
		const char *reason;
	};
	// The long phrase is cut after 31 characters, at "far lon", and the blanks before its HTTP are
	// skipped. An ICY line has no version, so major and minor stay 0.
	static const Case cases[] = {
		{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, 1, 1, 1, "OK"},
		{"HTTP/1.0 404", 404, 1, 0, 0, ""},
		// The reason phrase is never taken from the next line.
		{"HTTP/1.0 404\r\nConnection: keep-alive\r\n", 404, 1, 0, 1, ""},
		{"HTTP/1.1 200 OK\r\nConnection: close\r\n", 200, 1, 1, 0, "OK"},
		{"HTTP/1.1 301 Moved Permanently\n", 301, 1, 1, 1, "Moved Permanently"},
		{"HTTP/2.0 204\r\n", 204, 2, 0, 1, ""},
		{"  HTTP/1.1 200 A reason phrase that is far longer than 31 bytes\r\n", 200, 1, 1, 1,
			"A reason phrase that is far lon"},
		{"ICY 200 OK\r\nicy-metaint: 8192\r\n", 200, 0, 0, 0, "OK"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		parsed p(c.text);
		ASSERT_TRUE(p.resp);
		EXPECT_EQ(p.resp->code, c.code);
		EXPECT_EQ(p.resp->major, c.major);
		EXPECT_EQ(p.resp->minor, c.minor);
		EXPECT_EQ(p.resp->keep_alive, c.keep_alive);
		EXPECT_STREQ(p.resp->reason, c.reason);
	}
	parsed icy("ICY 200 OK\r\nicy-metaint: 8192\r\n");
	EXPECT_EQ(icy.resp->icy_metaint, 8192);
	parsed ten("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
	EXPECT_EQ(ten.resp->content_length, 10u);
	EXPECT_TRUE(has_length(ten.resp));
}

TEST(HttpResponseHeader, NoStatusLine)
{
	// A status code is exactly three digits, so 2000, 20 and signed numbers fail. It must also
	// stand on the line of the version, which rules out the row with 200 on the second line, and
	// the protocol name is case-sensitive.
	static const char *const texts[] = {
		"<html><body>hello</body></html>", "", "HTTP/1.1 2000 OK\r\n", "HTTP/1.1 20 OK\r\n",
		"HTTP/1.1 -200 OK\r\n", "HTTP/1.1 +20 OK\r\n", "HTTP/x.1 200 OK\r\n", "HTTP/1. 200\r\n",
		"http/1.1 200 OK\r\n", "ICY\r\n", "ICY abc\r\n", "HTTP/1.1\r\n200 OK\r\n",
		// Status codes outside 100 to 599.
		"HTTP/1.1 000 X\r\n", "HTTP/1.1 099 X\r\n", "HTTP/1.1 600 X\r\n", "HTTP/1.0 999\r\n", "ICY 600 OK\r\n",
	};
	for (const char *t : texts) {
		SCOPED_TRACE(t);
		log_capture errors;
		parsed p(t);
		EXPECT_EQ(p.resp, nullptr);
		// The whole log is compared, so one message and nothing besides it may be written.
		EXPECT_EQ(errors.all(), "HTTP response header not found\n");
	}
}

TEST(HttpResponseHeader, FoldingAndLineEnds)
{
	// The ETag value ends at its first blank, so the folded "b" is dropped, and the field after
	// the fold is still recognised.
	parsed crlf("HTTP/1.1 200 OK\r\nETag: a\r\n b\r\nContent-Type: text/html\r\n\r\nETag: late\r\n");
	ASSERT_TRUE(crlf.resp);
	EXPECT_STREQ(crlf.resp->etag, "a");
	EXPECT_STREQ(crlf.resp->content_type, "text/html");

	// The folded value: line break turned into blanks (three with CR LF, two with LF).
	parsed folded("HTTP/1.1 302 Found\r\nLocation: a\r\n b\r\n");
	EXPECT_STREQ(folded.resp->location, "a   b");
	parsed lf("HTTP/1.1 302 Found\nLocation: a\n b\n");
	EXPECT_STREQ(lf.resp->location, "a  b");

	// A final line without LF is still read; a line without colon is no field.
	parsed last("HTTP/1.1 200 OK\r\nbogus line\r\nContent-Length: 7");
	EXPECT_EQ(last.resp->content_length, 7u);
	EXPECT_TRUE(has_length(last.resp));
}

TEST(HttpResponseHeader, RepeatedFields)
{
	// The status is a redirect because Location and Link are ignored otherwise. Repeats follow
	// three rules: Content-Type, Content-Disposition, ETag and Location keep the first value;
	// Content-Encoding, Connection, Strict-Transport-Security and icy-metaint take the last;
	// links, digests, challenges and cookies are collected in lists.
	parsed p("HTTP/1.1 302 Found\r\n"
		"Content-Type: text/html; charset=utf-8\r\nContent-Type: text/plain\r\n"
		"Content-Disposition: attachment; filename=\"a.txt\"\r\nContent-Disposition: attachment; filename=b\r\n"
		"ETag: \"1\"\r\nETag: \"2\"\r\n"
		"Location: /first\r\nLocation: /second\r\n"
		"Content-Length: 5\r\nContent-Length: 5\r\n"
		"Content-Encoding: gzip\r\nContent-Encoding: deflate\r\n"
		"Transfer-Encoding: chunked\r\n"
		"Connection: close\r\nConnection: keep-alive\r\n"
		"Strict-Transport-Security: max-age=10\r\nStrict-Transport-Security: max-age=600; includeSubDomains\r\n"
		"Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
		"X-Archive-Orig-Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n"
		"icy-metaint: 1\r\nicy-metaint: 2\r\n"
		"Link: </a.iso>; rel=duplicate; pri=1\r\nLink: </b.iso>; rel=duplicate; pri=2\r\n"
		"Digest: SHA-256=abc=\r\nDigest: MD5=def\r\n"
		"WWW-Authenticate: Basic realm=\"x\"\r\nProxy-Authenticate: Negotiate\r\n"
		"SET-COOKIE: a=1\r\nset-cookie: b=2; Path=/\r\nSet-Cookie: =\r\n"
		"Content-Security-Policy: default-src 'self'\r\n"
		"Content: x\r\nContent-Types: x\r\n\r\n");
	vorn_http_response *r = p.resp;
	ASSERT_TRUE(r);
	EXPECT_STREQ(r->content_type, "text/html");
	// The charset belongs to the Content-Type that was kept; the second one, without a charset,
	// does not clear it.
	EXPECT_STREQ(r->charset, "utf-8");
	EXPECT_STREQ(r->filename, "a.txt");
	EXPECT_STREQ(r->etag, "\"1\"");
	EXPECT_STREQ(r->location, "/first");
	EXPECT_EQ(r->content_length, 5u);
	EXPECT_TRUE(has_length(r));
	EXPECT_EQ(r->content_encoding, VORN_ENCODING_DEFLATE);
	EXPECT_EQ(r->transfer_encoding, 1);
	EXPECT_EQ(r->keep_alive, 1);
	EXPECT_EQ(r->hsts_maxage, 600);
	EXPECT_EQ(r->hsts_include_subdomains, 1);
	EXPECT_TRUE(r->flags & VORN_HTTP_RESPONSE_HSTS_SEEN);
	EXPECT_TRUE(r->flags & VORN_HTTP_RESPONSE_CSP_SEEN);
	// 784198177 is the Monday of X-Archive-Orig-Last-Modified, 86400 seconds after the Sunday in
	// Last-Modified, so the archive field coming later replaces the plain one.
	EXPECT_EQ(r->last_modified, 784198177);
	EXPECT_EQ(r->icy_metaint, 2);
	ASSERT_EQ(vorn_vector_size(r->links), 2);
	EXPECT_STREQ(static_cast<vorn_http_link *>(vorn_vector_get(r->links, 1))->uri, "/b.iso");
	ASSERT_EQ(vorn_vector_size(r->digests), 2);
	EXPECT_STREQ(static_cast<vorn_http_digest *>(vorn_vector_get(r->digests, 0))->value, "abc=");
	// The rejected challenge stays in the list, without a scheme.
	ASSERT_EQ(vorn_vector_size(r->challenges), 2);
	// WWW-Authenticate and Proxy-Authenticate share this one list.
	EXPECT_STREQ(static_cast<vorn_http_challenge *>(vorn_vector_get(r->challenges, 0))->auth_scheme, "Basic");
	EXPECT_EQ(static_cast<vorn_http_challenge *>(vorn_vector_get(r->challenges, 1))->auth_scheme, nullptr);
	// Three cookie lines were sent, in three spellings of the name; the one holding just "="
	// yields no cookie.
	EXPECT_EQ(vorn_vector_size(r->cookies), 2);
}

// A negative max-age makes the header invalid: it is not seen, so nobody applies it
// as max-age 0 (which would remove the host's policy), and it leaves an earlier
// valid header as it was.
TEST(HttpResponseHeader, NegativeHstsMaxAgeIsIgnored)
{
	// The valid includeSubDomains does not rescue the header.
	parsed alone("HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=-1; includeSubDomains\r\n\r\n");
	EXPECT_FALSE(alone.resp->flags & VORN_HTTP_RESPONSE_HSTS_SEEN);
	EXPECT_EQ(alone.resp->hsts_maxage, 0);
	parsed after("HTTP/1.1 200 OK\r\nStrict-Transport-Security: max-age=600; includeSubDomains\r\n"
		"Strict-Transport-Security: max-age=-5\r\n\r\n");
	EXPECT_TRUE(after.resp->flags & VORN_HTTP_RESPONSE_HSTS_SEEN);
	EXPECT_EQ(after.resp->hsts_maxage, 600);
	// The second header has no includeSubDomains, so a 1 here shows that it did not even reset
	// this part of the earlier policy.
	EXPECT_EQ(after.resp->hsts_include_subdomains, 1);
}

// Also pins the return codes of the single-field parser: 0 for a field taken, -1 for one that is
// unknown, does not apply to this status or has a bad status value, and VORN_ERR_INVALID_VALUE for
// a null name or value.
TEST(HttpResponseHeader, LocationAndLinkOnlyInRedirects)
{
	parsed p("HTTP/1.1 200 OK\r\nLocation: /x\r\nLink: </y>; rel=duplicate\r\n");
	EXPECT_EQ(p.resp->location, nullptr);
	EXPECT_EQ(p.resp->links, nullptr);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, "Location", 8, "/x", 2), -1);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, "X-Unknown", 9, "v", 1), -1);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, "ETag", 4, "\"e\"", 3), 0);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, nullptr, 0, "v", 1), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, "ETag", 4, nullptr, 0), VORN_ERR_INVALID_VALUE);
	// Name and value need not end in a NUL.
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, ":statusXX", 7, "3041", 3), 0);
	// The lengths cut ":statusXX" to ":status" and "3041" to 304; reading past them would have
	// given another name and a four-digit code.
	EXPECT_EQ(p.resp->code, 304);
	// Unlike ordinary field names, which match in any case, :status is accepted in lower case
	// only.
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, ":STATUS", 7, "200", 3), -1);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, ":status", 7, "2x0", 3), -1);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, ":status", 7, "2000", 4), -1);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, ":status", 7, "600", 3), -1);
	EXPECT_EQ(vorn_http_parse_header_line(p.resp, ":status", 7, "099", 3), -1);
	// None of the refused values changed the code stored before.
	EXPECT_EQ(p.resp->code, 304);
}

// A Content-Length that cannot frame the body makes the whole block malformed
// (RFC 9112 section 6.3); a list of equal values counts as that value.
TEST(HttpResponseHeader, InvalidContentLength)
{
	// 18446744073709551615 is the largest 64-bit unsigned number; it is refused although it would
	// fit into 64 bits. In the lists, an empty item spoils the whole value just as a differing one
	// does.
	static const char *const invalid[] = {
		"abc", "-1", "+5", "", "5 5", "5x", "0x10", "99999999999999999999999", "18446744073709551615",
		"5, 6", "5,", ",5", "5,,5", "5, 5x",
	};
	for (const char *v : invalid) {
		SCOPED_TRACE(v);
		log_capture errors;
		// An invalid length costs the caller the whole record, not just the field, and is logged
		// under its own message rather than as a missing header.
		parsed p(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + v + "\r\n\r\n");
		EXPECT_EQ(p.resp, nullptr);
		EXPECT_EQ(errors.all(), "Invalid Content-Length in the response header\n");
	}
	// Two different values, also when a third repeats one of them.
	parsed two("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\nContent-Length: 5\r\n");
	EXPECT_EQ(two.resp, nullptr);
	struct Case { const char *lines; size_t length; };
	// Blanks and tabs around a value or a comma do not count. Equality is required across lines as
	// well as inside a list, as in the last row, where three zeros on two lines make one length of
	// 0 that still counts as sent.
	static const Case equal[] = {
		{"Content-Length:  12 \r\nContent-Length: 12\r\n", 12},
		{"Content-Length: 5, 5\r\n", 5},
		{"Content-Length: 7,7 ,\t7\r\n", 7},
		{"Content-Length: 0, 0\r\nContent-Length: 0\r\n", 0},
	};
	for (const auto &c : equal) {
		SCOPED_TRACE(c.lines);
		parsed p(std::string("HTTP/1.1 200 OK\r\n") + c.lines);
		ASSERT_TRUE(p.resp);
		EXPECT_TRUE(has_length(p.resp));
		EXPECT_EQ(p.resp->content_length, c.length);
		EXPECT_EQ(p.resp->keep_alive, 1);
	}
}

TEST(HttpResponseHeader, HostileBlocks)
{
	// A value far longer than the stack copy, many lines, control bytes and 8-bit
	// bytes in names and values: parsed without harm.
	std::string big = "HTTP/1.1 200 OK\r\nETag: " + std::string(100000, 'e') + "\r\n";
	// Two thousand unknown fields with control and 8-bit bytes in their values; they have to be
	// passed over without losing the record.
	for (int i = 0; i < 2000; i++)
		big += "X-" + std::to_string(i) + ": \x01\xff\t v\r\n";
	// Leaves the regular form step by step: 8-bit bytes as a name, an empty name, a bare colon,
	// and a known field with no value followed by a blank folded line.
	big += "\xff\xfe: x\r\n: empty name\r\n:\r\nContent-Type:\r\n \r\n";
	parsed p(big);
	ASSERT_TRUE(p.resp);
	// The long value is stored in full, not cut to the size of some fixed buffer.
	EXPECT_EQ(std::strlen(p.resp->etag), 100000u);

	// Folded lines directly after the status line have no field to continue. Only the survival of
	// the record is checked, not what becomes of the indented Content-Length.
	parsed only_folds("HTTP/1.1 200 OK\r\n \r\n \r\n\tContent-Length: 3\r\n");
	EXPECT_TRUE(only_folds.resp);
	// Freeing accepts a missing pointer as well as a pointer to a null record.
	vorn_http_free_response(nullptr);
	vorn_http_response *none = nullptr;
	vorn_http_free_response(&none);
}

// A response comes back whole or not at all: one that lost a cookie, a challenge
// or a pin to a failed allocation is not the response the server sent.
TEST(HttpResponseHeader, TortureParse)
{
	// One block with many of the fields that need memory, under a redirect status so that Location
	// and Link are stored too. X-Long is an unknown field with a value of 400 characters.
	const std::string text = "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\n"
		"Location: /next\r\nETag: \"x\"\r\nLink: </a>; rel=duplicate\r\nDigest: MD5=abc\r\n"
		"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nSet-Cookie: a=b; Path=/\r\n"
		"Public-Key-Pins: max-age=10; pin-sha256=\"AAAA\"\r\nContent-Disposition: attachment; filename=f\r\n"
		"Strict-Transport-Security: max-age=600\r\nX-Long: " + std::string(400, 'v') + "\r\n\r\n";
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		// The parser takes a writable pointer, so each run gets a fresh copy and cannot be
		// affected by what an earlier run did to the text.
		std::string copy = text;
		vorn_http_response *r = vorn_http_parse_response_header(copy.data());
		// Null is allowed only after a failed allocation. If a record does come back, the checks
		// below apply in full, even when an allocation failed and was worked around.
		if (!r) {
			EXPECT_TRUE(run.failed());
			return;
		}
		EXPECT_EQ(r->code, 302);
		EXPECT_STREQ(r->content_type, "text/html");
		EXPECT_STREQ(r->charset, "utf-8");
		EXPECT_STREQ(r->location, "/next");
		EXPECT_STREQ(r->etag, "\"x\"");
		EXPECT_STREQ(r->filename, "f");
		EXPECT_EQ(vorn_vector_size(r->links), 1);
		EXPECT_EQ(vorn_vector_size(r->digests), 1);
		EXPECT_EQ(vorn_vector_size(r->cookies), 1);
		ASSERT_EQ(vorn_vector_size(r->challenges), 1);
		// The two parameters are realm and nonce; the scheme Digest is not counted among them.
		EXPECT_EQ(vorn_hashmap_size(static_cast<vorn_http_challenge *>(vorn_vector_get(r->challenges, 0))->params), 2);
		ASSERT_TRUE(r->hpkp);
		EXPECT_EQ(vorn_hpkp_get_n_pins(r->hpkp), 1);
		EXPECT_EQ(r->hsts_maxage, 600);
		vorn_http_free_response(&r);
	});
}

// Each field that needs memory: -2 whenever an allocation failed, 0 otherwise, and
// nothing half-stored is left behind.
TEST(HttpResponseHeader, HeaderLineReportsLostFields)
{
	struct Case { const char *name, *value; };
	static const Case cases[] = {
		{"Location", "/next"},
		{"Content-Type", "text/html; charset=utf-8"},
		{"ETag", "\"x\""},
		{"Set-Cookie", "a=b; Path=/p; Domain=example.com; Expires=Sun, 06 Nov 2044 08:49:37 GMT"},
		{"Link", "</a>; rel=duplicate; type=\"t/x\""},
		{"Digest", "SHA-256=abc="},
		{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"},
		{"Proxy-Authenticate", "Basic realm=\"r\""},
		{"Content-Disposition", "attachment; filename=\"caf%E9\""},
		{"Public-Key-Pins", "max-age=10; pin-sha256=\"AAAA\"; pin-sha256=\"BBBB\""},
		{"Strict-Transport-Security", "max-age=600; includeSubDomains"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		vorn::test::torture([&](const vorn::test::torture_run &run) {
			// The record itself comes from the library's allocator and so may be the allocation
			// that fails, in which case there is nothing to test. Zeroed memory gives the null
			// pointers and clear flags that the checks below start from.
			auto *r = static_cast<vorn_http_response *>(vorn_calloc_fn(1, sizeof(vorn_http_response)));
			if (!r)
				return;
			// Without a redirect status, Location and Link would return -1 and never reach their
			// allocations.
			r->code = 302;
			int rc = vorn_http_parse_header_line(r, c.name, std::strlen(c.name), c.value, std::strlen(c.value));
			// Stricter than the tests above: here a failed allocation may not be worked around
			// silently, it has to be reported.
			EXPECT_EQ(rc, run.failed() ? VORN_ERR_NO_MEMORY : 0);
			if (rc) {
				// A field made of several parts is undone as a whole. If the charset of the
				// Content-Type row cannot be stored, the content type may not stay behind either.
				EXPECT_FALSE(r->content_type || r->charset || r->location || r->etag || r->filename || r->hpkp);
				// Lists that were never created are null here and have to count as empty; a cookie
				// or challenge that was only partly read may not be in its list.
				EXPECT_EQ(vorn_vector_size(r->cookies) + vorn_vector_size(r->links) + vorn_vector_size(r->digests) +
					vorn_vector_size(r->challenges), 0);
				EXPECT_FALSE(r->flags & VORN_HTTP_RESPONSE_HSTS_SEEN);
			}
			vorn_http_free_response(&r);
		});
	}
}

} // namespace
