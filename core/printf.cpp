// The library's own printf engine, appending to a vorn_buffer, and the printf
// family built on it (new strings, bounded arrays, stdio streams).
#include "core/internal.h"

#include <climits>
#include <cstring>

using vorn::detail::hex_digits_lower;
using vorn::detail::hex_digits_upper;
using vorn::detail::is_ascii_digit;

namespace {

// Appends to a buffer. The write position and the end of the storage are kept in
// registers, so the common case (room left) is one comparison and a copy; growth
// and failure go through the buffer module. The closing NUL is written once, when
// the format is done, since nobody can look at the buffer before.
class sink {
public:
	explicit sink(vorn_buffer *buf) noexcept : buf_(buf) { load(); }

	void put(const char *s, size_t n) noexcept
	{
		if (VORN_LIKELY(n < static_cast<size_t>(end_ - pos_))) {
			std::memcpy(pos_, s, n);
			pos_ += n;
		} else {
			grow_put(s, n);
		}
	}

	void put(char c) noexcept
	{
		if (VORN_LIKELY(end_ - pos_ > 1))
			*pos_++ = c;
		else
			grow_put(&c, 1);
	}

	void fill(char c, size_t n) noexcept
	{
		if (VORN_LIKELY(n < static_cast<size_t>(end_ - pos_))) {
			std::memset(pos_, c, n);
			pos_ += n;
		} else {
			grow_fill(c, n);
		}
	}

	// Room for n bytes at the write position, or nullptr when the buffer must grow
	// first; the caller writes exactly n bytes there and calls commit(n).
	char *reserve(size_t n) noexcept
	{
		return VORN_LIKELY(n < static_cast<size_t>(end_ - pos_)) ? pos_ : nullptr;
	}

	void commit(size_t n) noexcept { pos_ += n; }

	// Copies the literal run at p (up to the next '%' or the end) while scanning
	// it: one pass over the short runs formats are made of. Returns its end.
	const char *copy_literal(const char *p) noexcept
	{
		char *pos = pos_;
		char *lim = end_ ? end_ - 1 : nullptr;
		while (pos < lim) {
			char c = *p;
			if (c == '%' || !c) {
				pos_ = pos;
				return p;
			}
			*pos++ = c;
			p++;
		}
		pos_ = pos;
		const char *q = p;
		while (*q && *q != '%')
			q++;
		if (q != p)
			grow_put(p, static_cast<size_t>(q - p));
		return q;
	}

	size_t finish() noexcept
	{
		store();
		if (buf_->data)
			buf_->data[buf_->length] = 0;
		return buf_->length;
	}

private:
	// end_ is one past the NUL's place, so "n < end_ - pos_" means n bytes fit;
	// without storage both are null and every append takes the slow path.
	void load() noexcept
	{
		pos_ = buf_->data ? buf_->data + buf_->length : nullptr;
		end_ = buf_->data ? buf_->data + buf_->size + 1 : nullptr;
	}

	void store() noexcept
	{
		if (buf_->data)
			buf_->length = static_cast<size_t>(pos_ - buf_->data);
	}

	// After the first failed growth nothing more is appended, so that the text
	// is always a prefix of the full one and never has a piece missing inside.
	[[gnu::noinline]] void grow_put(const char *s, size_t n) noexcept
	{
		if (stopped_)
			return;
		store();
		size_t before = buf_->length;
		vorn_buffer_memcat(buf_, s, n);
		after_growth(before + n);
	}

	[[gnu::noinline]] void grow_fill(char c, size_t n) noexcept
	{
		if (stopped_)
			return;
		store();
		size_t before = buf_->length;
		vorn_buffer_memset_append(buf_, c, n);
		after_growth(before + n);
	}

	void after_growth(size_t wanted) noexcept
	{
		load();
		if (buf_->length != wanted) {
			stopped_ = true;
			end_ = pos_; // no room: every later append takes the slow path and stops
		}
	}

	vorn_buffer *buf_;
	char *pos_;
	char *end_;
	bool stopped_ = false;
};

constexpr char digit_pairs[] = "00010203040506070809"
			       "10111213141516171819"
			       "20212223242526272829"
			       "30313233343536373839"
			       "40414243444546474849"
			       "50515253545556575859"
			       "60616263646566676869"
			       "70717273747576777879"
			       "80818283848586878889"
			       "90919293949596979899";

// Room for the digits of any 64-bit value in any of the bases (22 octal digits).
constexpr size_t digits_room = 24;

// Writes the decimal digits of v so that they end at end; 0 gives no digits.
// The 32-bit variant keeps the divisions cheap for the everyday int arguments.
template <class U> char *decimal_digits(U v, char *end) noexcept
{
	while (v >= 100) {
		unsigned r = static_cast<unsigned>(v % 100);
		v /= 100;
		end -= 2;
		std::memcpy(end, digit_pairs + 2 * r, 2);
	}
	if (v >= 10) {
		end -= 2;
		std::memcpy(end, digit_pairs + 2 * v, 2);
	} else if (v) {
		*--end = static_cast<char>('0' + v);
	}
	return end;
}

char *digits_of(uint64_t v, unsigned base, const char *letters, char *end) noexcept
{
	if (base == 10) {
		// Eight digits at a time by 64-bit division, the rest in cheap 32-bit steps.
		while (v > UINT32_MAX) {
			auto low = static_cast<uint32_t>(v % 100000000);
			v /= 100000000;
			for (int i = 0; i < 4; i++) {
				end -= 2;
				std::memcpy(end, digit_pairs + 2 * (low % 100), 2);
				low /= 100;
			}
		}
		return decimal_digits(static_cast<uint32_t>(v), end);
	}
	unsigned shift = base == 16 ? 4 : 3;
	unsigned mask = base - 1;
	while (v) {
		*--end = letters[v & mask];
		v >>= shift;
	}
	return end;
}

// How many digits digits_of writes for v; 0 for the value 0.
unsigned count_digits(uint64_t v, unsigned base) noexcept
{
	if (!v)
		return 0;
	unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v));
	if (base == 16)
		return (bits + 3) / 4;
	if (base == 8)
		return (bits + 2) / 3;
	unsigned n = 1;
	for (;;) {
		if (v < 10)
			return n;
		if (v < 100)
			return n + 1;
		if (v < 1000)
			return n + 2;
		if (v < 10000)
			return n + 3;
		v /= 10000;
		n += 4;
	}
}

// The short path of %d: the same text as the number rule gives without flags.
void put_int(sink &out, int value) noexcept
{
	uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
	size_t n = value ? count_digits(mag, 10) : 1;
	size_t total = n + (value < 0);
	if (char *d = out.reserve(total)) {
		if (value)
			decimal_digits(mag, d + total);
		else
			d[0] = '0';
		if (value < 0)
			d[0] = '-';
		out.commit(total);
		return;
	}
	char tmp[digits_room];
	char *end = tmp + sizeof tmp;
	char *p = decimal_digits(mag, end);
	if (p == end)
		*--p = '0';
	if (value < 0)
		*--p = '-';
	out.put(p, static_cast<size_t>(end - p));
}

void put_pointer(sink &out, const void *ptr) noexcept
{
	char tmp[digits_room];
	char *end = tmp + sizeof tmp;
	char *p = digits_of(reinterpret_cast<uintptr_t>(ptr), 16, hex_digits_lower, end);
	if (p == end)
		*--p = '0';
	*--p = 'x';
	*--p = '0';
	out.put(p, static_cast<size_t>(end - p));
}

// Width and precision are at most INT_MAX, as with any int argument.
constexpr size_t max_field = INT_MAX;
constexpr long no_precision = -1;

struct directive_flags {
	bool minus = false;
	bool zero = false;
	bool alt = false;
	size_t width = 0;
	long precision = no_precision;
};

void put_string(sink &out, const char *s, const directive_flags &f) noexcept
{
	if (!s) {
		out.put("(null)", 6);
		return;
	}
	size_t n = f.precision >= 0 ? strnlen(s, static_cast<size_t>(f.precision)) : std::strlen(s);
	if (f.width > n) {
		if (f.minus) {
			out.put(s, n);
			out.fill(' ', f.width - n);
		} else {
			out.fill(' ', f.width - n);
			out.put(s, n);
		}
	} else {
		out.put(s, n);
	}
}

// The number rule. prefix is the sign or a "0x" that stands before the zeros.
void put_number(sink &out, uint64_t mag, const char *prefix, size_t m, unsigned base,
		const char *letters, directive_flags f) noexcept
{
	size_t n = count_digits(mag, base);
	size_t precision = 1;
	if (f.precision >= 0) {
		precision = static_cast<size_t>(f.precision);
		f.zero = false;
	}
	if (f.alt && base == 8 && precision <= n)
		precision = n + 1; // octal '#': the first digit is a 0
	size_t zeros = precision > n ? precision - n : 0;
	size_t body = m + zeros + n;
	// Padding stops at 0: a precision wider than the width leaves none.
	size_t pad = f.width > body ? f.width - body : 0;
	if (f.zero && !f.minus) {
		zeros += pad; // zeros up to the width, between the sign and the digits
		pad = 0;
	}
	// The everyday short field is laid out in place, digits written last to first.
	if (pad + zeros < 64) {
		size_t total = m + zeros + n + pad;
		if (char *w = out.reserve(total)) {
			if (!f.minus)
				for (size_t i = 0; i < pad; i++)
					*w++ = ' ';
			for (size_t i = 0; i < m; i++)
				*w++ = prefix[i];
			for (size_t i = 0; i < zeros; i++)
				*w++ = '0';
			w += n;
			digits_of(mag, base, letters, w);
			if (f.minus)
				for (size_t i = 0; i < pad; i++)
					*w++ = ' ';
			out.commit(total);
			return;
		}
	}
	char tmp[digits_room];
	char *digits = digits_of(mag, base, letters, tmp + sizeof tmp);
	if (f.minus) {
		out.put(prefix, m);
		out.fill('0', zeros);
		out.put(digits, n);
		out.fill(' ', pad);
	} else {
		out.fill(' ', pad);
		out.put(prefix, m);
		out.fill('0', zeros);
		out.put(digits, n);
	}
}

enum class length_mod { none, hh, h, l, ll, z };

// Conversions of C's printf that print a floating-point argument; the engine
// prints them as text but must still take their argument.
constexpr bool is_float_conversion(char c) noexcept
{
	switch (c) {
	case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
		return true;
	default:
		return false;
	}
}

const char *parse_decimal(const char *f, size_t *value) noexcept
{
	size_t v = 0;
	while (is_ascii_digit(*f)) {
		v = v * 10 + static_cast<size_t>(*f++ - '0');
		if (v > max_field)
			v = max_field; // saturate: an endless digit run must not wrap
	}
	*value = v;
	return f;
}

// The general path: percent points at the '%'. Returns where scanning resumes.
// Ap is whatever type a va_list parameter has here (an array decays to a pointer
// on x86_64): the helpers read the caller's own list through a pointer to it.
template <class Ap> const char *format_directive(sink &out, const char *percent, Ap *ap) noexcept
{
	const char *f = percent + 1;
	directive_flags fl;
	for (;; f++) {
		if (*f == '0')
			fl.zero = true;
		else if (*f == '-')
			fl.minus = true;
		else if (*f == '#')
			fl.alt = true;
		else
			break;
	}
	if (*f == '*') {
		int w = va_arg(*ap, int);
		if (w < 0) {
			fl.minus = true;
			fl.width = static_cast<size_t>(-static_cast<long long>(w));
		} else {
			fl.width = static_cast<size_t>(w);
		}
		f++;
	} else {
		f = parse_decimal(f, &fl.width);
	}
	if (*f == '.') {
		if (is_ascii_digit(f[1])) {
			size_t p;
			f = parse_decimal(f + 1, &p);
			fl.precision = static_cast<long>(p);
		} else if (f[1] == '*') {
			int p = va_arg(*ap, int);
			fl.precision = p < 0 ? 0 : p; // negative counts as 0, not as unset
			f += 2;
		} else {
			f++; // a bare '.' leaves the precision unset
		}
	}
	length_mod len = length_mod::none;
	bool long_double = false; // 'L': a long long for integers, a long double for floats
	switch (*f) {
	case 'h':
		len = f[1] == 'h' ? length_mod::hh : length_mod::h;
		f += len == length_mod::hh ? 2 : 1;
		break;
	case 'l':
		len = f[1] == 'l' ? length_mod::ll : length_mod::l;
		f += len == length_mod::ll ? 2 : 1;
		break;
	case 'L':
		len = length_mod::ll;
		long_double = true;
		f++;
		break;
	case 'z':
		len = length_mod::z;
		f++;
		break;
	default:
		break;
	}

	switch (*f) {
	case 'd':
	case 'i': {
		int64_t v;
		switch (len) {
		case length_mod::hh: v = static_cast<signed char>(va_arg(*ap, int)); break;
		case length_mod::h: v = static_cast<short>(va_arg(*ap, int)); break;
		case length_mod::l: v = va_arg(*ap, long); break;
		case length_mod::ll: v = va_arg(*ap, long long); break;
		case length_mod::z: v = va_arg(*ap, ssize_t); break;
		default: v = va_arg(*ap, int); break;
		}
		uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
		put_number(out, mag, "-", v < 0, 10, hex_digits_lower, fl);
		return f + 1;
	}
	case 'u':
	case 'o':
	case 'x':
	case 'X': {
		uint64_t v;
		switch (len) {
		case length_mod::hh: v = static_cast<unsigned char>(va_arg(*ap, unsigned)); break;
		case length_mod::h: v = static_cast<unsigned short>(va_arg(*ap, unsigned)); break;
		case length_mod::l: v = va_arg(*ap, unsigned long); break;
		case length_mod::ll: v = va_arg(*ap, unsigned long long); break;
		case length_mod::z: v = va_arg(*ap, size_t); break;
		default: v = va_arg(*ap, unsigned); break;
		}
		unsigned base = *f == 'u' ? 10 : *f == 'o' ? 8 : 16;
		const char *letters = *f == 'X' ? hex_digits_upper : hex_digits_lower;
		// '#' gives hexadecimal its 0x, as C's printf does, for values other than 0.
		bool hex_prefix = fl.alt && base == 16 && v != 0;
		put_number(out, v, *f == 'X' ? "0X" : "0x", hex_prefix ? 2 : 0, base, letters, fl);
		return f + 1;
	}
	case 'c':
		if (len != length_mod::none)
			break;
		{
			char s[2] = {static_cast<char>(va_arg(*ap, int)), 0};
			put_string(out, s, fl);
		}
		return f + 1;
	case 's':
		if (len != length_mod::none)
			break;
		put_string(out, va_arg(*ap, const char *), fl);
		return f + 1;
	case 'p':
		if (len != length_mod::none)
			break;
		fl.alt = false;
		put_number(out, reinterpret_cast<uintptr_t>(va_arg(*ap, void *)), "0x", 2, 16, hex_digits_lower, fl);
		return f + 1;
	default:
		break;
	}

	// Unsupported: print the '%' and go on with the rest of the directive as text,
	// consuming the argument a number conversion here would have taken, so that
	// the directives after it still get their own arguments. At the end of the
	// format no directive follows, and there may be no argument to consume.
	out.put('%');
	if (*f) {
		// A floating-point argument travels apart from the integer ones (and a long
		// double on the stack is wider): taking an int would leave the rest out of step.
		if (is_float_conversion(*f)) {
			if (long_double)
				(void)va_arg(*ap, long double);
			else
				(void)va_arg(*ap, double);
		} else if (len == length_mod::ll)
			(void)va_arg(*ap, long long);
		else if (len == length_mod::l || len == length_mod::z)
			(void)va_arg(*ap, long);
		else
			(void)va_arg(*ap, int);
	}
	return percent + 1;
}

template <class Ap> size_t format(vorn_buffer *buf, const char *fmt, Ap *ap) noexcept
{
	sink out(buf);
	const char *p = fmt;
	for (;;) {
		const char *q = out.copy_literal(p);
		if (!*q)
			break;
		// The short path: the conversions that make up almost every format.
		switch (q[1]) {
		case 'd':
			put_int(out, va_arg(*ap, int));
			p = q + 2;
			continue;
		case 's': {
			const char *s = va_arg(*ap, const char *);
			if (!s)
				s = "(null)";
			out.put(s, std::strlen(s));
			p = q + 2;
			continue;
		}
		case 'c':
			out.put(static_cast<char>(va_arg(*ap, int)));
			p = q + 2;
			continue;
		case 'p':
			put_pointer(out, va_arg(*ap, void *));
			p = q + 2;
			continue;
		case '%':
			out.put('%');
			p = q + 2;
			continue;
		default:
			p = format_directive(out, q, ap);
			continue;
		}
	}
	return out.finish();
}

// The helpers take the list by pointer, so that each va_arg moves the one list.
size_t format_args(vorn_buffer *buf, const char *fmt, va_list args) noexcept
{
	return format(buf, fmt, &args);
}

// Starts a buffer on caller storage, exactly as vorn_buffer_init does, inline.
void start_on(vorn_buffer *buf, char *array, size_t size)
{
	buf->data = array;
	buf->length = 0;
	buf->size = size - 1;
	buf->flags = 0;
	array[0] = 0;
}

bool failed(const vorn_buffer &buf)
{
	return buf.flags & VORN_BUFFER_ERROR;
}

// The int-returning functions cannot show a longer text; they report failure.
int int_length(size_t length)
{
	return length > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(length);
}

constexpr size_t stream_stack_bytes = 1024; // stream output touches the heap only for longer texts
constexpr size_t asprintf_start_capacity = 128;

} // namespace

extern "C" {

size_t vorn_buffer_vprintf_append(vorn_buffer *buf, const char *fmt, va_list args)
{
	if (!buf || !fmt)
		return 0;
	return format_args(buf, fmt, args);
}

size_t vorn_buffer_printf_append(vorn_buffer *buf, const char *fmt, ...)
{
	if (!buf)
		return 0;
	va_list args;
	va_start(args, fmt);
	vorn_buffer_vprintf_append(buf, fmt, args);
	va_end(args);
	return buf->length;
}

size_t vorn_buffer_vprintf(vorn_buffer *buf, const char *fmt, va_list args)
{
	if (!buf)
		return 0;
	vorn_buffer_reset(buf);
	return vorn_buffer_vprintf_append(buf, fmt, args);
}

size_t vorn_buffer_printf(vorn_buffer *buf, const char *fmt, ...)
{
	if (!buf)
		return 0;
	va_list args;
	va_start(args, fmt);
	size_t length = vorn_buffer_vprintf(buf, fmt, args);
	va_end(args);
	return length;
}

int vorn_vasprintf(char **out, const char *fmt, va_list args)
{
	vorn_buffer buf;
	if (vorn_buffer_init(&buf, nullptr, asprintf_start_capacity))
		return -1;
	size_t length = vorn_buffer_vprintf_append(&buf, fmt, args);
	int result = int_length(length);
	if (failed(buf) || result < 0) {
		vorn_buffer_deinit(&buf);
		return -1;
	}
	if (!out) {
		vorn_buffer_deinit(&buf);
		return result;
	}
	// A failed shrink still leaves the text in the old, larger block: keep that.
	char *block = static_cast<char *>(vorn_realloc_fn(buf.data, length + 1));
	*out = block ? block : buf.data;
	return result;
}

int vorn_asprintf(char **out, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int length = vorn_vasprintf(out, fmt, args);
	va_end(args);
	return length;
}

char *vorn_vaprintf(const char *fmt, va_list args)
{
	char *s = nullptr;
	vorn_vasprintf(&s, fmt, args);
	return s;
}

char *vorn_aprintf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *s = vorn_vaprintf(fmt, args);
	va_end(args);
	return s;
}

int vorn_vfprintf(FILE *stream, const char *fmt, va_list args)
{
	char array[stream_stack_bytes];
	vorn_buffer buf;
	start_on(&buf, array, sizeof array);
	size_t length = vorn_buffer_vprintf_append(&buf, fmt, args);
	int result;
	if (failed(buf) || int_length(length) < 0)
		result = -1;
	else if (!length)
		result = 0;
	else
		result = static_cast<int>(std::fwrite(buf.data, 1, length, stream));
	vorn_buffer_deinit(&buf);
	return result;
}

int vorn_fprintf(FILE *stream, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vorn_vfprintf(stream, fmt, args);
	va_end(args);
	return n;
}

int vorn_printf(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vorn_vfprintf(stdout, fmt, args);
	va_end(args);
	return n;
}

int vorn_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	vorn_buffer b;
	bool in_array = buf && size;
	if (in_array)
		start_on(&b, buf, size);
	else if (vorn_buffer_init(&b, nullptr, size))
		return -1;
	size_t length = fmt ? format_args(&b, fmt, args) : 0;
	if (VORN_LIKELY(b.data == buf && !failed(b)))
		return int_length(length); // it fitted: the text is in place
	if (failed(b)) {
		vorn_buffer_deinit(&b);
		return -1;
	}
	if (in_array) {
		// It outgrew the array and moved to the heap: hand back what fits.
		std::memcpy(buf, b.data, size - 1);
		buf[size - 1] = 0;
	}
	vorn_buffer_deinit(&b);
	return int_length(length);
}

int vorn_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vorn_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

} // extern "C"
