// What the header-text tests share: an owner for the strings a parser hands out,
// and element destructors for lists of parsed records.
#ifndef VORN_TESTS_HTTP_FIELD_SUPPORT_H
#define VORN_TESTS_HTTP_FIELD_SUPPORT_H

#include <vorn.h>

#include <string>

namespace vorn::test {

// Owns one out-string of a parser, so a failed expectation leaks nothing; out()
// releases the previous text and hands the slot to the next call.
struct owned_text {
	const char *p = nullptr;
	owned_text() = default;
	owned_text(const owned_text &) = delete;
	owned_text &operator=(const owned_text &) = delete;
	~owned_text() { vorn_free(const_cast<char *>(p)); }
	const char **out()
	{
		vorn_free(const_cast<char *>(p));
		p = nullptr;
		return &p;
	}
	std::string str() const { return p ? p : "<null>"; }
};

// Element destructors of the right type for lists of challenges and parameters:
// calling a typed release function through a void (*)(void *) is undefined.
inline void free_challenge_element(void *p)
{
	vorn_http_free_challenge(static_cast<vorn_http_challenge *>(p));
}

inline void free_param_element(void *p)
{
	vorn_http_free_param(static_cast<vorn_http_header_param *>(p));
}

} // namespace vorn::test

#endif
