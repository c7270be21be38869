// The allocator hooks and the duplication and bounded-copy helpers built on them.
#include "core/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The system allocator with the guarantees callers rely on: 0 bytes still gives a
// block, an overflowing calloc fails with ENOMEM, free leaves errno alone.
void *initial_malloc(size_t size)
{
	return std::malloc(size ? size : 1);
}

void *initial_calloc(size_t nmemb, size_t size)
{
	if (nmemb == 0 || size == 0)
		nmemb = size = 1;
	size_t total;
	if (__builtin_mul_overflow(nmemb, size, &total)) {
		errno = ENOMEM;
		return nullptr;
	}
	return std::calloc(nmemb, size);
}

void *initial_realloc(void *ptr, size_t size)
{
	// glibc's realloc(p, 0) frees p; shrink to one byte instead.
	if (size == 0) {
		void *p = std::realloc(ptr, 1);
		return p ? p : ptr;
	}
	return std::realloc(ptr, size);
}

void initial_free(void *ptr)
{
	int saved = errno;
	std::free(ptr);
	errno = saved;
}

} // namespace

extern "C" {

void *(*vorn_malloc_fn)(size_t) = initial_malloc;
void *(*vorn_calloc_fn)(size_t, size_t) = initial_calloc;
void *(*vorn_realloc_fn)(void *, size_t) = initial_realloc;
void (*vorn_free)(void *) = initial_free;

void *vorn_memdup(const void *p, size_t n)
{
	if (!p)
		return nullptr;
	void *block = vorn_malloc_fn(n);
	if (block && n)
		std::memcpy(block, p, n);
	return block;
}

char *vorn_strdup(const char *s)
{
	return s ? static_cast<char *>(vorn_memdup(s, std::strlen(s) + 1)) : nullptr;
}

char *vorn_strmemdup(const void *p, size_t n)
{
	if (!p || n == SIZE_MAX) // n + 1 must not wrap to a tiny block
		return nullptr;
	char *block = static_cast<char *>(vorn_malloc_fn(n + 1));
	if (block) {
		if (n)
			std::memcpy(block, p, n);
		block[n] = 0;
	}
	return block;
}

size_t vorn_strmemcpy(char *buf, size_t size, const void *src, size_t n)
{
	if (!buf || !size)
		return 0;
	if (!n || !src) {
		buf[0] = 0;
		return 0;
	}
	if (n > size - 1)
		n = size - 1;
	std::memmove(buf, src, n);
	buf[n] = 0;
	return n;
}

char *vorn_strmemcpy_a(char *buf, size_t size, const void *src, size_t n)
{
	char *target = buf;
	// A NULL buffer is simply too small.
	if (!buf || n >= size) {
		if (n == SIZE_MAX)
			return nullptr;
		target = static_cast<char *>(vorn_malloc_fn(n + 1));
		if (!target)
			return nullptr;
	}
	if (n)
		std::memmove(target, src, n);
	target[n] = 0;
	return target;
}

size_t vorn_strlcpy(char *dst, const char *src, size_t size)
{
	if (!src)
		return 0;
	size_t len = std::strlen(src);
	if (dst && size) {
		size_t n = len < size ? len : size - 1;
		std::memcpy(dst, src, n);
		dst[n] = 0;
	}
	return len;
}

ssize_t vorn_strscpy(char *dst, const char *src, size_t size)
{
	if (!dst)
		return -1;
	if (!src) {
		if (!size)
			return -1;
		dst[0] = 0;
		return 0;
	}
	if (!size)
		return -1;
	size_t i = 0;
	for (; i < size - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
	return static_cast<ssize_t>(i);
}

} // extern "C"
