// The robots.txt parser: the disallowed paths of one client and the sitemap URLs.
#include "scan/internal.h"

#include <cstring>

namespace {

using vorn::detail::ascii_lower;

constexpr bool is_robots_blank(char c) noexcept
{
	return c == ' ' || c == '\t';
}

constexpr bool is_robots_space(char c) noexcept
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

enum class robots_key { none, user_agent, disallow, sitemap };

// A key at the start of the line: blanks, the key name in any case, blanks, ':'
// and blanks; *value is set to what follows. A name that runs on into other
// letters ("Disallowed:") is no key.
robots_key robots_match_key(const char *line, const char **value) noexcept
{
	static constexpr struct {
		const char *name;
		size_t len;
		robots_key key;
	} keys[] = {
		{"user-agent", 10, robots_key::user_agent},
		{"disallow", 8, robots_key::disallow},
		{"sitemap", 7, robots_key::sitemap},
	};
	const char *p = line;
	while (is_robots_blank(*p))
		p++;
	for (const auto &k : keys) {
		if (vorn_strncasecmp_ascii(p, k.name, k.len) != 0)
			continue;
		const char *q = p + k.len;
		while (is_robots_blank(*q))
			q++;
		if (*q != ':')
			return robots_key::none;
		q++;
		while (is_robots_blank(*q))
			q++;
		*value = q;
		return k.key;
	}
	return robots_key::none;
}

// A Disallow or Sitemap value: up to white space, '#' or the end of the text.
size_t robots_value_length(const char *value) noexcept
{
	const char *e = value;
	while (*e && *e != '#' && !is_robots_space(*e))
		e++;
	return static_cast<size_t>(e - value);
}

void robots_free_path(void *elem)
{
	auto *path = static_cast<vorn_string *>(elem);
	if (path) {
		vorn_free(const_cast<char *>(path->p));
		vorn_free(path);
	}
}

struct robots_owner {
	vorn_robots *robots;
	~robots_owner() { vorn_robots_free(&robots); }
};

[[nodiscard]] int store_path(vorn_robots *robots, const char *value, size_t len) noexcept
{
	if (!robots->paths) {
		robots->paths = vorn_vector_create(32, nullptr);
		if (!robots->paths)
			return VORN_ERR_NO_MEMORY;
		vorn_vector_set_destructor(robots->paths, robots_free_path);
	}
	auto *path = static_cast<vorn_string *>(vorn_malloc_fn(sizeof(vorn_string)));
	char *copy = vorn_strmemdup(value, len);
	if (!path || !copy) {
		vorn_free(path);
		vorn_free(copy);
		return VORN_ERR_NO_MEMORY;
	}
	*path = vorn_string{copy, len};
	if (vorn_vector_add(robots->paths, path) < 0) {
		robots_free_path(path);
		return VORN_ERR_NO_MEMORY;
	}
	return 0;
}

[[nodiscard]] int store_sitemap(vorn_robots *robots, const char *value, size_t len) noexcept
{
	if (!len)
		return 0;
	if (!robots->sitemaps) {
		robots->sitemaps = vorn_vector_create(4, nullptr);
		if (!robots->sitemaps)
			return VORN_ERR_NO_MEMORY;
	}
	char *copy = vorn_strmemdup(value, len);
	if (!copy)
		return VORN_ERR_NO_MEMORY;
	if (vorn_vector_add(robots->sitemaps, copy) < 0) {
		vorn_free(copy);
		return VORN_ERR_NO_MEMORY;
	}
	return 0;
}

// The states of the group reader.
enum class robots_state {
	outside,       // no group that applies to the client
	own_group,     // the client's own group, before its first Disallow
	wildcard,      // a "*" group while no group of the client has been seen
	after_path,    // after a Disallow path of an applying group
	own_ended,     // the client's rules ended with an empty Disallow
};

int parse(vorn_robots *robots, const char *data, const char *client) noexcept
{
	const size_t client_len = client ? std::strlen(client) : 0;
	robots_state state = robots_state::outside;
	bool own_rules = false;

	for (const char *line = data;;) {
		const char *value = line;
		robots_key key = robots_match_key(line, &value);
		int rc = 0;

		if (key == robots_key::sitemap) {
			rc = store_sitemap(robots, value, robots_value_length(value));
		} else if (key == robots_key::user_agent && state != robots_state::own_group &&
		           state != robots_state::own_ended) {
			bool own = client && !vorn_strncasecmp_ascii(value, client, client_len);
			bool wildcard = !own && *value == '*';
			if (own) {
				if (!own_rules || state == robots_state::wildcard) {
					vorn_vector_free(&robots->paths);
					own_rules = true;
				}
				state = robots_state::own_group;
			} else if (wildcard) {
				if (!own_rules)
					state = robots_state::wildcard;
				else if (state == robots_state::after_path)
					state = robots_state::outside;
			} else if (state == robots_state::after_path) {
				state = robots_state::outside;
			}
		} else if (key == robots_key::disallow && state != robots_state::outside &&
		           state != robots_state::own_ended) {
			size_t len = robots_value_length(value);
			if (len) {
				rc = store_path(robots, value, len);
				state = robots_state::after_path;
			} else {
				vorn_vector_free(&robots->paths);
				if (state == robots_state::wildcard)
					state = robots_state::outside;
				else if (state == robots_state::own_group)
					state = robots_state::own_ended;
				else // after a path: the own group ends, a wildcard group is reset
					state = own_rules ? robots_state::own_ended : robots_state::outside;
				own_rules = true;
			}
		}
		if (rc)
			return rc;

		const char *nl = std::strchr(line, '\n');
		if (!nl || !nl[1])
			return 0;
		line = nl + 1;
	}
}

} // namespace

extern "C" {

VORN_API int vorn_robots_parse(vorn_robots **robots, const char *data, const char *client)
{
	if (!robots || !data || !*data)
		return VORN_ERR_INVALID_VALUE;
	robots_owner result{static_cast<vorn_robots *>(vorn_calloc_fn(1, sizeof(vorn_robots)))};
	if (!result.robots)
		return VORN_ERR_NO_MEMORY;
	if (int rc = parse(result.robots, data, client))
		return rc;
	*robots = result.robots;
	result.robots = nullptr;
	return 0;
}

VORN_API void vorn_robots_free(vorn_robots **robots)
{
	if (robots && *robots) {
		vorn_vector_free(&(*robots)->paths);
		vorn_vector_free(&(*robots)->sitemaps);
		vorn_free(*robots);
		*robots = nullptr;
	}
}

VORN_API int vorn_robots_get_path_count(const vorn_robots *robots)
{
	return robots ? vorn_vector_size(robots->paths) : 0;
}

VORN_API vorn_string *vorn_robots_get_path(const vorn_robots *robots, int index)
{
	return robots ? static_cast<vorn_string *>(vorn_vector_get(robots->paths, index)) : nullptr;
}

VORN_API int vorn_robots_get_sitemap_count(const vorn_robots *robots)
{
	return robots ? vorn_vector_size(robots->sitemaps) : 0;
}

VORN_API const char *vorn_robots_get_sitemap(const vorn_robots *robots, int index)
{
	return robots ? static_cast<const char *>(vorn_vector_get(robots->sitemaps, index)) : nullptr;
}

} // extern "C"
