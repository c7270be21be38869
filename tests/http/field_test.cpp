// Field-value parsers: one table per parser, hostile values, and allocation failure
// for those that allocate.
#include "http/field_support.h"
#include "http/internal.h"
#include "support/alloc_hooks.h"
#include "support/guard_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using text = vorn::test::owned_text;

// Keeps NULL and empty text apart in the tables: a field the parser left unset reads as "<null>",
// so an expectation can ask for either. It also keeps NULL out of the std::string constructor,
// where it would be undefined.
std::string str(const char *p)
{
	return p ? p : "<null>";
}

// Finds one challenge parameter as text. A NULL map and a missing key both give "<absent>", while
// a key stored with a NULL value gives "<null>". The result is a copy, so it stays valid after the
// challenge is freed.
std::string lookup(vorn_stringmap *m, const char *key)
{
	void *v = nullptr;
	return m && vorn_hashmap_get(m, key, &v) ? str(static_cast<const char *>(v)) : "<absent>";
}

// All bytes of a literal, NULs inside it included.
template <size_t N> std::string bytes(const char (&literal)[N])
{
	// N counts the NUL that ends the literal, so N - 1 drops just that one. Building the string
	// from the pointer alone would stop at the first inner NUL: "<a\0>; rel=duplicate" keeps its
	// 19 bytes here and would shrink to 2.
	return std::string(literal, N - 1);
}

// Values that no parser may crash on, hang on or read past.
std::vector<std::string> hostile_values()
{
	// Short values that stop in the middle of something: an open quote, a backslash with nothing
	// to escape, a '%' followed by one hex digit or none, a key without its value, numbers too
	// large for 64 bits.
	std::vector<std::string> v = {
		"", " ", "\"", "\\", "\"\\", "=\"", ";", ";;;;", ",,,,", "<", ">", "<<>", "a=\"b\\",
		"\xE9\xFF\x80=\"\xC3\"", "x=1\x01\x7F", "max-age=99999999999999999999999999999",
		"max-age=-99999999999999999999999999999", "pin-=", "pin-sha256=\"",
		"filename*=''", "filename*='", "filename*=x'y'%", "filename=%", "filename=%2",
		"Basic ,", "Basic =", "Basic a", "Basic a,", "Basic a=b,", "Basic ;=,;=,",
		"Digest realm=\"x\", , , Basic realm=y", "<a>;;;;", "<a>; rel", "<a>; pri=",
	};
	// NUL bytes inside the given bytes: the text ends at the first one.
	v.push_back(bytes("Basic realm=\"a\0b\", x=y"));
	v.push_back(bytes("attachment; filename=\"\0../x\""));
	v.push_back(bytes("<a\0>; rel=duplicate"));
	// A challenge with ten thousand different parameter names, p0 to p9999, so that storage has to
	// grow and no entry replaces another.
	std::string many = "Basic ";
	for (int i = 0; i < 10000; i++)
		many += "p" + std::to_string(i) + "=\"v\", ";
	v.push_back(many);
	// The literal holds seven separator characters and i % 7 stays within 0 to 6, so its closing
	// NUL is never picked. The result is 10000 bytes of pure syntax without a name or value
	// between them.
	std::string separators;
	for (int i = 0; i < 10000; i++)
		separators += ";=,\"\\<>"[i % 7];
	v.push_back(separators);
	// The byte values 1 to 255 in order. Zero is left out because it would end the text at its
	// first byte.
	std::string all;
	for (int i = 1; i < 256; i++)
		all += static_cast<char>(i);
	v.push_back(all);
	return v;
}

TEST(HttpField, Link)
{
	// used is the number of characters consumed, compared with the returned pointer minus the
	// start. It pins where the next call would continue, which the parsed fields alone can't show.
	struct Case { const char *in; const char *uri, *type; int pri, rel; long used; };
	// Repeats follow different rules: the first type stays, but a later pri or a later known rel
	// replaces the earlier one. An unknown rel changes nothing, so "rel=duplicate; rel=other"
	// keeps 2. A pri beyond 32 bits is clamped to INT32_MAX. In "<u> junk, <v>" the parser stops
	// after the comma, at 9, and leaves the second link alone.
	static const Case cases[] = {
		{"</f.iso>; rel=duplicate; pri=2", "/f.iso", "<null>", 2, 2, 30},
		{" <http://m/f>;rel=describedby;type=\"application/metalink4+xml\"", "http://m/f",
		 "application/metalink4+xml", 0, 1, 62},
		{"<u>; type=text/html", "u", "text", 0, 0, 19},        // unquoted type ends at '/'
		{"<u>; type=a; type=b", "u", "a", 0, 0, 19},           // the first type stays
		{"<u>; rel=duplicate; rel=other", "u", "<null>", 0, 2, 29},
		{"<u>; rel=DUPLICATE; rel=describedby; pri=-3; pri=9", "u", "<null>", 9, 1, 50},
		{"<u>; pri=99999999999", "u", "<null>", INT32_MAX, 0, 20},
		{"<u> junk, <v>; rel=duplicate", "u", "<null>", 0, 0, 9}, // one link per call
		{"<u>;rel=duplicate, <v>", "u", "<null>", 0, 2, 18},
		{"<>", "", "<null>", 0, 0, 2},
		{"u>", "<null>", "<null>", 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		vorn_http_link link;
		// Filled with a non-zero pattern so that a field the parser forgets to set can't pass as
		// NULL or 0 by luck. Even the row "u>", where nothing is consumed, expects initialised
		// fields.
		std::memset(&link, 0x55, sizeof(link));
		const char *end = vorn_http_parse_link(c.in, &link);
		EXPECT_EQ(end - c.in, c.used);
		EXPECT_EQ(str(link.uri), c.uri);
		EXPECT_EQ(str(link.type), c.type);
		EXPECT_EQ(link.pri, c.pri);
		EXPECT_EQ(link.rel, c.rel);
		// The struct lives on the stack, so its two strings are released one by one. The cast is
		// needed because the fields are const while vorn_free() takes a writable pointer.
		vorn_free(const_cast<char *>(link.uri));
		vorn_free(const_cast<char *>(link.type));
	}
	// A '<' that is never closed is the failure case: the return value is NULL, yet both strings
	// are set to NULL, so a caller may free them without looking at the result first.
	vorn_http_link link;
	EXPECT_EQ(vorn_http_parse_link("<x", &link), nullptr);
	EXPECT_EQ(link.uri, nullptr);
	EXPECT_EQ(link.type, nullptr);
}

TEST(HttpField, Digest)
{
	struct Case { const char *in, *algorithm, *value; long used; };
	// Blanks around '=' are skipped and an unquoted value ends at ',' or ';'. The cursor then
	// moves on to the next blank: "SHA=a;b c" gives the value "a" but consumes 7 characters, up to
	// the blank before 'c'. An unclosed quote takes the rest of the text.
	static const Case cases[] = {
		{"SHA-256=abc+/def=", "SHA-256", "abc+/def=", 17},
		{" md5 = \"q u\" x", "md5", "q u", 12},
		{"SHA=a,b", "SHA", "a", 7},
		{"SHA=a;b c", "SHA", "a", 7},
		{"SHA", "SHA", "<null>", 3},
		{"=x", "", "x", 2},
		{"/x=y", "", "<null>", 4},
		{"SHA=\"open", "SHA", "open", 9},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		// Allocated with the library's own allocator because vorn_http_free_digest() is the only
		// release here and has to take the struct along with its strings. A digest on the stack
		// must have its two strings freed by hand instead.
		auto *d = static_cast<vorn_http_digest *>(vorn_calloc_fn(1, sizeof(vorn_http_digest)));
		EXPECT_EQ(vorn_http_parse_digest(c.in, d) - c.in, c.used);
		EXPECT_EQ(str(d->algorithm), c.algorithm);
		EXPECT_EQ(str(d->value), c.value);
		vorn_http_free_digest(d);
	}
	// The release function has to accept NULL.
	vorn_http_free_digest(nullptr);
}

TEST(HttpField, Challenge)
{
	struct Case { const char *in, *scheme; int params; const char *key, *value; long used; };
	// A scheme counts only when a space follows it, so a bare "Negotiate" is consumed without
	// being stored. Parameter names match in any case, hence the lookup of "REALM". In "Basic
	// realm=a, Digest realm=b" parsing stops after the comma, at 6 + 7 + 1 = 14, which leaves the
	// second challenge for the next call.
	static const Case cases[] = {
		{"Basic realm=\"x y\", charset=UTF-8", "Basic", 2, "REALM", "x y", 32},
		{"Negotiate", "<null>", 0, "", "<absent>", 9},
		{"Negotiate\tx=y", "<null>", 0, "", "<absent>", 9},        // a tab does not count
		{"Basic realm=a, Digest realm=b", "Basic", 1, "realm", "a", 14},
		{"Basic realm=a, realm=b", "Basic", 1, "realm", "b", 22},  // a repeat replaces
		{"Basic realm=a; x=y", "Basic", 1, "realm", "a", 13},      // stops at ';'
		{"Basic , ,realm=a", "Basic", 1, "realm", "a", 16},
		{"Basic ", "Basic", 0, "", "<absent>", 6},
		{"Basic realm=a,", "Basic", 1, "realm", "a", 14},
		{", Basic", "<null>", 0, "", "<absent>", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		auto *ch = static_cast<vorn_http_challenge *>(vorn_calloc_fn(1, sizeof(vorn_http_challenge)));
		EXPECT_EQ(vorn_http_parse_challenge(c.in, ch) - c.in, c.used);
		EXPECT_EQ(str(ch->auth_scheme), c.scheme);
		EXPECT_EQ(vorn_hashmap_size(ch->params), c.params);
		if (c.params) {
			EXPECT_EQ(lookup(ch->params, c.key), c.value);
		}
		vorn_http_free_challenge(ch);
	}
	vorn_http_free_challenge(nullptr);
}

// Parses a whole header value and flattens the stored challenges to "scheme/realm" in list order,
// so a test can compare one vector. It also checks that the list parser went to the end of the
// text, unlike the single-challenge parser, which may stop earlier.
std::vector<std::string> schemes_of(const char *value)
{
	vorn_vector *list = vorn_vector_create(2, nullptr);
	// The list owns the challenges put into it; without this destructor vorn_vector_free() would
	// have no way to release them.
	vorn_vector_set_destructor(list, vorn::test::free_challenge_element);
	const char *end = vorn_http_parse_challenges(value, list);
	EXPECT_EQ(end, value + std::strlen(value));
	std::vector<std::string> out;
	for (int i = 0; i < vorn_vector_size(list); i++) {
		auto *c = static_cast<vorn_http_challenge *>(vorn_vector_get(list, i));
		// Copied into std::string because the challenge and its parameters go away with the list
		// below.
		out.push_back(str(c->auth_scheme) + "/" + lookup(c->params, "realm"));
	}
	vorn_vector_free(&list);
	return out;
}

TEST(HttpField, Challenges)
{
	using v = std::vector<std::string>;
	// The comma has two roles here: it separates the parameters of Digest and then ends that
	// challenge, because "Basic" is followed by a space and not by '='.
	EXPECT_EQ(schemes_of("Digest realm=\"r\", nonce=\"n\", Basic realm=\"b\""), (v{"Digest/r", "Basic/b"}));
	// A scheme with no space after it is dropped from the list, and parsing goes on with the
	// challenge behind it.
	EXPECT_EQ(schemes_of("Negotiate, Basic realm=x"), (v{"Basic/x"}));
	EXPECT_EQ(schemes_of(",,,Basic realm=x;;;Digest realm=y"), (v{"Basic/x", "Digest/y"}));
	EXPECT_EQ(schemes_of(""), v{});
	EXPECT_EQ(schemes_of("Negotiate"), v{});
	// A blank alone is enough to start the next challenge; the second "Basic" must not be taken
	// for a parameter of the first.
	EXPECT_EQ(schemes_of("Basic realm=x Basic realm=y"), (v{"Basic/x", "Basic/y"}));
	// A list that cannot take the copies drops them without a leak.
	vorn_http_parse_challenges("Basic realm=x", nullptr);
}

TEST(HttpField, LocationAndEtag)
{
	struct Case { const char *in, *want; long used; };
	// Leading blanks are skipped but counted, inner blanks are kept, and trailing ones are neither
	// stored nor consumed: " /a b \t\r\nx" stops at 5, one blank plus the four characters of "/a
	// b". Bytes above 0x7F pass through unchanged.
	static const Case locations[] = {
		{" /a b \t\r\nx", "/a b", 5}, {"http://h/\n", "http://h/", 9}, {"  ", "", 2}, {"", "", 0},
		{"/\xE9", "/\xE9", 2},
	};
	for (const auto &c : locations) {
		SCOPED_TRACE(c.in);
		text t;
		EXPECT_EQ(vorn_http_parse_location(c.in, t.out()) - c.in, c.used);
		EXPECT_EQ(t.str(), c.want);
	}
	// The tag keeps its W/ prefix and its quotes. It ends at the first blank even inside quotes,
	// so "\"a b\"" yields two characters.
	static const Case etags[] = {
		{" W/\"abc\" x", "W/\"abc\"", 8}, {"\"a b\"", "\"a", 2}, {"", "", 0}, {"\t", "", 1},
	};
	for (const auto &c : etags) {
		SCOPED_TRACE(c.in);
		text t;
		EXPECT_EQ(vorn_http_parse_etag(c.in, t.out()) - c.in, c.used);
		EXPECT_EQ(t.str(), c.want);
	}
}

TEST(HttpField, CodingsAndConnection)
{
	struct Case { const char *in; int want; long used; };
	// Only the exact word identity, in any case, gives 0. Anything else gives 1, even "identity "
	// with one trailing blank, although just 8 characters are consumed.
	static const Case transfer[] = {
		{"Identity", 0, 8}, {" identity", 0, 9}, {"chunked", 1, 7}, {"gzip, chunked", 1, 4},
		{"identity ", 1, 8}, {"", 1, 0},
	};
	for (const auto &c : transfer) {
		SCOPED_TRACE(c.in);
		// Starts at a value no row expects, so a parser that returns without writing its result
		// fails the row. The preset results further down serve the same purpose.
		int te = -1;
		EXPECT_EQ(vorn_http_parse_transfer_encoding(c.in, &te) - c.in, c.used);
		EXPECT_EQ(te, c.want);
	}
	// The coding has to be the whole remaining text: "gzip, br" and "gzip " both give 0 and stop
	// after 4 characters. Alternative spellings share a number, as "gzip" and "X-GZIP" do with 1,
	// and "xz", "lzma" and "x-lzma" with 4.
	static const Case content[] = {
		{"X-GZIP", 1, 6}, {"gzip", 1, 4}, {"deflate", 2, 7}, {"xz", 4, 2}, {"lzma", 4, 4},
		{"x-lzma", 4, 6}, {"bzip2", 5, 5}, {"br", 6, 2}, {"zstd", 7, 4}, {"lzip", 8, 4},
		{"compress", 0, 8}, {"gzip, br", 0, 4}, {"gzip ", 0, 4}, {" \tdeflate", 2, 9}, {"", 0, 0},
	};
	for (const auto &c : content) {
		SCOPED_TRACE(c.in);
		int8_t ce = -1;
		EXPECT_EQ(vorn_http_parse_content_encoding(c.in, &ce) - c.in, c.used);
		EXPECT_EQ(ce, c.want);
	}
	// Elements are compared by prefix and the list is read to its end. "keep-alive-x" therefore
	// counts, "keep-aliv" is one letter short, and "Upgrade, keep-alive" is found in second place.
	static const Case connection[] = {
		{"close", 0, 5}, {"Upgrade, keep-alive", 1, 19}, {"Keep-Alive", 1, 10}, {"keep-alive-x", 1, 12},
		{"keep-aliv", 0, 9}, {"keep, alive", 0, 11}, {",,,", 0, 3}, {"", 0, 0}, {" x ,\tKEEP-ALIVE,", 1, 16},
	};
	for (const auto &c : connection) {
		SCOPED_TRACE(c.in);
		uint8_t ka = 7;
		EXPECT_EQ(vorn_http_parse_connection(c.in, &ka) - c.in, c.used);
		EXPECT_EQ(ka, c.want);
	}
}

TEST(HttpField, ContentType)
{
	struct Case { const char *in, *type, *charset; long used; };
	// The search ends at the first charset parameter, with or without a value. In "text/html;
	// charset; charset=x" the bare one stops it after 19 characters and the later value is not
	// used. Text between the type and the first ';' is skipped.
	static const Case cases[] = {
		{"text/html; charset=\"ISO-8859-1\"", "text/html", "ISO-8859-1", 31},
		{"; charset=x", "", "x", 11},
		{" text/html;charset=UTF-8;x=y", "text/html", "UTF-8", 24},
		{"text/html; a=b; CHARSET=Utf-8", "text/html", "Utf-8", 29},
		{"text/html; charset", "text/html", "<null>", 18},
		{"text/html; charset; charset=x", "text/html", "<null>", 19},
		{"text/html", "text/html", "<null>", 9},
		{"text/html x; charset=y", "text/html", "y", 22},
		{"", "", "<null>", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		text type, charset;
		EXPECT_EQ(vorn_http_parse_content_type(c.in, type.out(), charset.out()) - c.in, c.used);
		EXPECT_EQ(type.str(), c.type);
		EXPECT_EQ(charset.str(), c.charset);
	}
	// Either result may be declined with NULL. Without a charset slot the parser stops right after
	// the type, at 3; without a type slot it still has to pass over the type to reach the charset,
	// at 14.
	text type;
	const char *s = "a/b; charset=x";
	EXPECT_EQ(vorn_http_parse_content_type(s, type.out(), nullptr), s + 3);
	EXPECT_EQ(type.str(), "a/b");
	text charset;
	EXPECT_EQ(vorn_http_parse_content_type(s, nullptr, charset.out()), s + 14);
	EXPECT_EQ(charset.str(), "x");
}

TEST(HttpField, ContentDisposition)
{
	struct Case { const char *in, *want; };
	// Decoding comes before the path is cut, so "dir%2Fname" gives "name", and both '/' and '\\'
	// count as separators. The first usable name wins whichever form it has. An extended value
	// lacking its two single quotes is passed over for the plain form, but one that decodes to a
	// directory name, or names an unknown charset, ends the search without a name.
	static const Case cases[] = {
		{"attachment; filename=\"../../etc/x\"", "x"},
		{"attachment; filename*=UTF-8''; filename=b.txt", "b.txt"},
		{"attachment", "<null>"},
		{"attachment; filename=a.txt; filename=b.txt", "a.txt"},
		{"attachment; filename*=UTF-8''%E2%82%AC.txt; filename=b.txt", "\xE2\x82\xAC.txt"},
		{"attachment; filename=b.txt; filename*=UTF-8''c.txt", "b.txt"},
		{"attachment; filename*=iso-8859-1'en'%E9t%E9", "\xC3\xA9t\xC3\xA9"},
		{"attachment; filename*=UTF-8''dir%2Fname", "name"},
		{"attachment; filename=\"caf%E9\"", "caf\xC3\xA9"},    // not UTF-8: read as Latin-1
		{"attachment; filename=\"caf\xC3\xA9\"", "caf\xC3\xA9"},
		{"attachment; filename=\"C:\\\\x\\\\y.exe\"", "y.exe"},
		{"attachment; filename*=no-quotes; filename=z", "z"},
		{"attachment; filename*=a'b; filename=z", "z"},
		// Names that would point at a directory give none (and the loop goes on for
		// the plain form).
		{"attachment; filename=\"../\"", "<null>"},
		{"attachment; filename=\"..\"; filename=ok", "ok"},
		{"attachment; filename=\".\"", "<null>"},
		{"attachment; filename=\"a/..\"", "<null>"},
		{"attachment; filename=\"%2e%2e\"", "<null>"},
		{"attachment; filename=\"\"", "<null>"},
		{"attachment; filename*=UTF-8''..%2F..; filename=z", "<null>"}, // the extended form decides
		{"attachment; filename*=UTF-8''%2e%2e", "<null>"},
		{"attachment; filename*=bogus-charset''%E9; filename=z", "<null>"},
		{"attachment; filename=\"a%00/../b\"", "a"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		text name;
		vorn_http_parse_content_disposition(c.in, name.out());
		EXPECT_EQ(name.str(), c.want);
	}
	// With no slot for the name nothing is parsed and the start of the text comes back.
	const char *s = "attachment; filename=a";
	EXPECT_EQ(vorn_http_parse_content_disposition(s, nullptr), s);
}

TEST(HttpField, StrictTransportSecurity)
{
	struct Case { const char *in; int64_t age; int sub; bool valid; };
	// The last max-age wins and a number too large is clamped to INT64_MAX. A negative one rejects
	// the whole header, whatever stood before it: "max-age=600; max-age=-5" leaves age 0, not 600.
	// The subdomain flag counts only without a value.
	static const Case cases[] = {
		{"max-age=600; includeSubDomains", 600, 1, true},
		{"max-age=\"100\"", 100, 0, true},
		{"max-age=1; max-age=2", 2, 0, true},
		{"includesubdomains; MAX-AGE=0", 0, 1, true},
		{"includeSubDomains=1", 0, 0, true},
		{"max-age=99999999999999999999", INT64_MAX, 0, true},
		{"max-age", 0, 0, true},
		{"max-age=x", 0, 0, true},
		{"", 0, 0, true},
		{"max-age=-1; includeSubDomains", 0, 0, false},
		{"max-age=600; max-age=-5", 0, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		int64_t age = 77;
		uint8_t sub = 7;
		const char *end = vorn_http_parse_strict_transport_security(c.in, &age, &sub);
		// Success means the text was consumed to its end; NULL means the header is to be ignored,
		// and both outputs are zero in that case.
		EXPECT_EQ(end, c.valid ? c.in + std::strlen(c.in) : nullptr);
		EXPECT_EQ(age, c.age);
		EXPECT_EQ(sub, c.sub);
	}
}

TEST(HttpField, PublicKeyPins)
{
	vorn_hpkp *hpkp = vorn_hpkp_new();
	ASSERT_NE(hpkp, nullptr);
	vorn_hpkp_set_include_subdomains(hpkp, 1);
	// Directive names match in any case and the part after "pin-" becomes the type, so "pin-=x"
	// still counts as a third pin with an empty type. The bare max-age at the end does not undo
	// the 600 before it.
	const char *s = "pin-sha256=\"AAAA\"; PIN-sha512=\"//8=\"; max-age=600; includeSubDomains; "
	                "pin-=x; other=1; max-age";
	EXPECT_EQ(vorn_http_parse_public_key_pins(s, hpkp), s + std::strlen(s));
	EXPECT_EQ(vorn_hpkp_get_maxage(hpkp), 600);
	EXPECT_EQ(vorn_hpkp_get_include_subdomains(hpkp), 1);
	// Must stop the test on a mismatch, because the arrays below have room for three pins only.
	ASSERT_EQ(vorn_hpkp_get_n_pins(hpkp), 3);
	const char *types[3], *b64[3];
	// The returned strings are not freed here and are read before vorn_hpkp_free() is called.
	vorn_hpkp_get_pins_b64(hpkp, types, b64);
	EXPECT_STREQ(types[0], "sha256");
	EXPECT_STREQ(b64[0], "AAAA");
	EXPECT_STREQ(types[1], "sha512");
	EXPECT_STREQ(b64[1], "//8=");
	EXPECT_STREQ(types[2], "");
	vorn_hpkp_free(hpkp);

	// The flag is switched on beforehand so that the test can see it being cleared: a negative
	// max-age resets the subdomain flag and leaves no pins.
	hpkp = vorn_hpkp_new();
	vorn_hpkp_set_include_subdomains(hpkp, 1);
	s = "max-age=-1";
	vorn_http_parse_public_key_pins(s, hpkp);
	EXPECT_EQ(vorn_hpkp_get_maxage(hpkp), 0);
	EXPECT_EQ(vorn_hpkp_get_include_subdomains(hpkp), 0);
	EXPECT_EQ(vorn_hpkp_get_n_pins(hpkp), 0);
	vorn_hpkp_free(hpkp);
}

// Every parser, every hostile value, at every start position: none may crash, read
// past the text or loop; each returns a position inside the text.
TEST(HttpField, HostileValues)
{
	for (const std::string &value : hostile_values()) {
		// Long values are entered at every 97th byte to keep the run short. As 97 is no multiple
		// of 7, the starts in the separator text still shift through the seven positions of its
		// pattern.
		size_t step = value.size() > 300 ? 97 : 1;
		for (size_t start = 0; start <= value.size(); start += step) {
			// The text ends right before an unreadable page, so any over-read faults.
			vorn::test::guarded_text buf(value.substr(start));
			const char *s = buf.data();
			// Measured up to the first NUL rather than taken from the size of the value, since
			// some values carry NUL bytes inside.
			const char *end = s + std::strlen(s);
			auto inside = [&](const char *p) { return p >= s && p <= end; };
			text a, b;
			// Left uninitialised: the two frees below are valid only if the parser sets both
			// strings even when it returns NULL. The digest further down relies on the same rule.
			vorn_http_link link;
			const char *r = vorn_http_parse_link(s, &link);
			EXPECT_TRUE(!r || inside(r));
			vorn_free(const_cast<char *>(link.uri));
			vorn_free(const_cast<char *>(link.type));
			vorn_http_digest digest;
			EXPECT_TRUE(inside(vorn_http_parse_digest(s, &digest)));
			vorn_free(const_cast<char *>(digest.algorithm));
			vorn_free(const_cast<char *>(digest.value));
			vorn_vector *list = vorn_vector_create(2, nullptr);
			vorn_vector_set_destructor(list, vorn::test::free_challenge_element);
			EXPECT_EQ(vorn_http_parse_challenges(s, list), end);
			vorn_vector_free(&list);
			EXPECT_TRUE(inside(vorn_http_parse_location(s, a.out())));
			int te;
			EXPECT_TRUE(inside(vorn_http_parse_transfer_encoding(s, &te)));
			EXPECT_TRUE(inside(vorn_http_parse_content_type(s, a.out(), b.out())));
			EXPECT_TRUE(inside(vorn_http_parse_content_disposition(s, a.out())));
			// out() has just emptied the slot, so a non-NULL pointer is a file name found in this
			// text. It must be usable as a plain name, with no '/' and not "..".
			if (a.p) {
				EXPECT_EQ(std::strchr(a.p, '/'), nullptr);
				EXPECT_NE(a.str(), "..");
			}
			vorn_hpkp *hpkp = vorn_hpkp_new();
			EXPECT_EQ(vorn_http_parse_public_key_pins(s, hpkp), end);
			vorn_hpkp_free(hpkp);
			int64_t age;
			uint8_t sub;
			r = vorn_http_parse_strict_transport_security(s, &age, &sub);
			EXPECT_TRUE(!r || r == end);
			// Checked after a NULL return as well: the age is written either way and is never
			// negative.
			EXPECT_GE(age, 0);
			int8_t ce;
			EXPECT_TRUE(inside(vorn_http_parse_content_encoding(s, &ce)));
			uint8_t ka;
			EXPECT_EQ(vorn_http_parse_connection(s, &ka), end);
			EXPECT_TRUE(inside(vorn_http_parse_etag(s, a.out())));
		}
	}
}

TEST(HttpField, TenThousandParameters)
{
	std::string value = "Basic ";
	for (int i = 0; i < 10000; i++)
		value += "p" + std::to_string(i) + "=" + std::to_string(i) + ", ";
	auto *ch = static_cast<vorn_http_challenge *>(vorn_calloc_fn(1, sizeof(vorn_http_challenge)));
	vorn_http_parse_challenge(value.c_str(), ch);
	EXPECT_EQ(vorn_hashmap_size(ch->params), 10000);
	// Asks for the last parameter in another case, which shows that matching by name still works
	// in a map this large.
	EXPECT_EQ(lookup(ch->params, "P9999"), "9999");
	vorn_http_free_challenge(ch);
}

// A failed copy leaves a field NULL and nothing leaks. What a lost copy would turn
// into something else is refused instead: a challenge without one of its
// parameters, a later file name, a policy header read without its max-age.
TEST(HttpField, AllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_http_link link;
		vorn_http_parse_link("<u>; type=\"t/x\"; rel=duplicate", &link);
		// Exact results are demanded only when no allocation failed. The frees below run in both
		// cases, so each string has to be either a valid copy or NULL.
		if (!run.failed()) {
			EXPECT_EQ(str(link.uri), "u");
			EXPECT_EQ(str(link.type), "t/x");
		}
		vorn_free(const_cast<char *>(link.uri));
		vorn_free(const_cast<char *>(link.type));
	});
	// Every challenge that is kept has all its parameters.
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_vector *list = vorn_vector_create(2, nullptr);
		if (!list)
			return;
		vorn_vector_set_destructor(list, vorn::test::free_challenge_element);
		vorn_http_parse_challenges("Digest realm=\"r\", nonce=n, algorithm=SHA-256, qop=auth, "
			"Basic realm=b, a=1, b=2, c=3, d=4, e=5", list);
		if (!run.failed()) {
			EXPECT_EQ(vorn_vector_size(list), 2);
		}
		for (int i = 0; i < vorn_vector_size(list); i++) {
			auto *c = static_cast<vorn_http_challenge *>(vorn_vector_get(list, i));
			// Digest was sent with four parameters and Basic with six. After a failure the list
			// may be shorter, but a challenge that is in it must have the full number, and a
			// scheme too, since the comparison reads it.
			EXPECT_EQ(vorn_hashmap_size(c->params), std::string(c->auth_scheme) == "Digest" ? 4 : 6);
		}
		vorn_vector_free(&list);
	});
	vorn::test::torture([](const vorn::test::torture_run &run) {
		const char *type = nullptr, *charset = nullptr, *name = nullptr;
		vorn_http_parse_content_type("text/html; a=b; charset=\"x\"; charset=y", &type, &charset);
		vorn_http_parse_content_disposition("attachment; filename*=iso-8859-1''%E9.txt", &name);
		if (!run.failed()) {
			EXPECT_EQ(str(type), "text/html");
			EXPECT_EQ(str(name), "\xC3\xA9.txt");
		}
		// "y" is never accepted: when the copy of "x" is lost, the second charset must not take
		// its place.
		EXPECT_TRUE(str(charset) == "x" || (run.failed() && !charset)) << str(charset);
		vorn_free(const_cast<char *>(type));
		vorn_free(const_cast<char *>(charset));
		vorn_free(const_cast<char *>(name));
	});
	// The first file name or none, never the second: decoding it needs memory.
	vorn::test::torture([](const vorn::test::torture_run &run) {
		text name;
		vorn_http_parse_content_disposition("attachment; filename=\"caf%E9\"; filename=other", name.out());
		EXPECT_TRUE(name.str() == "caf\xC3\xA9" || (run.failed() && !name.p)) << name.str();
	});
	// An incomplete pin set or policy header is reported as ignored (NULL): applied,
	// it would pin fewer keys, or read as max-age 0, which removes the policy.
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_hpkp *hpkp = vorn_hpkp_new();
		if (!hpkp)
			return;
		const char *s = "pin-sha256=\"AAAA\"; pin-sha256=\"BBBB\"; max-age=9";
		const char *end = vorn_http_parse_public_key_pins(s, hpkp);
		if (!run.failed()) {
			EXPECT_EQ(end, s + std::strlen(s));
			EXPECT_EQ(vorn_hpkp_get_n_pins(hpkp), 2);
		} else {
			EXPECT_EQ(end, nullptr);
		}
		vorn_hpkp_free(hpkp);
	});
	vorn::test::torture([](const vorn::test::torture_run &run) {
		// Preset to values that are wrong in either outcome, so the zeros expected after a failure
		// must have been written by the parser.
		int64_t age = -7;
		uint8_t sub = 7;
		const char *s = "max-age=600; includeSubDomains";
		const char *end = vorn_http_parse_strict_transport_security(s, &age, &sub);
		if (!run.failed()) {
			EXPECT_EQ(end, s + std::strlen(s));
			EXPECT_EQ(age, 600);
			EXPECT_EQ(sub, 1);
		} else {
			EXPECT_EQ(end, nullptr);
			EXPECT_EQ(age, 0);
			EXPECT_EQ(sub, 0);
		}
	});
}

} // namespace
