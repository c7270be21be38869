// Reading responses: the header block across reads, interim answers, and the body
// by length, in chunks or until the connection closes, through the content decoder
// into the request's body callback.
#include "http/connection.h"
#include "http/internal.h"

#include <cerrno>
#include <cstring>

namespace {

using namespace vorn::detail;

// Room the header reader keeps free before it reads again.
constexpr size_t header_growth_bytes = 1024;

// The target's text for messages: scheme, escaped host and resource.
struct target_text {
	explicit target_text(const vorn_http_request *req)
	{
		vorn_buffer_init(&buf, storage, sizeof storage);
		vorn_buffer_printf(&buf, "%s://%s/%s", vorn_iri_scheme_get_name(req->scheme),
			req->escaped_host.data, req->escaped_resource.data);
	}
	~target_text() { vorn_buffer_deinit(&buf); }
	const char *c_str() const { return buf.data ? buf.data : ""; }

	char storage[512];
	vorn_buffer buf;
};

// The state of one body transfer.
struct transfer {
	vorn_http_connection *conn;
	vorn_http_request *req;
	vorn_http_response *resp;
	vorn_decompressor *dc;
	char *data;         // the connection buffer's storage
	size_t size;        // its capacity
	size_t have = 0;    // bytes held at data
	bool timed_out = false;
	bool sink_failed = false; // the body's sink could not store a piece
	bool ended = false; // the peer closed, a read failed or the transfer was aborted
	ssize_t last = 0;   // the last read's result
	bool short_read = false; // the last read brought less than it asked for

	// One read of at most n bytes at dst after the abort test; 0 or less ends.
	ssize_t read(char *dst, size_t n)
	{
		if (http_connection_is_aborted(conn)) {
			ended = true;
			return last = 0;
		}
		// Reading on would only throw the rest of the body away.
		if (conn->flags & conn_flag_sink_failed) {
			ended = sink_failed = true;
			return last = 0;
		}
		read_end end;
		// After a short read the socket is most likely empty: wait before reading.
		last = conn_read(conn->tcp, dst, n, &end, short_read);
		short_read = last > 0 && static_cast<size_t>(last) < n;
		if (last <= 0) {
			ended = true;
			timed_out = end == read_end::timeout;
		}
		return last;
	}

	void deliver(const char *p, size_t n) { vorn_decompress(dc, p, n); }
};

// Finds the empty line that ends a header block in data[from, have): the block ends
// before the line break in front of it, the body starts after it. CR LF and bare LF
// line ends are both taken.
bool find_header_end(const char *data, size_t have, size_t from, size_t *block_end, size_t *body_start)
{
	const char *p = data + from;
	const char *end = data + have;
	while ((p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
		const char *q = p + 1;
		if (q < end && *q == '\r')
			q++;
		if (q < end && *q == '\n') {
			*block_end = static_cast<size_t>((p > data && p[-1] == '\r' ? p - 1 : p) - data);
			*body_start = static_cast<size_t>(q + 1 - data);
			return true;
		}
		if (q >= end)
			return false;
		p++;
	}
	return false;
}

bool equals_nocase(const char *a, const char *b)
{
	return a && !vorn_strcasecmp_ascii(a, b);
}

void http_gzip_workaround(vorn_http_response *resp)
{
	bool gzip_type = equals_nocase(resp->content_type, "application/x-gzip") ||
		equals_nocase(resp->content_type, "application/gzip") ||
		equals_nocase(resp->content_type, "application/gunzip");
	if (!gzip_type && resp->req && resp->req->escaped_resource.data) {
		const char *dot = std::strrchr(resp->req->escaped_resource.data, '.');
		gzip_type = dot && (!vorn_strcasecmp_ascii(dot, ".gz") || !vorn_strcasecmp_ascii(dot, ".tgz"));
	}
	if (gzip_type) {
		vorn_debug_printf("Broken server configuration gzip workaround triggered\n");
		resp->content_encoding = VORN_ENCODING_IDENTITY;
	}
}

void read_until_close(transfer &t)
{
	vorn_debug_printf("method 3\n");
	size_t total = t.have;
	t.resp->body_bytes_read = t.have;
	if (t.have)
		t.deliver(t.data, t.have);
	t.have = 0;
	for (ssize_t n; (n = t.read(t.data, t.size)) > 0;) {
		total += static_cast<size_t>(n);
		t.resp->body_bytes_read += static_cast<size_t>(n);
		t.deliver(t.data, static_cast<size_t>(n));
	}
	t.resp->content_length = total;
	// Only the close ended this body: the connection is done.
	t.resp->keep_alive = 0;
}

void read_by_length(transfer &t)
{
	vorn_debug_printf("method 2\n");
	vorn_http_response *resp = t.resp;
	size_t want = resp->content_length;
	// Only the announced bytes are the body; what follows them is held apart (the
	// next answer when one is owed, else bytes no request asked for).
	size_t total = t.have < want ? t.have : want;
	if (total)
		t.deliver(t.data, total);
	std::memmove(t.data, t.data + total, t.have - total);
	t.have -= total;
	while (total < want) {
		ssize_t n = t.read(t.data, t.size);
		if (n <= 0)
			break;
		size_t take = want - total < static_cast<size_t>(n) ? want - total : static_cast<size_t>(n);
		total += take;
		t.deliver(t.data, take);
		t.have = static_cast<size_t>(n) - take;
		std::memmove(t.data, t.data + take, t.have);
	}
	resp->body_bytes_read = total;
	if (t.last < 0)
		vorn_error_printf(_("Failed to read %zd bytes (%d) (%s)\n"), t.last, errno,
			target_text(t.req).c_str());
	if (total < want) {
		resp->flags |= VORN_HTTP_RESPONSE_LENGTH_MISMATCH;
		resp->keep_alive = 0;
		if (!t.timed_out && !t.sink_failed)
			vorn_error_printf(_("Just got %zu of %zu bytes (%s)\n"), total, want, target_text(t.req).c_str());
	}
	resp->content_length = total;
}

// Moves the unread bytes to the start and reads more after them; false when the
// read ends the body.
bool read_more(transfer &t, size_t *pos)
{
	std::memmove(t.data, t.data + *pos, t.have - *pos);
	t.have -= *pos;
	*pos = 0;
	if (t.have >= t.size)
		return false;
	ssize_t n = t.read(t.data + t.have, t.size - t.have);
	if (n <= 0)
		return false;
	t.have += static_cast<size_t>(n);
	return true;
}

enum class chunk_result { complete, cut, malformed };

// Reads "hex[;ext]" in [p, end); the size, or false for anything else.
bool parse_chunk_size(const char *p, const char *end, uint64_t *size, bool *overflow)
{
	uint64_t v = 0;
	const char *start = p;
	*overflow = false;
	for (; p < end && hex_value(static_cast<unsigned char>(*p)) >= 0; p++) {
		if (v > max_chunk_size)
			*overflow = true;
		else
			v = v * 16 + static_cast<uint64_t>(hex_value(static_cast<unsigned char>(*p)));
	}
	if (p == start)
		return false;
	while (p < end && is_http_blank(static_cast<unsigned char>(*p)))
		p++;
	if (p < end && *p != ';')
		return false;
	*size = v;
	if (v > max_chunk_size)
		*overflow = true;
	return true;
}

chunk_result read_chunked_body(transfer &t)
{
	vorn_debug_printf("method 1 %zu %zu:\n", t.have, static_cast<size_t>(0));
	vorn_http_response *resp = t.resp;
	size_t pos = 0;
	for (;;) {
		// The size line.
		const char *lf;
		while (!(lf = static_cast<const char *>(std::memchr(t.data + pos, '\n', t.have - pos)))) {
			if (t.have - pos > max_chunk_line_bytes) {
				vorn_error_printf(_("Chunk size line too long (%s)\n"), target_text(t.req).c_str());
				return chunk_result::malformed;
			}
			if (!read_more(t, &pos))
				return chunk_result::cut;
		}
		const char *line = t.data + pos;
		const char *line_end = lf > line && lf[-1] == '\r' ? lf - 1 : lf;
		if (static_cast<size_t>(lf - line) > max_chunk_line_bytes) {
			vorn_error_printf(_("Chunk size line too long (%s)\n"), target_text(t.req).c_str());
			return chunk_result::malformed;
		}
		uint64_t size;
		bool overflow;
		if (!parse_chunk_size(line, line_end, &size, &overflow)) {
			size_t n = static_cast<size_t>(line_end - line);
			vorn_error_printf(_("Failed to convert chunk size '%s' (%s)\n"),
				log_safe(std::string_view(line, n < 31 ? n : 31)).c_str(), target_text(t.req).c_str());
			return chunk_result::malformed;
		}
		if (overflow) {
			vorn_error_printf(_("Chunk size overflow: %zX (%s)\n"), static_cast<size_t>(size),
				target_text(t.req).c_str());
			return chunk_result::malformed;
		}
		pos = static_cast<size_t>(lf + 1 - t.data);

		if (size == 0) {
			// Trailer fields up to the empty line; read past, not used.
			size_t trailer_bytes = 0;
			bool trailer = false;
			for (;;) {
				while (!(lf = static_cast<const char *>(std::memchr(t.data + pos, '\n', t.have - pos)))) {
					if (trailer_bytes + (t.have - pos) > max_trailer_bytes) {
						vorn_error_printf(_("Chunked trailer too large (%s)\n"), target_text(t.req).c_str());
						return chunk_result::malformed;
					}
					if (!read_more(t, &pos))
						return chunk_result::cut;
				}
				size_t n = static_cast<size_t>(lf - (t.data + pos));
				bool empty = n == 0 || (n == 1 && t.data[pos] == '\r');
				trailer_bytes += n + 1;
				pos += n + 1;
				if (empty)
					break;
				if (!trailer) {
					vorn_debug_printf("reading trailer\n");
					trailer = true;
				}
				if (trailer_bytes > max_trailer_bytes) {
					vorn_error_printf(_("Chunked trailer too large (%s)\n"), target_text(t.req).c_str());
					return chunk_result::malformed;
				}
			}
			if (trailer)
				vorn_debug_printf("end of trailer\n");
			// What follows belongs to the next answer.
			std::memmove(t.data, t.data + pos, t.have - pos);
			t.have -= pos;
			return chunk_result::complete;
		}

		// The chunk's data: what is held, then reads straight into the buffer.
		uint64_t remaining = size;
		while (remaining) {
			if (pos == t.have) {
				pos = t.have = 0;
				size_t room = remaining < t.size ? static_cast<size_t>(remaining) : t.size;
				ssize_t n = t.read(t.data, room);
				if (n <= 0)
					return chunk_result::cut;
				t.have = static_cast<size_t>(n);
			}
			size_t take = t.have - pos;
			if (take > remaining)
				take = static_cast<size_t>(remaining);
			t.deliver(t.data + pos, take);
			resp->body_bytes_read += take;
			pos += take;
			remaining -= take;
		}
		// Its line end.
		while (t.have - pos < 2 && !(t.have - pos == 1 && t.data[pos] == '\n')) {
			if (!read_more(t, &pos))
				return chunk_result::cut;
		}
		if (t.data[pos] == '\n')
			pos += 1;
		else if (t.data[pos] == '\r' && t.data[pos + 1] == '\n')
			pos += 2;
		else {
			vorn_error_printf(_("Expected end-of-chunk not found (%s)\n"), target_text(t.req).c_str());
			return chunk_result::malformed;
		}
	}
}

void mark_broken(vorn_http_connection *conn)
{
	conn->flags |= conn_flag_broken;
	conn->held = 0;
}

// Whether another request sent on the connection still waits for its answer: only
// then do bytes after an answer belong to a request (pipelining).
bool answer_owed(const vorn_http_connection *conn)
{
	return vorn_vector_size(conn->pending_requests) > 0;
}

// Bytes after a complete answer that no request asked for: whatever they claim to
// be, they must not be read as the next answer, so the connection is done. (A 416
// may carry a body that is not read: that is no fault of the server's, hence only
// a debug message.)
void drop_stray_bytes(vorn_http_response *resp, size_t n)
{
	vorn_debug_printf("%zu unexpected bytes after the response, the connection is not reused\n", n);
	resp->keep_alive = 0;
}

// The header phase: reads until a final (non-1xx) header block is parsed. Leaves
// the bytes after it at the start of the buffer (*have of them).
vorn_http_response *read_header(vorn_http_connection *conn, vorn_http_request *req, size_t *have_out)
{
	vorn_buffer *buf = conn->buf;
	size_t have = conn->held;
	conn->held = 0;
	bool answered = have > 0;
	size_t search_from = 0;
	int interim = 0;
	for (;;) {
		size_t block_end, body_start;
		if (have < 4 || !find_header_end(buf->data, have, search_from, &block_end, &body_start)) {
			search_from = have > 3 ? have - 3 : 0;
			if (have >= max_header_block_bytes) {
				vorn_error_printf(_("Response header larger than %zu bytes (%s)\n"), max_header_block_bytes,
					target_text(req).c_str());
				return nullptr;
			}
			if (buf->size < have + header_growth_bytes) {
				size_t capacity = buf->size + header_growth_bytes;
				if (capacity < buf->size * 2)
					capacity = buf->size * 2;
				if (capacity > max_header_block_bytes + header_growth_bytes)
					capacity = max_header_block_bytes + header_growth_bytes;
				size_t keep = buf->length;
				buf->length = have;
				if (vorn_buffer_ensure_capacity(buf, capacity)) {
					buf->length = keep;
					vorn_error_printf(_("Failed to allocate %zu bytes\n"), capacity);
					return nullptr;
				}
			}
			size_t room = buf->size - have;
			if (room > max_header_block_bytes - have)
				room = max_header_block_bytes - have;
			read_end end;
			ssize_t n = conn_read(conn->tcp, buf->data + have, room, &end, have == 0);
			if (n <= 0) {
				if (end == read_end::timeout)
					vorn_error_printf(_("Timed out waiting for the response header (%s)\n"),
						target_text(req).c_str());
				else if (!answered)
					conn->closed_unanswered = true;
				return nullptr;
			}
			answered = true;
			req->header_read_time = vorn_get_timemillis();
			have += static_cast<size_t>(n);
			buf->data[have] = 0;
			continue;
		}

		// A NUL would end the parser's text there and hide the fields after it, some
		// of which may frame the body.
		if (std::memchr(buf->data, 0, block_end)) {
			vorn_error_printf(_("NUL byte inside the response header (%s)\n"), target_text(req).c_str());
			return nullptr;
		}
		vorn_buffer *kept = nullptr;
		if (req->flags & VORN_HTTP_REQUEST_KEEP_HEADER) {
			kept = vorn_buffer_alloc(block_end + 4);
			if (kept) {
				vorn_buffer_memcat(kept, buf->data, block_end);
				vorn_buffer_memcat(kept, "\r\n", 2);
			}
			if (!kept || (kept->flags & VORN_BUFFER_ERROR)) {
				vorn_buffer_free(&kept);
				return nullptr;
			}
		}
		buf->data[block_end] = 0;
		if (vorn_logger_is_active(vorn_get_logger(VORN_LOG_DEBUG)))
			vorn_debug_printf("# got header %zu bytes:\n%s\n\n", block_end,
				log_safe(std::string_view(buf->data, block_end), true).c_str());
		vorn_http_response *resp = vorn_http_parse_response_header(buf->data);
		if (!resp) {
			vorn_buffer_free(&kept);
			return nullptr;
		}
		std::memmove(buf->data, buf->data + body_start, have - body_start);
		have -= body_start;
		buf->data[have] = 0;
		if (resp->code >= 100 && resp->code <= 199) {
			vorn_http_free_response(&resp);
			vorn_buffer_free(&kept);
			if (++interim > max_interim_responses) {
				vorn_error_printf(_("Too many interim responses (%s)\n"), target_text(req).c_str());
				return nullptr;
			}
			search_from = 0;
			continue;
		}
		resp->header = kept;
		*have_out = have;
		return resp;
	}
}

} // namespace

extern "C" {

VORN_API int http_get_body_cb(void *context, const char *data, size_t length)
{
	auto *resp = static_cast<vorn_http_response *>(context);
	if (!resp || !resp->req || !resp->req->body_callback)
		return 0;
	return resp->req->body_callback(resp, resp->req->body_user_data, data, length);
}

VORN_API int http_decompress_error_handler_cb(vorn_decompressor *dc, int)
{
	auto *resp = static_cast<vorn_http_response *>(vorn_decompress_get_context(dc));
	if (resp && resp->req)
		vorn_error_printf(_("Decompress failed [host: %s - resource: %s]\n"), resp->req->escaped_host.data,
			resp->req->escaped_resource.data);
	if (resp) {
		// The body handed on is not what the server sent: the caller must be able to
		// tell, and the connection is not trusted further.
		resp->flags |= VORN_HTTP_RESPONSE_LENGTH_MISMATCH;
		resp->keep_alive = 0;
	}
	return 0;
}

VORN_API void http_fix_broken_server_encoding(vorn_http_response *resp)
{
	if (resp && resp->content_encoding == VORN_ENCODING_GZIP)
		http_gzip_workaround(resp);
}

VORN_API vorn_http_response *vorn_http_get_response_cb(vorn_http_connection *conn)
{
	if (!conn)
		return nullptr;
	auto *req = static_cast<vorn_http_request *>(vorn_vector_get(conn->pending_requests, 0));
	vorn_debug_printf("### req %p pending requests = %d\n", static_cast<void *>(req),
		vorn_vector_size(conn->pending_requests));
	if (!req)
		return nullptr;
	vorn_vector_remove_nofree(conn->pending_requests, 0);
	conn->closed_unanswered = false;
	if (conn->flags & conn_flag_broken) {
		vorn_error_printf(_("The connection to %s lost its framing and cannot be used again\n"), conn->host);
		return nullptr;
	}

	size_t have = 0;
	vorn_http_response *resp = read_header(conn, req, &have);
	if (!resp) {
		mark_broken(conn);
		return nullptr;
	}
	resp->req = req;
	if (vorn_server_stats_callback hook = http_stats_hook())
		hook(conn, resp);
	if (req->header_callback)
		req->header_callback(resp, req->header_user_data);

	bool body = vorn_strcasecmp_ascii(req->method, "HEAD") != 0;
	if (body) {
		if (resp->content_encoding == VORN_ENCODING_GZIP)
			http_gzip_workaround(resp);
		if (resp->code == 204 || resp->code == 304 || resp->code == 416 ||
			(resp->transfer_encoding == 0 && resp->content_length == 0 &&
				(resp->flags & VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH)))
			body = false;
	}
	if (!body) {
		if (have && !answer_owed(conn))
			drop_stray_bytes(resp, have);
		conn->held = have;
		if (!resp->keep_alive)
			mark_broken(conn);
		resp->finish_time = vorn_get_timemillis();
		return resp;
	}

	// A body collected in memory gets its buffer now, so that no memory for it is a
	// failure of the response rather than a body with a hole.
	if (req->body_callback == http_collect_body && !resp->body &&
		!(resp->body = vorn_buffer_alloc(conn_buffer_bytes))) {
		vorn_http_free_response(&resp);
		mark_broken(conn);
		return nullptr;
	}
	transfer t{conn, req, resp, nullptr, conn->buf->data, conn->buf->size, have};
	t.dc = vorn_decompress_open(static_cast<vorn_content_encoding>(resp->content_encoding), http_get_body_cb,
		resp);
	if (!t.dc) {
		// Without a decoder the body would be read into nowhere.
		vorn_http_free_response(&resp);
		mark_broken(conn);
		return nullptr;
	}
	vorn_decompress_set_error_handler(t.dc, http_decompress_error_handler_cb);

	bool framing_kept = false, by_length = false;
	if (resp->transfer_encoding == 1) {
		chunk_result r = read_chunked_body(t);
		framing_kept = r == chunk_result::complete;
		if (!framing_kept) {
			resp->flags |= VORN_HTTP_RESPONSE_LENGTH_MISMATCH;
			if (r == chunk_result::cut && !t.timed_out && !t.sink_failed)
				vorn_error_printf(_("Chunked body ended early after %zu bytes (%s)\n"), resp->body_bytes_read,
					target_text(req).c_str());
		}
	} else if (!(resp->flags & VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH) ||
		(req->flags & VORN_HTTP_REQUEST_IGNORE_LENGTH)) {
		read_until_close(t);
	} else {
		read_by_length(t);
		by_length = true;
		framing_kept = !(resp->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH);
	}
	if (framing_kept && t.have && !answer_owed(conn)) {
		if (by_length) {
			// More than announced: the body handed on stops at its length.
			resp->flags |= VORN_HTTP_RESPONSE_LENGTH_MISMATCH;
			vorn_error_printf(_("Body too large: %zu instead of %zu bytes (%s)\n"), resp->content_length + t.have,
				resp->content_length, target_text(req).c_str());
			resp->keep_alive = 0;
		} else {
			drop_stray_bytes(resp, t.have);
		}
	}
	resp->finish_time = vorn_get_timemillis();
	vorn_decompress_close(t.dc);

	bool body_lost = resp->body && (resp->body->flags & VORN_BUFFER_ERROR);
	// Also set by the decoder's last pieces, after the last read.
	bool sink_failed = conn->flags & conn_flag_sink_failed;
	if (t.timed_out || body_lost || sink_failed) {
		// A cut body must not pass as a complete one.
		if (t.timed_out)
			vorn_error_printf(_("Timed out reading the body (%s)\n"), target_text(req).c_str());
		else if (body_lost)
			vorn_error_printf(_("No memory for the body (%s)\n"), target_text(req).c_str());
		else
			vorn_error_printf(_("The body could not be stored (%s)\n"), target_text(req).c_str());
		vorn_http_free_response(&resp);
		mark_broken(conn);
		return nullptr;
	}
	if (framing_kept && resp->keep_alive) {
		conn->held = t.have;
	} else {
		resp->keep_alive = 0;
		mark_broken(conn);
	}
	return resp;
}

VORN_API vorn_http_response *vorn_http_get_response(vorn_http_connection *conn)
{
	vorn_http_response *resp = vorn_http_get_response_cb(conn);
	if (resp && resp->req && !vorn_strcasecmp_ascii(resp->req->method, "GET") && resp->body)
		resp->content_length = resp->body->length;
	return resp;
}

} // extern "C"
