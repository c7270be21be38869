// Answers to Basic and Digest challenges: header names and values, the digest
// formulas against RFC 7616's published examples, and what is refused.
#include "http/field_support.h"
#include "http/internal.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Owns an IRI and a request made from it, and frees the request first. It must not be copied,
// since both copies would free the same pointers.
struct request_for {
	explicit request_for(const char *url, const char *method = "GET")
	{
		iri = vorn_iri_parse(url, nullptr);
		req = vorn_http_create_request(iri, method);
	}
	~request_for()
	{
		vorn_http_free_request(&req);
		vorn_iri_free(&iri);
	}
	// The value of the named header, or "(none)".
	std::string header(const char *name) const
	{
		// Names match without regard to case, and the first match wins.
		for (int i = 0; i < vorn_vector_size(req->headers); i++) {
			auto *p = static_cast<const vorn_http_header_param *>(vorn_vector_get(req->headers, i));
			if (!vorn_strcasecmp_ascii(p->name, name))
				return p->value;
		}
		// Differs from an empty string, so a missing header is told from one with an empty value.
		return "(none)";
	}
	vorn_iri *iri;
	vorn_http_request *req;
};

// Parses one WWW-Authenticate value and answers it.
std::string answer(const char *url, const char *challenge, const char *user, const char *pass, int proxied = 0,
	const char *method = "GET")
{
	request_for r(url, method);
	vorn_vector *challenges = vorn_vector_create(2, nullptr);
	vorn_vector_set_destructor(challenges, vorn::test::free_challenge_element);
	vorn_http_parse_challenges(challenge, challenges);
	EXPECT_EQ(vorn_vector_size(challenges), 1) << challenge;
	vorn_http_add_credentials(r.req, static_cast<vorn_http_challenge *>(vorn_vector_get(challenges, 0)), user,
		pass, proxied);
	vorn_vector_free(&challenges);
	return r.header(proxied ? "Proxy-Authorization" : "Authorization");
}

// Gives a parameter's value as written, quotes included: uri="/" yields the three characters "/"
// with its quotes, and nc=00000001 yields the bare digits. A quoted value ends at the next quote
// even if that one is escaped, so texts with escapes are compared by prefix instead.
std::string param_of(const std::string &header, const std::string &name)
{
	std::smatch m;
	// The space or comma in front keeps a search for nonce from matching inside cnonce.
	std::regex re("[ ,]" + name + "=(\"[^\"]*\"|[^,]*)");
	// The added space lets a name at the very start match too. The text needs a variable of its
	// own because std::smatch holds iterators into it.
	const std::string text = " " + header;
	return std::regex_search(text, m, re) ? m[1].str() : "(none)";
}

// Replaces the random client nonce for as long as the object lives. The destructor restores random
// ones even when an ASSERT leaves the test early, and DigestForms relies on that.
struct fixed_cnonce {
	explicit fixed_cnonce(const char *c) { vorn::detail::digest_set_fixed_cnonce(c); }
	~fixed_cnonce() { vorn::detail::digest_set_fixed_cnonce(nullptr); }
};

// Both nonces are part of the hashed text, so the responses expected in DigestPublishedExamples
// hold for exactly these two strings.
constexpr const char *rfc_nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr const char *rfc_cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

TEST(HttpAuth, Basic)
{
	// A null user and password count as empty, leaving only the colon to encode: ":" is "Og==" in
	// Base64.
	EXPECT_EQ(answer("http://h/", "Basic realm=\"x\"", nullptr, nullptr), "Basic Og==");
	EXPECT_EQ(answer("http://h/", "basic realm=\"x\"", "Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
	// "u:p" is three bytes and encodes to "dTpw" without padding. For a proxy only the header's
	// name changes, not the form of the value.
	EXPECT_EQ(answer("http://h/", "Basic realm=\"x\"", "u", "p", 1), "Basic dTpw");
}

TEST(HttpAuth, DigestPublishedExamples)
{
	fixed_cnonce fixed(rfc_cnonce);
	// The server offers both auth and auth-int. The answer is expected to settle on plain auth.
	const std::string challenge = std::string("Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", ") +
		"nonce=\"" + rfc_nonce + "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
	struct Case {
		const char *algorithm, *response;
	};
	static const Case cases[] = {
		{"MD5", "\"8ca523f5e9506fed4657c9700eebdbec\""},
		{"SHA-256", "\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.algorithm);
		std::string h = answer("http://www.example.org/dir/index.html",
			(challenge + ", algorithm=" + c.algorithm).c_str(), "Mufasa", "Circle of Life");
		EXPECT_EQ(param_of(h, "response"), c.response);
		EXPECT_EQ(param_of(h, "uri"), "\"/dir/index.html\"");
		EXPECT_EQ(param_of(h, "qop"), "auth");
		// Every answer parses a new challenge, so the count stays at its first value in both
		// rounds. It is written without quotes, as are qop and algorithm.
		EXPECT_EQ(param_of(h, "nc"), "00000001");
		EXPECT_EQ(param_of(h, "cnonce"), std::string("\"") + rfc_cnonce + "\"");
		EXPECT_EQ(param_of(h, "algorithm"), c.algorithm);
		// Searching backwards from position 0 can match only at the start, which makes this a
		// prefix test.
		EXPECT_EQ(h.rfind("Digest username=\"Mufasa\", realm=\"http-auth@example.org\", nonce=", 0), 0u) << h;
	}
}

TEST(HttpAuth, DigestForms)
{
	// qop auth without an algorithm: MD5, a fresh 8-digit client nonce, no algorithm.
	std::string h = answer("http://h/", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "u", "p");
	// The closing $ makes the client nonce the last parameter, which proves that no algorithm is
	// added when the server named none.
	EXPECT_TRUE(std::regex_search(h, std::regex(", qop=auth, nc=00000001, cnonce=\"[0-9a-f]{8}\"$"))) << h;
	// 32 hex digits of MD5 and the two quotes.
	EXPECT_EQ(param_of(h, "response").size(), 34u);
	EXPECT_EQ(param_of(h, "uri"), "\"/\"");

	// SHA-256 without qop: 64 digits, no qop, nc or cnonce, the algorithm as sent.
	h = answer("http://h/", "Digest realm=\"r\", nonce=\"n\", algorithm=sha-256", "u", "p");
	EXPECT_EQ(param_of(h, "response").size(), 66u);
	EXPECT_EQ(param_of(h, "qop"), "(none)");
	EXPECT_EQ(param_of(h, "cnonce"), "(none)");
	// 19 is the length of ", algorithm=sha-256". The size test comes first because with a short
	// text such as "(none)" the unsigned subtraction would wrap and compare would throw.
	EXPECT_TRUE(h.size() > 20 && h.compare(h.size() - 19, 19, ", algorithm=sha-256") == 0) << h;

	// The RFC 2617 formula without qop, checked by hand: MD5(HA1:nonce:HA2).
	h = answer("http://h/dir/index.html", "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
		"Mufasa", "Circle Of Life");
	EXPECT_EQ(param_of(h, "response"), "\"670fd8c2df070c60b045671b8b24ff02\"");

	// -sess: HA1 takes the nonces in, so two answers differ in their client nonce.
	h = answer("http://h/", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", "u", "p");
	// The client nonce is random here, so the digest cannot be known in advance and only its
	// length is checked.
	EXPECT_EQ(param_of(h, "response").size(), 34u);

	// Texts from the server are written back as quoted strings with escapes.
	h = answer("http://h/", "Digest realm=\"a\\\"b\", nonce=\"n\\\\\", opaque=\"o\"", "us\"er", "p");
	EXPECT_EQ(h.rfind("Digest username=\"us\\\"er\", realm=\"a\\\"b\", nonce=\"n\\\\\", uri=", 0), 0u) << h;
	EXPECT_EQ(param_of(h, "opaque"), "\"o\"");
}

TEST(HttpAuth, DigestAuthIntCoversTheBody)
{
	fixed_cnonce fixed("0a4f113b");
	request_for r("http://h/submit", "POST");
	char *body = static_cast<char *>(vorn_memdup("a=1", 3));
	vorn_http_request_set_body(r.req, nullptr, body, 3);
	vorn_vector *challenges = vorn_vector_create(2, nullptr);
	vorn_vector_set_destructor(challenges, vorn::test::free_challenge_element);
	vorn_http_parse_challenges("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", challenges);
	vorn_http_add_credentials(r.req, static_cast<vorn_http_challenge *>(vorn_vector_get(challenges, 0)), "u", "p", 0);
	vorn_vector_free(&challenges);
	std::string h = r.header("Authorization");
	EXPECT_EQ(param_of(h, "qop"), "auth-int");
	EXPECT_EQ(param_of(h, "cnonce"), "\"0a4f113b\"");
	// MD5(MD5(u:r:p):n:00000001:0a4f113b:auth-int:MD5(POST:/submit:MD5(a=1))), by Python's hashlib.
	EXPECT_EQ(param_of(h, "response"), "\"c2051f4d6adfda52bec7e329d3070bf0\"");
}

TEST(HttpAuth, Refused)
{
	struct Case {
		const char *challenge, *message;
	};
	// An unsupported qop or algorithm is reported by name. A missing nonce, a missing realm and an
	// unknown scheme are passed over without a message.
	static const Case cases[] = {
		{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-conf\"", "Unsupported quality of protection 'auth-conf'.\n"},
		{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512", "Unsupported algorithm 'SHA-512'.\n"},
		{"Digest realm=\"r\"", ""},
		{"Digest nonce=\"n\"", ""},
		{"Negotiate abc", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.challenge);
		// A new capture for each case keeps messages from adding up, and an empty expected text
		// means that nothing may be logged.
		vorn::test::log_capture errors(VORN_LOG_ERROR);
		EXPECT_EQ(answer("http://h/", c.challenge, "u", "p"), "(none)");
		EXPECT_EQ(errors.text(), c.message);
	}
	request_for r("http://h/");
	// A null challenge leaves the request as it was.
	vorn_http_add_credentials(r.req, nullptr, "u", "p", 0);
	EXPECT_EQ(r.header("Authorization"), "(none)");
}

// Each allocation failing in turn, a digest that could not be made included: no
// header, or the same header as with all the memory in the world.
TEST(HttpAuth, AllocationFailureAddsNothingOrAWholeAnswer)
{
	fixed_cnonce fixed("0a4f113b");
	for (const char *text : {"Basic realm=\"x\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"o\"",
		     "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256-sess"}) {
		SCOPED_TRACE(text);
		request_for full("http://h/a");
		vorn_vector *challenges = vorn_vector_create(2, nullptr);
		vorn_vector_set_destructor(challenges, vorn::test::free_challenge_element);
		vorn_http_parse_challenges(text, challenges);
		auto *challenge = static_cast<vorn_http_challenge *>(vorn_vector_get(challenges, 0));
		vorn_http_add_credentials(full.req, challenge, "u", "p", 0);
		const std::string want = full.header("Authorization");
		ASSERT_NE(want, "(none)");
		vorn::test::torture([&](const vorn::test::torture_run &run) {
			request_for r("http://h/a");
			if (!r.req) {
				EXPECT_TRUE(run.failed());
				return;
			}
			int before = vorn_vector_size(r.req->headers);
			vorn_http_add_credentials(r.req, challenge, "u", "p", 0);
			int added = vorn_vector_size(r.req->headers) - before;
			EXPECT_TRUE(added == 1 || (added == 0 && run.failed()));
			if (added) {
				EXPECT_EQ(r.header("Authorization"), want);
			}
		});
		vorn_vector_free(&challenges);
	}
}

} // namespace
