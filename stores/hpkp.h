// The pin record of an HPKP entry, shared with the HPKP database, which finds a
// server key's digest among an entry's pins.
#ifndef VORN_STORES_HPKP_H
#define VORN_STORES_HPKP_H

#include <vorn.h>

#include <cstddef>

namespace vorn::detail {

struct hpkp_pin {
	const char *pin_b64;   // the pin as given, Base64 text
	const void *pin;       // the decoded digest
	const char *hash_type; // the algorithm name as given, such as "sha256"
	size_t pin_size;       // bytes in pin
};

// Orders pins by hash type name (strcmp), then by digest size, then by the digest
// bytes; 0 means the same pin.
int hpkp_pin_compare(const void *a, const void *b);
// Releases a pin and what it holds; NULL is ignored. The destructor of pin lists.
void hpkp_pin_free(void *pin);

} // namespace vorn::detail

#endif
