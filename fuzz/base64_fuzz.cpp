// Fuzzes the lenient Base64 decoder: output must stay within the announced room, and
// encoding then decoding the input must give it back.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Exact-size heap blocks, so a write past the room faults under ASan.
	auto text = std::make_unique<char[]>(size + 1);
	std::memcpy(text.get(), data, size);
	text[size] = 0;
	vorn_base64_is_string(text.get());

	size_t room = vorn_base64_get_decoded_length(size);
	auto decoded = std::make_unique<char[]>(room);
	size_t n = vorn_base64_decode(decoded.get(), text.get(), size);
	if (n >= room || decoded[n] != 0)
		abort();

	size_t enc_room = vorn_base64_get_encoded_length(size);
	auto encoded = std::make_unique<char[]>(enc_room);
	size_t m = vorn_base64_urlencode(encoded.get(), data, size);
	if (m + 1 != enc_room)
		abort();
	auto back = std::make_unique<char[]>(vorn_base64_get_decoded_length(m));
	if (vorn_base64_decode(back.get(), encoded.get(), m) != size || std::memcmp(back.get(), data, size) != 0)
		abort();
	return 0;
}
