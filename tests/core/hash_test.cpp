// Message digests: published test vectors for every algorithm, the name and number
// checks, incremental feeding, formatted hex digests, and file ranges.
#include "support/log_capture.h"
#include "support/alloc_hooks.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using vorn::test::error_capture;

// Writes two lower-case digits per byte, high half first, so the byte 0x9c gives "9c". The caller
// supplies the digest length, since the buffers here can be larger than the digest they hold.
std::string hex(const unsigned char *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

// One-shot digest as hex text. Later tests use it to compute their expected values, so they rest
// on PublishedVectors having checked it against constants. The 64 bytes fit the longest digest,
// SHA-512.
std::string fast_hex(vorn_hash_algorithm a, const std::string &text)
{
	unsigned char digest[64];
	EXPECT_EQ(vorn_hash_fast(a, text.data(), text.size(), digest), 0);
	return hex(digest, static_cast<size_t>(vorn_hash_get_len(a)));
}

// 56 characters: with the padding byte and the 8-byte length that SHA-1 and SHA-256 append, this
// no longer fits one 64-byte block. It must stay above the vectors table, which copies it during
// initialization.
const std::string two_block_text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct Vector {
	vorn_hash_algorithm algorithm;
	std::string text, want;
};

// RFC 1321 (MD5), RFC 1319 (MD2), FIPS 180 examples (SHA family), and the
// RIPEMD-160 reference vectors.
const Vector vectors[] = {
	{VORN_HASH_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
	{VORN_HASH_MD5, "a", "0cc175b9c0f1b6a831c399e269772661"},
	{VORN_HASH_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
	{VORN_HASH_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	{VORN_HASH_MD5, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
	{VORN_HASH_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
	{VORN_HASH_MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
	{VORN_HASH_MD2, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
	{VORN_HASH_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
	{VORN_HASH_SHA1, two_block_text, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	{VORN_HASH_SHA1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
	{VORN_HASH_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
	{VORN_HASH_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
	{VORN_HASH_SHA256, two_block_text, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
	{VORN_HASH_SHA384, "abc",
		"cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
	{VORN_HASH_SHA512, "abc",
		"ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		"2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
	{VORN_HASH_RMD160, "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
	{VORN_HASH_RMD160, "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
	{VORN_HASH_RMD160, "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
};

TEST(Hash, PublishedVectors)
{
	for (const auto &v : vectors) {
		// Only the first 20 characters go into the trace, because one text is a million bytes
		// long.
		SCOPED_TRACE(std::to_string(v.algorithm) + ": " + v.text.substr(0, 20));
		EXPECT_EQ(fast_hex(v.algorithm, v.text), v.want);

		// Fed in uneven pieces through a handle, the digest is the same.
		vorn_hash_handle *h = nullptr;
		ASSERT_EQ(vorn_hash_init(&h, v.algorithm), 0);
		// Steps grow 1, 4, 13, 40, so the 56-byte text is fed as 1, 4, 13 and a final 38 clipped
		// by std::min. An empty text skips the loop, which checks that init followed directly by
		// deinit gives the digest of no data.
		for (size_t pos = 0, step = 1; pos < v.text.size(); pos += step, step = step * 3 + 1)
			EXPECT_EQ(vorn_hash(h, v.text.data() + pos, std::min(step, v.text.size() - pos)), 0);
		unsigned char digest[64];
		EXPECT_EQ(vorn_hash_deinit(&h, digest), 0);
		EXPECT_EQ(h, nullptr);
		EXPECT_EQ(hex(digest, static_cast<size_t>(vorn_hash_get_len(v.algorithm))), v.want);
	}
}

TEST(Hash, NamesAndNumbers)
{
	struct Case {
		const char *name;
		vorn_hash_algorithm want;
	};
	// Case does not matter, and the SHA names are taken with or without the hyphen.
	const Case cases[] = {
		{"md5", VORN_HASH_MD5}, {"MD5", VORN_HASH_MD5}, {"sha-1", VORN_HASH_SHA1}, {"SHA1", VORN_HASH_SHA1},
		{"rmd160", VORN_HASH_RMD160}, {"md2", VORN_HASH_MD2}, {"SHA-256", VORN_HASH_SHA256},
		{"Sha256", VORN_HASH_SHA256}, {"sha-384", VORN_HASH_SHA384}, {"sha384", VORN_HASH_SHA384},
		{"sha-512", VORN_HASH_SHA512}, {"sha512", VORN_HASH_SHA512}, {"sha-224", VORN_HASH_SHA224},
		{"sha224", VORN_HASH_SHA224},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vorn_hash_get_algorithm(c.name), c.want) << c.name;
	// Names must match as a whole: a trailing space is enough to be refused. A fresh capture per
	// name lets the comparison demand exactly one message.
	for (const char *bad : {"sha3", "ripemd160", "", "md5 "}) {
		error_capture log;
		EXPECT_EQ(vorn_hash_get_algorithm(bad), VORN_HASH_UNKNOWN) << bad;
		EXPECT_EQ(log.text(), std::string("Unknown hash type '") + bad + "'\n");
	}
	error_capture log;
	EXPECT_EQ(vorn_hash_get_algorithm(nullptr), VORN_HASH_UNKNOWN);
	EXPECT_NE(log.text().find("Unknown hash type"), std::string::npos);

	// Indexed by the algorithm's number, so this pins the numeric values along with the lengths:
	// number 7 must be the 64-byte digest. Renumbering the enumeration breaks it.
	const int lengths[] = {0, 16, 20, 20, 16, 32, 48, 64, 28};
	for (int a = 0; a <= 8; a++)
		EXPECT_EQ(vorn_hash_get_len(static_cast<vorn_hash_algorithm>(a)), lengths[a]) << a;
	EXPECT_EQ(vorn_hash_get_len(static_cast<vorn_hash_algorithm>(9)), 0);
	EXPECT_EQ(vorn_hash_get_len(static_cast<vorn_hash_algorithm>(-1)), 0);

	vorn_hash_handle *h = nullptr;
	// The unknown algorithm is a legal value without an implementation and has its own error code;
	// numbers outside 0 to 8 are invalid values.
	EXPECT_EQ(vorn_hash_init(&h, VORN_HASH_UNKNOWN), VORN_ERR_UNSUPPORTED);
	EXPECT_EQ(vorn_hash_init(&h, static_cast<vorn_hash_algorithm>(9)), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(vorn_hash_init(&h, static_cast<vorn_hash_algorithm>(-1)), VORN_ERR_INVALID_VALUE);
	// The smallest int, written as a subtraction because 2147483648 does not fit an int before the
	// minus sign is applied.
	EXPECT_EQ(vorn_hash_init(&h, static_cast<vorn_hash_algorithm>(-2147483647 - 1)), VORN_ERR_INVALID_VALUE);
	EXPECT_EQ(h, nullptr);
	unsigned char digest[16];
	EXPECT_EQ(vorn_hash_fast(VORN_HASH_UNKNOWN, "x", 1, digest), VORN_ERR_UNSUPPORTED);
	// Every init above failed and left the handle null, so there is nothing to finish and deinit
	// must refuse it.
	EXPECT_EQ(vorn_hash_deinit(&h, digest), VORN_ERR_INVALID_VALUE);
}

TEST(Hash, AllocationFailures)
{
	vorn::test::torture([](const vorn::test::torture_run &run) {
		unsigned char digest[20];
		int rc = vorn_hash_fast(VORN_HASH_SHA1, "abc", 3, digest);
		if (run.failed()) {
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
		} else {
			ASSERT_EQ(rc, 0);
			EXPECT_EQ(hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
		}
	});
}

TEST(HashPrintfHex, FormatsThenHashes)
{
	// Room for SHA-512: 128 hex digits and the terminating NUL.
	char out[129];
	vorn_hash_printf_hex(VORN_HASH_MD5, out, 33, "%s%c%d", "ab", 'c', 42);
	EXPECT_EQ(std::string(out), fast_hex(VORN_HASH_MD5, "abc42"));
	EXPECT_EQ(std::strlen(out), 32u);
	vorn_hash_printf_hex(VORN_HASH_SHA512, out, sizeof out, "abc");
	// Entry 15 is the SHA-512 vector for "abc". Adding a vector ahead of it shifts the index.
	EXPECT_EQ(std::string(out), vectors[15].want);

	// An output too small for the digest is bounded, not overrun.
	std::memset(out, 'Z', sizeof out);
	// Size 9 leaves eight digits and the NUL at out[8], so the 'Z' at out[9] must survive.
	vorn_hash_printf_hex(VORN_HASH_MD5, out, 9, "abc");
	EXPECT_EQ(std::string(out), "90015098");
	EXPECT_EQ(out[9], 'Z');

	error_capture log;
	// Old text in the buffer shows that a failure clears the output instead of leaving it alone.
	std::strcpy(out, "old");
	vorn_hash_printf_hex(VORN_HASH_UNKNOWN, out, sizeof out, "abc");
	EXPECT_STREQ(out, "");
	EXPECT_EQ(log.text(), "Failed to hash (-12)\n");
}

TEST(HashPrintfHex, AllocationFailures)
{
	// Computed before the torture runs, so that no injected failure can spoil the expected value.
	const std::string want = fast_hex(VORN_HASH_SHA256, "key=value-42");
	error_capture quiet;
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		char out[65] = "old";
		vorn_hash_printf_hex(VORN_HASH_SHA256, out, sizeof out, "key=%s-%d", "value", 42);
		if (!run.failed())
			EXPECT_EQ(std::string(out), want);
		else // the right digest (only a shrink failed), or none: never what the
		     // output held before
			EXPECT_TRUE(out == want || !std::strcmp(out, "")) << out;
	});
}

class HashFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The i / 13 term shifts the letters, so the pattern repeats only every 169 bytes. No
		// power of two is a multiple of that, so a read that is off by a whole block meets
		// different bytes and gives a different digest.
		for (int i = 0; i < 200000; i++)
			content += static_cast<char>('a' + (i * 7 + i / 13) % 26);
		path = dir.write("data", content);
	}
	std::string file_hex(const char *name, uint64_t offset, uint64_t length, int *rc)
	{
		// The preset text tells an output that was cleared from one that was never written.
		char out[129] = "untouched";
		*rc = vorn_hash_file_offset(name, path.c_str(), out, sizeof out, offset, length);
		return out;
	}
	vorn::test::temp_dir dir;
	std::string content, path;
};

TEST_F(HashFile, Ranges)
{
	struct Case {
		uint64_t offset, length;
		std::string want; // empty: the range is refused
	};
	// The two wrapping ranges come out small: 2^64 - 6 plus 10 is 4, and 5 plus 2^64 - 3 is 2.
	// Comparing the plain sum with the file size would let both through.
	const Case cases[] = {
		{10, 100, content.substr(10, 100)},
		{0, 0, content},                                 // 0 stands for the file size
		{0, content.size(), content},
		{65530, 70000, content.substr(65530, 70000)},    // crosses block boundaries
		{content.size() - 1, 1, content.substr(content.size() - 1)},
		{content.size(), 0, ""},                         // 0 is the size, beyond the end
		{10, 0, ""},
		{10, content.size(), ""},
		{~0ull - 5, 10, ""},                             // offset + length wraps
		{5, ~0ull - 2, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
		int rc;
		std::string got = file_hex("sha256", c.offset, c.length, &rc);
		// An empty text can mark refusal because no accepted range is empty: length 0 means the
		// whole size, and the file has 200000 bytes.
		if (c.want.empty()) {
			EXPECT_EQ(rc, VORN_ERR_INVALID_VALUE);
			EXPECT_EQ(got, "");
		} else {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(got, fast_hex(VORN_HASH_SHA256, c.want));
		}
	}

	char out[65] = "x";
	EXPECT_EQ(vorn_hash_file("SHA-1", path.c_str(), out, sizeof out), 0);
	EXPECT_EQ(std::string(out), fast_hex(VORN_HASH_SHA1, content));
}

TEST_F(HashFile, AllocationFailures)
{
	const std::string want = fast_hex(VORN_HASH_MD5, content.substr(100, 1000));
	error_capture quiet;
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		int rc;
		std::string got = file_hex("md5", 100, 1000, &rc);
		if (!run.failed()) {
			EXPECT_EQ(rc, 0);
			EXPECT_EQ(got, want);
		} else {
			// Unlike the formatted variant, no run with a failed allocation may still deliver a
			// digest here.
			EXPECT_EQ(rc, VORN_ERR_NO_MEMORY);
			EXPECT_EQ(got, "");
		}
	});
}

TEST_F(HashFile, Failures)
{
	int rc;
	EXPECT_EQ(vorn::test::temp_dir::read(path).size(), content.size());
	{
		error_capture log;
		EXPECT_EQ(file_hex("sha3", 0, 0, &rc), "");
		EXPECT_EQ(rc, VORN_ERR_GENERAL);
	}

	// A missing file has no digest, and that is not an error code.
	char out[65] = "x";
	EXPECT_EQ(vorn_hash_file("md5", dir.file("missing").c_str(), out, sizeof out), 0);
	EXPECT_STREQ(out, "");

	// The previous call emptied the buffer, so it is filled again to show that this call clears it
	// too.
	std::strcpy(out, "x");
	EXPECT_EQ(vorn_hash_file_fd("md5", -1, out, sizeof out, 0, 0), VORN_ERR_IO);
	EXPECT_STREQ(out, "");

	// A descriptor that cannot be positioned must not hash from wherever it is.
	int pipe_fds[2];
	ASSERT_EQ(pipe(pipe_fds), 0);
	// With bytes waiting in the pipe, code that ignored the failed seek would find data to hash.
	ASSERT_EQ(write(pipe_fds[1], "abc", 3), 3);
	{
		error_capture log;
		std::strcpy(out, "x");
		EXPECT_EQ(vorn_hash_file_fd("md5", pipe_fds[0], out, sizeof out, 0, 0), VORN_ERR_IO);
		EXPECT_STREQ(out, "");
		EXPECT_NE(log.text().find("Failed to seek"), std::string::npos) << log.text();
	}
	close(pipe_fds[0]);
	close(pipe_fds[1]);

	// A read error is an error with an empty output, not a digest of a part.
	int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
	// A directory opens read-only, but read() on it fails, which reaches the read error path
	// without a damaged file.
	ASSERT_GE(dir_fd, 0);
	{
		error_capture log;
		std::strcpy(out, "x");
		rc = vorn_hash_file_fd("md5", dir_fd, out, sizeof out, 0, 0);
		EXPECT_EQ(rc, VORN_ERR_IO);
		EXPECT_STREQ(out, "");
		EXPECT_NE(log.text().find("vorn_hash_file_fd: Failed to read"), std::string::npos) << log.text();
	}
	close(dir_fd);
}

} // namespace
