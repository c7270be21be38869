// Tokenizes the input and extracts its URLs: every reported span must be the input's
// own bytes at its offset, and the tokens must cover the text up to where it ends.
#include <vorn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct input {
	const uint8_t *data;
	size_t size;
};

void check_url(void *ctx, const char *url, size_t len, size_t pos)
{
	auto *in = static_cast<input *>(ctx);
	if (pos > in->size || len > in->size - pos || std::memcmp(in->data + pos, url, len))
		std::abort();
}

void check_encoding(void *, const char *, size_t) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 1 << 20)
		return 0;
	input in{data, size};
	vorn_css_parse_buffer(reinterpret_cast<const char *>(data), size, check_url, check_encoding, &in);

	yyscan_t scanner;
	if (yylex_init(&scanner))
		return 0;
	yy_scan_bytes(reinterpret_cast<const char *>(data), static_cast<int>(size), scanner);
	while (yylex(scanner))
		if (yyget_leng(scanner) <= 0)
			std::abort();
	yylex_destroy(scanner);
	return 0;
}
