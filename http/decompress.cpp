// Content decoding: the content-coding names, and a decoder that inflates gzip and
// deflate bodies piece by piece into a sink (other codings pass through).
#include "http/internal.h"

#include <zlib.h>

#include <climits>
#include <cstring>

namespace {

// Until a stream has produced output, this many of its first bytes are kept so that
// it can be read again as raw deflate however the network split them: the choice
// between a wrapped and a raw stream falls within its first two bytes.
constexpr size_t kept_prefix_bytes = 16;

// zlib counts input in 32-bit units; larger pieces go in several calls.
constexpr size_t max_inflate_input = size_t{1} << 30;

constexpr char encoding_names[9][9] = {"identity", "gzip", "deflate", "xz", "lzma", "bzip2", "br",
	"zstd", "lzip"};

} // namespace

struct vorn_decompressor {
	::z_stream z_stream;
	vorn_decompressor_sink_fn sink;
	vorn_decompressor_error_handler error_handler;
	int (*decompress)(vorn_decompressor *dc, const char *src, size_t srclen);
	void (*exit)(vorn_decompressor *dc);
	void *context;
	vorn_content_encoding encoding;
	uint8_t started;
	uint8_t kept;
	uint8_t ended;  // the compressed stream reached its end
	uint8_t failed; // a piece could not be decoded (and was reported)
	unsigned char prefix[kept_prefix_bytes];
};

namespace {

using namespace vorn::detail;

enum class inflate_result { ok, failed, not_wrapped };

// Inflates n bytes into the sink, one output block per call. not_wrapped: the
// stream's very first data did not decode and nothing has been delivered.
inflate_result inflate_into_sink(vorn_decompressor *dc, const unsigned char *src, size_t n,
	bool *produced)
{
	z_stream &zs = dc->z_stream;
	while (n) {
		size_t part = n < max_inflate_input ? n : max_inflate_input;
		zs.next_in = const_cast<unsigned char *>(src);
		zs.avail_in = static_cast<uInt>(part);
		src += part;
		n -= part;
		for (;;) {
			unsigned char out[inflate_block_bytes];
			zs.next_out = out;
			zs.avail_out = sizeof(out);
			int status = inflate(&zs, Z_SYNC_FLUSH);
			if (status == Z_DATA_ERROR && !dc->started && !*produced)
				return inflate_result::not_wrapped;
			if (status == Z_BUF_ERROR)
				break; // no progress without more input
			if (status != Z_OK && status != Z_STREAM_END) {
				vorn_error_printf(_("Failed to uncompress gzip stream (%d)\n"), status);
				return inflate_result::failed;
			}
			size_t got = sizeof(out) - zs.avail_out;
			if (got) {
				*produced = true;
				dc->sink(dc->context, reinterpret_cast<const char *>(out), got);
			}
			// Bytes after the end of the stream are not decoded.
			if (status == Z_STREAM_END) {
				dc->ended = 1;
				return inflate_result::ok;
			}
			if (zs.avail_out)
				break; // the input is used up
		}
	}
	return inflate_result::ok;
}

int decompress_inflate(vorn_decompressor *dc, const char *src, size_t srclen)
{
	if (!srclen) {
		dc->sink(dc->context, "", 0);
		return 0;
	}
	auto *bytes = reinterpret_cast<const unsigned char *>(src);
	bool produced = false;
	inflate_result r = inflate_into_sink(dc, bytes, srclen, &produced);
	if (r == inflate_result::not_wrapped) {
		// A body sent without its zlib or gzip wrapper: read it again as raw deflate,
		// from its first byte.
		inflateEnd(&dc->z_stream);
		std::memset(&dc->z_stream, 0, sizeof(dc->z_stream));
		dc->started = 1;
		if (inflateInit2(&dc->z_stream, -MAX_WBITS) != Z_OK) {
			vorn_error_printf(_("Failed to re-init deflate/gzip decompression\n"));
			dc->exit = nullptr;
			return -1;
		}
		r = inflate_into_sink(dc, dc->prefix, dc->kept, &produced);
		if (r == inflate_result::ok)
			r = inflate_into_sink(dc, bytes, srclen, &produced);
	}
	if (r != inflate_result::ok)
		return -1;
	if (!dc->started) {
		if (produced || dc->kept + srclen > kept_prefix_bytes) {
			dc->started = 1;
		} else {
			std::memcpy(dc->prefix + dc->kept, bytes, srclen);
			dc->kept = static_cast<uint8_t>(dc->kept + srclen);
		}
	}
	return 0;
}

void decompress_inflate_exit(vorn_decompressor *dc)
{
	int status = inflateEnd(&dc->z_stream);
	if (status != Z_OK)
		vorn_error_printf(_("Failed to close gzip stream (%d)\n"), status);
}

int decompress_identity(vorn_decompressor *dc, const char *src, size_t srclen)
{
	dc->sink(dc->context, src, srclen);
	return 0;
}

} // namespace

extern "C" {

VORN_API vorn_decompressor *vorn_decompress_open(vorn_content_encoding encoding,
	vorn_decompressor_sink_fn sink, void *context)
{
	auto *dc = static_cast<vorn_decompressor *>(vorn_calloc_fn(1, sizeof(vorn_decompressor)));
	if (!dc)
		return nullptr;

	if (encoding == VORN_ENCODING_GZIP || encoding == VORN_ENCODING_DEFLATE) {
		bool gzip = encoding == VORN_ENCODING_GZIP;
		// 32 added to the window bits lets zlib tell a gzip from a zlib header.
		if (inflateInit2(&dc->z_stream, gzip ? MAX_WBITS + 32 : MAX_WBITS) != Z_OK) {
			vorn_error_printf(gzip ? _("Failed to init gzip decompression\n")
			                       : _("Failed to init deflate decompression\n"));
			vorn_free(dc);
			return nullptr;
		}
		dc->decompress = decompress_inflate;
		dc->exit = decompress_inflate_exit;
	} else {
		dc->decompress = decompress_identity;
		if (encoding != VORN_ENCODING_IDENTITY)
			vorn_debug_printf("Falling back to Content-Encoding 'identity'\n");
	}
	dc->encoding = encoding;
	dc->sink = sink;
	dc->context = context;
	return dc;
}

VORN_API int vorn_decompress(vorn_decompressor *dc, const char *src, size_t srclen)
{
	if (!dc)
		return 0;
	int r = dc->decompress(dc, src, srclen);
	if (r) {
		dc->failed = 1;
		if (dc->error_handler)
			dc->error_handler(dc, r);
	}
	return 0;
}

VORN_API void vorn_decompress_close(vorn_decompressor *dc)
{
	if (!dc)
		return;
	// A compressed body that stops before its stream ends was cut: what reached the
	// sink is not the whole resource.
	if (dc->exit == decompress_inflate_exit && (dc->started || dc->kept) && !dc->ended && !dc->failed) {
		vorn_error_printf(_("The compressed stream ended early\n"));
		if (dc->error_handler)
			dc->error_handler(dc, -1);
	}
	if (dc->exit)
		dc->exit(dc);
	vorn_free(dc);
}

VORN_API void vorn_decompress_set_error_handler(vorn_decompressor *dc,
	vorn_decompressor_error_handler error_handler)
{
	if (dc)
		dc->error_handler = error_handler;
}

VORN_API void *vorn_decompress_get_context(vorn_decompressor *dc)
{
	return dc ? dc->context : nullptr;
}

VORN_API int vorn_content_encoding_by_name(const char *name)
{
	if (!name)
		return -1;
	if (!std::strcmp(name, "none"))
		return VORN_ENCODING_IDENTITY;
	for (int i = 0; i < 9; i++)
		if (!std::strcmp(name, encoding_names[i]))
			return i;
	return -1;
}

VORN_API const char *vorn_content_encoding_to_name(int type)
{
	return type >= 0 && type < 9 ? encoding_names[type] : nullptr;
}

} // extern "C"
