// Fuzzes the robots.txt parser with and without a client name: every path is a
// NUL-terminated copy of its length that holds no white space or '#'.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void check(const char *text, const char *client)
{
	vorn_robots *r = nullptr;
	int rc = vorn_robots_parse(&r, text, client);
	if (rc != 0) {
		if (rc != VORN_ERR_INVALID_VALUE || *text || r)
			__builtin_trap();
		return;
	}
	for (int i = 0; i < vorn_robots_get_path_count(r); i++) {
		const vorn_string *p = vorn_robots_get_path(r, i);
		if (!p->len || std::strlen(p->p) != p->len || std::strpbrk(p->p, " \t\r\n\v\f#"))
			__builtin_trap();
	}
	for (int i = 0; i < vorn_robots_get_sitemap_count(r); i++)
		if (!*vorn_robots_get_sitemap(r, i))
			__builtin_trap();
	vorn_robots_free(&r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The first line names the client.
	std::string input(reinterpret_cast<const char *>(data), size);
	size_t nl = input.find('\n');
	std::string client = nl == std::string::npos ? std::string() : input.substr(0, nl);
	std::string text = nl == std::string::npos ? input : input.substr(nl + 1);
	check(text.c_str(), client.c_str());
	check(text.c_str(), nullptr);
	return 0;
}
