// One cookie: domain and path rules, normalisation against the request that set it,
// Set-Cookie parsing and the Set-Cookie text form.
#include "http/cookie_support.h"
#include "http/internal.h"
#include "support/alloc_hooks.h"
#include "support/guard_page.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

using namespace vorn::test;

// Takes single cookies through parsing, normalising against the request that set them and writing
// as Set-Cookie text, and checks the domain and path matching rules by themselves. Most tests walk
// a table of cases, with SCOPED_TRACE naming the row that failed. Parsing leaves a Max-Age
// deadline and an Expires date side by side; normalising then settles expiry, domain and path, and
// marks the cookie as fit for the database. A refused or failed normalisation has to leave those
// fields as they were. Null strings are compared and printed as "(null)" through the helper here,
// which keeps them apart from empty ones.
std::string str(const char *s)
{
	return s ? s : "(null)";
}

TEST(CookieParse, Table)
{
	constexpr uint8_t secure = VORN_COOKIE_SECURE_ONLY, http = VORN_COOKIE_HTTP_ONLY,
		dot = VORN_COOKIE_DOMAIN_DOT;
	// Markers for the table's last column, not values the library returns: the loop below turns
	// each into the check it stands for.
	constexpr int64_t expired = -1, none = 0;
	struct Case {
		std::string in;
		const char *name, *value, *domain, *path;
		uint8_t flags;
		int64_t expires;
		int64_t maxage; // seconds from now, expired for "already expired", none for 0
	};
	// Makes a path of 2001 bytes with its slash, which is dropped while the cookie itself is kept.
	const std::string long_path(2000, 'p');
	// Some rows need a second look. Quotes don't protect a semicolon, so the value of the quoted
	// row ends at it and keeps its opening quote. A repeated attribute replaces the earlier one
	// whole: the second Domain also clears the dot flag, and an empty max-age cancels the 60
	// before it. At the size limit, 1 + 4095 bytes pass and 1 + 4096 don't.
	const Case cases[] = {
		{"id=42; Path=/; Secure; HttpOnly", "id", "42", nullptr, "/", secure | http, 0, none},
		{"a b = c d ; x", "a b", "c d", nullptr, nullptr, 0, 0, none},
		{"n=", "n", "", nullptr, nullptr, 0, 0, none},
		{"  n  =  v=w  ", "n", "v=w", nullptr, nullptr, 0, 0, none},
		{"n=\"quoted; v\"", "n", "\"quoted", nullptr, nullptr, 0, 0, none},
		{"n\t=\tv\t;\tpath\t=\t/p\t", "n", "v", nullptr, "/p", 0, 0, none},
		{"\xC3\xA9t\xC3\xA9=caf\xC3\xA9", "\xC3\xA9t\xC3\xA9", "caf\xC3\xA9", nullptr, nullptr, 0, 0, none},
		{"n=v; DOMAIN=.Example.COM", "n", "v", "Example.COM", nullptr, dot, 0, none},
		{"n=v; domain=", "n", "v", nullptr, nullptr, 0, 0, none},
		{"n=v; domain=..x.com", "n", "v", "x.com", nullptr, dot, 0, none},
		{"n=v; Domain=.a.com; Domain=b.com", "n", "v", "b.com", nullptr, 0, 0, none},
		{"n=v; path=", "n", "v", nullptr, "", 0, 0, none},
		{"n=v; path=/a b ;", "n", "v", nullptr, "/a b", 0, 0, none},
		{"n=v; path=/" + long_path, "n", "v", nullptr, nullptr, 0, 0, none},
		{"n=v; expires=Sun, 06 Nov 1994 08:49:37 GMT; path=/", "n", "v", nullptr, "/", 0, 784111777, none},
		{"n=v; Expires=Sunday, 06-Nov-94 08:49:37 GMT", "n", "v", nullptr, nullptr, 0, 784111777, none},
		{"n=v; EXPIRES=garbage", "n", "v", nullptr, nullptr, 0, 0, none},
		// The epoch, and what is clamped to it, delete the cookie: the earliest time, not none.
		{"n=; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "n", "", nullptr, nullptr, 0, 1, none},
		{"n=; Expires=Thursday, 01-Jan-70 00:00:00 GMT", "n", "", nullptr, nullptr, 0, 1, none},
		{"n=; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "n", "", nullptr, nullptr, 0, 1, none},
		{"n=v; Max-Age=3600", "n", "v", nullptr, nullptr, 0, 0, 3600},
		{"n=v; max-age=0", "n", "v", nullptr, nullptr, 0, 0, expired},
		{"n=v; max-age=-1", "n", "v", nullptr, nullptr, 0, 0, expired},
		{"n=v; max-age=abc", "n", "v", nullptr, nullptr, 0, 0, none},
		{"n=v; Max-Age=60; max-age=", "n", "v", nullptr, nullptr, 0, 0, none},
		{"n=v; max-age=99999999999", "n", "v", nullptr, nullptr, 0, 0, INT32_MAX},
		{"n=v;secure=1;HTTPONLY", "n", "v", nullptr, nullptr, secure | http, 0, none},
		{"n=v; Secure junk; SameSite=Lax", "n", "v", nullptr, nullptr, secure, 0, none},
		{"n=v;;; ;", "n", "v", nullptr, nullptr, 0, 0, none},
		// No cookie at all.
		{"=x", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"novalue", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"  ; a=b", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		// A control byte anywhere in the name or the value refuses the whole cookie.
		{"n\x01=v", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"n\x01x=v", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"n=v\x01junk; secure", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"cr=v\rX-Injected: 1; ok=1", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"n=a\tb", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"n=v\x7f", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		// Name and value together may hold 4096 bytes.
		{std::string(5000, 'a') + "=v", nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"n=" + std::string(4096, 'v'), nullptr, nullptr, nullptr, nullptr, 0, 0, none},
		{"n=" + std::string(4095, 'v'), "n", nullptr, nullptr, nullptr, 0, 0, none},
	};
	for (const Case &c : cases) {
		// Cut to 60 bytes, as some inputs are thousands of bytes long.
		SCOPED_TRACE(c.in.substr(0, 60));
		guarded_text in(c.in);
		log_capture error(VORN_LOG_ERROR);
		// A junk pointer, so that a refusal has to write null itself; a null put here beforehand
		// would hide a parser that leaves the output alone.
		vorn_cookie *cookie = reinterpret_cast<vorn_cookie *>(1);
		// The times before and after the call bracket the moment the parser read the clock, so the
		// checks on Max-Age and creation hold even if a second passes in between.
		int64_t before = now();
		const char *end = vorn_cookie_parse_setcookie(in.data(), &cookie);
		int64_t after = now();
		// Even for refused text the returned position has to lie within the input, its terminator
		// included.
		ASSERT_TRUE(end >= in.data() && end <= in.data() + c.in.size());
		if (!c.name) {
			EXPECT_EQ(cookie, nullptr);
			EXPECT_NE(error.all().find("ignored"), std::string::npos);
			continue;
		}
		ASSERT_NE(cookie, nullptr);
		cookie_ptr owner(cookie);
		// For an accepted cookie the parser reads to the very end, past attributes it doesn't
		// know.
		EXPECT_EQ(*end, 0);
		EXPECT_STREQ(cookie->name, c.name);
		// The row at the size limit gives no value, as its 4095 bytes aren't worth spelling out.
		if (c.value) {
			EXPECT_STREQ(cookie->value, c.value);
		}
		// Going through str keeps null and empty apart: "path=" must give an empty path, whereas
		// no Path at all gives null.
		EXPECT_EQ(str(cookie->domain), str(c.domain));
		EXPECT_EQ(str(cookie->path), str(c.path));
		EXPECT_EQ(cookie->flags, c.flags);
		EXPECT_EQ(cookie->expires, c.expires);
		// A Max-Age of 0 or less is stored as 1, the earliest time, because 0 already means that
		// there was none.
		if (c.maxage == expired) {
			EXPECT_EQ(cookie->maxage, 1);
		} else if (c.maxage == none) {
			EXPECT_EQ(cookie->maxage, 0);
		} else {
			// The parser stores a deadline, not a duration: with 3600 it must lie between before +
			// 3600 and after + 3600. The oversized 99999999999 is held to INT32_MAX seconds.
			EXPECT_GE(cookie->maxage, before + c.maxage);
			EXPECT_LE(cookie->maxage, after + c.maxage);
		}
		EXPECT_GE(cookie->creation, before);
		EXPECT_EQ(cookie->last_access, cookie->creation);
	}
}

TEST(CookieParse, Messages)
{
	log_capture error(VORN_LOG_ERROR);
	log_capture debug(VORN_LOG_DEBUG);
	vorn_cookie *c = nullptr;
	const char *s = "=x";
	// Nothing was accepted, so the returned position is the start of the text.
	EXPECT_EQ(vorn_cookie_parse_setcookie(s, &c), s);
	EXPECT_EQ(c, nullptr);
	EXPECT_EQ(error.all(), "Cookie without name or assignment ignored\n");
	error.clear();
	s = "a b = c d ; x; Partitioned";
	EXPECT_EQ(vorn_http_parse_setcookie(s, &c), s + std::strlen(s));
	// Takes the cookie now, since c is overwritten further down and would otherwise leak.
	cookie_ptr owner(c);
	EXPECT_NE(debug.all().find("Unsupported cookie-av 'x'\n"), std::string::npos);
	EXPECT_NE(debug.all().find("Unsupported cookie-av 'Partitioned'\n"), std::string::npos);
	// The output pointer may be null. The text is still read, and the bad date is reported.
	vorn_cookie_parse_setcookie("n=v; expires=Mon, 32 Jan 2020 00:00:00 GMT", nullptr);
	EXPECT_NE(error.all().find("Failed to parse date 'Mon, 32 Jan 2020 00:00:00 GMT'"), std::string::npos)
		<< error.all();
	// With null text the output is set to null as well, so a caller can't go on with the cookie of
	// an earlier call.
	EXPECT_EQ(vorn_cookie_parse_setcookie(nullptr, &c), nullptr);
	EXPECT_EQ(c, nullptr);
}

TEST(CookieParse, ThenNormalize)
{
	iri_ptr request = iri("https://shop.example.com/a/b/c");
	vorn_cookie *c = nullptr;
	// The two expiry attributes contradict each other on purpose, one in the past and one an hour
	// ahead, to show which of them counts.
	vorn_cookie_parse_setcookie("n=v; Domain=.Example.COM; Max-Age=3600; Expires=Sun, 06 Nov 1994 08:49:37 GMT", &c);
	cookie_ptr owner(c);
	ASSERT_TRUE(c);
	EXPECT_EQ(vorn_cookie_normalize(request.get(), c), 0);
	EXPECT_STREQ(c->domain, "example.com");
	// No host-only flag, because the Domain names a parent of the host, and persistent because an
	// expiry was settled.
	EXPECT_EQ(c->flags & ~VORN_COOKIE_NORMALIZED, VORN_COOKIE_DOMAIN_DOT | VORN_COOKIE_PERSISTENT);
	EXPECT_EQ(c->expires, c->maxage);
	// The text has no Path, so the directory of /a/b/c is taken.
	EXPECT_STREQ(c->path, "/a/b");

	// Max-Age=0 and below: stored, but already expired.
	vorn_cookie *gone = nullptr;
	vorn_cookie_parse_setcookie("n=; Max-Age=0", &gone);
	cookie_ptr gone_owner(gone);
	EXPECT_EQ(vorn_cookie_normalize(request.get(), gone), 0);
	EXPECT_TRUE(gone->flags & VORN_COOKIE_PERSISTENT);
	// The parser's 1 for Max-Age=0 becomes the expiry, which is long past. Normalising accepts
	// that, since the database needs such a cookie to delete an older one.
	EXPECT_LT(gone->expires, now());
}

TEST(CookieParse, AllocationFailure)
{
	const char *text = "sid=abc123; Domain=.example.com; Path=/app; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
		"Max-Age=60; Secure; HttpOnly; SameSite=Strict";
	vorn_cookie *whole = nullptr;
	// Parsed once before any allocation fails, as the measure for the flags and expiry of the runs
	// below.
	vorn_cookie_parse_setcookie(text, &whole);
	cookie_ptr owner(whole);
	ASSERT_TRUE(whole);
	error_capture error;
	torture([&](const torture_run &run) {
		vorn_cookie *c = nullptr;
		vorn_cookie_parse_setcookie(text, &c);
		// Running out of memory may cost the whole cookie but must not shorten it, so null is
		// accepted just when a failure did happen.
		if (!c) {
			EXPECT_TRUE(run.failed());
			return;
		}
		// No cookie short of an attribute: without its Expires it would be a
		// session cookie, without its Path or Domain one for other pages.
		cookie_ptr got(c);
		EXPECT_STREQ(c->name, "sid");
		EXPECT_STREQ(c->value, "abc123");
		EXPECT_EQ(c->flags, whole->flags);
		EXPECT_STREQ(c->domain, "example.com");
		EXPECT_STREQ(c->path, "/app");
		// The Expires date is fixed and can be compared between runs. The Max-Age deadline depends
		// on when each parse ran and is left out.
		EXPECT_EQ(c->expires, whole->expires);
	});
}

TEST(CookieText, SetCookieForm)
{
	// A host-only cookie is written without a dot before its domain, any other with one, as the
	// next two show.
	cookie_ptr host(make_cookie("a", "b", "example.com", "/", VORN_COOKIE_HOST_ONLY));
	EXPECT_EQ(take_text(vorn_cookie_to_setcookie(host.get())), "a=b; path=/; domain=example.com");
	cookie_ptr full(make_cookie("a", "b", "example.com", "/p", VORN_COOKIE_HTTP_ONLY | VORN_COOKIE_SECURE_ONLY, 784111777));
	EXPECT_EQ(take_text(vorn_cookie_to_setcookie(full.get())),
		"a=b; expires=Sun, 06 Nov 1994 08:49:37 GMT; path=/p; domain=.example.com; HttpOnly; Secure");
	// A null path and an expiry of 0 leave their attributes out, while the "=" after the name
	// stays even for an empty value.
	cookie_ptr bare(make_cookie("a", "", "x.example", nullptr));
	EXPECT_EQ(take_text(vorn_cookie_to_setcookie(bare.get())), "a=; domain=.x.example");
	// No cookie still gives an allocated text, which take_text frees like the others.
	EXPECT_EQ(take_text(vorn_cookie_to_setcookie(nullptr)), "(null)");

	// The text reads back as the same cookie.
	vorn_cookie *again = nullptr;
	std::string text = take_text(vorn_cookie_to_setcookie(full.get()));
	vorn_cookie_parse_setcookie(text.c_str(), &again);
	cookie_ptr again_owner(again);
	ASSERT_TRUE(again);
	EXPECT_STREQ(again->domain, "example.com");
	EXPECT_STREQ(again->path, "/p");
	EXPECT_EQ(again->expires, 784111777);
	// The dot flag is new: full didn't have it, but the text was written with ".example.com", and
	// the parser notes the dot. Otherwise the flags come back as they were.
	EXPECT_EQ(again->flags, VORN_COOKIE_HTTP_ONLY | VORN_COOKIE_SECURE_ONLY | VORN_COOKIE_DOMAIN_DOT);
}

TEST(CookieDomainMatch, Table)
{
	struct Case {
		const char *domain, *host;
		int want;
	};
	// A match is either equality or a tail of the host that begins right after a dot. The relation
	// has a direction: a cookie of shop.example.com doesn't fit example.com.
	static const Case cases[] = {
		{"example.com", "example.com", 1},
		{"example.com", "shop.example.com", 1},
		{"example.com", "a.b.example.com", 1},
		{"b.example", "ab.example", 0},        // no dot before the common ending
		{"shop.example.com", "example.com", 0},
		{"example.com", "example.com.evil", 0},
		{"", "example.com", 0},
		// An address matches only itself: its tail is not a parent domain.
		{"10.0.0.1", "10.0.0.1", 1},
		{"0.1", "10.0.0.1", 0},
		{"0.0.1", "10.0.0.1", 0},
		{"2.3.4", "::ffff:1.2.3.4", 0},
		{"::1", "::1", 1},
		// A numeric label of a name is no address.
		{"1.example", "10.1.example", 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.domain) + " / " + c.host);
		EXPECT_EQ(cookie_domain_match(c.domain, c.host), c.want);
	}
	EXPECT_EQ(cookie_domain_match(nullptr, "a"), 0);
	EXPECT_EQ(cookie_domain_match("a", nullptr), 0);
}

TEST(CookiePathMatch, Table)
{
	struct Case {
		const char *cookie_path, *request_path;
		int want;
	};
	// The request path comes without its leading slash. The cookie path has to be a prefix of it,
	// and the match must end at a slash or at the end of the request path: "/docs" fits "docs" and
	// "docs/x" but not "docsx/y". With a slash at its own end, "/docs/" no longer fits "docs".
	static const Case cases[] = {
		{"/", "docs/x", 1},
		{"/", "", 1},
		{"/", nullptr, 1},
		{"", nullptr, 1},
		{"", "a/b", 1},
		{"/docs", "docs/x", 1},
		{"/docs", "docs/", 1},
		{"/docs", "docs", 1},      // the same path
		{"/docs", "docsx/y", 0},
		{"/docs", "doc", 0},
		{"/docs", nullptr, 0},
		{"/docs", "", 0},
		{"/docs/", "docs/x", 1},
		{"/docs/", "docs/x/y", 1},
		{"/docs/", "docs", 0},
		{"/docs/x", "docs/x", 1},
		{"/docs/x", "docs/xy", 0},
		{"/docs/x", "docs/x/", 1},
		{"/a/b", "a/b/c", 1},
		{"a/b", "a/b/c", 1},        // a path kept without its leading "/"
		{"/a/b", "a/c/b", 0},
		{"/a/b", "/a/b/c", 1},      // one leading "/" of the request is dropped
		{"/index.html", "x/index.html", 0},
	};
	for (const Case &c : cases) {
		// A string can't be built from a null pointer, so the rows without a request path are
		// named by hand.
		SCOPED_TRACE(std::string(c.cookie_path) + " / " + (c.request_path ? c.request_path : "(null)"));
		EXPECT_EQ(cookie_path_match(c.cookie_path, c.request_path), c.want);
	}
	EXPECT_EQ(cookie_path_match(nullptr, "a"), 0);
}

TEST(CookieNormalize, AgainstRequest)
{
	constexpr uint8_t secure = VORN_COOKIE_SECURE_ONLY;
	struct Case {
		const char *url, *name, *domain, *path;
		uint8_t flags;
		int want;
		const char *want_domain, *want_path;
		bool host_only;
	};
	// Under __Host- a Domain equal to the host is accepted, as the cookie stays host-only, but a
	// missing Path is refused even where the default would have been "/". The prefixes are
	// compared with case: "__host-x" is an ordinary name and passes without Secure.
	static const Case cases[] = {
		// Host-only unless a Domain names a parent of the host.
		{"https://shop.example.com/a/b/c", "n", nullptr, nullptr, 0, 0, "shop.example.com", "/a/b", true},
		{"https://shop.example.com/a/b/c", "n", "", "", 0, 0, "shop.example.com", "/a/b", true},
		{"https://shop.example.com/a/b/c", "n", "example.com", "/", 0, 0, "example.com", "/", false},
		{"https://shop.example.com/a/b/c", "n", "Example.COM", "/", 0, 0, "example.com", "/", false},
		{"https://shop.example.com/a/b/c", "n", "shop.example.com", "/", 0, 0, "shop.example.com", "/", true},
		{"https://shop.example.com/a/b/c", "n", "other.example", "/", 0, -1, nullptr, nullptr, false},
		{"https://shop.example.com/a/b/c", "n", "x.shop.example.com", "/", 0, -1, nullptr, nullptr, false},
		// A single label is a whole top-level domain, unless it is the host itself.
		{"https://shop.example.com/", "n", "com", "/", 0, -1, nullptr, nullptr, false},
		{"http://localhost/", "n", "localhost", "/", 0, 0, "localhost", "/", true},
		// Addresses take no Domain but their own.
		{"http://10.0.0.1/", "n", "0.1", "/", 0, -1, nullptr, nullptr, false},
		{"http://10.0.0.1/", "n", "10.0.0.1", "/", 0, 0, "10.0.0.1", "/", true},
		{"http://[::1]/", "n", nullptr, "/", 0, 0, "::1", "/", true},
		// Default paths: the directory of the request, with its leading "/".
		{"http://h.example/", "n", nullptr, nullptr, 0, 0, "h.example", "/", true},
		{"http://h.example", "n", nullptr, nullptr, 0, 0, "h.example", "/", true},
		{"http://h.example/file", "n", nullptr, "rel", 0, 0, "h.example", "/", true},
		{"http://h.example/dir/", "n", nullptr, nullptr, 0, 0, "h.example", "/dir", true},
		{"http://h.example/a/b/c?q=/x/y", "n", nullptr, nullptr, 0, 0, "h.example", "/a/b", true},
		{"http://h.example/a/b/c", "n", nullptr, "/explicit", 0, 0, "h.example", "/explicit", true},
		// Name prefixes.
		{"https://shop.example.com/", "__Secure-x", nullptr, "/", secure, 0, "shop.example.com", "/", true},
		{"http://shop.example.com/", "__Secure-x", nullptr, "/", secure, -1, nullptr, nullptr, false},
		{"https://shop.example.com/", "__Secure-x", nullptr, "/", 0, -1, nullptr, nullptr, false},
		{"https://shop.example.com/", "__Host-x", nullptr, "/", secure, 0, "shop.example.com", "/", true},
		{"https://shop.example.com/", "__Host-x", "shop.example.com", "/", secure, 0, "shop.example.com", "/", true},
		{"http://shop.example.com/", "__Host-x", nullptr, "/", secure, -1, nullptr, nullptr, false},
		{"https://shop.example.com/", "__Host-x", "example.com", "/", secure, -1, nullptr, nullptr, false},
		{"https://shop.example.com/", "__Host-x", nullptr, nullptr, secure, -1, nullptr, nullptr, false},
		{"https://shop.example.com/", "__Host-x", nullptr, "/a", secure, -1, nullptr, nullptr, false},
		{"https://shop.example.com/", "__host-x", "example.com", "/a", 0, 0, "example.com", "/a", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.url) + " " + c.name + " domain=" + (c.domain ? c.domain : "(null)") +
			" path=" + (c.path ? c.path : "(null)"));
		iri_ptr request = iri(c.url);
		ASSERT_TRUE(request);
		cookie_ptr cookie(make_cookie(c.name, "v", c.domain, c.path, c.flags));
		// A new capture for each row, so that a message from an earlier one can't satisfy the
		// check.
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(vorn_cookie_normalize(request.get(), cookie.get()), c.want);
		// The flag has to agree with the answer in both directions, because the database relies on
		// the flag and doesn't see the answer.
		EXPECT_EQ((cookie->flags & VORN_COOKIE_NORMALIZED) != 0, c.want == 0);
		if (c.want != 0) {
			// The reason follows from the name: refused rows that start with an underscore fail a
			// prefix rule, the others the domain rule. This makes sure that a cookie isn't refused
			// for the wrong reason.
			EXPECT_NE(debug.all().find(c.name[0] == '_' ? "Cookie prefix requires" : "Domain mismatch"),
				std::string::npos) << debug.all();
			// Refused rows give no expected domain or path to compare.
			continue;
		}
		EXPECT_STREQ(cookie->domain, c.want_domain);
		EXPECT_STREQ(cookie->path, c.want_path);
		EXPECT_EQ((cookie->flags & VORN_COOKIE_HOST_ONLY) != 0, c.host_only);
	}
}

TEST(CookieNormalize, ExpiryAndWithoutRequest)
{
	int64_t t = now();
	cookie_ptr c(make_cookie("n", "v", "Example.ORG", nullptr));
	c->expires = t + 10;
	c->maxage = t + 3600; // Max-Age wins over Expires
	EXPECT_EQ(vorn_cookie_normalize(nullptr, c.get()), 0);
	EXPECT_EQ(c->expires, t + 3600);
	EXPECT_TRUE(c->flags & VORN_COOKIE_PERSISTENT);
	EXPECT_TRUE(c->flags & VORN_COOKIE_NORMALIZED);
	// Lower-casing the domain needs no request, so it happens here as well.
	EXPECT_STREQ(c->domain, "example.org");
	EXPECT_EQ(c->path, nullptr); // without a request nothing else is settled

	cookie_ptr session(make_cookie("n", "v", "h", "/"));
	EXPECT_EQ(vorn_cookie_normalize(nullptr, session.get()), 0);
	// With neither Expires nor Max-Age set, the cookie lasts for the session and isn't marked
	// persistent.
	EXPECT_FALSE(session->flags & VORN_COOKIE_PERSISTENT);

	// A failed check leaves the flag cleared, even when it was set before.
	iri_ptr request = iri("http://a.example/");
	// stored_cookie normalises without a request, so no host is checked and the flag gets set. The
	// call below is the first to compare the cookie with a.example.
	cookie_ptr foreign(stored_cookie("n", "v", "b.example", "/"));
	ASSERT_TRUE(foreign->flags & VORN_COOKIE_NORMALIZED);
	EXPECT_EQ(vorn_cookie_normalize(request.get(), foreign.get()), -1);
	EXPECT_FALSE(foreign->flags & VORN_COOKIE_NORMALIZED);

	EXPECT_EQ(vorn_cookie_normalize(request.get(), nullptr), -1);
}

TEST(CookieNormalize, VectorOfCookies)
{
	iri_ptr request = iri("https://www.example.net/p/q");
	vorn_vector *v = vorn_vector_create(4, nullptr);
	// Lets the vector free its three cookies at the end, the refused one among them.
	vorn_vector_set_destructor(v, cookie_free);
	vorn_vector_add(v, make_cookie("a", "1", nullptr, nullptr));
	vorn_vector_add(v, make_cookie("b", "2", "elsewhere.example", nullptr));
	vorn_vector_add(v, make_cookie("c", "3", "example.net", "/"));
	vorn_cookie_normalize_cookies(request.get(), v);
	auto at = [v](int i) { return static_cast<vorn_cookie *>(vorn_vector_get(v, i)); };
	EXPECT_TRUE(at(0)->flags & VORN_COOKIE_NORMALIZED);
	// A refused cookie stays in its place without the flag, and the ones after it are still worked
	// on. Callers have to look at the flag, since the call returns no result for single cookies.
	EXPECT_FALSE(at(1)->flags & VORN_COOKIE_NORMALIZED);
	EXPECT_TRUE(at(2)->flags & VORN_COOKIE_NORMALIZED);
	// The directory of /p/q, as the cookie had no path.
	EXPECT_STREQ(at(0)->path, "/p");
	vorn_vector_free(&v);
}

// The fields normalisation may change, but for the normalized flag.
// The public fields; the store's own mark of a plain-HTTP origin is left out.
std::string fields(const vorn_cookie *c)
{
	return str(c->domain) + " " + str(c->path) + " " + std::to_string(c->expires) + " " +
		std::to_string(c->flags & ~(VORN_COOKIE_NORMALIZED | vorn::detail::cookie_insecure_origin));
}

TEST(CookieNormalize, AllocationFailure)
{
	iri_ptr request = iri("http://shop.example.com/a/b");
	struct Case { const char *domain, *path, *want; };
	// The wanted texts have the form that fields builds: domain, path, expiry, then flags as a
	// number. The second row makes normalising change both given fields, lower-casing the domain
	// and replacing the relative path.
	static const Case cases[] = {
		{nullptr, nullptr, "shop.example.com /a 0 8"}, // 8: host-only
		{"Example.COM", "relative", "example.com /a 0 0"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(str(k.domain));
		torture([&](const torture_run &run) {
			cookie_ptr c(make_cookie("n", "v", k.domain, k.path));
			if (!c) {
				EXPECT_TRUE(run.failed());
				return;
			}
			// make_cookie leaves a field null when its copy fails. Such a cookie isn't the one of
			// the table row, so the run has nothing to check.
			if (!c->name || !c->value || (k.domain && !c->domain) || (k.path && !c->path))
				return;
			// Taken before the call, to tell an untouched cookie from one left half changed.
			const std::string before = fields(c.get());
			int rc = vorn_cookie_normalize(request.get(), c.get());
			if (rc == 0) {
				EXPECT_EQ(fields(c.get()), k.want);
			} else {
				// Refused for want of memory: exactly as it was.
				EXPECT_TRUE(run.failed());
				EXPECT_FALSE(c->flags & VORN_COOKIE_NORMALIZED);
				EXPECT_EQ(fields(c.get()), before);
			}
		});
	}
}

// A cookie the rules refuse keeps its fields as well: its domain is not lower-cased,
// its Max-Age not turned into an expiry time.
TEST(CookieNormalize, RefusedCookieStaysAsItWas)
{
	iri_ptr request = iri("http://shop.example.com/a/b");
	// Two names for two refusals: "n" comes with a foreign domain, while "__Secure-n" has a
	// fitting one and fails because the request is plain HTTP.
	for (const char *name : {"n", "__Secure-n"}) {
		SCOPED_TRACE(name);
		// Capitals in the domain and a relative path give normalising something to change, so a
		// change made before the refusal would show.
		cookie_ptr c(make_cookie(name, "v", name[0] == 'n' ? "Other.EXAMPLE" : "Example.COM", "rel"));
		c->maxage = now() + 60;
		// Set beforehand, so that the last check sees the refusal clear it.
		c->flags |= VORN_COOKIE_NORMALIZED;
		const std::string before = fields(c.get());
		EXPECT_EQ(vorn_cookie_normalize(request.get(), c.get()), -1);
		EXPECT_EQ(fields(c.get()), before);
		EXPECT_FALSE(c->flags & VORN_COOKIE_NORMALIZED);
	}
}

TEST(Cookie, InitAndFree)
{
	vorn_cookie local;
	// Junk in the struct shows that the initialiser sets the fields and doesn't rely on zeroed
	// memory.
	std::memset(&local, 0xAB, sizeof local);
	int64_t before = now();
	ASSERT_EQ(vorn_cookie_init(&local), &local);
	EXPECT_EQ(local.name, nullptr);
	EXPECT_EQ(local.flags, 0);
	EXPECT_GE(local.creation, before);
	EXPECT_EQ(local.creation, local.last_access);
	// Copied with the library's own function, because the deinit below frees it.
	local.name = vorn_strdup("x");
	vorn_cookie_deinit(&local);
	// The struct remains, and its pointers are null again, so a second deinit would find nothing
	// to free twice.
	EXPECT_EQ(local.name, nullptr);

	vorn_cookie *c = make_cookie("a", "b", "c", "d");
	vorn_cookie_free(&c);
	EXPECT_EQ(c, nullptr);
	// The first call set the pointer to null, which makes repeating it harmless.
	vorn_cookie_free(&c);
	vorn_cookie_free(nullptr);
	cookie_free(nullptr);
	vorn_cookie_deinit(nullptr);
}

TEST(Cookie, PublicSuffixAnswers)
{
	db_ptr db = cookie_db();
	cookie_ptr c(make_cookie("a", "b", "com", "/"));
	// No suffix list has been loaded into this database, and the answer for "com" is 0.
	EXPECT_EQ(vorn_cookie_check_psl(db.get(), c.get()), 0);
	// A list file that doesn't exist is reported as -1.
	EXPECT_EQ(vorn_cookie_db_load_psl(db.get(), "/nonexistent"), -1);
}

} // namespace
