// HTTP field layer: reading 100k dates beside libcurl's curl_getdate, inflating a
// 10 MB gzip body beside calling zlib's inflate directly with the same block size,
// and the field values of a typical response per second.
#include <vorn.h>

#include "bench/compare.h"

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_CURL
#include <curl/curl.h>
#endif
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A linear congruential generator with a fixed seed, so each run builds the same dates and the
// same body. The multiplication wraps modulo 2^64 by design.
struct lcg {
	uint64_t state = 0x9E3779B97F4A7C15ull;
	size_t next(size_t n)
	{
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		// The low bits of such a generator repeat after short periods, so the top 31 bits are
		// used. n must not be 0.
		return static_cast<size_t>(state >> 33) % n;
	}
};

// 100k dates as servers send them: mostly RFC 1123, some RFC 850 and asctime.
const std::vector<std::string> &dates()
{
	static const std::vector<std::string> v = [] {
		static const char *const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
		static const char *const wdl[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
		static const char *const mon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
		std::vector<std::string> out;
		lcg r;
		char buf[64];
		for (int i = 0; i < 100000; i++) {
			// Each draw has its own initializer, which fixes the order of the calls; as arguments
			// of one snprintf call their order would be unspecified and the dates could change
			// with the compiler. Days stop at 28, so every month has them. The weekday is drawn on
			// its own and need not fit the date.
			int w = static_cast<int>(r.next(7)), m = static_cast<int>(r.next(12)), d = 1 + static_cast<int>(r.next(28));
			int y = 1995 + static_cast<int>(r.next(40)), h = static_cast<int>(r.next(24));
			int mi = static_cast<int>(r.next(60)), s = static_cast<int>(r.next(60));
			size_t form = r.next(10);
			// Forms 0 to 7 give about 80% RFC 1123 dates, 8 and 9 about 10% each of the others.
			// RFC 850 keeps two digits of a year from 1995 to 2034, so 2034 is written as 34 and
			// the reader has to choose the century.
			if (form < 8)
				snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", wd[w], d, mon[m], y, h, mi, s);
			else if (form == 8)
				snprintf(buf, sizeof buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", wdl[w], d, mon[m], y % 100, h, mi, s);
			else
				snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d", wd[w], mon[m], d, h, mi, s, y);
			out.emplace_back(buf);
		}
		return out;
	}();
	return v;
}

void BM_Dates_Vorn(benchmark::State &state)
{
	const auto &v = dates();
	for (auto _ : state) {
		int64_t sum = 0;
		for (const auto &d : v)
			sum += vorn_http_parse_full_date(d.c_str());
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_Dates_Vorn)->Unit(benchmark::kMillisecond);

#ifdef VORN_BENCH_CURL
void BM_Dates_CurlGetdate(benchmark::State &state)
{
	// The list is built by whichever benchmark asks first, outside its timed loop. The check below
	// is untimed too, and stops at the first date on which the two differ.
	const auto &v = dates();
	// Both sides must agree on every date, or the comparison means nothing.
	for (const auto &d : v)
		if (curl_getdate(d.c_str(), nullptr) != vorn_http_parse_full_date(d.c_str())) {
			state.SkipWithError(("curl and vorn disagree on " + d).c_str());
			return;
		}
	for (auto _ : state) {
		int64_t sum = 0;
		for (const auto &d : v)
			sum += curl_getdate(d.c_str(), nullptr);
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * v.size()));
}
BENCHMARK(BM_Dates_CurlGetdate)->Unit(benchmark::kMillisecond);
VORN_BENCH_COMPARE("100k HTTP dates", "BM_Dates_CurlGetdate", "BM_Dates_Vorn");
#endif

// A 10 MB HTML-like body and its gzip form, handed over in 16 KB pieces as a
// network read would.
constexpr size_t body_bytes = 10 * 1024 * 1024;
constexpr size_t read_piece = 16384;
// Output buffer of the direct zlib loop. The 10 MB body fills it 1024 times, so the sink is called
// at least that often.
constexpr size_t out_block = 10240;

const std::string &gzip_body()
{
	static const std::string gz = [] {
		std::string plain;
		lcg r;
		static const char *const words[] = {"<div class=\"item\">", "<a href=\"/wiki/", "Main_Page", "\">", "</a>",
			"the", "library", "fetches", "resources", "over", "HTTP", "</div>\n", "<p>", "</p>\n", "2024"};
		while (plain.size() < body_bytes) {
			plain += words[r.next(15)];
			plain += ' ';
			if (r.next(8) == 0)
				plain += std::to_string(r.next(100000));
		}
		// The loop overshoots by part of its last words; the cut makes the length exact, as both
		// benchmarks compare their output with body_bytes.
		plain.resize(body_bytes);
		z_stream zs{};
		// Window bits 31 are 15 for the largest window plus 16 for a gzip header and trailer.
		deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
		// deflateBound is asked after deflateInit2, as it depends on the chosen settings. With
		// that much room a single deflate call with Z_FINISH completes the stream, and total_out
		// then gives the real size.
		std::string out(deflateBound(&zs, plain.size()), '\0');
		zs.next_in = reinterpret_cast<Bytef *>(plain.data());
		zs.avail_in = static_cast<uInt>(plain.size());
		zs.next_out = reinterpret_cast<Bytef *>(out.data());
		zs.avail_out = static_cast<uInt>(out.size());
		deflate(&zs, Z_FINISH);
		out.resize(zs.total_out);
		deflateEnd(&zs);
		return out;
	}();
	return gz;
}

// Both sides hand each block to the same kind of sink: it looks at the bytes once.
struct counter {
	size_t bytes = 0;
	// XOR of the last byte of each block. It depends on where the blocks end, so it only keeps the
	// work observable and is no checksum to compare between the two sides.
	unsigned char last = 0;
};

int count_sink(void *ctx, const char *data, size_t n)
{
	auto *c = static_cast<counter *>(ctx);
	c->bytes += n;
	// An empty block has no last byte, and data[n - 1] would read outside it.
	if (n)
		c->last ^= static_cast<unsigned char>(data[n - 1]);
	return 0;
}

void BM_Gunzip10MB_Vorn(benchmark::State &state)
{
	const std::string &gz = gzip_body();
	for (auto _ : state) {
		// The counter and the decompressor are new in each iteration, so setup and teardown are
		// timed here as they are in the zlib case. The counter is declared first because the
		// decompressor holds its address until it is closed.
		counter c;
		vorn_decompressor *dc = vorn_decompress_open(VORN_ENCODING_GZIP, count_sink, &c);
		for (size_t i = 0; i < gz.size(); i += read_piece)
			vorn_decompress(dc, gz.data() + i, std::min(read_piece, gz.size() - i));
		vorn_decompress_close(dc);
		if (c.bytes != body_bytes)
			state.SkipWithError("short output");
		benchmark::DoNotOptimize(c.last);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
}
BENCHMARK(BM_Gunzip10MB_Vorn)->Unit(benchmark::kMillisecond);

void BM_Gunzip10MB_ZlibInflate(benchmark::State &state)
{
	const std::string &gz = gzip_body();
	for (auto _ : state) {
		counter c;
		z_stream zs{};
		// Adding 32 to the window bits makes zlib detect a gzip or zlib header by itself.
		inflateInit2(&zs, MAX_WBITS + 32);
		bool done = false;
		for (size_t i = 0; i < gz.size() && !done; i += read_piece) {
			// next_in may be declared without const, hence the cast; inflate does not write to its
			// input.
			zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data() + i));
			zs.avail_in = static_cast<uInt>(std::min(read_piece, gz.size() - i));
			// One piece of input can expand to many blocks, so inflate is called until it leaves
			// room in the output.
			for (;;) {
				unsigned char out[out_block];
				zs.next_out = out;
				zs.avail_out = sizeof out;
				int rc = inflate(&zs, Z_SYNC_FLUSH);
				// Passed on before rc is looked at, as the call that returns Z_STREAM_END can also
				// deliver the last bytes.
				if (size_t got = sizeof out - zs.avail_out)
					count_sink(&c, reinterpret_cast<const char *>(out), got);
				if (rc == Z_STREAM_END) {
					done = true;
					break;
				}
				// Room left in the block means the piece is used up. If the input ran out just as
				// the block filled, the next call makes no progress and returns Z_BUF_ERROR; that
				// also only means that the next piece is due.
				if (rc != Z_OK || zs.avail_out)
					break;
			}
		}
		inflateEnd(&zs);
		if (c.bytes != body_bytes)
			state.SkipWithError("short output");
		benchmark::DoNotOptimize(c.last);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
}
BENCHMARK(BM_Gunzip10MB_ZlibInflate)->Unit(benchmark::kMillisecond);
VORN_BENCH_COMPARE("gunzip 10 MB", "BM_Gunzip10MB_ZlibInflate", "BM_Gunzip10MB_Vorn");

// The list's destructor takes void *; a typed release function called through that
// pointer type would be undefined.
void free_challenge(void *p)
{
	vorn_http_free_challenge(static_cast<vorn_http_challenge *>(p));
}

// The values of a typical download response that the client parses: content type,
// disposition, a mirror link and the challenges of a 401.
void BM_TypicalFieldValues_Vorn(benchmark::State &state)
{
	static const char *const content_type = "text/html; charset=UTF-8";
	static const char *const disposition = "attachment; filename=\"report-2024-q3.pdf\"; size=482113";
	static const char *const link = "<https://mirror.example.org/pub/debian-12.iso>; rel=duplicate; pri=1; geo=de";
	// Commas play three parts here: inside the quoted qop value, between parameters, and between
	// the Digest and the Basic challenge.
	static const char *const challenges =
		"Digest realm=\"api@example.com\", qop=\"auth,auth-int\", algorithm=SHA-256, "
		"nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", "
		"Basic realm=\"api@example.com\", charset=UTF-8";
	// One list serves all iterations and is emptied at the end of each, so its creation is not
	// timed.
	vorn_vector *list = vorn_vector_create(2, nullptr);
	vorn_vector_set_destructor(list, free_challenge);
	for (auto _ : state) {
		const char *type, *charset, *name;
		vorn_http_parse_content_type(content_type, &type, &charset);
		vorn_http_parse_content_disposition(disposition, &name);
		vorn_http_link l;
		vorn_http_parse_link(link, &l);
		vorn_http_parse_challenges(challenges, list);
		benchmark::DoNotOptimize(name);
		// The caller owns the parsed strings and releases them with vorn_free; the casts only drop
		// the const. The pointers start uninitialized and the link has no type parameter, so this
		// relies on the parsers setting every output, even for an absent value.
		vorn_free(const_cast<char *>(type));
		vorn_free(const_cast<char *>(charset));
		vorn_free(const_cast<char *>(name));
		vorn_free(const_cast<char *>(l.uri));
		vorn_free(const_cast<char *>(l.type));
		vorn_vector_clear(list);
	}
	vorn_vector_free(&list);
	// Four field values are parsed per iteration, so the rate is in values and not in whole
	// responses.
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 4));
}
BENCHMARK(BM_TypicalFieldValues_Vorn);

} // namespace
