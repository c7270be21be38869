// The IRI parser: parts, schemes and ports, user parts, hosts and their checks,
// the safe URI, clone and release, the scheme switch and the IP-literal test.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using vorn::test::log_capture;

std::string str(const char *s)
{
	return s ? s : "(null)";
}

struct iri_ptr {
	vorn_iri *p;
	explicit iri_ptr(vorn_iri *iri) : p(iri) {}
	~iri_ptr() { vorn_iri_free(&p); }
	vorn_iri *operator->() const { return p; }
	explicit operator bool() const { return p; }
};

TEST(IriParse, Parts)
{
	struct Case {
		const char *url;
		const char *uri, *user, *password, *host, *path, *query, *fragment;
		int scheme;
		unsigned port;
		int flags;
	};
	const char *N = nullptr;
	const Case cases[] = {
		{"HTTPS://Host:8443/a/../b?x+y#f%20g", "HTTPS://Host:8443/a/../b?x+y#f%20g", N, N, "host", "b",
			"x y", "f g", 1, 8443, VORN_IRI_PORT_GIVEN},
		{" \t\r\n http://h/p", "http://h/p", N, N, "h", "p", N, N, 0, 80, 0},
		{"http://h/p ", "http://h/p ", N, N, "h", "p ", N, N, 0, 80, 0},
		{"host/dir/file", "http://host/dir/file", N, N, "host", "dir/file", N, N, 0, 80, 0},
		{"host:8080", "http://host:8080", N, N, "host", N, N, N, 0, 8080, VORN_IRI_PORT_GIVEN},
		{"http:host", "http:host", N, N, "host", N, N, N, 0, 80, 0},
		{"http:///host/x", "http:///host/x", N, N, "host", "x", N, N, 0, 80, 0},
		{"http://user:pw:x@host/", "http://user:pw:x@host/", "user", "pw:x", "host", "", N, N, 0, 80, 0},
		{"http://user@host/", "http://user@host/", "user", N, "host", "", N, N, 0, 80, 0},
		{"http://[::1]:8080/x", "http://[::1]:8080/x", N, N, "::1", "x", N, N, 0, 8080,
			VORN_IRI_PORT_GIVEN | VORN_IRI_HOST_IS_IP},
		{"http://[::1]junk/x", "http://[::1]junk/x", N, N, "::1", "x", N, N, 0, 80, VORN_IRI_HOST_IS_IP},
		{"http://127.0.0.1/", "http://127.0.0.1/", N, N, "127.0.0.1", "", N, N, 0, 80, VORN_IRI_HOST_IS_IP},
		{"http://h:abc/x", "http://h:abc/x", N, N, "h", "x", N, N, 0, 80, 0},
		{"http://h:80x/", "http://h:80x/", N, N, "h", "", N, N, 0, 80, VORN_IRI_PORT_GIVEN},
		// Split first, then decode: an encoded "@" or ":" stays in its part.
		{"http://a%40b@host/", "http://a%40b@host/", "a@b", N, "host", "", N, N, 0, 80, 0},
		{"http://me%40mail.com:secret@host.com/", "http://me%40mail.com:secret@host.com/", "me@mail.com",
			"secret", "host.com", "", N, N, 0, 80, 0},
		{"http://user:p%40ss@host.com/", "http://user:p%40ss@host.com/", "user", "p@ss", "host.com", "", N, N,
			0, 80, 0},
		{"http://u%3Ax:p%3Aw@h/", "http://u%3Ax:p%3Aw@h/", "u:x", "p:w", "h", "", N, N, 0, 80, 0},
		{"http://a@b@h/", "http://a@b@h/", "a@b", N, "h", "", N, N, 0, 80, 0},
		{"http://[%3A%3A1]/", "http://[%3A%3A1]/", N, N, "::1", "", N, N, 0, 80, VORN_IRI_HOST_IS_IP},
		{"http://h%2Ex/", "http://h%2Ex/", N, N, "h.x", "", N, N, 0, 80, 0},
		{"http://h/a%20b/./c//d", "http://h/a%20b/./c//d", N, N, "h", "a b/c/d", N, N, 0, 80, 0},
		{"http://h/?a%20b", "http://h/?a%20b", N, N, "h", "", "a%20b", N, 0, 80, 0},
		{"http://h?q#f", "http://h?q#f", N, N, "h", N, "q", "f", 0, 80, 0},
		{"http://h#f?x", "http://h#f?x", N, N, "h", N, N, "f?x", 0, 80, 0},
		{"https://h/", "https://h/", N, N, "h", "", N, N, 1, 443, 0},
		{"http://h/a%00b#x%00y", "http://h/a%00b#x%00y", N, N, "h", "a%00b", N, "x%00y", 0, 80, 0},
		{"http://h:65535/", "http://h:65535/", N, N, "h", "", N, N, 0, 65535, VORN_IRI_PORT_GIVEN},
		// A decoded "?" is an ordinary byte of the path: no ".." may survive behind it.
		{"http://h/x/%3F/../../../etc", "http://h/x/%3F/../../../etc", N, N, "h", "etc", N, N, 0, 80, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		iri_ptr iri(vorn_iri_parse(c.url, nullptr));
		ASSERT_TRUE(iri);
		EXPECT_EQ(str(iri->uri), str(c.uri));
		EXPECT_EQ(str(iri->userinfo), str(c.user));
		EXPECT_EQ(str(iri->password), str(c.password));
		EXPECT_EQ(str(iri->host), str(c.host));
		EXPECT_EQ(str(iri->path), str(c.path));
		EXPECT_EQ(str(iri->query), str(c.query));
		EXPECT_EQ(str(iri->fragment), str(c.fragment));
		EXPECT_EQ(iri->scheme, c.scheme);
		EXPECT_EQ(iri->port, c.port);
		EXPECT_EQ(iri->flags, c.flags);
		if (!c.user) {
			EXPECT_EQ(iri->safe_uri, iri->uri);
		}
	}
}

// Every URL that parses can be written back (connection part, "/", escaped
// resource) so that it parses to the same host, port, path and query: no decoded
// byte of one part may turn into a delimiter of another. A query is compared as it
// goes on the wire: it is never decoded, and its control bytes are escaped there.
std::string escaped(const vorn_iri *iri)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_iri_get_escaped_resource(iri, &buf);
	std::string text = buf.data;
	vorn_buffer_deinit(&buf);
	return text;
}

TEST(IriParse, WritesBackToTheSameParts)
{
	const char *urls[] = {
		"http://h/p", "https://User:Pw@Example.COM:8443/a/b/../c?x=1&y=2#f",
		"http://me%40mail.com:secret@host.com/", "http://user:p%40ss@host.com/x",
		"http://[::1]:8080/x?y", "http://[2001:DB8::1]/", "http://%3A%3A1/", "http://127.0.0.1:81",
		"http://h/a%2Fb/%3F%23/c?q%23=%2F#frag%20x", "http://h/a b/c+d?e f+g",
		"http://h/%00/%25/x", "http://h/a/%2E%2E/b", "http://h/.%2E/b", "http://h//a//b/",
		"http://m\xFCnchen.de/stra\xDF""e?\xE9=1", "http://xn--mnchen-3ya.de/",
		"http://h/\xE4\xF6\xFC?\xE4", "http://h/@/:;,=!$&'()*", "http://h/%5C/x",
		"h:8080/x?a", "http:host/x", "http://h?q", "http://h#f", "http://h/?", "http://h/#",
		"http://\xFF.com/", "http://h/p%0D%0A/x?a%0D", "http://a.b-c.d/\x7F", "h?\x0B\x01x",
	};
	for (const char *url : urls) {
		SCOPED_TRACE(url);
		iri_ptr iri(vorn_iri_parse(url, nullptr));
		ASSERT_TRUE(iri);
		vorn_buffer buf;
		vorn_buffer_init(&buf, nullptr, 0);
		vorn_iri_get_connection_part(iri.p, &buf);
		vorn_buffer_memcat(&buf, "/", 1);
		vorn_iri_get_escaped_resource(iri.p, &buf);
		std::string written = buf.data;
		vorn_buffer_deinit(&buf);
		SCOPED_TRACE(written);
		// The parts are UTF-8 now.
		iri_ptr again(vorn_iri_parse(written.c_str(), "utf-8"));
		ASSERT_TRUE(again);
		EXPECT_EQ(str(again->host), str(iri->host));
		EXPECT_EQ(again->port, iri->port);
		EXPECT_EQ(str(again->path), iri->path ? iri->path : "");
		std::string resource = escaped(iri.p), query = str(iri->query);
		if (query.find_first_of("\x01\x0B\x7F") == std::string::npos) {
			EXPECT_EQ(str(again->query), query);
		}
		EXPECT_EQ(escaped(again.p), resource);
	}
}

TEST(IriParse, MsizeAndOneBlock)
{
	iri_ptr with(vorn_iri_parse("http://h/abc", nullptr));
	ASSERT_TRUE(with);
	EXPECT_EQ(with->msize, std::strlen("http://h/abc") + 1);
	iri_ptr without(vorn_iri_parse("h/abc", nullptr));
	ASSERT_TRUE(without);
	EXPECT_EQ(without->msize, std::strlen("h/abc") + 9);

	vorn::test::alloc_hooks hooks;
	vorn_iri *iri = vorn_iri_parse("https://example.com:8443/a/b?q=1#top", nullptr);
	ASSERT_NE(iri, nullptr);
	EXPECT_EQ(hooks.allocations(), 1) << "an ASCII URL without user part is one block";
	auto *block = reinterpret_cast<const char *>(iri);
	EXPECT_EQ(iri->uri, block + sizeof(vorn_iri));
	for (const char *part : {iri->host, iri->path, iri->query, iri->fragment})
		EXPECT_TRUE(part >= block + sizeof(vorn_iri) + iri->msize && part < block + sizeof(vorn_iri) + 2 * iri->msize);
	vorn_iri_free(&iri);
	EXPECT_EQ(iri, nullptr);
	EXPECT_EQ(hooks.live(), 0);
}

TEST(IriParse, Rejected)
{
	struct Case {
		const char *url;
		int channel;          // where the message goes, 0 for none
		const char *message;
	};
	const Case cases[] = {
		{"", 0, nullptr},
		{" \t\n", 0, nullptr},
		{"ftp://host/", VORN_LOG_DEBUG, "Unsupported scheme in 'ftp://host/'\n"},
		{"mailto:x", VORN_LOG_DEBUG, "Unsupported scheme in 'mailto:x'\n"},
		{"c:/x", VORN_LOG_DEBUG, "Unsupported scheme in 'c:/x'\n"},
		// A URL from a redirect reaches the log with its control bytes escaped.
		{"javascript:\x1b[2J\x07", VORN_LOG_DEBUG, "Unsupported scheme in 'javascript:\\x1b[2J\\x07'\n"},
		{"http://h\x1b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://h\\x1b/'\n"},
		{"http://h:0/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http://h:65536/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		// 4294967376 would wrap to 80 in 32 bits.
		{"http://h:4294967376/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http://[::1]:99999/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		// A port is plain digits: decoded, these would name port 80, not 8 or the default.
		{"http://h:8%30/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http://h:%38%30/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http://[::1]:8%30/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http://[::1]%3A80/", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http:///", VORN_LOG_ERROR, "Missing host/domain in URI 'http:///'\n"},
		{"http://?q", VORN_LOG_ERROR, "Missing host/domain in URI 'http://?q'\n"},
		// An empty host is no host.
		{"http://:8080/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://:8080/'\n"},
		{"http://user@/", VORN_LOG_ERROR, "Missing host/domain in URI 'http:///'\n"},
		{"http://[]/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://[]/'\n"},
		// Hosts that would be written back as another host, or not at all.
		{"http://evil.example%2F.good.example/a", VORN_LOG_ERROR,
			"Missing host/domain in URI 'http://evil.example%2F.good.example/a'\n"},
		{"http://h%3F/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://h%3F/'\n"},
		{"http://h%23/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://h%23/'\n"},
		{"http://a%40b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://b/'\n"},
		{"http://a%2525b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%2525b/'\n"},
		{"http://a%zzb/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%zzb/'\n"},
		{"http://a%5Cb/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%5Cb/'\n"},
		{"http://a\\b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a\\b/'\n"},
		{"http://a%3A81/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%3A81/'\n"},
		{"http://[a:b]:81/p", VORN_LOG_ERROR, "Missing host/domain in URI 'http://[a:b]:81/p'\n"},
		// What follows the first ":" counts as the port, and it holds escapes.
		{"http://%5B::1%5D:82/p", VORN_LOG_ERROR, "Port number must be in the range 1..65535\n"},
		{"http://[host]/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://[host]/'\n"},
		{"http://[127.0.0.1]/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://[127.0.0.1]/'\n"},
		// Hosts that could smuggle a line or a blank into a Host header or CONNECT line.
		{"http://a%0Db/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%0Db/'\n"},
		{"http://a%20b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%20b/'\n"},
		{"http://a%09b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%09b/'\n"},
		{"http://a%7Fb/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%7Fb/'\n"},
		{"http://a b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a b/'\n"},
		// A password never reaches a log, whichever "@" ends the user part.
		{"ftp://u:secret@host/", VORN_LOG_DEBUG, "Unsupported scheme in 'ftp://host/'\n"},
		{"http://u:secret@a%0Ab/x@y", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%0Ab/x@y'\n"},
		{"http://u:se%40cret@a%09b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%09b/'\n"},
		{"http://u%3Asecret%40a%20b/", VORN_LOG_ERROR, "Missing host/domain in URI 'http://a%20b/'\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		log_capture debug(VORN_LOG_DEBUG);
		log_capture error(VORN_LOG_ERROR);
		EXPECT_EQ(vorn_iri_parse(c.url, nullptr), nullptr);
		EXPECT_EQ(error.text(), c.channel == VORN_LOG_ERROR ? c.message : "");
		// The debug channel also carries the normaliser's lines.
		if (c.channel == VORN_LOG_DEBUG) {
			EXPECT_NE(debug.text().find(c.message), std::string::npos) << debug.text();
		}
		EXPECT_EQ(debug.text().find("secret"), std::string::npos) << debug.text();
	}
	EXPECT_EQ(vorn_iri_parse(nullptr, nullptr), nullptr);
}

TEST(IriParse, HostConversion)
{
	// Latin-1 bytes of the default charset, UTF-8 with its charset, and IDNA.
	iri_ptr latin1(vorn_iri_parse("http://m\xFC" "nchen.de/", nullptr));
	ASSERT_TRUE(latin1);
	EXPECT_STREQ(latin1->host, "xn--mnchen-3ya.de");
	EXPECT_TRUE(latin1->flags & VORN_IRI_HOST_ALLOCATED);

	iri_ptr utf8(vorn_iri_parse("http://M\xC3\xBCnchen.DE/", "utf-8"));
	ASSERT_TRUE(utf8);
	EXPECT_STREQ(utf8->host, "xn--mnchen-3ya.de");

	iri_ptr encoded(vorn_iri_parse("http://m%C3%BCnchen.de/", "utf-8"));
	ASSERT_TRUE(encoded);
	EXPECT_STREQ(encoded->host, "xn--mnchen-3ya.de");
}

TEST(IriParse, PartsToUtf8)
{
	iri_ptr iri(vorn_iri_parse("http://h/caf\xE9?q=\xE9#\xE9", "iso-8859-1"));
	ASSERT_TRUE(iri);
	EXPECT_STREQ(iri->path, "caf\xC3\xA9");
	EXPECT_STREQ(iri->query, "q=\xC3\xA9");
	EXPECT_STREQ(iri->fragment, "\xC3\xA9");
	EXPECT_EQ(iri->flags & (VORN_IRI_PATH_ALLOCATED | VORN_IRI_QUERY_ALLOCATED | VORN_IRI_FRAGMENT_ALLOCATED),
		VORN_IRI_PATH_ALLOCATED | VORN_IRI_QUERY_ALLOCATED | VORN_IRI_FRAGMENT_ALLOCATED);

	// A charset that maps ordinary bytes to "." and "/" (IBM037: K is ".", a is
	// "/") must not bring dot segments back into a parsed path.
	struct Case { const char *url, *want; };
	const Case converted[] = {
		{"http://h/KKa\xA7", "x"},     // "../x"
		{"http://h/aKKaa\xA7", "x"},   // "/../x"
		{"http://h/\xA7" "aKKaK", ""},  // "x/../."
		{"http://h/\xA7" "aaK\xA7", "x/.x"}, // "x//.x"
	};
	for (const auto &c : converted) {
		SCOPED_TRACE(c.url);
		iri_ptr e(vorn_iri_parse(c.url, "IBM037"));
		ASSERT_TRUE(e);
		ASSERT_TRUE(e->flags & VORN_IRI_PATH_ALLOCATED);
		EXPECT_STREQ(e->path, c.want);
	}

	// User name and password are never converted.
	iri_ptr user(vorn_iri_parse("http://\xE9:\xE9@h/", nullptr));
	ASSERT_TRUE(user);
	EXPECT_STREQ(user->userinfo, "\xE9");
	EXPECT_STREQ(user->password, "\xE9");
}

TEST(IriParse, FailedConversionKeepsBytes)
{
	struct Case {
		const char *url, *charset, *host, *path, *message;
	};
	const Case cases[] = {
		// Not UTF-8 although it says so: IDNA refuses it, the host keeps its bytes.
		{"http://\xFF.com/", "utf-8", "\xFF.com", "", "toASCII("},
		// Not ASCII although it says so: the path keeps its bytes.
		{"http://h/caf\xE9", "ascii", "h", "caf\xE9", "Failed to transcode"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		log_capture error(VORN_LOG_ERROR);
		iri_ptr iri(vorn_iri_parse(c.url, c.charset));
		ASSERT_TRUE(iri);
		EXPECT_STREQ(iri->host, c.host);
		EXPECT_STREQ(iri->path, c.path);
		EXPECT_FALSE(iri->flags & VORN_IRI_PATH_ALLOCATED);
		EXPECT_NE(error.text().find(c.message), std::string::npos) << error.text();
	}
}

TEST(IriParse, SafeUri)
{
	struct Case {
		const char *url, *safe;
	};
	const Case cases[] = {
		{"http://user@host/", "http://host/"},
		{"http://u:p@[::1]:8080/x", "http://[::1]:8080/x"},
		{"https://u:p@h/a%20b?x+y#f%20g", "https://h/a b?x y#f g"},
		{"http://u@h", "http://h"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		iri_ptr iri(vorn_iri_parse(c.url, nullptr));
		ASSERT_TRUE(iri);
		EXPECT_NE(iri->safe_uri, iri->uri);
		EXPECT_STREQ(iri->safe_uri, c.safe);
	}
}

TEST(IriParse, DefaultPortTable)
{
	EXPECT_EQ(vorn_iri_set_defaultport(VORN_SCHEME_HTTP, 8080), 0);
	{
		iri_ptr iri(vorn_iri_parse("http://h/", nullptr));
		ASSERT_TRUE(iri);
		EXPECT_EQ(iri->port, 8080);
		EXPECT_FALSE(iri->flags & VORN_IRI_PORT_GIVEN);
	}
	{
		// A table change leaves parsed IRIs alone; later switches compare the port
		// with the table as it is then.
		iri_ptr before(vorn_iri_parse("http://h/", nullptr));
		ASSERT_TRUE(before);
		EXPECT_EQ(vorn_iri_set_defaultport(VORN_SCHEME_HTTPS, 8443), 0);
		EXPECT_EQ(before->port, 8080);
		vorn_iri_set_scheme(before.p, VORN_SCHEME_HTTPS);
		EXPECT_EQ(before->port, 8443);
		EXPECT_EQ(vorn_iri_set_defaultport(VORN_SCHEME_HTTP, 80), 0);
		vorn_iri_set_scheme(before.p, VORN_SCHEME_HTTP);
		EXPECT_EQ(before->port, 80);
		EXPECT_EQ(vorn_iri_set_defaultport(VORN_SCHEME_HTTP, 81), 0);
		vorn_iri_set_scheme(before.p, VORN_SCHEME_HTTPS);
		EXPECT_EQ(before->port, 80) << "80 is no longer the default of the old scheme";
		EXPECT_EQ(vorn_iri_set_defaultport(VORN_SCHEME_HTTPS, 443), 0);
	}
	EXPECT_EQ(vorn_iri_set_defaultport(VORN_SCHEME_HTTP, 80), 0);
	EXPECT_EQ(vorn_iri_set_defaultport(static_cast<vorn_iri_scheme>(2), 1), -1);

	EXPECT_STREQ(vorn_iri_scheme_get_name(VORN_SCHEME_HTTP), "http");
	EXPECT_STREQ(vorn_iri_scheme_get_name(VORN_SCHEME_HTTPS), "https");
	EXPECT_EQ(vorn_iri_scheme_get_name(static_cast<vorn_iri_scheme>(2)), nullptr);
	EXPECT_EQ(vorn_iri_scheme_get_name(static_cast<vorn_iri_scheme>(-1)), nullptr);
}

TEST(IriScheme, Switch)
{
	struct Case {
		const char *url;
		vorn_iri_scheme to;
		const char *uri, *safe;
		unsigned port;
	};
	const Case cases[] = {
		{"http://h/p", VORN_SCHEME_HTTPS, "https://h/p", "https://h/p", 443},
		{"http://h:8080/p", VORN_SCHEME_HTTPS, "https://h:8080/p", "https://h:8080/p", 8080},
		{"https://h/p", VORN_SCHEME_HTTP, "http://h/p", "http://h/p", 80},
		{"h/p", VORN_SCHEME_HTTPS, "https://h/p", "https://h/p", 443},
		// The scheme of the text is recognised in any case, as the parser does.
		{"HTTP://h/p", VORN_SCHEME_HTTPS, "https://h/p", "https://h/p", 443},
		{"Https://u@h/p", VORN_SCHEME_HTTP, "http://u@h/p", "http://h/p", 80},
		{"http://u:pw@h/p?q", VORN_SCHEME_HTTPS, "https://u:pw@h/p?q", "https://h/p?q", 443},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		iri_ptr iri(vorn_iri_parse(c.url, nullptr));
		ASSERT_TRUE(iri);
		std::string host = iri->host, path = str(iri->path);
		vorn_iri_scheme old = iri->scheme;
		EXPECT_EQ(vorn_iri_set_scheme(iri.p, c.to), old);
		EXPECT_EQ(iri->scheme, c.to);
		EXPECT_STREQ(iri->uri, c.uri);
		EXPECT_STREQ(iri->safe_uri, c.safe);
		EXPECT_EQ(iri->port, c.port);
		EXPECT_EQ(iri->host, host) << "the parts survive the move of the text";
		EXPECT_EQ(str(iri->path), path);
		// Back and forth again keeps the block intact.
		vorn_iri_set_scheme(iri.p, old);
		vorn_iri_set_scheme(iri.p, c.to);
		EXPECT_STREQ(iri->uri, c.uri);
	}
	iri_ptr iri(vorn_iri_parse("http://h/", nullptr));
	ASSERT_TRUE(iri);
	EXPECT_EQ(vorn_iri_set_scheme(iri.p, VORN_SCHEME_HTTP), VORN_SCHEME_HTTP);
	EXPECT_EQ(vorn_iri_set_scheme(iri.p, static_cast<vorn_iri_scheme>(7)), VORN_SCHEME_HTTP);
	EXPECT_STREQ(iri->uri, "http://h/");
	EXPECT_EQ(vorn_iri_supported(iri.p), 1);
}

TEST(IriClone, DeepCopy)
{
	for (const char *url : {"http://u:p@M\xFC" "nchen.de:81/caf\xE9?q#f", "h/p", "https://[::1]/x"}) {
		SCOPED_TRACE(url);
		vorn_iri *iri = vorn_iri_parse(url, nullptr);
		ASSERT_NE(iri, nullptr);
		vorn_iri *copy = vorn_iri_clone(iri);
		ASSERT_NE(copy, nullptr);
		std::string uri = iri->uri, safe = iri->safe_uri, host = iri->host;
		std::string path = str(iri->path), query = str(iri->query), user = str(iri->userinfo);
		vorn_iri_free(&iri);
		EXPECT_EQ(copy->uri, uri);
		EXPECT_EQ(copy->safe_uri, safe);
		EXPECT_EQ(copy->host, host);
		EXPECT_EQ(str(copy->path), path);
		EXPECT_EQ(str(copy->query), query);
		EXPECT_EQ(str(copy->userinfo), user);
		if (user == "(null)") {
			EXPECT_EQ(copy->safe_uri, copy->uri);
		}
		vorn_iri_free(&copy);
	}
	EXPECT_EQ(vorn_iri_clone(nullptr), nullptr);
	vorn_iri_free(nullptr);
	vorn_iri *none = nullptr;
	vorn_iri_free(&none);
}

TEST(IriFreeContent, ClearsSeparateParts)
{
	vorn_iri *iri = vorn_iri_parse("http://u@M\xFC" "nchen.de/caf\xE9", nullptr);
	ASSERT_NE(iri, nullptr);
	vorn_iri_free_content(iri);
	EXPECT_EQ(iri->safe_uri, nullptr);
	EXPECT_EQ(iri->host, nullptr);
	EXPECT_EQ(iri->path, nullptr);
	EXPECT_STREQ(iri->uri, "http://u@M\xFC" "nchen.de/caf\xE9");
	vorn_iri_free(&iri);
}

TEST(IriTorture, ParseCloneAndScheme)
{
	// Non-ASCII host and path, a user part: every separate block of the record.
	for (const char *url : {"http://user:pw@M\xFC" "nchen.de:8080/caf\xE9?q=\xE9#\xE9", "h/p", "https://[::1]/x"}) {
		SCOPED_TRACE(url);
		iri_ptr whole(vorn_iri_parse(url, nullptr));
		ASSERT_TRUE(whole);
		// Running out of memory is not a conversion error: nothing is logged.
		log_capture error(VORN_LOG_ERROR);
		vorn::test::torture([url, &whole](const vorn::test::torture_run &run) {
			vorn_iri *iri = vorn_iri_parse(url, nullptr);
			if (!iri) {
				EXPECT_TRUE(run.failed());
				return;
			}
			// A parse that got through a failed allocation has lost nothing: no part
			// was left in its unconverted bytes, the host included.
			EXPECT_EQ(str(iri->host), str(whole->host));
			EXPECT_EQ(str(iri->path), str(whole->path));
			EXPECT_EQ(str(iri->query), str(whole->query));
			EXPECT_EQ(str(iri->fragment), str(whole->fragment));
			vorn_iri *copy = vorn_iri_clone(iri);
			if (copy) {
				EXPECT_STREQ(copy->uri, iri->uri);
				std::string uri = copy->uri, safe = copy->safe_uri;
				vorn_iri_scheme from = copy->scheme;
				unsigned port = copy->port;
				bool failed_before = run.failed();
				vorn_iri_scheme to = from == VORN_SCHEME_HTTP ? VORN_SCHEME_HTTPS : VORN_SCHEME_HTTP;
				EXPECT_EQ(vorn_iri_set_scheme(copy, to), from);
				// Without memory the record stays as it was, never without a safe URI.
				ASSERT_NE(copy->safe_uri, nullptr);
				if (run.failed() != failed_before) {
					EXPECT_EQ(copy->scheme, from);
					EXPECT_EQ(copy->port, port);
					EXPECT_EQ(copy->uri, uri);
					EXPECT_EQ(copy->safe_uri, safe);
				} else {
					EXPECT_EQ(copy->scheme, to);
				}
				vorn_iri_free(&copy);
			} else {
				EXPECT_TRUE(run.failed());
			}
			vorn_iri_free(&iri);
		});
		EXPECT_EQ(error.text(), "");
	}
}

TEST(IpIsFamily, Literals)
{
	struct Case {
		const char *text;
		int family, want;
	};
	const Case cases[] = {
		{"127.0.0.1", VORN_ADDR_FAMILY_IPV4, 1}, {"127.0.0.1", VORN_ADDR_FAMILY_IPV6, 0},
		{"::1", VORN_ADDR_FAMILY_IPV6, 1},       {"::1", VORN_ADDR_FAMILY_IPV4, 0},
		{"1.2.3", VORN_ADDR_FAMILY_IPV4, 0},     {"[::1]", VORN_ADDR_FAMILY_IPV6, 0},
		{"host", VORN_ADDR_FAMILY_IPV4, 0},      {"::ffff:1.2.3.4", VORN_ADDR_FAMILY_IPV6, 1},
		{"127.0.0.1", VORN_ADDR_FAMILY_ANY, 0},  {nullptr, VORN_ADDR_FAMILY_IPV4, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(str(c.text));
		EXPECT_EQ(vorn_ip_is_family(c.text, c.family), c.want);
	}
}

} // namespace
