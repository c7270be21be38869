// String maps: the string hashes, exact and case-insensitive keys.
#include "core/hashmap.h"
#include "support/alloc_hooks.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

namespace {

// Multiplies by 101 and adds the next byte, wrapping at 32 bits: "ab" gives 97 * 101 + 98 = 9895,
// and an empty string gives 0. With nocase, byte 0xFF is added as it is, without tolower.
uint32_t reference_hash(const std::string &s, bool nocase)
{
	uint32_t h = 0;
	// Unsigned on purpose: 0xF0 must add 240, not -16.
	for (unsigned char c : s)
		h = h * 101 + (nocase && c != 0xFF ? static_cast<unsigned char>(tolower(c)) : c);
	return h;
}

TEST(Stringmap, HashIsTheByteRecurrence)
{
	vorn_stringmap *exact = vorn_stringmap_create(4);
	vorn_stringmap *nocase = vorn_stringmap_create_nocase(4);
	// Every length around the eight-byte blocks, and bytes with the high bit set.
	std::string s;
	for (int len = 0; len <= 40; len++) {
		SCOPED_TRACE(len);
		EXPECT_EQ(exact->hash(s.c_str()), reference_hash(s, false));
		EXPECT_EQ(nocase->hash(s.c_str()), reference_hash(s, true));
		// Appended after the checks, so each round hashes exactly len bytes. Indexes divisible by
		// 3 get a byte from 0xF0 up, the others 'A' + len; none is NUL, so c_str() covers the
		// whole string.
		s.push_back(static_cast<char>(len % 3 ? 'A' + len : 0xF0 + len % 16));
	}
	// The literal is split because A to F are hexadecimal digits and would be read as part of the
	// \x7f escape.
	std::string high = "\xff\xfe\x80\x7f" "ABCDEFGHIJ\xff";
	EXPECT_EQ(exact->hash(high.c_str()), reference_hash(high, false));
	EXPECT_EQ(nocase->hash(high.c_str()), reference_hash(high, true));
	EXPECT_EQ(nocase->hash("Example.COM"), nocase->hash("example.com"));
	vorn_hashmap_free(&exact);
	vorn_hashmap_free(&nocase);
}

TEST(Stringmap, ExactAndCaseInsensitiveKeys)
{
	struct Case { bool nocase; const char *lookup; int want; };
	static const Case cases[] = {
		{false, "realm", 1}, {false, "Realm", 0}, {false, "REALM", 0}, {false, "real", 0},
		{true, "realm", 1}, {true, "Realm", 1}, {true, "REALM", 1}, {true, "realms", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.lookup) + (c.nocase ? " nocase" : ""));
		vorn::test::alloc_hooks hooks;
		vorn_stringmap *m = c.nocase ? vorn_stringmap_create_nocase(16) : vorn_stringmap_create(16);
		ASSERT_NE(m, nullptr);
		// Keys and values are heap copies since the map frees both; a literal here would be passed
		// to free.
		EXPECT_EQ(vorn_hashmap_put(m, vorn_strdup("realm"), vorn_strdup("example")), 0);
		void *v = nullptr;
		EXPECT_EQ(vorn_hashmap_get(m, c.lookup, &v), c.want);
		if (c.want) {
			EXPECT_STREQ(static_cast<char *>(v), "example");
		}
		// Putting the key in another case replaces (nocase) or adds (exact).
		EXPECT_EQ(vorn_hashmap_put(m, vorn_strdup("REALM"), vorn_strdup("other")), c.nocase ? 1 : 0);
		// In the nocase case this also covers the replaced value and the spare key.
		vorn_hashmap_free(&m);
		EXPECT_EQ(hooks.live(), 0) << "keys and values are freed by default";
	}
}

TEST(Stringmap, ManyKeys)
{
	vorn_stringmap *m = vorn_stringmap_create(16);
	// Starts from 16 and adds 2000 keys, so lookups must still work in a crowded or grown table.
	// The values are null, hence the check with contains.
	for (int i = 0; i < 2000; i++) {
		std::string k = "https://example.com/path/" + std::to_string(i) + "/index.html";
		ASSERT_EQ(vorn_hashmap_put(m, vorn_strdup(k.c_str()), nullptr), 0);
	}
	EXPECT_EQ(vorn_hashmap_size(m), 2000);
	for (int i = 0; i < 2000; i += 7) {
		std::string k = "https://example.com/path/" + std::to_string(i) + "/index.html";
		EXPECT_EQ(vorn_hashmap_contains(m, k.c_str()), 1) << k;
	}
	EXPECT_EQ(vorn_hashmap_contains(m, "https://example.com/path/2000/index.html"), 0);
	vorn_hashmap_free(&m);
}

TEST(Stringmap, AllocationFailure)
{
	for (bool nocase : {false, true}) {
		SCOPED_TRACE(nocase ? "nocase" : "exact");
		vorn::test::torture([nocase](const vorn::test::torture_run &run) {
			vorn_stringmap *m = nocase ? vorn_stringmap_create_nocase(0) : vorn_stringmap_create(0);
			if (!m) {
				EXPECT_TRUE(run.failed());
				return;
			}
			// The keys and values below are literals, so both destructors must be off before the
			// first put.
			vorn_hashmap_set_key_destructor(m, nullptr);
			vorn_hashmap_set_value_destructor(m, nullptr);
			// Collects a -2 from any of the four puts, and must match run.failed() in both
			// directions.
			bool reported = false;
			for (const char *k : {"a", "b", "c", "d"})
				reported |= vorn_hashmap_put(m, k, k) == -2;
			EXPECT_EQ(reported, run.failed());
			vorn_hashmap_free(&m);
		});
	}
}

} // namespace
