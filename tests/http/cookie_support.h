// Small builders shared by the cookie tests: owned IRIs and databases, and cookies
// made field by field.
#ifndef VORN_TESTS_HTTP_COOKIE_SUPPORT_H
#define VORN_TESTS_HTTP_COOKIE_SUPPORT_H

#include <vorn.h>

#include <ctime>
#include <memory>
#include <string>

namespace vorn::test {

struct iri_deleter {
	void operator()(vorn_iri *iri) const { vorn_iri_free(&iri); }
};
using iri_ptr = std::unique_ptr<vorn_iri, iri_deleter>;

inline iri_ptr iri(const char *url)
{
	return iri_ptr(vorn_iri_parse(url, nullptr));
}

struct db_deleter {
	void operator()(vorn_cookie_db *db) const { vorn_cookie_db_free(&db); }
};
using db_ptr = std::unique_ptr<vorn_cookie_db, db_deleter>;

inline db_ptr cookie_db()
{
	return db_ptr(vorn_cookie_db_init(nullptr));
}

struct cookie_deleter {
	void operator()(vorn_cookie *c) const { cookie_free(c); }
};
using cookie_ptr = std::unique_ptr<vorn_cookie, cookie_deleter>;

inline char *dup(const char *s)
{
	return s ? vorn_strdup(s) : nullptr;
}

// A heap cookie with the given fields; flags as the VORN_COOKIE_* bits.
inline vorn_cookie *make_cookie(const char *name, const char *value, const char *domain,
	const char *path, uint8_t flags = 0, int64_t expires = 0)
{
	vorn_cookie *c = vorn_cookie_init(nullptr);
	if (!c)
		return nullptr;
	c->name = dup(name);
	c->value = dup(value);
	c->domain = dup(domain);
	c->path = dup(path);
	c->flags = flags;
	c->expires = expires;
	return c;
}

// The same, normalised without a request, as the database wants it.
inline vorn_cookie *stored_cookie(const char *name, const char *value, const char *domain,
	const char *path, uint8_t flags = 0, int64_t expires = 0)
{
	vorn_cookie *c = make_cookie(name, value, domain, path, flags, expires);
	vorn_cookie_normalize(nullptr, c);
	return c;
}

inline std::string take_text(char *s)
{
	if (!s)
		return "<null>";
	std::string t(s);
	vorn_free(s);
	return t;
}

inline int64_t now()
{
	return static_cast<int64_t>(time(nullptr));
}

} // namespace vorn::test

#endif
