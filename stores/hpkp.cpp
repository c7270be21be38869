// HPKP entries: one host's public-key pinning policy and its list of pins.
#include "stores/hpkp.h"

#include "core/internal.h"

#include <cstring>
#include <ctime>

namespace vorn::detail {

// Keeps a pinning policy for one host: its lifetime, its subdomain flag and its pins. A caller
// starts with vorn_hpkp_new, fills the entry through the setters and vorn_hpkp_pin_add, and ends
// with vorn_hpkp_free. The entry owns its host and its list, and the list releases pins through
// hpkp_pin_free. The getters lend pointers into the entry instead of copying, so these must not
// outlive it.
int hpkp_pin_compare(const void *a, const void *b)
{
	auto *p1 = static_cast<const hpkp_pin *>(a);
	auto *p2 = static_cast<const hpkp_pin *>(b);
	if (int r = std::strcmp(p1->hash_type, p2->hash_type))
		return r;
	// Sizes must match before the bytes are compared, or memcmp would read past the shorter
	// digest.
	if (p1->pin_size != p2->pin_size)
		return p1->pin_size < p2->pin_size ? -1 : 1;
	return std::memcmp(p1->pin, p2->pin, p1->pin_size);
}

void hpkp_pin_free(void *elem)
{
	// vorn_hpkp_pin_add also passes pins that failed halfway; calloc left their unset fields NULL.
	if (auto *pin = static_cast<hpkp_pin *>(elem)) {
		vorn_free(const_cast<char *>(pin->hash_type));
		vorn_free(const_cast<void *>(pin->pin));
		vorn_free(const_cast<char *>(pin->pin_b64));
		vorn_free(pin);
	}
}

} // namespace vorn::detail

namespace {

using namespace vorn::detail;

// The longest lifetime a policy may have; anything beyond (or below 1) means none.
constexpr uint64_t max_policy_age = (uint64_t{1} << 62) - 2;

// Room for the pins a header usually brings (a key and a backup or two).
constexpr int initial_pin_room = 5;

} // namespace

extern "C" {

VORN_API vorn_hpkp *vorn_hpkp_new(void)
{
	// Zeroed memory gives an entry with no host, no pin list and lifetime 0 until the setters run.
	auto *hpkp = static_cast<vorn_hpkp *>(vorn_calloc_fn(1, sizeof(vorn_hpkp)));
	if (hpkp)
		hpkp->created = time(nullptr);
	return hpkp;
}

VORN_API void vorn_hpkp_free(vorn_hpkp *hpkp)
{
	if (hpkp) {
		vorn_free(const_cast<char *>(hpkp->host));
		vorn_vector_free(&hpkp->pins);
		vorn_free(hpkp);
	}
}

VORN_API void vorn_hpkp_set_host(vorn_hpkp *hpkp, const char *host)
{
	vorn_free(const_cast<char *>(hpkp->host));
	hpkp->host = vorn_strdup(host);
}

VORN_API void vorn_hpkp_set_maxage(vorn_hpkp *hpkp, int64_t maxage)
{
	int64_t now = time(nullptr);
	// The unsigned test turns every negative age into a huge one, which fails too.
	if (maxage && static_cast<uint64_t>(maxage) <= max_policy_age && now >= 0) {
		// Expiry counts from this call, not from created: 3600 set at time 1000 gives expires
		// 4600.
		hpkp->maxage = maxage;
		hpkp->expires = now + maxage;
	} else {
		hpkp->maxage = 0;
		hpkp->expires = 0;
	}
}

VORN_API void vorn_hpkp_set_include_subdomains(vorn_hpkp *hpkp, uint8_t include_subdomains)
{
	// Just the lowest bit decides: 1 and 3 set the flag, 2 clears it, and other flags stay.
	if (include_subdomains & 1)
		hpkp->flags |= VORN_HPKP_INCLUDE_SUBDOMAINS;
	else
		hpkp->flags &= static_cast<uint8_t>(~VORN_HPKP_INCLUDE_SUBDOMAINS);
}

VORN_API int vorn_hpkp_pin_add(vorn_hpkp *hpkp, const char *pin_type, const char *pin_b64)
{
	if (!hpkp || !pin_type || !pin_b64)
		return VORN_ERR_INVALID_VALUE;

	// A pin is added whole or not at all: the compare function reads every field.
	auto *pin = static_cast<hpkp_pin *>(vorn_calloc_fn(1, sizeof(hpkp_pin)));
	if (!pin)
		return VORN_ERR_NO_MEMORY;
	pin->hash_type = vorn_strdup(pin_type);
	pin->pin_b64 = vorn_strdup(pin_b64);
	pin->pin = vorn_base64_decode_alloc(pin_b64, std::strlen(pin_b64), &pin->pin_size);
	if (!pin->hash_type || !pin->pin_b64 || !pin->pin) {
		hpkp_pin_free(pin);
		return VORN_ERR_NO_MEMORY;
	}

	if (!hpkp->pins) {
		hpkp->pins = vorn_vector_create(initial_pin_room, hpkp_pin_compare);
		if (!hpkp->pins) {
			hpkp_pin_free(pin);
			return VORN_ERR_NO_MEMORY;
		}
		vorn_vector_set_destructor(hpkp->pins, hpkp_pin_free);
	}
	// Once added, the pin belongs to the list; on a negative result it is still ours and must be
	// released here.
	int pos = vorn_vector_add(hpkp->pins, pin);
	if (pos < 0)
		hpkp_pin_free(pin);
	return pos;
}

VORN_API int vorn_hpkp_get_n_pins(const vorn_hpkp *hpkp)
{
	return vorn_vector_size(hpkp->pins);
}

// Both arrays are the caller's and need room for vorn_hpkp_get_n_pins elements, as no length is
// passed to check against.
VORN_API void vorn_hpkp_get_pins_b64(const vorn_hpkp *hpkp, const char **pin_types, const char **pins_b64)
{
	int n = vorn_vector_size(hpkp->pins);
	for (int i = 0; i < n; i++) {
		auto *pin = static_cast<const hpkp_pin *>(vorn_vector_get(hpkp->pins, i));
		pin_types[i] = pin->hash_type;
		pins_b64[i] = pin->pin_b64;
	}
}

VORN_API void vorn_hpkp_get_pins(const vorn_hpkp *hpkp, const char **pin_types, size_t *sizes,
	const void **pins)
{
	int n = vorn_vector_size(hpkp->pins);
	for (int i = 0; i < n; i++) {
		auto *pin = static_cast<const hpkp_pin *>(vorn_vector_get(hpkp->pins, i));
		pin_types[i] = pin->hash_type;
		sizes[i] = pin->pin_size;
		pins[i] = pin->pin;
	}
}

VORN_API const char *vorn_hpkp_get_host(const vorn_hpkp *hpkp)
{
	return hpkp->host;
}

VORN_API int64_t vorn_hpkp_get_maxage(const vorn_hpkp *hpkp)
{
	return hpkp->maxage;
}

VORN_API int vorn_hpkp_get_include_subdomains(const vorn_hpkp *hpkp)
{
	// The masked bit is returned as it is, so callers should test for nonzero rather than for 1.
	return hpkp->flags & VORN_HPKP_INCLUDE_SUBDOMAINS;
}

} // extern "C"
