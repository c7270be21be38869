// HPKP entries: setters and getters, the max-age bounds, the pin list, the pin
// order the database searches by, and allocation failure in a pin add.
#include "stores/hpkp.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

using vorn::detail::hpkp_pin;
using vorn::detail::hpkp_pin_compare;

// These tests drive single HPKP entries through their setters, getters and pin list, and read the
// struct directly where a time or the pin vector has to be seen. Text pins are decoded when they
// are added, and the order defined by the compare function is what a vector search later relies
// on. The last test repeats the adds while allocations fail.
TEST(Hpkp, NewEntryIsEmpty)
{
	int64_t before = time(nullptr);
	vorn_hpkp *hpkp = vorn_hpkp_new();
	ASSERT_NE(hpkp, nullptr);
	// The creation time must lie between two clock readings, which holds even if the second
	// changes during the call.
	EXPECT_GE(hpkp->created, before);
	EXPECT_LE(hpkp->created, time(nullptr));
	EXPECT_EQ(vorn_hpkp_get_host(hpkp), nullptr);
	EXPECT_EQ(vorn_hpkp_get_maxage(hpkp), 0);
	EXPECT_EQ(hpkp->expires, 0);
	EXPECT_EQ(vorn_hpkp_get_include_subdomains(hpkp), 0);
	EXPECT_EQ(vorn_hpkp_get_n_pins(hpkp), 0);
	// With no pins the getter writes nothing to its output arrays, so the pointer keeps its old
	// value.
	const char *untouched = "x";
	vorn_hpkp_get_pins_b64(hpkp, &untouched, &untouched);
	EXPECT_STREQ(untouched, "x");
	vorn_hpkp_free(hpkp);
	vorn_hpkp_free(nullptr);
}

TEST(Hpkp, HostAndFlags)
{
	vorn_hpkp *hpkp = vorn_hpkp_new();
	vorn_hpkp_set_host(hpkp, "a.example");
	vorn_hpkp_set_host(hpkp, "b.example");
	EXPECT_STREQ(vorn_hpkp_get_host(hpkp), "b.example");
	vorn_hpkp_set_host(hpkp, nullptr);
	EXPECT_EQ(vorn_hpkp_get_host(hpkp), nullptr);
	struct Case { uint8_t flag; int want; };
	// Only the lowest bit of the flag counts: 3 reads back as 1, and 2 as 0.
	for (const Case c : {Case{1, 1}, Case{0, 0}, Case{3, 1}, Case{2, 0}}) {
		vorn_hpkp_set_include_subdomains(hpkp, c.flag);
		EXPECT_EQ(vorn_hpkp_get_include_subdomains(hpkp), c.want) << int(c.flag);
	}
	vorn_hpkp_free(hpkp);
}

TEST(Hpkp, MaxAgeBounds)
{
	// The largest age that is kept is 2^62 - 2; one more is refused, like zero and negative ages.
	constexpr int64_t limit = (int64_t{1} << 62) - 2;
	struct Case { int64_t age; bool kept; };
	static const Case cases[] = {
		{0, false}, {-1, false}, {INT64_MIN, false}, {limit + 1, false}, {INT64_MAX, false},
		{1, true}, {600, true}, {limit, true},
	};
	vorn_hpkp *hpkp = vorn_hpkp_new();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.age);
		// A valid age goes in first, so a refused one is seen to reset both age and expiry to 0
		// instead of leaving old values.
		vorn_hpkp_set_maxage(hpkp, 5);
		int64_t now = time(nullptr);
		vorn_hpkp_set_maxage(hpkp, c.age);
		EXPECT_EQ(vorn_hpkp_get_maxage(hpkp), c.kept ? c.age : 0);
		if (c.kept) {
			EXPECT_GE(hpkp->expires, now + c.age);
			EXPECT_LE(hpkp->expires, time(nullptr) + c.age);
		} else {
			EXPECT_EQ(hpkp->expires, 0);
		}
	}
	vorn_hpkp_free(hpkp);
}

TEST(Hpkp, PinsInOrderAdded)
{
	vorn_hpkp *hpkp = vorn_hpkp_new();
	// A successful add returns the index of the new pin, so the results count up from 0.
	EXPECT_EQ(vorn_hpkp_pin_add(hpkp, "sha256", "AAECAw=="), 0);
	EXPECT_EQ(vorn_hpkp_pin_add(hpkp, "sha256", "AAECAw=="), 1); // duplicates are kept
	EXPECT_EQ(vorn_hpkp_pin_add(hpkp, "sha512", "AAEC"), 2);
	EXPECT_EQ(vorn_hpkp_pin_add(hpkp, "sha1", "AAECA"), 3);       // not a multiple of 4
	for (int i = 4; i < 12; i++)                                    // past the first room
		EXPECT_EQ(vorn_hpkp_pin_add(hpkp, "x", ""), i);
	EXPECT_EQ(vorn_hpkp_pin_add(hpkp, nullptr, "AA"), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_hpkp_pin_add(hpkp, "x", nullptr), VORN_ERR_INVALID_VALUE);
	// The two refused adds above took no slot: indexes 0 to 11 make 12 pins.
	ASSERT_EQ(vorn_hpkp_get_n_pins(hpkp), 12);

	// The getters fill arrays of the caller, which need room for as many elements as there are
	// pins.
	const char *types[12], *b64[12];
	size_t sizes[12];
	const void *pins[12];
	vorn_hpkp_get_pins_b64(hpkp, types, b64);
	vorn_hpkp_get_pins(hpkp, types, sizes, pins);
	EXPECT_STREQ(types[0], "sha256");
	EXPECT_STREQ(b64[0], "AAECAw==");
	EXPECT_EQ(sizes[0], 4u);
	// AAECAw== decodes to the bytes 0, 1, 2, 3; the leading zero rules out a string comparison.
	EXPECT_EQ(std::memcmp(pins[0], "\0\1\2\3", 4), 0);
	EXPECT_STREQ(types[2], "sha512");
	EXPECT_EQ(sizes[2], 3u);
	EXPECT_STREQ(types[3], "sha1");
	char decoded[8];
	EXPECT_EQ(sizes[3], vorn_base64_decode(decoded, "AAECA", 5)); // what the decoder makes of it
	EXPECT_EQ(sizes[4], 0u);
	// An empty pin still has a non-null data pointer, with size 0.
	EXPECT_NE(pins[4], nullptr);
	vorn_hpkp_free(hpkp);
}

TEST(Hpkp, PinOrder)
{
	const unsigned char a[] = {1, 2}, b[] = {1, 3}, c[] = {1, 2, 0};
	// The initializers give Base64 text, decoded bytes, hash name and byte count, in that order.
	hpkp_pin sha_a{"", a, "sha256", 2}, sha_b{"", b, "sha256", 2}, sha_c{"", c, "sha256", 3},
		other{"", a, "sha512", 2}, same{"x", a, "sha256", 2};
	EXPECT_EQ(hpkp_pin_compare(&sha_a, &same), 0); // the Base64 text does not count
	EXPECT_LT(hpkp_pin_compare(&sha_a, &sha_b), 0);
	EXPECT_GT(hpkp_pin_compare(&sha_b, &sha_a), 0);
	EXPECT_LT(hpkp_pin_compare(&sha_b, &sha_c), 0); // shorter first, whatever the bytes
	EXPECT_LT(hpkp_pin_compare(&sha_c, &other), 0); // the hash name decides first

	vorn_hpkp *hpkp = vorn_hpkp_new();
	vorn_hpkp_pin_add(hpkp, "sha256", "AQI=");
	vorn_hpkp_pin_add(hpkp, "sha256", "AQM=");
	// AQI= is the bytes 1, 2 and AQM= is 1, 3, so the search finds sha_b at index 1 although its
	// text is empty.
	EXPECT_EQ(vorn_vector_find(hpkp->pins, &sha_b), 1);
	EXPECT_EQ(vorn_vector_find(hpkp->pins, &sha_c), -1);
	vorn_hpkp_free(hpkp);
}

// A pin add that runs out of memory adds nothing, reports it, and leaves no pin with
// NULL parts for the compare function to read.
TEST(Hpkp, PinAddUnderAllocationFailure)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		vorn_hpkp *hpkp = vorn_hpkp_new();
		if (!hpkp) {
			// A missing entry is acceptable only in a run where an allocation failed.
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_hpkp_set_host(hpkp, "h");
		int first = vorn_hpkp_pin_add(hpkp, "sha256", "AQI=");
		int second = vorn_hpkp_pin_add(hpkp, "sha256", "AQM=");
		// If the first add fails and the second works, the second gets index 0 and n is 1, so its
		// result is tested for >= 0 and not for 1.
		int n = (first == 0) + (second >= 0);
		EXPECT_EQ(vorn_hpkp_get_n_pins(hpkp), n);
		for (int r : {first, second})
			EXPECT_TRUE(r >= 0 || r == VORN_ERR_NO_MEMORY) << r;
		if (first == 0 && second >= 0) {
			EXPECT_EQ(second, 1);
		}
		// Setting the host gives no result to look at here, so the host is checked only when
		// nothing failed.
		if (!run.failed()) {
			EXPECT_EQ(n, 2);
			EXPECT_STREQ(vorn_hpkp_get_host(hpkp), "h");
		}
		for (int i = 0; i < n; i++) {
			auto *pin = static_cast<const hpkp_pin *>(vorn_vector_get(hpkp->pins, i));
			EXPECT_TRUE(pin->hash_type && pin->pin_b64 && pin->pin);
		}
		vorn_hpkp_free(hpkp);
	});
}

} // namespace
