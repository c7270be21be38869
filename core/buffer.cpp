// The growable byte buffer: always NUL-terminated, starts on caller storage when
// given one, moves to the heap on first growth, and records allocation failure
// in a sticky flag instead of failing each append.
#include "core/internal.h"

#include <cctype>
#include <cstring>

namespace {

constexpr size_t default_capacity = 127; // a 128-byte block

bool owns_data(const vorn_buffer *buf)
{
	return buf->flags & VORN_BUFFER_RELEASE_DATA;
}

int fail(vorn_buffer *buf)
{
	buf->flags |= VORN_BUFFER_ERROR;
	return VORN_ERR_NO_MEMORY;
}

// Moves the buffer to a block of capacity + 1 bytes; on failure the data stay.
int buffer_realloc(vorn_buffer *buf, size_t capacity)
{
	if (capacity == SIZE_MAX)
		return fail(buf);
	char *block;
	if (owns_data(buf)) {
		block = static_cast<char *>(vorn_realloc_fn(buf->data, capacity + 1));
		if (!block)
			return fail(buf);
	} else {
		block = static_cast<char *>(vorn_malloc_fn(capacity + 1));
		if (!block)
			return fail(buf);
		if (buf->data && buf->length)
			std::memcpy(block, buf->data, buf->length + 1);
		else
			block[0] = 0;
		buf->flags |= VORN_BUFFER_RELEASE_DATA;
	}
	buf->data = block;
	buf->size = capacity;
	return VORN_ERR_OK;
}

// Makes room for n more bytes behind the data: 2 x capacity + n when it grows.
int reserve_more(vorn_buffer *buf, size_t n)
{
	size_t needed;
	if (vorn::detail::add_overflows(buf->length, n, &needed))
		return fail(buf);
	if (VORN_LIKELY(needed <= buf->size && buf->data))
		return VORN_ERR_OK;
	size_t capacity;
	if (vorn::detail::mul_overflows(buf->size, 2, &capacity) ||
	    vorn::detail::add_overflows(capacity, n, &capacity))
		return fail(buf);
	return buffer_realloc(buf, capacity);
}

// The source may lie inside the buffer's own storage; growth would move it.
bool points_into(const vorn_buffer *buf, const void *p)
{
	auto *c = static_cast<const char *>(p);
	return buf->data && c >= buf->data && c <= buf->data + buf->size;
}

// Copies n bytes that may overlap the destination. Up to 16 bytes (header names,
// separators, short values: most appends) go as two loads and two stores that stay
// within the source, both loads first; longer runs go to memmove.
inline void copy_small_or_move(char *dst, const char *src, size_t n) noexcept
{
	if (n >= 8 && n <= 16) {
		uint64_t head, tail;
		std::memcpy(&head, src, 8);
		std::memcpy(&tail, src + n - 8, 8);
		std::memcpy(dst, &head, 8);
		std::memcpy(dst + n - 8, &tail, 8);
	} else if (n >= 4 && n < 8) {
		uint32_t head, tail;
		std::memcpy(&head, src, 4);
		std::memcpy(&tail, src + n - 4, 4);
		std::memcpy(dst, &head, 4);
		std::memcpy(dst + n - 4, &tail, 4);
	} else if (n < 4) {
		char a = src[0], b = src[n / 2], c = src[n - 1];
		dst[0] = a;
		dst[n / 2] = b;
		dst[n - 1] = c;
	} else {
		std::memmove(dst, src, n);
	}
}

size_t append(vorn_buffer *buf, const void *p, size_t n)
{
	// The common case first: bytes that fit behind the data as it stands. No growth
	// can move the storage, so a source inside it is safe with memmove.
	if (VORN_LIKELY(p && n && buf->data && n <= buf->size - buf->length)) {
		char *end = buf->data + buf->length;
		copy_small_or_move(end, static_cast<const char *>(p), n);
		end[n] = 0;
		return buf->length += n;
	}
	if (!n) {
		if (buf->data)
			buf->data[buf->length] = 0;
		return buf->length;
	}
	if (p && points_into(buf, p)) {
		size_t offset = static_cast<const char *>(p) - buf->data;
		if (reserve_more(buf, n))
			return buf->length;
		std::memmove(buf->data + buf->length, buf->data + offset, n);
	} else {
		if (reserve_more(buf, n))
			return buf->length;
		if (p)
			std::memcpy(buf->data + buf->length, p, n);
		else
			std::memset(buf->data + buf->length, 0, n);
	}
	buf->length += n;
	buf->data[buf->length] = 0;
	return buf->length;
}

// Empties the buffer for a replacing operation, keeping its storage.
void clear(vorn_buffer *buf)
{
	buf->length = 0;
	if (buf->data)
		buf->data[0] = 0;
}

// Replacing with a copy of the buffer's own bytes: move them to the front
// instead of emptying first, which would lose them.
size_t replace(vorn_buffer *buf, const void *p, size_t n)
{
	if (p && n && points_into(buf, p)) {
		size_t offset = static_cast<const char *>(p) - buf->data;
		if (offset + n <= buf->size) {
			std::memmove(buf->data, buf->data + offset, n);
			buf->length = n;
			buf->data[n] = 0;
			return n;
		}
	}
	clear(buf);
	return append(buf, p, n);
}

bool is_trim_space(unsigned char c)
{
	return c != 0xFF && std::isspace(c);
}

} // namespace

extern "C" {

int vorn_buffer_init(vorn_buffer *buf, char *data, size_t size)
{
	if (data && size) {
		buf->data = data;
		buf->size = size - 1;
		buf->flags = 0;
		data[0] = 0;
	} else {
		if (!size)
			size = default_capacity;
		buf->data = nullptr;
		buf->flags = 0;
		if (size == SIZE_MAX || !(buf->data = static_cast<char *>(vorn_malloc_fn(size + 1)))) {
			buf->length = 0;
			buf->size = 0;
			buf->flags = VORN_BUFFER_ERROR;
			return VORN_ERR_NO_MEMORY;
		}
		buf->size = size;
		buf->flags = VORN_BUFFER_RELEASE_DATA;
		buf->data[0] = 0;
	}
	buf->length = 0;
	return VORN_ERR_OK;
}

vorn_buffer *vorn_buffer_alloc(size_t size)
{
	auto *buf = static_cast<vorn_buffer *>(vorn_malloc_fn(sizeof(vorn_buffer)));
	if (!buf)
		return nullptr;
	if (vorn_buffer_init(buf, nullptr, size)) {
		vorn_free(buf);
		return nullptr;
	}
	buf->flags |= VORN_BUFFER_RELEASE_BUF;
	return buf;
}

int vorn_buffer_ensure_capacity(vorn_buffer *buf, size_t size)
{
	if (!buf)
		return VORN_ERR_OK;
	if (buf->size < size || !buf->data)
		return buffer_realloc(buf, size);
	return VORN_ERR_OK;
}

void vorn_buffer_deinit(vorn_buffer *buf)
{
	if (owns_data(buf))
		vorn_free(buf->data);
	// No storage at all afterwards, caller storage included: an append to the
	// record, or a look at its bytes, must not reach storage that may be gone.
	buf->data = nullptr;
	buf->length = 0;
	buf->size = 0;
	buf->flags &= ~VORN_BUFFER_RELEASE_DATA;
	if (buf->flags & VORN_BUFFER_RELEASE_BUF)
		vorn_free(buf);
}

void vorn_buffer_free(vorn_buffer **buf)
{
	if (buf && *buf) {
		vorn_buffer_deinit(*buf);
		*buf = nullptr;
	}
}

void vorn_buffer_free_data(vorn_buffer *buf)
{
	if (buf && owns_data(buf)) {
		vorn_free(buf->data);
		buf->data = nullptr;
		buf->length = 0;
		buf->size = 0;
		buf->flags &= ~VORN_BUFFER_RELEASE_DATA;
	}
}

void vorn_buffer_reset(vorn_buffer *buf)
{
	if (buf)
		clear(buf);
}

size_t vorn_buffer_memcat(vorn_buffer *buf, const void *data, size_t length)
{
	return buf ? append(buf, data, length) : 0;
}

size_t vorn_buffer_memcpy(vorn_buffer *buf, const void *data, size_t length)
{
	return buf ? replace(buf, data, length) : 0;
}

size_t vorn_buffer_strcpy(vorn_buffer *buf, const char *s)
{
	if (!buf)
		return 0;
	if (!s) {
		clear(buf);
		return 0;
	}
	return replace(buf, s, std::strlen(s));
}

size_t vorn_buffer_strcat(vorn_buffer *buf, const char *s)
{
	if (!buf)
		return 0;
	return s ? append(buf, s, std::strlen(s)) : buf->length;
}

size_t vorn_buffer_bufcpy(vorn_buffer *buf, const vorn_buffer *src)
{
	if (!buf)
		return 0;
	if (!src) {
		clear(buf);
		return 0;
	}
	if (src == buf)
		return buf->length;
	return replace(buf, src->data, src->length);
}

size_t vorn_buffer_bufcat(vorn_buffer *buf, const vorn_buffer *src)
{
	if (!buf)
		return 0;
	if (!src)
		return append(buf, nullptr, 0);
	return append(buf, src->data, src->length);
}

size_t vorn_buffer_memset(vorn_buffer *buf, int c, size_t length)
{
	if (!buf)
		return 0;
	clear(buf);
	return vorn_buffer_memset_append(buf, c, length);
}

size_t vorn_buffer_memset_append(vorn_buffer *buf, int c, size_t length)
{
	if (!buf)
		return 0;
	if (!length)
		return append(buf, nullptr, 0);
	if (reserve_more(buf, length))
		return buf->length;
	std::memset(buf->data + buf->length, c, length);
	buf->length += length;
	buf->data[buf->length] = 0;
	return buf->length;
}

char *vorn_buffer_trim(vorn_buffer *buf)
{
	if (!buf)
		return nullptr;
	if (!buf->data)
		return nullptr;
	while (buf->length > 0 && is_trim_space(static_cast<unsigned char>(buf->data[buf->length - 1])))
		buf->length--;
	buf->data[buf->length] = 0;
	size_t lead = 0;
	while (lead < buf->length && is_trim_space(static_cast<unsigned char>(buf->data[lead])))
		lead++;
	if (lead) {
		buf->length -= lead;
		std::memmove(buf->data, buf->data + lead, buf->length + 1);
	}
	return buf->data;
}

} // extern "C"
