// What several modules of the library share but the public API does not show.
#ifndef VORN_CORE_INTERNAL_H
#define VORN_CORE_INTERNAL_H

#include <vorn.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>

#if defined(__GNUC__)
#define VORN_LIKELY(x) __builtin_expect(!!(x), 1)
#define VORN_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define VORN_LIKELY(x) (x)
#define VORN_UNLIKELY(x) (x)
#endif

struct pollfd;

namespace vorn::detail {

// Releases through the hook current at the moment of release.
struct hook_free {
	void operator()(void *p) const noexcept { vorn_free(p); }
};
template <class T> using owned = std::unique_ptr<T, hook_free>;

// Allocates one T through the hooks, value-initialised; nullptr when memory runs out.
template <class T, class... Args> [[nodiscard]] T *hook_new(Args &&...args) noexcept
{
	void *p = vorn_malloc_fn(sizeof(T));
	return p ? new (p) T(static_cast<Args &&>(args)...) : nullptr;
}

// Destroys and releases what hook_new made; nullptr is ignored.
template <class T> void hook_delete(T *p) noexcept
{
	if (p) {
		p->~T();
		vorn_free(p);
	}
}

// a + b without wrapping; false when the sum does not fit.
[[nodiscard]] inline bool add_overflows(size_t a, size_t b, size_t *sum) noexcept
{
	return __builtin_add_overflow(a, b, sum);
}

[[nodiscard]] inline bool mul_overflows(size_t a, size_t b, size_t *product) noexcept
{
	return __builtin_mul_overflow(a, b, product);
}

// The ASCII (IDNA) form of a host, as vorn_str_to_ascii gives it, but telling
// a failed copy of the result (VORN_ERR_NO_MEMORY, *ascii left as src) from a
// name that does not convert (0, *ascii == src, error logged).
[[nodiscard]] int str_to_ascii(const char *src, const char **ascii) noexcept;

// src converted from charset (NULL: ISO-8859-1) to a new UTF-8 text in *utf8, as
// vorn_str_to_utf8 makes it, but telling a conversion that ran out of memory
// (VORN_ERR_NO_MEMORY) from a text that does not convert (another error code);
// *utf8 is NULL on every failure.
[[nodiscard]] int str_to_utf8(const char *src, const char *charset, char **utf8) noexcept;

// ASCII byte classes, whatever the locale: URLs and protocol texts are ASCII.
constexpr bool is_ascii_digit(unsigned char c) noexcept
{
	return c >= '0' && c <= '9';
}

constexpr bool is_ascii_alpha(unsigned char c) noexcept
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr unsigned char ascii_lower(unsigned char c) noexcept
{
	return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The digits of hex output, by value.
inline constexpr char hex_digits_lower[] = "0123456789abcdef";
inline constexpr char hex_digits_upper[] = "0123456789ABCDEF";

// The value of a hex digit of either case, -1 for any other byte.
constexpr int hex_value(unsigned char c) noexcept
{
	if (is_ascii_digit(c))
		return c - '0';
	c = ascii_lower(c);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The value of the decimal digits at p, up to the first other byte (none gives 0);
// false once it passes 65535, so that no run of digits wraps into a valid port.
[[nodiscard]] inline bool parse_port_digits(const char *p, uint16_t *port) noexcept
{
	uint32_t value = 0;
	for (; is_ascii_digit(*p); p++) {
		value = value * 10 + static_cast<uint32_t>(*p - '0');
		if (value > 65535)
			return false;
	}
	*port = static_cast<uint16_t>(value);
	return true;
}

// vorn_hash_printf_hex with a result: 0 when out holds the digest, else an error
// code (VORN_ERR_NO_MEMORY when the text could not be formatted) and out is empty,
// so that a caller who must not use a missing digest can tell.
[[nodiscard]] int hash_vprintf_hex(vorn_hash_algorithm algorithm, char *out, size_t outsize, const char *fmt,
	va_list args) noexcept;

// Text that came from a peer, made fit for a log message: every byte outside
// printable ASCII is written as \xHH, so that a peer can neither send terminal
// controls to whoever reads the log nor fake lines in it. With keep_line_breaks,
// LF and CR LF each stay one line break (a header block, one field a line). Short
// texts stay on the stack; a failed heap growth only shortens the text.
class log_safe {
public:
	explicit log_safe(std::string_view text, bool keep_line_breaks = false) noexcept;
	~log_safe() { vorn_buffer_deinit(&buf_); }
	log_safe(const log_safe &) = delete;
	log_safe &operator=(const log_safe &) = delete;
	const char *c_str() const noexcept { return buf_.data; }

private:
	char storage_[256];
	vorn_buffer buf_;
};

// The library's message catalogue: user-facing texts pass through it.
const char *translate(const char *text) noexcept;

// read(2) that retries when a signal interrupts it.
[[nodiscard]] ssize_t read_retrying(int fd, void *dst, size_t n) noexcept;

// poll(2) on one entry; a signal does not cut the wait short (timeout in ms, -1
// without limit).
[[nodiscard]] int poll_retrying(struct pollfd *pfd, int timeout) noexcept;

// fsync(2) as vorn_update_file calls it: on the new store file before the rename
// and on its directory after. A test may replace it to watch those calls; change it
// only while no update runs.
using fsync_fn = int (*)(int fd);
extern fsync_fn update_file_fsync_hook;

// Holds a vorn_thread_mutex for one scope, so no early return keeps the lock.
// A NULL mutex is accepted (locking it does nothing).
class mutex_lock {
public:
	explicit mutex_lock(vorn_thread_mutex m) noexcept : m_(m) { vorn_thread_mutex_lock(m_); }
	~mutex_lock() { vorn_thread_mutex_unlock(m_); }
	mutex_lock(const mutex_lock &) = delete;
	mutex_lock &operator=(const mutex_lock &) = delete;

private:
	vorn_thread_mutex m_;
};

} // namespace vorn::detail

// Marks a user-facing text for the message catalogue.
#define _(text) ::vorn::detail::translate(text)

#endif
