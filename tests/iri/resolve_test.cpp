// Relative references against a base, parsing with a base, the connection part and
// the ordering of IRIs.
#include "support/alloc_hooks.h"
#include "support/guard_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Owns one parsed IRI, so a test that leaves early through a failed ASSERT still releases it. Do
// not copy one: the implicit copy holds the same pointer, and both destructors would free it.
struct iri_ptr {
	vorn_iri *p;
	explicit iri_ptr(vorn_iri *iri) : p(iri) {}
	~iri_ptr() { vorn_iri_free(&p); }
	vorn_iri *operator->() const { return p; }
	explicit operator bool() const { return p; }
};

// Resolves ref into a fresh buffer and returns the answer as a string, with "(null)" for no
// answer. The buffer starts with other text, so the exact comparisons in the tests also prove that
// the old contents are replaced, not appended to.
std::string resolve(const vorn_iri *base, const char *ref, size_t len = SIZE_MAX)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_buffer_strcat(&buf, "old contents");
	const char *r = vorn_iri_relative_to_abs(base, ref, len, &buf);
	// The copy has to be made before the deinit below, because r points into the buffer's own
	// memory.
	std::string out = r ? r : "(null)";
	if (r) {
		EXPECT_EQ(r, buf.data);
		EXPECT_EQ(buf.length, std::strlen(r));
	}
	vorn_buffer_deinit(&buf);
	return out;
}

TEST(IriResolve, AgainstBase)
{
	struct Case {
		const char *base, *ref, *want;
	};
	// Worked example: for "../d" the base path /a/b/c loses its last segment, leaving /a/b/, then
	// ".." takes away b, which gives /a/d. Surplus ".." segments stop at the root. Dot segments
	// collapse in the path alone, so "?x/../y" stays as written. User and password of the base are
	// not carried over, while host and port are.
	const Case cases[] = {
		{"http://h/a/b/c", "d", "http://h/a/b/d"},
		{"http://h/a/b/c", "../d", "http://h/a/d"},
		{"http://h/a/b/c", "../../../d", "http://h/d"},
		{"http://h/a/b/c", "./d/./e/..", "http://h/a/b/d/"},
		{"http://h/a/b/c", "/x/./y", "http://h/x/y"},
		{"http://h/a/b/c", "//o/p/../q", "http://o/q"},
		{"http://h/a/b/c", "//o", "http://o"},
		{"http://h/a/b/c", "//o?x/../y", "http://o?x/../y"},
		{"http://h/a/b/c", "//o#x/../y", "http://o#x/../y"},
		{"http://h/a/b/c", "//o/p?x/../y", "http://o/p?x/../y"},
		// Query, fragment and empty references keep the base's path.
		{"http://h/a/b/c", "?q", "http://h/a/b/c?q"},
		{"http://h/a/b/c", "#f", "http://h/a/b/c#f"},
		{"http://h/a/b/c", "", "http://h/a/b/c"},
		{"http://h/a/b/c?x+y#g", "#f", "http://h/a/b/c?x+y#f"},
		{"http://h/a/b/c?x#g", "?q", "http://h/a/b/c?q"},
		{"http://h/a/b/c?x y#g", "", "http://h/a/b/c?x+y"},
		{"http://h", "?q", "http://h/?q"},
		// Only a leading scheme makes a reference absolute.
		{"http://h/a/b/c", "a/b:c", "http://h/a/b/a/b:c"},
		{"http://h/a/b/c", "page?t=12:30", "http://h/a/b/page?t=12:30"},
		{"http://h/a/b/c", "1a:b", "http://h/a/b/1a:b"},
		{"http://h/a/b/c", "https://o/x", "https://o/x"},
		{"http://h/a/b/c", "mailto:x", "mailto:x"},
		{"http://h/a/b/c", "host:8080/x", "host:8080/x"},
		{"http://h", "d", "http://h/d"},
		{"http://h/", "d", "http://h/d"},
		{"http://h/file", "d", "http://h/d"},
		{"http://[::1]:8080/x", "/y", "http://[::1]:8080/y"},
		{"https://u:p@h:81/x", "y", "https://h:81/y"},
		// The decoded base path is written back escaped, never decoded twice.
		{"http://h/a%2541/b%3Fc%23d/e", "f", "http://h/a%2541/b%3Fc%23d/f"},
		{"http://h/a%20b/c", "?q", "http://h/a%20b/c?q"},
		{"http://h/a%0D%0Ab/c", "#f", "http://h/a%0D%0Ab/c#f"},
		{"http://h/p?a%0D%0A", "", "http://h/p?a%0D%0A"},
		{"http://h/p?a\r\nb", "#f", "http://h/p?a%0D%0Ab#f"},
		{"http://h/a/b", "d?x/../y#z/../w", "http://h/a/d?x/../y#z/../w"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
		iri_ptr base(vorn_iri_parse(c.base, nullptr));
		ASSERT_TRUE(base);
		EXPECT_EQ(resolve(base.p, c.ref), c.want);
	}
}

TEST(IriResolve, DoubleDecodingDoesNotHappen)
{
	iri_ptr base(vorn_iri_parse("http://h/a%2541/b%3Fc/x", nullptr));
	ASSERT_TRUE(base);
	// The stored path has no leading slash and is decoded once: "%25" became "%", so "a%2541"
	// reads "a%41". Decoding that a second time would turn "%41" into "A".
	ASSERT_STREQ(base->path, "a%41/b?c/x");
	iri_ptr next(vorn_iri_parse_base(base.p, "y", nullptr));
	ASSERT_TRUE(next);
	EXPECT_STREQ(next->path, "a%41/b?c/y");
	// If the decoded "?" had been written back unescaped, the second parse would have cut the path
	// there and filled the query.
	EXPECT_EQ(next->query, nullptr);
}

TEST(IriResolve, LengthBoundsTheReference)
{
	iri_ptr base(vorn_iri_parse("http://h/a/b", nullptr));
	ASSERT_TRUE(base);
	EXPECT_EQ(resolve(base.p, "dxyz", 1), "http://h/a/d");
	EXPECT_EQ(resolve(base.p, "/x/yz", 2), "http://h/x");
	EXPECT_EQ(resolve(base.p, "http://o/pq", 10), "http://o/p");
	// The three bytes are 'd', NUL and 'e'. The NUL ends the reference before the length does.
	EXPECT_EQ(resolve(base.p, "d\0e", 3), "http://h/a/d");
	EXPECT_EQ(resolve(base.p, nullptr), "(null)");

	// A long absolute path goes through the heap copy.
	std::string ref = "/" + std::string(5000, 'x') + "/../y";
	EXPECT_EQ(resolve(base.p, ref.c_str()), "http://h/y");
	// In the network form the collapsing must start behind the host: the long segment and ".."
	// cancel out, yet "//o" stays.
	std::string net = "//o/" + std::string(5000, 'x') + "/../y";
	EXPECT_EQ(resolve(base.p, net.c_str()), "http://o/y");
}

// References that end exactly at their length, right before a page nobody may
// read: resolving them, with a base or without, never touches the byte behind.
TEST(IriResolve, ReferenceBeforeAGuardPage)
{
	iri_ptr base(vorn_iri_parse("http://h/a/b", nullptr));
	ASSERT_TRUE(base);
	struct Case {
		const char *ref;
		bool with_base;
		const char *want;
	};
	// The empty reference is the strictest row: its length is 0, so not even its first byte may be
	// read. The last two rows run without a base, where the text has to be copied to gain its NUL.
	const Case cases[] = {
		{"d", true, "http://h/a/d"},
		{"/x", true, "http://h/x"},
		{"//o/p", true, "http://o/p"},
		{"http://o/p", true, "http://o/p"},
		{"?q", true, "http://h/a/b?q"},
		{"", true, "http://h/a/b"},
		{"http://o/p", false, "http://o/p"},
		{"d", false, "d"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.ref);
		vorn::test::guarded_bytes ref(c.ref);
		const vorn_iri *b = c.with_base ? base.p : nullptr;
		EXPECT_EQ(resolve(b, ref.data(), ref.size()), c.want);
		// Without a buffer nothing ends the text within its length: no answer.
		if (!c.with_base) {
			EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, ref.data(), ref.size(), nullptr), nullptr);
		}
	}
}

TEST(IriResolve, WithoutBase)
{
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	// A path or a network reference lacks a scheme that just a base could supply, so there is no
	// answer even with a buffer at hand.
	EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, "/x", SIZE_MAX, &buf), nullptr);
	EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, "//o/x", SIZE_MAX, &buf), nullptr);
	const char *d = "d";
	// This compares pointers: without base and buffer the caller gets its own string back, not a
	// copy.
	EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, d, SIZE_MAX, nullptr), d);
	// A length that no NUL ends within gives a copy: the byte behind it is not read.
	EXPECT_STREQ(vorn_iri_relative_to_abs(nullptr, "de", 1, &buf), "d");
	// Handing back the caller's string would show "de" instead of "d", and there is no buffer for
	// a shortened copy.
	EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, "de", 1, nullptr), nullptr);
	EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, d, 2, nullptr), d) << "a NUL within the length ends it";
	const char *abs = "http://o/x";
	EXPECT_EQ(vorn_iri_relative_to_abs(nullptr, abs, SIZE_MAX, nullptr), abs);
	EXPECT_STREQ(vorn_iri_relative_to_abs(nullptr, abs, SIZE_MAX, &buf), "http://o/x");
	// With a buffer the answer is a copy, even for an absolute reference that could have been
	// returned as it stands.
	EXPECT_NE(buf.data, abs);
	vorn_buffer_deinit(&buf);

	iri_ptr base(vorn_iri_parse("http://h/", nullptr));
	EXPECT_EQ(vorn_iri_relative_to_abs(base.p, "d", SIZE_MAX, nullptr), nullptr) << "a base needs a buffer";
}

TEST(IriParseBase, WithAndWithoutBase)
{
	iri_ptr d(vorn_iri_parse_base(nullptr, "d", nullptr));
	ASSERT_TRUE(d);
	// With neither scheme nor base, the parser takes the bare word as a host and supplies http.
	EXPECT_STREQ(d->uri, "http://d");
	EXPECT_STREQ(d->host, "d");
	EXPECT_EQ(vorn_iri_parse_base(nullptr, "/x", nullptr), nullptr);

	iri_ptr base(vorn_iri_parse("https://h:8443/dir/page", nullptr));
	ASSERT_TRUE(base);
	iri_ptr rel(vorn_iri_parse_base(base.p, "../other/x%20y?q", nullptr));
	ASSERT_TRUE(rel);
	// The base path dir/page loses "page", and ".." then removes "dir". The uri text keeps the
	// escape %20, while path holds the decoded space.
	EXPECT_STREQ(rel->uri, "https://h:8443/other/x%20y?q");
	EXPECT_STREQ(rel->path, "other/x y");
	EXPECT_EQ(rel->port, 8443);
	EXPECT_EQ(rel->scheme, VORN_SCHEME_HTTPS);

	// Longer than the stack storage of the buffer.
	std::string ref = std::string(600, 'a') + "?q";
	iri_ptr longer(vorn_iri_parse_base(base.p, ref.c_str(), nullptr));
	ASSERT_TRUE(longer);
	EXPECT_EQ(std::string(longer->path), "dir/" + std::string(600, 'a'));
}

TEST(IriResolve, OrdinaryReferencesAllocateNothingExtra)
{
	iri_ptr base(vorn_iri_parse("https://example.com:8443/a/b%20c/d?x=1", nullptr));
	ASSERT_TRUE(base);
	char storage[512];
	vorn_buffer buf;
	vorn_buffer_init(&buf, storage, sizeof storage);
	std::string long_path = "/" + std::string(3000, 'p') + "/q";
	// The hooks start after the base is parsed and the inputs are built, so the counts cover the
	// calls under test alone.
	vorn::test::alloc_hooks hooks;
	// One buffer serves all the references without a reset, since each call replaces the contents.
	// The results are short enough for the 512 bytes of storage.
	for (const char *ref : {"e", "../e/./f", "/abs/../x", "//o/p/q", "?q", "#f", "", "http://o/x"}) {
		SCOPED_TRACE(ref);
		EXPECT_NE(vorn_iri_relative_to_abs(base.p, ref, SIZE_MAX, &buf), nullptr);
		// The count is not reset between references, so it must still be 0 after the last one.
		EXPECT_EQ(hooks.allocations(), 0);
	}
	// A reference near the stack limit: only the buffer grows.
	EXPECT_NE(vorn_iri_relative_to_abs(base.p, long_path.c_str(), SIZE_MAX, &buf), nullptr);
	EXPECT_EQ(hooks.allocations(), 1) << "only the result's growth";
	vorn_buffer_deinit(&buf);

	// parse_base: the parsed IRI is the only block for a short reference.
	hooks.reset_counts();
	vorn_iri *iri = vorn_iri_parse_base(base.p, "../z?y=2", nullptr);
	ASSERT_NE(iri, nullptr);
	EXPECT_EQ(hooks.allocations(), 1);
	vorn_iri_free(&iri);
}

TEST(IriResolve, Torture)
{
	iri_ptr base(vorn_iri_parse("http://u@h:81/a/b%20c/d?x#y", nullptr));
	ASSERT_TRUE(base);
	std::string long_ref = "/" + std::string(5000, 'x') + "/../y";
	for (const char *ref : {"e", long_ref.c_str(), "//o/" , "#f"}) {
		SCOPED_TRACE(std::string(ref).substr(0, 20));
		vorn::test::torture([&](const vorn::test::torture_run &run) {
			vorn_buffer *buf = vorn_buffer_alloc(4);
			if (!buf) {
				EXPECT_TRUE(run.failed());
				return;
			}
			const char *r = vorn_iri_relative_to_abs(base.p, ref, SIZE_MAX, buf);
			// Checks both directions: a failed allocation must give NULL, and NULL must not appear
			// without one.
			EXPECT_EQ(r == nullptr, run.failed());
			vorn_buffer_free(&buf);
			vorn_iri *iri = vorn_iri_parse_base(base.p, ref, nullptr);
			// The failure may have struck in the resolving step above, after which this parse can
			// still succeed. So the result is fixed just for runs without a failure.
			if (!run.failed()) {
				EXPECT_NE(iri, nullptr);
			}
			vorn_iri_free(&iri);
		});
	}
}

TEST(IriConnectionPart, Forms)
{
	struct Case {
		const char *url, *want;
	};
	// Scheme, host and port are kept, user and password dropped. A port appears if the URL wrote
	// one, even the scheme's usual 80, and IPv6 hosts keep their brackets.
	const Case cases[] = {
		{"http://h/x", "http://h"},
		{"https://h:8443/x", "https://h:8443"},
		{"http://h:80/", "http://h:80"},
		{"http://[::1]/", "http://[::1]"},
		{"http://[::1]:81/", "http://[::1]:81"},
		{"http://u:p@1.2.3.4/", "http://1.2.3.4"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		iri_ptr iri(vorn_iri_parse(c.url, nullptr));
		ASSERT_TRUE(iri);
		vorn_buffer buf;
		vorn_buffer_init(&buf, nullptr, 0);
		// Unlike resolving, this call appends: the text already in the buffer stays in front and
		// is part of the returned string.
		vorn_buffer_strcat(&buf, ">");
		EXPECT_EQ(std::string(vorn_iri_get_connection_part(iri.p, &buf)), std::string(">") + c.want);
		vorn_buffer_deinit(&buf);
	}
	vorn_buffer buf;
	vorn_buffer_init(&buf, nullptr, 0);
	vorn_buffer_strcat(&buf, "x");
	// A NULL IRI adds nothing, and the answer is the buffer's text as it was.
	EXPECT_STREQ(vorn_iri_get_connection_part(nullptr, &buf), "x");
	vorn_buffer_deinit(&buf);
}

// Reduces a comparison result to -1, 0 or 1, because the size of the result varies: ports 80 and
// 8080 differ by -8000, which counts as -1.
int sign(int n)
{
	return (n > 0) - (n < 0);
}

TEST(IriCompare, Order)
{
	struct Case {
		const char *a, *b;
		int want; // sign of the result
	};
	// Paths and queries compare without regard to case: "B" sorts after "a" here, although its
	// byte value 66 is below 97. A missing path sorts before an empty one.
	const Case cases[] = {
		{"http://h/Path", "http://h/path", 0},
		{"http://h/a", "http://h/b", -1},
		{"http://h/p?B", "http://h/p?a", 1},
		{"http://h/p", "http://h/p?a", -1}, // no query sorts first
		{"http://h/p", "https://h/p", -1},
		{"https://h/p", "http://h/p", 1},
		{"http://a/p", "http://b/p", -1},
		{"http://B/p", "http://b/p", 0},  // hosts are lower-cased by the parser
		{"http://h", "http://h/", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " <> " + c.b);
		iri_ptr a(vorn_iri_parse(c.a, nullptr)), b(vorn_iri_parse(c.b, nullptr));
		ASSERT_TRUE(a);
		ASSERT_TRUE(b);
		EXPECT_EQ(sign(vorn_iri_compare(a.p, b.p)), c.want);
		// Swapping the arguments must flip the sign, or the order could not be used for sorting.
		EXPECT_EQ(sign(vorn_iri_compare(b.p, a.p)), -c.want);
	}
	iri_ptr p80(vorn_iri_parse("http://h:80/", nullptr)), p8080(vorn_iri_parse("http://h:8080/", nullptr));
	EXPECT_EQ(vorn_iri_compare(p80.p, p8080.p), 80 - 8080);
	// NULL equals NULL and sorts before an IRI.
	EXPECT_EQ(vorn_iri_compare(nullptr, nullptr), 0);
	EXPECT_EQ(vorn_iri_compare(nullptr, p80.p), -1);
	EXPECT_EQ(vorn_iri_compare(p80.p, nullptr), 1);
}

} // namespace
