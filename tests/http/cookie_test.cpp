// One cookie: domain and path rules, normalisation against the request that set it,
// Set-Cookie parsing and the Set-Cookie text form.
#include "http/cookie_support.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace vorn::test;

TEST(CookieDomainMatch, Table)
{
	struct Case {
		const char *domain, *host;
		int want;
	};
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
		log_capture debug(VORN_LOG_DEBUG);
		EXPECT_EQ(vorn_cookie_normalize(request.get(), cookie.get()), c.want);
		EXPECT_EQ((cookie->flags & VORN_COOKIE_NORMALIZED) != 0, c.want == 0);
		if (c.want != 0) {
			EXPECT_NE(debug.all().find(c.name[0] == '_' ? "Cookie prefix requires" : "Domain mismatch"),
				std::string::npos) << debug.all();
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
	EXPECT_STREQ(c->domain, "example.org");
	EXPECT_EQ(c->path, nullptr); // without a request nothing else is settled

	cookie_ptr session(make_cookie("n", "v", "h", "/"));
	EXPECT_EQ(vorn_cookie_normalize(nullptr, session.get()), 0);
	EXPECT_FALSE(session->flags & VORN_COOKIE_PERSISTENT);

	// A failed check leaves the flag cleared, even when it was set before.
	iri_ptr request = iri("http://a.example/");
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
	vorn_vector_set_destructor(v, cookie_free);
	vorn_vector_add(v, make_cookie("a", "1", nullptr, nullptr));
	vorn_vector_add(v, make_cookie("b", "2", "elsewhere.example", nullptr));
	vorn_vector_add(v, make_cookie("c", "3", "example.net", "/"));
	vorn_cookie_normalize_cookies(request.get(), v);
	auto at = [v](int i) { return static_cast<vorn_cookie *>(vorn_vector_get(v, i)); };
	EXPECT_TRUE(at(0)->flags & VORN_COOKIE_NORMALIZED);
	EXPECT_FALSE(at(1)->flags & VORN_COOKIE_NORMALIZED);
	EXPECT_TRUE(at(2)->flags & VORN_COOKIE_NORMALIZED);
	EXPECT_STREQ(at(0)->path, "/p");
	vorn_vector_free(&v);
}

TEST(CookieNormalize, AllocationFailure)
{
	iri_ptr request = iri("http://h.example/a/b");
	torture([&](const torture_run &run) {
		cookie_ptr c(make_cookie("n", "v", nullptr, nullptr));
		if (!c) {
			EXPECT_TRUE(run.failed());
			return;
		}
		if (!c->name || !c->value)
			return;
		int rc = vorn_cookie_normalize(request.get(), c.get());
		if (rc == 0) {
			EXPECT_STREQ(c->domain, "h.example");
			EXPECT_STREQ(c->path, "/a");
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_FALSE(c->flags & VORN_COOKIE_NORMALIZED);
		}
	});
}

TEST(Cookie, InitAndFree)
{
	vorn_cookie local;
	std::memset(&local, 0xAB, sizeof local);
	int64_t before = now();
	ASSERT_EQ(vorn_cookie_init(&local), &local);
	EXPECT_EQ(local.name, nullptr);
	EXPECT_EQ(local.flags, 0);
	EXPECT_GE(local.creation, before);
	EXPECT_EQ(local.creation, local.last_access);
	local.name = vorn_strdup("x");
	vorn_cookie_deinit(&local);
	EXPECT_EQ(local.name, nullptr);

	vorn_cookie *c = make_cookie("a", "b", "c", "d");
	vorn_cookie_free(&c);
	EXPECT_EQ(c, nullptr);
	vorn_cookie_free(&c);
	vorn_cookie_free(nullptr);
	cookie_free(nullptr);
	vorn_cookie_deinit(nullptr);
}

TEST(Cookie, PublicSuffixAnswers)
{
	db_ptr db = cookie_db();
	cookie_ptr c(make_cookie("a", "b", "com", "/"));
	EXPECT_EQ(vorn_cookie_check_psl(db.get(), c.get()), 0);
	EXPECT_EQ(vorn_cookie_db_load_psl(db.get(), "/nonexistent"), -1);
}

} // namespace
