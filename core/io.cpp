// File and descriptor helpers: the line reader that keeps its state in the caller's
// buffer, readiness waits, whole-file reading and truncation.
#include "core/internal.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using vorn::detail::read_retrying;

namespace {

// Milliseconds on a clock that does not jump.
int64_t monotonic_ms()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

ssize_t vorn::detail::read_retrying(int fd, void *dst, size_t n) noexcept
{
	ssize_t got;
	do
		got = read(fd, dst, n);
	while (got < 0 && errno == EINTR);
	return got;
}

int vorn::detail::poll_retrying(struct pollfd *pfd, int timeout) noexcept
{
	int64_t deadline = timeout > 0 ? monotonic_ms() + timeout : 0;
	for (;;) {
		int rc = poll(pfd, 1, timeout);
		if (rc >= 0 || errno != EINTR)
			return rc;
		if (timeout > 0) {
			int64_t left = deadline - monotonic_ms();
			timeout = left > 0 ? static_cast<int>(left) : 0;
		}
	}
}

namespace {

constexpr size_t initial_line_buffer = 10240;
// The last 8 bytes of the buffer hold the state, the byte before them the NUL.
constexpr size_t state_bytes = 8;
constexpr size_t reserved_bytes = state_bytes + 1;
// The state keeps 32-bit offsets, so the buffer never grows beyond what they can
// address; a "line" of a gigabyte is not text we are meant to read.
constexpr size_t max_line_buffer = size_t(1) << 30;

constexpr size_t stdin_piece = 4096;

struct line_state {
	int32_t offset; // first unread byte
	int32_t count;  // unread bytes
};

line_state load_state(const char *buf, size_t size)
{
	line_state s;
	std::memcpy(&s, buf + size - state_bytes, state_bytes);
	return s;
}

void store_state(char *buf, size_t size, line_state s)
{
	std::memcpy(buf + size - state_bytes, &s, state_bytes);
}

ssize_t read_fd(void *source, char *dst, size_t max)
{
	return read_retrying(*static_cast<int *>(source), dst, max);
}

// Whether reads from the stream may have to wait for a writer (a pipe, a socket, a
// terminal): fread would then block until the whole block or the end came, long
// after a complete line is waiting. Files, devices of blocks and streams without a
// descriptor (memory streams) never wait.
bool may_wait_for_writer(FILE *fp)
{
	int fd = fileno(fp);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		return false;
	return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

// Reads up to max bytes but stops behind the first newline: stdio's refill reads
// what is there, so a waiting line comes back without waiting for more.
size_t read_to_newline(char *dst, size_t max, FILE *fp)
{
	size_t n = 0;
	flockfile(fp);
	while (n < max) {
		int c = getc_unlocked(fp);
		if (c == EOF)
			break;
		dst[n++] = static_cast<char>(c);
		if (c == '\n')
			break;
	}
	funlockfile(fp);
	return n;
}

ssize_t read_stream(void *source, char *dst, size_t max)
{
	FILE *fp = static_cast<FILE *>(source);
	// An error flag left by an earlier call, whose bytes before the error were
	// handed out then: reading on would join bytes from after the gap to them.
	if (ferror(fp)) {
		errno = EIO;
		return -1;
	}
	bool by_line = may_wait_for_writer(fp);
	for (;;) {
		size_t n = by_line ? read_to_newline(dst, max, fp) : fread(dst, 1, max, fp);
		if (!ferror(fp))
			return static_cast<ssize_t>(n);
		int err = errno;
		if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
			// Neither is a failure of the stream: an interrupted read goes on, and a
			// non-blocking stream without data may be read again later.
			clearerr(fp);
			if (n)
				return static_cast<ssize_t>(n);
			if (err == EINTR)
				continue;
			errno = err;
			return -1;
		}
		// Bytes before the error still count; the error shows on the next call.
		return n ? static_cast<ssize_t>(n) : -1;
	}
}

using read_fn = ssize_t (*)(void *source, char *dst, size_t max);

// Reads one line into *buf; see vorn_getline for results.
ssize_t getline_internal(char **buf, size_t *bufsize, void *source, read_fn reader)
{
	if (!buf || !bufsize)
		return VORN_ERR_INVALID_VALUE;

	size_t collected = 0;
	if (!*buf || !*bufsize) {
		*buf = static_cast<char *>(vorn_calloc_fn(initial_line_buffer, 1));
		if (!*buf)
			return VORN_ERR_NO_MEMORY;
		*bufsize = initial_line_buffer;
		store_state(*buf, *bufsize, {0, 0});
	} else {
		if (*bufsize < initial_line_buffer || *bufsize > max_line_buffer)
			return VORN_ERR_INVALID_VALUE; // not a buffer this reader made
		line_state st = load_state(*buf, *bufsize);
		size_t data_room = *bufsize - reserved_bytes;
		if (st.offset < 0 || st.count < 0 ||
		    static_cast<size_t>(st.offset) + static_cast<size_t>(st.count) > data_room)
			return VORN_ERR_INVALID_VALUE; // the state was overwritten
		if (st.count == 0) {
			(*buf)[0] = 0;
		} else {
			char *unread = *buf + st.offset;
			auto *nl = static_cast<char *>(std::memchr(unread, '\n', static_cast<size_t>(st.count)));
			if (nl) {
				*nl = 0;
				size_t len = static_cast<size_t>(nl - unread);
				if (st.offset)
					std::memmove(*buf, unread, len + 1);
				st.offset += static_cast<int32_t>(len + 1);
				st.count -= static_cast<int32_t>(len + 1);
				store_state(*buf, *bufsize, st);
				return static_cast<ssize_t>(len);
			}
			std::memmove(*buf, unread, static_cast<size_t>(st.count) + 1);
			collected = static_cast<size_t>(st.count);
			store_state(*buf, *bufsize, {0, 0});
		}
	}

	for (;;) {
		size_t data_room = *bufsize - reserved_bytes;
		char *dst = *buf + collected;
		ssize_t got = reader(source, dst, data_room - collected);
		if (got > 0) {
			size_t n = static_cast<size_t>(got);
			if (auto *nl = static_cast<char *>(std::memchr(dst, '\n', n))) {
				*nl = 0;
				size_t len = static_cast<size_t>(nl - *buf);
				store_state(*buf, *bufsize,
					{static_cast<int32_t>(len + 1), static_cast<int32_t>(collected + n - len - 1)});
				return static_cast<ssize_t>(len);
			}
			collected += n;
			if (collected == data_room) {
				if (*bufsize > max_line_buffer / 2)
					return VORN_ERR_NO_MEMORY;
				size_t bigger = *bufsize * 2;
				auto *block = static_cast<char *>(vorn_realloc_fn(*buf, bigger));
				if (!block)
					return VORN_ERR_NO_MEMORY;
				std::memcpy(block + bigger - state_bytes, block + *bufsize - state_bytes, state_bytes);
				*buf = block;
				*bufsize = bigger;
			}
			continue;
		}

		if (got < 0) {
			int err = errno;
			if (err != EAGAIN && err != EWOULDBLOCK) {
				// A failed read is not the end of the input: a caller that merges
				// what it read into a save must not drop the rest.
				if (err != EBADF)
					vorn_error_printf(_("%s: Failed to read, error %d\n"), "getline_internal", err);
				(*buf)[0] = 0;
				store_state(*buf, *bufsize, {0, 0});
				return VORN_ERR_IO;
			}
		}
		// End of input, or nothing more on a non-blocking descriptor.
		(*buf)[collected] = 0;
		store_state(*buf, *bufsize, {0, 0});
		return collected ? static_cast<ssize_t>(collected) : -1;
	}
}

char *read_stdin(size_t *size)
{
	vorn_buffer buf;
	if (vorn_buffer_init(&buf, nullptr, stdin_piece))
		return nullptr;
	char piece[stdin_piece];
	for (;;) {
		ssize_t got = read_retrying(STDIN_FILENO, piece, sizeof piece);
		if (got == 0)
			break;
		if (got < 0 || (buf.flags & VORN_BUFFER_ERROR)) {
			vorn_buffer_deinit(&buf);
			return nullptr;
		}
		vorn_buffer_memcat(&buf, piece, static_cast<size_t>(got));
	}
	if (buf.flags & VORN_BUFFER_ERROR) {
		vorn_buffer_deinit(&buf);
		return nullptr;
	}
	if (size)
		*size = buf.length;
	return buf.data; // the record lives on our stack; only its block is handed out
}

} // namespace

extern "C" {

VORN_API ssize_t vorn_getline(char **buf, size_t *bufsize, FILE *stream)
{
	if (!stream)
		return VORN_ERR_INVALID_VALUE;
	return getline_internal(buf, bufsize, stream, read_stream);
}

VORN_API ssize_t vorn_fdgetline(char **buf, size_t *bufsize, int fd)
{
	return getline_internal(buf, bufsize, &fd, read_fd);
}

VORN_API int vorn_ready_2_transfer(int fd, int timeout, int mode)
{
	struct pollfd pfd = {};
	pfd.fd = fd;
	if (mode & VORN_IO_READABLE)
		pfd.events |= POLLIN;
	if (mode & VORN_IO_WRITABLE)
		pfd.events |= POLLOUT;

	int rc = vorn::detail::poll_retrying(&pfd, timeout);
	if (rc <= 0)
		return rc;
	int ready = 0;
	if (pfd.revents & POLLIN)
		ready |= VORN_IO_READABLE;
	if (pfd.revents & POLLOUT)
		ready |= VORN_IO_WRITABLE;
	return ready;
}

VORN_API int vorn_ready_2_read(int fd, int timeout)
{
	return vorn_ready_2_transfer(fd, timeout, VORN_IO_READABLE) > 0;
}

VORN_API int vorn_ready_2_write(int fd, int timeout)
{
	return vorn_ready_2_transfer(fd, timeout, VORN_IO_WRITABLE) > 0;
}

VORN_API char *vorn_read_file(const char *fname, size_t *size)
{
	if (!fname)
		return nullptr;
	if (!std::strcmp(fname, "-"))
		return read_stdin(size);

	int fd = open(fname, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		vorn_error_printf(_("Failed to open %s\n"), fname);
		return nullptr;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		vorn_error_printf(_("Failed to fstat %s\n"), fname);
		close(fd);
		return nullptr;
	}
	size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
	size_t alloc_size;
	char *block = nullptr;
	if (!vorn::detail::add_overflows(expected, 1, &alloc_size))
		block = static_cast<char *>(vorn_malloc_fn(alloc_size));
	if (!block) {
		close(fd);
		return nullptr;
	}

	size_t done = 0;
	while (done < expected) {
		ssize_t got = read_retrying(fd, block + done, expected - done);
		if (got == 0)
			break;
		if (got < 0) {
			// Half a file handed out as the whole would be wrong data.
			vorn_error_printf(_("Failed to read %s\n"), fname);
			vorn_free(block);
			close(fd);
			return nullptr;
		}
		done += static_cast<size_t>(got);
	}
	block[done] = 0;
	if (size)
		*size = done;
	if (done != expected)
		vorn_error_printf(
			_("WARNING: Size of %s changed from %lld to %lld while reading. This may lead to unwanted results !\n"),
			fname, static_cast<long long>(expected), static_cast<long long>(done));
	close(fd);
	return block;
}

VORN_API int vorn_truncate(const char *path, int64_t length)
{
	if (!path)
		return VORN_ERR_INVALID_VALUE;
	int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return VORN_ERR_OPEN_FILE;
	int rc;
	do
		rc = ftruncate(fd, static_cast<off_t>(length));
	while (rc != 0 && errno == EINTR);
	close(fd);
	return rc ? VORN_ERR_IO : VORN_ERR_OK;
}

} // extern "C"
