// Fuzzes the response header parser on a block that ends right at its NUL.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size heap block, so a read past the NUL faults under ASan.
	auto text = std::make_unique<char[]>(size + 1);
	std::memcpy(text.get(), data, size);
	text[size] = 0;
	vorn_http_response *resp = vorn_http_parse_response_header(text.get());
	if (resp) {
		if (resp->reason[sizeof resp->reason - 1] != 0)
			__builtin_trap();
		vorn_http_parse_header_line(resp, reinterpret_cast<const char *>(data), size < 20 ? size : 20,
			reinterpret_cast<const char *>(data), size);
	}
	vorn_http_free_response(&resp);
	return 0;
}
