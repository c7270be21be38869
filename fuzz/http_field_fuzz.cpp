// Fuzzes the header field parsers and the date reader: the input is split at its
// newlines, and each line goes, as an exact-size text, to every parser. None may
// crash, read past the text or return a position outside it; file names may never
// name a directory or hold a '/'.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok)
{
	if (!ok)
		abort();
}

void release(const char *p)
{
	vorn_free(const_cast<char *>(p));
}

// The list's destructor takes void *: a typed release function called through that
// pointer type would be undefined.
void free_challenge(void *p)
{
	vorn_http_free_challenge(static_cast<vorn_http_challenge *>(p));
}

void parse_line(const char *s, size_t n)
{
	const char *end = s + n;
	auto inside = [&](const char *p) { return p >= s && p <= end; };
	const char *a = nullptr, *b = nullptr;

	check(inside(vorn_http_parse_token(s, &a)));
	release(a);
	check(inside(vorn_http_parse_quoted_string(s, &a)));
	release(a);
	for (const char *p = s; *p;) {
		const char *next = vorn_http_parse_param(p, &a, &b);
		check(next > p && next <= end);
		release(a);
		release(b);
		p = next;
	}
	check(inside(vorn_http_parse_name(s, &a)));
	release(a);
	size_t len;
	check(inside(vorn_parse_name_fixed(s, &a, &len)) && a + len <= end);

	vorn_http_link link;
	const char *r = vorn_http_parse_link(s, &link);
	check(!r || inside(r));
	release(link.uri);
	release(link.type);
	vorn_http_digest digest;
	check(inside(vorn_http_parse_digest(s, &digest)));
	release(digest.algorithm);
	release(digest.value);
	vorn_vector *challenges = vorn_vector_create(2, nullptr);
	vorn_vector_set_destructor(challenges, free_challenge);
	check(vorn_http_parse_challenges(s, challenges) == end);
	vorn_vector_free(&challenges);

	check(inside(vorn_http_parse_location(s, &a)));
	release(a);
	int te;
	check(inside(vorn_http_parse_transfer_encoding(s, &te)) && (te == 0 || te == 1));
	check(inside(vorn_http_parse_content_type(s, &a, &b)));
	release(a);
	release(b);
	check(inside(vorn_http_parse_content_disposition(s, &a)));
	if (a)
		check(!std::strchr(a, '/') && *a && std::strcmp(a, ".") && std::strcmp(a, ".."));
	release(a);
	vorn_hpkp *hpkp = vorn_hpkp_new();
	check(vorn_http_parse_public_key_pins(s, hpkp) == end);
	vorn_hpkp_free(hpkp);
	int64_t age;
	uint8_t sub;
	r = vorn_http_parse_strict_transport_security(s, &age, &sub);
	check((!r || r == end) && age >= 0);
	int8_t ce;
	check(inside(vorn_http_parse_content_encoding(s, &ce)) && ce >= 0 && ce <= 8);
	uint8_t ka;
	check(vorn_http_parse_connection(s, &ka) == end);
	check(inside(vorn_http_parse_etag(s, &a)));
	release(a);

	int64_t t = vorn_http_parse_full_date(s);
	char date[40];
	vorn_http_print_date(t, date, sizeof date);
	if (t > 0)
		check(vorn_http_parse_full_date(date) == t);
}

// The date reader complains about every line that is no date; the fuzzer does not
// need to see that.
void quiet(const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_ERROR), quiet);
	const char *text = reinterpret_cast<const char *>(data);
	for (size_t start = 0; start <= size;) {
		const void *nl = std::memchr(text + start, '\n', size - start);
		size_t n = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) - start : size - start;
		// Exact-size heap block, so a read past the NUL faults under ASan. A NUL
		// inside the line ends the text there, as it would for any caller.
		auto line = std::make_unique<char[]>(n + 1);
		std::memcpy(line.get(), text + start, n);
		line[n] = 0;
		parse_line(line.get(), std::strlen(line.get()));
		start += n + 1;
	}
	return 0;
}
