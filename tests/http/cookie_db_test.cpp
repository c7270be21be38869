// The cookie database: storing and replacing, choosing the cookies of a request and
// their order, and the cookie file (format, reading bad lines, merging with what
// other processes saved).
#include "http/cookie_support.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using namespace vorn::test;

// Exercises a cookie database through the library's C calls and checks three results: the Cookie
// header built for a URL, the cookies left in the table, and the text of the saved file. Cookies
// enter either by stored_cookie, which skips the parser, or by set_cookie, which parses and
// normalises a server's value against a URL first. From the table they go out through header, or
// through a save, which first merges what the file already holds. Each test builds its own
// database, so the tests share no state and may run in any order. Storing hands the cookie over,
// and allocation-failure tests repeat the main paths under torture.
constexpr uint8_t host_only = VORN_COOKIE_HOST_ONLY;
constexpr uint8_t secure = VORN_COOKIE_SECURE_ONLY;

// The vector hands back an untyped pointer, so the cast lives here. The cookie still belongs to
// the database: don't free it, and don't keep the pointer across a store or save, as both can drop
// cookies from the table.
vorn_cookie *cookie_at(const vorn_cookie_db *db, int i)
{
	return static_cast<vorn_cookie *>(vorn_vector_get(db->cookies, i));
}

// Scans the table in its own order and returns the first cookie whose domain and name are equal
// byte for byte, or null. Domains are compared with case, so callers pass the lower-case form. The
// path isn't looked at: of two cookies that differ just in path, the earlier one in the table is
// returned.
const vorn_cookie *find(const vorn_cookie_db *db, const char *domain, const char *name)
{
	for (int i = 0; i < vorn_vector_size(db->cookies); i++) {
		const vorn_cookie *c = cookie_at(db, i);
		if (!std::strcmp(c->domain, domain) && !std::strcmp(c->name, name))
			return c;
	}
	return nullptr;
}

// Builds the header for url and turns it into an owned string, freeing the library's buffer. When
// no cookie fits, the library returns null and the result is the text "<null>", which differs from
// an empty header.
std::string header(vorn_cookie_db *db, const char *url)
{
	iri_ptr request = iri(url);
	return take_text(vorn_cookie_create_request_header(db, request.get()));
}

TEST(CookieDb, StoreReplacesSameDomainNamePath)
{
	db_ptr db = cookie_db();
	ASSERT_TRUE(db);
	vorn_cookie *first = stored_cookie("sid", "old", "example.com", "/");
	// A fixed old time, so that a creation time taken over by the replacement can't be mistaken
	// for the current time.
	first->creation = 1000;
	ASSERT_EQ(vorn_cookie_store_cookie(db.get(), first), 0);
	ASSERT_EQ(vorn_cookie_store_cookie(db.get(), stored_cookie("other", "x", "example.com", "/")), 0);
	// Same name and domain but another path makes a separate cookie, so three stores give three
	// entries and an age of 3.
	ASSERT_EQ(vorn_cookie_store_cookie(db.get(), stored_cookie("sid", "p", "example.com", "/p")), 0);
	EXPECT_EQ(db->age, 3);

	vorn_cookie *second = stored_cookie("sid", "new", "example.com", "/");
	ASSERT_EQ(vorn_cookie_store_cookie(db.get(), second), 0);
	// Replacing doesn't advance the age: it stays 3, and so does the table size. The new cookie
	// takes over creation 1000 and sort_age 1 from the one it replaces, which was the first
	// stored.
	EXPECT_EQ(db->age, 3);
	EXPECT_EQ(vorn_vector_size(db->cookies), 3);
	// Reading through second works after the store because the table keeps the very object it was
	// given. first has been replaced and must not be read any more.
	EXPECT_EQ(second->creation, 1000);
	EXPECT_EQ(second->sort_age, 1);
	// find ignores the path, so this also relies on the "/" cookie standing before the "/p" one in
	// the table.
	EXPECT_STREQ(find(db.get(), "example.com", "sid")->value, "new");
}

TEST(CookieDb, StoreRefusals)
{
	db_ptr db = cookie_db();
	EXPECT_EQ(vorn_cookie_store_cookie(db.get(), nullptr), VORN_ERR_INVALID_VALUE);
	// The refused cookies are freed by the store (the leak check would tell).
	EXPECT_EQ(vorn_cookie_store_cookie(nullptr, stored_cookie("a", "b", "h", "/")), VORN_ERR_INVALID_VALUE);
	log_capture debug(VORN_LOG_DEBUG);
	// make_cookie sets no normalized flag, and the store insists on it. The log names the cookie
	// by its name and gives the reason.
	EXPECT_EQ(vorn_cookie_store_cookie(db.get(), make_cookie("raw", "b", "h", "/")), VORN_ERR_INVALID_VALUE);
	EXPECT_NE(debug.all().find("cookie 'raw' dropped, it wasn't normalized"), std::string::npos);
	EXPECT_EQ(vorn_vector_size(db->cookies), 0);
}

// Set-Cookie values as a server sends them, normalised against url and stored;
// the store's result, or the normalisation's -1.
int set_cookie(vorn_cookie_db *db, const char *url, const char *value)
{
	iri_ptr request = iri(url);
	vorn_cookie *c = nullptr;
	vorn_cookie_parse_setcookie(value, &c);
	// The parser leaves null when it refuses the text. -100 is kept apart from the -1 below, so
	// that a failing test shows which step said no.
	if (!c)
		return -100;
	if (vorn_cookie_normalize(request.get(), c) != 0) {
		// Normalising doesn't take the cookie, so a refused one has to be freed here. The store
		// below takes it whatever it answers, so nothing is freed after that.
		cookie_free(c);
		return -1;
	}
	return vorn_cookie_store_cookie(db, c);
}

// A plain-HTTP response can neither set a Secure cookie nor replace or expire one
// of the same name whose domain matches and whose path covers the new one's.
TEST(CookieDb, InsecureOriginsLeaveSecureCookiesAlone)
{
	db_ptr db = cookie_db();
	// Both cookies come over HTTPS. The first has no Domain and gets path "/"; the second covers
	// the parent domain, but just below /admin. The cases play on that difference.
	ASSERT_EQ(set_cookie(db.get(), "https://shop.example.com/", "s=good; Secure; Max-Age=3600"), 0);
	ASSERT_EQ(set_cookie(db.get(), "https://shop.example.com/", "d=good; Secure; Domain=example.com; Path=/admin"), 0);
	struct Case {
		const char *url, *value;
		int want;
	} cases[] = {
		{"http://shop.example.com/", "s=evil", VORN_ERR_INVALID_VALUE},
		{"http://shop.example.com/", "s=; Max-Age=0", VORN_ERR_INVALID_VALUE},
		{"http://shop.example.com/", "s=evil; Domain=example.com", VORN_ERR_INVALID_VALUE}, // domain matches
		{"http://www.shop.example.com/", "s=evil", VORN_ERR_INVALID_VALUE},                // either way
		{"http://shop.example.com/", "s=evil; Path=/deeper", VORN_ERR_INVALID_VALUE},       // / covers /deeper
		{"http://shop.example.com/", "x=evil; Secure", -1},                                 // not settable at all
		{"http://shop.example.com/", "d=other", 0},             // /admin does not cover /
		{"http://other.example.org/", "s=unrelated", 0},        // another domain
		{"http://shop.example.com/", "t=fine", 0},              // another name
	};
	// The cases run in order on one database, and the three accepted ones stay in it. The header
	// checks after the loop count on them.
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.url) + " " + c.value);
		EXPECT_EQ(set_cookie(db.get(), c.url, c.value), c.want);
	}
	// HTTPS, since the Secure cookies would otherwise be left out. "d=good" leads because /admin
	// is the longest path; the others share "/" and follow in the order they were stored.
	// "s=unrelated" belongs to another host and is missing, and "s=good" shows that the refused
	// attempts changed nothing.
	EXPECT_EQ(header(db.get(), "https://shop.example.com/admin/x"), "d=good; s=good; d=other; t=fine");
	// Over HTTPS the server may change its own cookie.
	ASSERT_EQ(set_cookie(db.get(), "https://shop.example.com/", "s=; Max-Age=0"), 0);
	// The deleting store answers 0 like any other, and s is gone from the header. "d=good" is
	// absent for another reason: its path /admin doesn't cover "/".
	EXPECT_EQ(header(db.get(), "https://shop.example.com/"), "d=other; t=fine");
}

// What could break the Cookie header line (a control byte in a name or value, ';'
// or '=' in a name) is never stored from the application, so never sent.
TEST(CookieDb, ControlBytesAreNeverStoredOrSent)
{
	db_ptr db = cookie_db();
	const char *names[] = {"cr\r", "n;x", "a=b", "t\tab", "del\x7f"};
	for (const char *name : names) {
		SCOPED_TRACE(name);
		// stored_cookie doesn't go through the Set-Cookie parser, so the refusal can't come from
		// there. This is the route of a cookie made by the application.
		EXPECT_EQ(vorn_cookie_store_cookie(db.get(), stored_cookie(name, "v", "h.example", "/")), VORN_ERR_INVALID_VALUE);
	}
	// DEL (0x7f) counts as a control byte just like those below 0x20, and a tab is refused too.
	const char *values[] = {"v\rX-Injected: 1", "v\n", "a\tb", "\x01", "v\x7f"};
	for (const char *value : values) {
		SCOPED_TRACE(value);
		EXPECT_EQ(vorn_cookie_store_cookie(db.get(), stored_cookie("n", value, "h.example", "/")), VORN_ERR_INVALID_VALUE);
	}
	EXPECT_EQ(vorn_vector_size(db->cookies), 0);
	// A value may hold "=" and spaces, unlike a name, where "=" is refused above. It is sent as it
	// stands, giving "ok=v=1 x".
	ASSERT_EQ(vorn_cookie_store_cookie(db.get(), stored_cookie("ok", "v=1 x", "h.example", "/")), 0);
	EXPECT_EQ(header(db.get(), "http://h.example/"), "ok=v=1 x");
}

// A server deletes a cookie with the epoch as its Expires date.
TEST(CookieDb, ExpiresOfTheEpochDeletes)
{
	db_ptr db = cookie_db();
	ASSERT_EQ(set_cookie(db.get(), "https://h.example/", "sid=abc; Max-Age=3600"), 0);
	ASSERT_EQ(set_cookie(db.get(), "https://h.example/", "keep=1"), 0);
	// The parser can't pass the epoch on as 0, because an expiry of 0 means a session cookie. It
	// yields 1 instead, the earliest time, so this store replaces sid with a long-expired copy and
	// removes it from what is sent.
	ASSERT_EQ(set_cookie(db.get(), "https://h.example/", "sid=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"), 0);
	EXPECT_EQ(header(db.get(), "https://h.example/"), "keep=1");
}

TEST(CookieDb, StoreCookiesEmptiesTheVector)
{
	db_ptr db = cookie_db();
	vorn_vector *v = vorn_vector_create(4, nullptr);
	// With the destructor set, freeing the vector also frees the cookies still in it, so it owns
	// them until the database takes them.
	vorn_vector_set_destructor(v, cookie_free);
	vorn_vector_add(v, stored_cookie("a", "1", "h.example", "/"));
	vorn_vector_add(v, make_cookie("b", "2", "h.example", "/")); // not normalised: freed
	// Without a database nothing is taken: both cookies stay in the vector and stay owned by it.
	vorn_cookie_store_cookies(nullptr, v);
	EXPECT_EQ(vorn_vector_size(v), 2);
	vorn_cookie_store_cookies(db.get(), v);
	// The vector ends up empty even though one of its cookies was refused. Just "a" reached the
	// table, as "b" lacks the normalized flag.
	EXPECT_EQ(vorn_vector_size(v), 0);
	EXPECT_EQ(vorn_vector_size(db->cookies), 1);
	vorn_vector_free(&v);
	// A null vector is accepted and does nothing.
	vorn_cookie_store_cookies(db.get(), nullptr);
}

TEST(CookieDb, HeaderChoosesByHostPathSchemeAndExpiry)
{
	db_ptr db = cookie_db();
	// Read once, so that all expiry times in the table share one base. "now" expires at exactly t
	// and must already be left out, which stays true if the clock moves on during the test.
	int64_t t = now();
	struct Stored {
		const char *name, *domain, *path;
		uint8_t flags;
		int64_t expires;
	};
	// The order of the rows matters: cookies with equal paths are sent in the order they were
	// stored, and the expected headers below rely on it.
	static const Stored stored[] = {
		{"root", "example.com", "/", 0, 0},
		{"hostonly", "example.com", "/", host_only, 0},
		{"shop", "shop.example.com", "/", host_only, 0},
		{"deep", "example.com", "/a/b", 0, 0},
		{"sec", "example.com", "/", secure, 0},
		{"http", "example.com", "/", VORN_COOKIE_HTTP_ONLY, 0}, // http-only still goes over plain HTTP
		{"later", "example.com", "/", 0, t + 3600},
		{"now", "example.com", "/", 0, t},       // expires at the current second
		{"gone", "example.com", "/", 0, t - 1},
		{"tld", "com", "/", 0, 0},               // from a file: tail matching still applies
		{"other", "example.org", "/", 0, 0},
		{"ip", "10.0.0.1", "/", host_only, 0},
		{"iptail", "0.1", "/", 0, 0},
	};
	for (const Stored &s : stored)
		ASSERT_EQ(vorn_cookie_store_cookie(db.get(), stored_cookie(s.name, "v", s.domain, s.path, s.flags, s.expires)), 0);

	struct Case {
		const char *url, *want;
	};
	// For shop.example.com, "root" matches by domain tail and "shop" by exact host, while
	// "hostonly" is tied to example.com and drops out. The path /a/b covers /a/b and /a/b/c but
	// not /a/bc, where the next byte is no slash. "iptail" shows that an address isn't matched by
	// its tail, and ample.com that the tail has to start at a dot.
	static const Case cases[] = {
		{"http://example.com/", "root=v; hostonly=v; http=v; later=v; tld=v"},
		{"https://example.com/", "root=v; hostonly=v; sec=v; http=v; later=v; tld=v"},
		{"http://shop.example.com/x", "root=v; shop=v; http=v; later=v; tld=v"},
		{"http://www.shop.example.com/", "root=v; http=v; later=v; tld=v"},
		{"http://example.com/a/b/c", "deep=v; root=v; hostonly=v; http=v; later=v; tld=v"},
		{"http://example.com/a/b", "deep=v; root=v; hostonly=v; http=v; later=v; tld=v"},
		{"http://example.com/a/bc", "root=v; hostonly=v; http=v; later=v; tld=v"},
		{"http://10.0.0.1/", "ip=v"},
		{"http://example.net/", "<null>"},
		{"http://ample.com/", "tld=v"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.url);
		EXPECT_EQ(header(db.get(), c.url), c.want);
	}
	// A missing database or request gives a null header rather than an empty text.
	EXPECT_EQ(vorn_cookie_create_request_header(nullptr, iri("http://a/").get()), nullptr);
	EXPECT_EQ(vorn_cookie_create_request_header(db.get(), nullptr), nullptr);
}

TEST(CookieDb, HeaderOrderLongerPathThenFirstStored)
{
	db_ptr db = cookie_db();
	vorn_cookie_store_cookie(db.get(), stored_cookie("r", "1", "h.example", "/"));
	vorn_cookie_store_cookie(db.get(), stored_cookie("z", "2", "h.example", "/x"));
	vorn_cookie_store_cookie(db.get(), stored_cookie("a", "3", "h.example", "/y"));
	vorn_cookie_store_cookie(db.get(), stored_cookie("ab", "4", "h.example", "/a/b"));
	vorn_cookie_store_cookie(db.get(), stored_cookie("q", "5", "h.example", "/"));
	// Path /a/b is longer than "/", so "ab" goes first although it was stored fourth. "r" and "q"
	// tie on the path and keep the order of storing; /x and /y don't cover this request.
	EXPECT_EQ(header(db.get(), "http://h.example/a/b/c"), "ab=4; r=1; q=5");
	EXPECT_EQ(header(db.get(), "http://h.example/x/1"), "z=2; r=1; q=5");
	// Replacing keeps the place of the first storing.
	vorn_cookie_store_cookie(db.get(), stored_cookie("r", "9", "h.example", "/"));
	EXPECT_EQ(header(db.get(), "http://h.example/"), "r=9; q=5");
}

TEST(CookieDb, ValuesNeverReachTheLogs)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	// Both captures start before the first store, so that storing, replacing, building the header,
	// saving and loading all run under them.
	log_capture debug(VORN_LOG_DEBUG);
	log_capture error(VORN_LOG_ERROR);
	{
		db_ptr db = cookie_db();
		vorn_cookie_store_cookie(db.get(), stored_cookie("sid", "s3cr3t", "h.example", "/", 0, now() + 100));
		// Same name, domain and path again, so that the messages of a replacement are covered as
		// well as those of a first store.
		vorn_cookie_store_cookie(db.get(), stored_cookie("sid", "s3cr3t", "h.example", "/", 0, now() + 200));
		EXPECT_EQ(header(db.get(), "http://h.example/"), "sid=s3cr3t");
		ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	}
	db_ptr db = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(db.get(), file.c_str()), 0);
	// The masked entry proves that debug messages are captured at all. Without it the search for
	// the secret could succeed on an empty log.
	EXPECT_NE(debug.all().find("found sid=***"), std::string::npos);
	EXPECT_EQ(debug.all().find("s3cr3t"), std::string::npos) << debug.all();
	EXPECT_EQ(error.all(), "");
}

TEST(CookieDb, HeaderAllocationFailure)
{
	db_ptr db = cookie_db();
	// More cookies than the chooser keeps on the stack, so that it grows too.
	for (int i = 0; i < 40; i++) {
		std::string name = "c" + std::to_string(i);
		vorn_cookie_store_cookie(db.get(), stored_cookie(name.c_str(), "v", "h.example", "/"));
	}
	// The reference text is made before any allocation is made to fail.
	std::string whole = header(db.get(), "http://h.example/");
	iri_ptr request = iri("http://h.example/");
	torture([&](const torture_run &run) {
		char *text = vorn_cookie_create_request_header(db.get(), request.get());
		// A null header is accepted just on a run with a failed allocation. A text that does come
		// back must be the whole one, so a header that silently lost some of its 40 cookies fails
		// the test.
		if (!text) {
			EXPECT_TRUE(run.failed());
			return;
		}
		EXPECT_EQ(text, whole);
		vorn_free(text);
	});
}

TEST(CookieDb, StoreAllocationFailure)
{
	torture([](const torture_run &run) {
		// Created inside the run, so that failures while setting up the database are exercised
		// too.
		vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
		if (!db) {
			EXPECT_TRUE(run.failed());
			return;
		}
		int stored = 0;
		for (int i = 0; i < 40; i++) {
			std::string name = "c" + std::to_string(i);
			vorn_cookie *c = stored_cookie(name.c_str(), "v", "h.example", "/");
			if (!c)
				continue;
			// make_cookie doesn't report a failed copy of a field, it leaves the field null. Such
			// a cookie isn't given to the store, as its refusal would say nothing about how the
			// store handles lack of memory; it is still owned here and freed.
			if (!c->name || !c->value || !c->domain || !c->path) {
				cookie_free(c);
				continue;
			}
			int rc = vorn_cookie_store_cookie(db, c);
			if (rc == 0)
				stored++;
			else
				EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
		}
		// The table must hold exactly the cookies whose store answered 0: a failed store may
		// neither leave an entry behind nor lose an earlier one.
		EXPECT_EQ(vorn_vector_size(db->cookies), stored);
		// On a run without a failure all 40 must be in, which shows that the loop did its full
		// work and didn't just skip.
		if (!run.failed()) {
			EXPECT_EQ(stored, 40);
		}
		vorn_cookie_db_free(&db);
	});
}

TEST(CookieDb, InitOnCallerStorage)
{
	vorn_cookie_db local;
	// Filled with junk, so that a field the initialiser forgets to set doesn't happen to be zero.
	std::memset(&local, 0xAB, sizeof local);
	ASSERT_EQ(vorn_cookie_db_init(&local), &local);
	EXPECT_EQ(local.age, 0);
	EXPECT_EQ(local.flags, 0);
	// The lowest bit of the argument decides: 3 has it set and turns the flag on, 2 has it clear
	// and turns it off, although both are non-zero.
	vorn_cookie_set_keep_session_cookies(&local, 3);
	EXPECT_EQ(local.flags, VORN_COOKIE_DB_KEEP_SESSION_COOKIES);
	vorn_cookie_set_keep_session_cookies(&local, 2);
	EXPECT_EQ(local.flags, 0);
	vorn_cookie_store_cookie(&local, stored_cookie("a", "b", "h", "/"));
	// The database lies on the stack, so its contents are released without freeing the struct
	// itself, which is what vorn_cookie_db_free is for.
	vorn_cookie_db_deinit(&local);
	vorn_cookie_db_deinit(nullptr);
	vorn_cookie_set_keep_session_cookies(nullptr, 1);
	// Freeing accepts both a pointer that is already null and no pointer at all.
	vorn_cookie_db *none = nullptr;
	vorn_cookie_db_free(&none);
	vorn_cookie_db_free(nullptr);
}

// ---- The cookie file ----

constexpr const char file_header[] =
	"# HTTP Cookie File\n#Generated by libvorn 2.2.0. Edit at your own risk.\n\n";

TEST(CookieFile, WritesTheNetscapeLayout)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	db_ptr db = cookie_db();
	int64_t later = now() + 3600;
	// These flags show up in the line as the "#HttpOnly_" prefix and the dot before the domain.
	vorn_cookie *c = stored_cookie("n", "v", "example.org", "/", VORN_COOKIE_HTTP_ONLY | VORN_COOKIE_DOMAIN_DOT, later);
	vorn_cookie_store_cookie(db.get(), c);
	// The host-only flag is written inverted, as FALSE in the second field, which says whether
	// subdomains match. Secure is the fourth field.
	vorn_cookie_store_cookie(db.get(), stored_cookie("s", "a b", "h.example", "/p", host_only | secure, later));
	vorn_cookie_store_cookie(db.get(), stored_cookie("session", "x", "h.example", "/"));
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	std::string l = std::to_string(later);
	// The session cookie is missing from this text, since it has no expiry and keeping sessions is
	// off by default.
	EXPECT_EQ(temp_dir::read(file), std::string(file_header) +
		"#HttpOnly_.example.org\tTRUE\t/\tFALSE\t" + l + "\tn\tv\n"
		"h.example\tFALSE\t/p\tTRUE\t" + l + "\ts\ta b\n");

	vorn_cookie_set_keep_session_cookies(db.get(), 1);
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	// With sessions kept, the cookie appears with 0 in the expiry field. It isn't host-only, hence
	// the TRUE.
	EXPECT_NE(temp_dir::read(file).find("h.example\tTRUE\t/\tFALSE\t0\tsession\tx\n"), std::string::npos);
}

TEST(CookieFile, RoundTrip)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	int64_t later = now() + 3600;
	struct Stored {
		const char *name, *value, *domain, *path;
		uint8_t flags;
	};
	// Values chosen to upset a line-based format: an empty one, one with "=", and one with blanks
	// at both ends that must not be trimmed.
	static const Stored stored[] = {
		{"plain", "1", "example.org", "/", 0},
		{"dot", "2", "example.org", "/d", VORN_COOKIE_DOMAIN_DOT},
		{"ho", "", "www.example.org", "/", host_only},
		{"sec", "x y=z", "example.org", "/a/b", secure | VORN_COOKIE_HTTP_ONLY},
		{"spaces", " a b ", "example.org", "/", VORN_COOKIE_HTTP_ONLY | VORN_COOKIE_DOMAIN_DOT},
	};
	{
		// The inner block ends the first database before the second one loads, so the file is the
		// sole link between them.
		db_ptr db = cookie_db();
		for (const Stored &s : stored)
			vorn_cookie_store_cookie(db.get(), stored_cookie(s.name, s.value, s.domain, s.path, s.flags, later));
		ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	}
	db_ptr db = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(db.get(), file.c_str()), 0);
	ASSERT_EQ(vorn_vector_size(db->cookies), 5);
	for (const Stored &s : stored) {
		SCOPED_TRACE(s.name);
		const vorn_cookie *c = find(db.get(), s.domain, s.name);
		ASSERT_TRUE(c);
		EXPECT_STREQ(c->value, s.value);
		EXPECT_STREQ(c->path, s.path);
		EXPECT_EQ(c->expires, later);
		// The mask keeps the low six bits and leaves higher ones out of the comparison. Loading
		// adds the normalized and persistent flags to those the cookie was stored with.
		EXPECT_EQ(c->flags & 0x3F, s.flags | VORN_COOKIE_NORMALIZED | VORN_COOKIE_PERSISTENT);
	}
	// The same text again: nothing was lost or added on the way.
	std::string first = temp_dir::read(file);
	// This save also merges the file with the table, so the unchanged text shows that merging
	// equal cookies makes no duplicates.
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	EXPECT_EQ(temp_dir::read(file), first);
}

TEST(CookieFile, ReadsGoodLinesAndSkipsBadOnes)
{
	temp_dir dir;
	std::string f = std::to_string(now() + 3600);
	std::string file = dir.write("cookies.txt", std::string(file_header) +
		"#HttpOnly_.example.org\tTRUE\t/\tFALSE\t" + f + "\tn\tv\n"
		"# a comment\tTRUE\t/\tFALSE\t" + f + "\tcomment\tv\n"
		"   \t  \n"
		"\n"
		"  lead.example\ttrue\t\tTRUE\t" + f + "\tlead\tv1\r\n"
		"x.example\tTRUEX\t/p\tfalse\t" + f + "\ttruex\t\n"
		"old.example\tFALSE\tdir/sub\tFALSE\t" + f + "\tnoslash\tv\n"
		"expired.example\tTRUE\t/\tFALSE\t1000\te\tv\n"
		"session.example\tTRUE\t/\tFALSE\t0\tsess\tv\n"
		"noname.example\tTRUE\t/\tFALSE\t" + f + "\t\tsecret\n"
		"short.example\tTRUE\t/\tFALSE\t" + f + "\n"
		"trunc.example\tTR\n"
		"NoTab\n"
		"Upper.Example\tFALSE\t/\tFALSE\t" + f + "\tu\tv\n"
		"last.example\tTRUE\t/\tFALSE\t" + f + "\tlast\tno newline");
	log_capture error(VORN_LOG_ERROR);
	db_ptr db = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(db.get(), file.c_str()), 0);
	// The two are the line without a name and the one that ends after its expiry. "trunc.example"
	// and "NoTab" don't get as far as an expiry field and pass as session lines, which are dropped
	// here without a message.
	EXPECT_EQ(error.count_starting("Incomplete cookie entry: "), 2) << error.all();
	// The message stops after the empty name, so the value that followed isn't shown.
	EXPECT_NE(error.all().find("Incomplete cookie entry: noname.example\tTRUE\t/\tFALSE\t" + f + "\t\n"),
		std::string::npos) << error.all();
	EXPECT_EQ(error.all().find("secret"), std::string::npos);
	// Those read are n, lead, truex, noslash, u and last. The comment line, the blank lines, the
	// expired line and the session line go without an error.
	EXPECT_EQ(vorn_vector_size(db->cookies), 6);

	const vorn_cookie *n = find(db.get(), "example.org", "n");
	ASSERT_TRUE(n);
	EXPECT_TRUE(n->flags & VORN_COOKIE_HTTP_ONLY);
	EXPECT_TRUE(n->flags & VORN_COOKIE_DOMAIN_DOT);
	EXPECT_FALSE(n->flags & (host_only | secure));
	EXPECT_STREQ(n->path, "/");
	EXPECT_STREQ(n->value, "v");

	// One line covers several allowances: blanks before the domain, a lower-case "true", an empty
	// path read as "/", and a carriage return before the newline that isn't made part of the
	// value.
	const vorn_cookie *lead = find(db.get(), "lead.example", "lead");
	ASSERT_TRUE(lead);
	EXPECT_STREQ(lead->path, "/");
	EXPECT_STREQ(lead->value, "v1");
	EXPECT_TRUE(lead->flags & secure);
	EXPECT_FALSE(lead->flags & host_only);

	const vorn_cookie *truex = find(db.get(), "x.example", "truex");
	ASSERT_TRUE(truex);
	EXPECT_FALSE(truex->flags & host_only);
	EXPECT_STREQ(truex->value, "");
	// A path without a leading slash gets one: "dir/sub" becomes "/dir/sub".
	EXPECT_STREQ(find(db.get(), "old.example", "noslash")->path, "/dir/sub");
	// The domain was lower-cased on loading. find compares with case, so it wouldn't be found
	// under its spelling in the file.
	ASSERT_TRUE(find(db.get(), "upper.example", "u"));
	EXPECT_TRUE(find(db.get(), "upper.example", "u")->flags & host_only);
	ASSERT_TRUE(find(db.get(), "last.example", "last"));
	EXPECT_STREQ(find(db.get(), "last.example", "last")->value, "no newline");

	// Session lines are read only when they are kept.
	db_ptr keeping = cookie_db();
	// Has to be set before the load, which decides line by line whether a session cookie is taken.
	vorn_cookie_set_keep_session_cookies(keeping.get(), 1);
	ASSERT_EQ(vorn_cookie_db_load(keeping.get(), file.c_str()), 0);
	EXPECT_TRUE(find(keeping.get(), "session.example", "sess"));
	// The capture adds up over both loads: 2 from the first, then 4 from this one, where
	// "trunc.example" and "NoTab" are reported besides the same two as before.
	EXPECT_EQ(error.count_starting("Incomplete cookie entry: "), 6); // short session lines now too
}

TEST(CookieFile, EmptyAndExpiredTables)
{
	temp_dir dir;
	std::string file = dir.write("cookies.txt", "stale contents\n");
	db_ptr db = cookie_db();
	log_capture debug(VORN_LOG_DEBUG);
	// The stale line is not a cookie, so the merged table stays empty.
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	struct stat st;
	ASSERT_EQ(stat(file.c_str(), &st), 0);
	// An empty table gives a file of no bytes, without even the header.
	EXPECT_EQ(st.st_size, 0);
	EXPECT_NE(debug.all().find("No cookies to save. Table is empty.\n"), std::string::npos);

	vorn_cookie_store_cookie(db.get(), stored_cookie("old", "v", "h.example", "/", 0, now() - 10));
	vorn_cookie_store_cookie(db.get(), stored_cookie("sess", "v", "h.example", "/"));
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	// The table held cookies but none fit for the file, so this time the header is written alone.
	EXPECT_EQ(temp_dir::read(file), file_header);
	// The expired cookie, left out of the file, goes from the table too.
	EXPECT_NE(debug.all().find("Saved 1 cookie into '" + file + "'\n"), std::string::npos) << debug.all();
	// What remains is the session cookie: it is kept out of the file but still usable in this
	// process.
	EXPECT_EQ(vorn_vector_size(db->cookies), 1);
}

TEST(CookieFile, NamesAndFailures)
{
	temp_dir dir;
	db_ptr db = cookie_db();
	log_capture error(VORN_LOG_ERROR);
	// An empty or missing name is an error for a save but nothing to do for a load, which answers
	// 0. Neither logs an error.
	EXPECT_EQ(vorn_cookie_db_save(db.get(), ""), -1);
	EXPECT_EQ(vorn_cookie_db_save(db.get(), nullptr), -1);
	EXPECT_EQ(vorn_cookie_db_save(nullptr, "x"), -1);
	EXPECT_EQ(vorn_cookie_db_load(db.get(), ""), 0);
	EXPECT_EQ(vorn_cookie_db_load(db.get(), nullptr), 0);
	EXPECT_EQ(vorn_cookie_db_load(nullptr, "x"), 0);
	EXPECT_EQ(error.all(), "");
	// A missing file is an empty one.
	EXPECT_EQ(vorn_cookie_db_load(db.get(), dir.file("missing").c_str()), 0);

	// A directory cannot be read as a file, nor replaced by one.
	std::string sub = dir.file("sub");
	ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
	EXPECT_EQ(vorn_cookie_db_load(db.get(), sub.c_str()), -1);
	EXPECT_NE(error.all().find("Failed to read cookies\n"), std::string::npos);
	vorn_cookie_store_cookie(db.get(), stored_cookie("a", "b", "h.example", "/", 0, now() + 100));
	// The parent directory "none" doesn't exist, so no file can be created there, and the message
	// gives the full name.
	EXPECT_EQ(vorn_cookie_db_save(db.get(), (sub + "/none/cookies").c_str()), -1);
	EXPECT_NE(error.all().find("Failed to write cookie file '" + sub + "/none/cookies'\n"), std::string::npos);
}

// A file line whose cookie a Set-Cookie could not bring in is skipped, without
// showing its value.
TEST(CookieFile, LinesThatCouldBreakTheHeaderAreSkipped)
{
	temp_dir dir;
	std::string f = std::to_string(now() + 3600);
	// Joins the fields as they are, without any check, so that lines the library wouldn't write
	// itself can be put into the file.
	auto line = [&](const std::string &domain, const std::string &path, const std::string &name,
			    const std::string &value) { return domain + "\tFALSE\t" + path + "\tFALSE\t" + f + "\t" + name + "\t" + value + "\n"; };
	// The limit of 4096 bytes is on name and value together: "big" has 3 + 4094 = 4097 and is
	// skipped, "fits" has 4 + 4092 = 4096 and is read. The long domain and the long path are 1025
	// bytes each, the path counting its slash, and are skipped too.
	std::string file = dir.write("cookies.txt", std::string(file_header) +
		line("h.example", "/", "cr", "v\rX-Injected: 1") +
		line("h.example", "/", "tab", "a\tsecret") +
		line("h.example", "/", "n;x", "v") +
		line("h.example", "/", "a=b", "v") +
		line("h.example", "/", "del", "v\x7f") +
		line("h.example", "/", "big", std::string(4094, 'v')) +
		line("h.example", "/", "fits", std::string(4092, 'v')) +
		line(std::string(1025, 'd'), "/", "longdomain", "v") +
		line("h.example", "/" + std::string(1024, 'p'), "longpath", "v") +
		line("h.example", "/", "ok", "1"));
	error_capture error;
	db_ptr db = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(db.get(), file.c_str()), 0);
	EXPECT_EQ(vorn_vector_size(db->cookies), 2);
	EXPECT_TRUE(find(db.get(), "h.example", "ok"));
	EXPECT_TRUE(find(db.get(), "h.example", "fits"));
	EXPECT_EQ(error.text().find("secret"), std::string::npos);
	EXPECT_EQ(error.text().find("X-Injected"), std::string::npos);
	EXPECT_NE(error.text().find("Cookie entry of 4097 bytes skipped: longer than 4096 bytes\n"), std::string::npos)
		<< error.text();
	EXPECT_EQ(header(db.get(), "http://h.example/"), "fits=" + std::string(4092, 'v') + "; ok=1");
}

TEST(CookieFile, FieldsThatWouldBreakTheFileAreNotWritten)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	int64_t later = now() + 3600;
	db_ptr db = cookie_db();
	vorn_cookie_store_cookie(db.get(), stored_cookie("ok", "v", "h.example", "/", 0, later));
	// The value holds a newline and then a full, well-formed cookie line. Written out unchanged,
	// it would come back as a second cookie, for evil.example.
	vorn_cookie_store_cookie(db.get(), stored_cookie("inject", "v\nevil.example\tTRUE\t/\tFALSE\t9999999999\tx\ty",
		"h.example", "/", 0, later));
	// A tab in the name would shift the fields after it. The store refuses control bytes, so
	// neither this cookie nor the one above enters the table.
	vorn_cookie_store_cookie(db.get(), stored_cookie("na\tme", "v", "h.example", "/", 0, later));
	ASSERT_EQ(vorn_cookie_db_save(db.get(), file.c_str()), 0);
	db_ptr loaded = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(loaded.get(), file.c_str()), 0);
	// Checked by loading rather than by comparing text: the count would also reveal a cookie for a
	// domain nobody stored.
	EXPECT_EQ(vorn_vector_size(loaded->cookies), 1);
	EXPECT_TRUE(find(loaded.get(), "h.example", "ok"));
}

TEST(CookieFile, SaveMergesAndThisProcessChangesWin)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	int64_t later = now() + 3600;
	// Two databases in one process stand for two processes: they have nothing in common but the
	// file.
	db_ptr a = cookie_db(), b = cookie_db();
	vorn_cookie_store_cookie(a.get(), stored_cookie("x", "1", "h.example", "/", 0, later));
	ASSERT_EQ(vorn_cookie_db_save(a.get(), file.c_str()), 0);
	ASSERT_EQ(vorn_cookie_db_load(b.get(), file.c_str()), 0);

	// b changes x and saves; a, which did not touch x since, takes b's copy.
	vorn_cookie_store_cookie(b.get(), stored_cookie("x", "2", "h.example", "/", 0, later));
	vorn_cookie_store_cookie(b.get(), stored_cookie("only_b", "b", "h.example", "/", 0, later));
	ASSERT_EQ(vorn_cookie_db_save(b.get(), file.c_str()), 0);
	vorn_cookie_store_cookie(a.get(), stored_cookie("only_a", "a", "h.example", "/", 0, later));
	// A save works both ways: it writes a's changes and brings the file's newer cookies into a's
	// table, which is why the checks below look into a itself.
	ASSERT_EQ(vorn_cookie_db_save(a.get(), file.c_str()), 0);
	EXPECT_STREQ(find(a.get(), "h.example", "x")->value, "2");
	EXPECT_TRUE(find(a.get(), "h.example", "only_b"));

	// a changes x now: its copy is newer than the file's and wins.
	vorn_cookie_store_cookie(a.get(), stored_cookie("x", "3", "h.example", "/", 0, later));
	ASSERT_EQ(vorn_cookie_db_save(a.get(), file.c_str()), 0);
	EXPECT_STREQ(find(a.get(), "h.example", "x")->value, "3");
	ASSERT_EQ(vorn_cookie_db_save(b.get(), file.c_str()), 0);
	// b hasn't touched x since its own last save, so it takes over the 3 that a wrote.
	EXPECT_STREQ(find(b.get(), "h.example", "x")->value, "3");
	EXPECT_TRUE(find(b.get(), "h.example", "only_a"));

	// An expired copy stored here (a server logging the user out) wins as well and
	// removes x from the file.
	vorn_cookie_store_cookie(a.get(), stored_cookie("x", "", "h.example", "/", 0, 1));
	ASSERT_EQ(vorn_cookie_db_save(a.get(), file.c_str()), 0);
	// The tabs around the name make this match just a whole name field, not an "x" within some
	// other text.
	EXPECT_EQ(temp_dir::read(file).find("\tx\t"), std::string::npos);
	db_ptr c = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(c.get(), file.c_str()), 0);
	EXPECT_FALSE(find(c.get(), "h.example", "x"));
	// a stored only_a itself before the merge brought in only_b, hence the order.
	EXPECT_EQ(header(a.get(), "http://h.example/"), "only_a=a; only_b=b");
}

TEST(CookieFile, TwoProcessesSavingAtOnceKeepAllCookies)
{
	temp_dir dir;
	std::string file = dir.file("cookies.txt");
	// Each child saves 200 / 20 = 10 times, which gives the two plenty of chances to overlap.
	constexpr int per_process = 200, per_save = 20;
	int64_t later = now() + 3600;
	pid_t children[2];
	for (int p = 0; p < 2; p++) {
		children[p] = fork();
		ASSERT_GE(children[p], 0);
		if (children[p] == 0) {
			// A raw pointer, freed by hand, since the child leaves through _exit and no destructor
			// runs.
			vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
			// A failed expectation in the child wouldn't reach the parent's test result, so
			// failures are counted and passed on as the exit status.
			int failures = 0;
			for (int i = 0; i < per_process; i++) {
				std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
				vorn_cookie_store_cookie(db, stored_cookie(name.c_str(), "v", "h.example", "/", 0, later));
				// True at i = 19, 39 and so on up to 199, so the last cookie is followed by a save
				// and none stays unsaved.
				if ((i + 1) % per_save == 0)
					failures += vorn_cookie_db_save(db, file.c_str()) != 0;
			}
			vorn_cookie_db_free(&db);
			// Leaves at once: a normal return would carry on with the test in the child and
			// destroy its copy of dir while the others still use it.
			_exit(failures ? 1 : 0);
		}
	}
	for (pid_t child : children) {
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		// A child killed by a signal has no exit status, so that is tested first.
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}
	db_ptr db = cookie_db();
	ASSERT_EQ(vorn_cookie_db_load(db.get(), file.c_str()), 0);
	// The names carry the process number and don't collide, so 400 must be there. A save that
	// overwrote the file instead of merging under mutual exclusion would lose some of the other
	// child's.
	EXPECT_EQ(vorn_vector_size(db->cookies), 2 * per_process);
}

TEST(CookieFile, LoadAllocationFailure)
{
	temp_dir dir;
	std::string f = std::to_string(now() + 3600);
	// The second line needs more work than the first: its path "rel" has no leading slash and has
	// to be rebuilt.
	std::string file = dir.write("cookies.txt", std::string(file_header) +
		"a.example\tTRUE\t/\tFALSE\t" + f + "\tn1\tv\n" +
		"b.example\tFALSE\trel\tTRUE\t" + f + "\tn2\tv\n");
	torture([&](const torture_run &run) {
		vorn_cookie_db *db = vorn_cookie_db_init(nullptr);
		if (!db) {
			EXPECT_TRUE(run.failed());
			return;
		}
		error_capture error;
		int rc = vorn_cookie_db_load(db, file.c_str());
		// An answer of 0 promises that both cookies are in. A load that ran out of memory half-way
		// has to say -1 rather than pass off a partial table as complete.
		if (rc == 0) {
			EXPECT_EQ(vorn_vector_size(db->cookies), 2);
		} else {
			EXPECT_TRUE(run.failed());
			EXPECT_EQ(rc, -1);
		}
		vorn_cookie_db_free(&db);
	});
}

} // namespace
