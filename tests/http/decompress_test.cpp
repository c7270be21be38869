// Content decoding: gzip, zlib-wrapped and raw deflate bodies made with zlib here,
// fed whole and byte by byte; block sizes, trailing bytes, corrupt streams, the
// pass-through codings and the name table.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Bodies are compressed in memory, run through a decompressor and compared with the plain text
// they came from. A test builds its input with sample and compress, then decode opens a
// decompressor, feeds it in pieces and closes it. The sink and the error handler both reach the
// same collected record through the context pointer given at open, so output, block sizes and
// error count can be checked together afterwards. That record has to outlive the decompressor,
// because closing can still report an error into it.
enum class wrapper { gzip, zlib, raw };

// Compresses in a single deflate call. The output buffer is sized from deflateBound with room to
// spare, since Z_FINISH returns Z_STREAM_END only if all the output fits.
std::string compress(const std::string &plain, wrapper w)
{
	z_stream zs{};
	// zlib picks the framing from the window bits: 15 gives a zlib header, adding 16 (31) gives
	// gzip, and a negative value (-15) gives raw deflate with no header or checksum.
	int bits = w == wrapper::gzip ? 31 : w == wrapper::zlib ? 15 : -15;
	EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
	std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
	zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
	zs.avail_in = static_cast<uInt>(plain.size());
	zs.next_out = reinterpret_cast<Bytef *>(out.data());
	zs.avail_out = static_cast<uInt>(out.size());
	EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
	out.resize(zs.total_out);
	deflateEnd(&zs);
	return out;
}

// The fixed seed makes the same bytes on each run, and a shorter sample is a prefix of a longer
// one of the same kind. Text lines compress well; random bytes hardly shrink, so their compressed
// body stays about as long as the input.
std::string sample(size_t n, bool random_bytes = false)
{
	std::mt19937 rng(7);
	std::string s;
	while (s.size() < n) {
		if (random_bytes)
			s += static_cast<char>(rng());
		else
			s += "line " + std::to_string(rng() % 1000) + " of the body\n";
	}
	s.resize(n);
	return s;
}

struct collected {
	std::string data;
	std::vector<size_t> pieces;
	int errors = 0;
};

int sink(void *ctx, const char *data, size_t n)
{
	auto *c = static_cast<collected *>(ctx);
	c->data.append(data, n);
	c->pieces.push_back(n);
	return 0;
}

int on_error(vorn_decompressor *dc, int err)
{
	EXPECT_EQ(err, -1);
	static_cast<collected *>(vorn_decompress_get_context(dc))->errors++;
	return 0;
}

// The piece size must not be 0 for a non-empty body, or the loop would never advance. An empty
// body makes no decompress call at all.
collected decode(vorn_content_encoding coding, const std::string &body, size_t piece)
{
	collected c;
	vorn_decompressor *dc = vorn_decompress_open(coding, sink, &c);
	EXPECT_NE(dc, nullptr);
	vorn_decompress_set_error_handler(dc, on_error);
	for (size_t i = 0; i < body.size(); i += piece)
		EXPECT_EQ(vorn_decompress(dc, body.data() + i, std::min(piece, body.size() - i)), 0);
	// Close before returning the record: a stream that was cut is counted in errors here, not
	// during the feeding.
	vorn_decompress_close(dc);
	return c;
}

TEST(Decompress, EveryWrapperWholeAndByteByByte)
{
	struct Case { vorn_content_encoding coding; wrapper w; };
	// The gzip coding is expected to take zlib-wrapped and raw bodies too, and the deflate coding
	// both of its forms, so the wrapper is found from the data.
	static const Case cases[] = {
		{VORN_ENCODING_GZIP, wrapper::gzip}, {VORN_ENCODING_GZIP, wrapper::zlib},
		{VORN_ENCODING_GZIP, wrapper::raw}, {VORN_ENCODING_DEFLATE, wrapper::zlib},
		{VORN_ENCODING_DEFLATE, wrapper::raw},
	};
	for (bool random_bytes : {false, true}) {
		std::string plain = sample(40000, random_bytes);
		for (const auto &c : cases) {
			SCOPED_TRACE(std::to_string(c.coding) + "/" + std::to_string(int(c.w)) + "/" +
				std::to_string(random_bytes));
			std::string body = compress(plain, c.w);
			vorn::test::error_capture errors;
			// Small pieces split the headers and trailers across calls; a gzip header alone is 10
			// bytes, a zlib one 2.
			for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{3}, size_t{17}, size_t{4096}}) {
				collected got = decode(c.coding, body, piece);
				EXPECT_EQ(got.errors, 0) << piece;
				EXPECT_TRUE(got.data == plain) << piece;
			}
			EXPECT_EQ(errors.all(), "");
		}
	}
}

TEST(Decompress, OutputInBlocksOf10240)
{
	std::string plain = sample(25000);
	collected got = decode(VORN_ENCODING_GZIP, compress(plain, wrapper::gzip), SIZE_MAX / 2);
	// Output comes in full 10240-byte blocks and then the rest: 25000 - 2 * 10240 = 4520.
	EXPECT_EQ(got.pieces, (std::vector<size_t>{10240, 10240, 4520}));
	EXPECT_TRUE(got.data == plain);
}

TEST(Decompress, BytesAfterTheStreamAreNotDelivered)
{
	std::string plain = sample(3000);
	for (wrapper w : {wrapper::gzip, wrapper::zlib, wrapper::raw}) {
		// The second complete stream shows that decoding stops at the first stream's end, and that
		// what follows is dropped without an error.
		std::string body = compress(plain, w) + "TRAILING GARBAGE" + compress("second", w);
		for (size_t piece : {body.size(), size_t{1}}) {
			collected got = decode(w == wrapper::gzip ? VORN_ENCODING_GZIP : VORN_ENCODING_DEFLATE, body, piece);
			EXPECT_EQ(got.errors, 0);
			EXPECT_TRUE(got.data == plain) << int(w) << "/" << piece;
		}
	}
}

TEST(Decompress, EmptyPieceReachesTheSink)
{
	collected c;
	vorn_decompressor *dc = vorn_decompress_open(VORN_ENCODING_GZIP, sink, &c);
	vorn_decompress(dc, "", 0);
	// The braces build a vector holding one 0, so the sink must have been called once with length
	// 0.
	EXPECT_EQ(c.pieces, std::vector<size_t>{0});
	vorn_decompress_close(dc);
	EXPECT_EQ(vorn_decompress(nullptr, "x", 1), 0);
	vorn_decompress_close(nullptr);
	vorn_decompress_set_error_handler(nullptr, on_error);
	EXPECT_EQ(vorn_decompress_get_context(nullptr), nullptr);
}

TEST(Decompress, CorruptStreamGoesToTheErrorHandler)
{
	std::string plain = sample(30000, true);
	std::string body = compress(plain, wrapper::gzip);
	body[body.size() / 2] ^= 0x55;
	body[body.size() / 2 + 1] ^= 0x55;
	for (size_t piece : {body.size(), size_t{1}, size_t{100}}) {
		vorn::test::error_capture errors;
		collected got = decode(VORN_ENCODING_GZIP, body, piece);
		EXPECT_GE(got.errors, 1) << piece;
		EXPECT_NE(errors.all().find("Failed to uncompress gzip stream ("), std::string::npos);
		// Damage in literal bytes may show up only at the gzip checksum, after the output has gone
		// to the sink, so the full length is allowed here.
		EXPECT_LT(got.data.size(), plain.size() + 1);
	}
	// Data that is neither wrapped nor raw deflate, from the first byte.
	vorn::test::error_capture errors;
	// 0xFF fails as a zlib header, and as raw deflate its low bits name the reserved block type,
	// so no output may appear.
	for (size_t piece : {size_t{1}, size_t{64}}) {
		collected got = decode(VORN_ENCODING_DEFLATE, std::string(64, '\xFF'), piece);
		EXPECT_GE(got.errors, 1);
		EXPECT_EQ(got.data, "");
	}
	EXPECT_NE(errors.all().find("Failed to uncompress gzip stream (-3)\n"), std::string::npos);
}

// A stream that stops before its end was cut: the close tells the error handler
// once, so that a caller can tell the body is not whole.
TEST(Decompress, CutStreamIsReportedAtClose)
{
	std::string plain = sample(30000, true);
	for (wrapper w : {wrapper::gzip, wrapper::zlib, wrapper::raw}) {
		std::string body = compress(plain, w);
		vorn_content_encoding coding = w == wrapper::gzip ? VORN_ENCODING_GZIP : VORN_ENCODING_DEFLATE;
		// For gzip, 10 bytes is just the header; one byte short of the end leaves the final
		// checksum incomplete for gzip and zlib.
		for (size_t cut : {size_t{1}, size_t{10}, body.size() / 2, body.size() - 1}) {
			for (size_t piece : {body.size(), size_t{1}}) {
				SCOPED_TRACE(std::to_string(int(w)) + " cut at " + std::to_string(cut) + " in pieces of " +
					std::to_string(piece));
				vorn::test::error_capture errors;
				collected got = decode(coding, body.substr(0, cut), piece);
				EXPECT_EQ(got.errors, 1);
				EXPECT_EQ(errors.all(), "The compressed stream ended early\n");
				// Whatever was delivered before the cut must be a true prefix of the plain text.
				EXPECT_TRUE(plain.compare(0, got.data.size(), got.data) == 0);
			}
		}
	}
	// A whole stream, and a decoder that was given nothing, end cleanly.
	vorn::test::error_capture errors;
	EXPECT_EQ(decode(VORN_ENCODING_GZIP, compress("", wrapper::gzip), 1).errors, 0);
	EXPECT_EQ(decode(VORN_ENCODING_DEFLATE, compress("", wrapper::zlib), 1).errors, 0);
	EXPECT_EQ(decode(VORN_ENCODING_GZIP, "", 1).errors, 0);
	EXPECT_EQ(errors.all(), "");
}

TEST(Decompress, OtherCodingsPassThrough)
{
	for (int coding = 0; coding <= 8; coding++) {
		if (coding == VORN_ENCODING_GZIP || coding == VORN_ENCODING_DEFLATE)
			continue;
		SCOPED_TRACE(coding);
		vorn::test::log_capture debug(VORN_LOG_DEBUG);
		// The body starts with the gzip magic bytes, so a decoder that went by content instead of
		// the coding would fail here.
		collected got = decode(static_cast<vorn_content_encoding>(coding), "\x1f\x8b raw bytes", 3);
		EXPECT_EQ(got.data, "\x1f\x8b raw bytes");
		// Coding 0 is identity itself and logs nothing; the others log the fallback.
		EXPECT_EQ(debug.all(), coding ? "Falling back to Content-Encoding 'identity'\n" : "");
	}
	collected c;
	vorn_decompressor *dc = vorn_decompress_open(VORN_ENCODING_BROTLI, sink, &c);
	vorn_decompress(dc, "", 0);
	EXPECT_EQ(c.pieces, std::vector<size_t>{0});
	EXPECT_EQ(vorn_decompress_get_context(dc), &c);
	vorn_decompress_close(dc);
}

TEST(Decompress, OpenUnderAllocationFailure)
{
	std::string body = compress("payload", wrapper::gzip);
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		collected c;
		vorn_decompressor *dc = vorn_decompress_open(VORN_ENCODING_GZIP, sink, &c);
		if (!dc) {
			// A null decompressor is accepted only in a run where an allocation really failed;
			// otherwise the whole payload must come out.
			EXPECT_TRUE(run.failed());
			return;
		}
		vorn_decompress(dc, body.data(), body.size());
		vorn_decompress_close(dc);
		EXPECT_EQ(c.data, "payload");
	});
}

TEST(Decompress, NameTable)
{
	static const char *const names[] = {"identity", "gzip", "deflate", "xz", "lzma", "bzip2", "br", "zstd", "lzip"};
	// The coding values double as indexes into this list, so its order must match the enum; 9 and
	// -1 lie just outside it.
	for (int i = 0; i < 9; i++) {
		EXPECT_STREQ(vorn_content_encoding_to_name(i), names[i]);
		EXPECT_EQ(vorn_content_encoding_by_name(names[i]), i);
	}
	// An alias for 0, whose printed name remains "identity". Lookup is case-sensitive, as the next
	// check shows.
	EXPECT_EQ(vorn_content_encoding_by_name("none"), 0);
	EXPECT_EQ(vorn_content_encoding_by_name("GZIP"), -1);
	EXPECT_EQ(vorn_content_encoding_by_name("x-gzip"), -1);
	EXPECT_EQ(vorn_content_encoding_by_name(""), -1);
	EXPECT_EQ(vorn_content_encoding_by_name(nullptr), -1);
	EXPECT_EQ(vorn_content_encoding_to_name(9), nullptr);
	EXPECT_EQ(vorn_content_encoding_to_name(-1), nullptr);
}

} // namespace
