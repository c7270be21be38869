// Fuzzes the content decoder: the first byte picks the coding and the piece size,
// the rest is the body. The sink must only ever see blocks of at most 10240 bytes,
// and the same body must decode to the same bytes however it is split, as long as
// no piece failed.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct result {
	std::string data;
	bool failed = false;
};

int sink(void *ctx, const char *data, size_t n)
{
	if (n > 10240)
		abort();
	static_cast<result *>(ctx)->data.append(data, n);
	return 0;
}

int on_error(vorn_decompressor *dc, int)
{
	static_cast<result *>(vorn_decompress_get_context(dc))->failed = true;
	return 0;
}

void quiet(const char *, size_t) {}

result decode(vorn_content_encoding coding, const uint8_t *body, size_t size, size_t piece)
{
	result r;
	vorn_decompressor *dc = vorn_decompress_open(coding, sink, &r);
	if (!dc)
		abort();
	vorn_decompress_set_error_handler(dc, on_error);
	for (size_t i = 0; i < size; i += piece) {
		// Exact-size copies, so a read past a piece faults under ASan.
		size_t n = size - i < piece ? size - i : piece;
		char *copy = static_cast<char *>(std::malloc(n ? n : 1));
		std::memcpy(copy, body + i, n);
		vorn_decompress(dc, copy, n);
		std::free(copy);
	}
	vorn_decompress_close(dc);
	return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_ERROR), quiet);
	vorn_logger_set_func(vorn_get_logger(VORN_LOG_DEBUG), quiet);
	auto coding = static_cast<vorn_content_encoding>(data[0] % 3);
	size_t piece = 1 + (data[0] >> 2);
	result whole = decode(coding, data + 1, size - 1, size);
	result split = decode(coding, data + 1, size - 1, piece);
	if (!whole.failed && !split.failed && whole.data != split.data)
		abort();
	if (coding == VORN_ENCODING_IDENTITY && whole.data.compare(0, std::string::npos,
	    reinterpret_cast<const char *>(data + 1), size - 1) != 0)
		abort();
	return 0;
}
