// The three logging channels (info, error, debug) and their function, stream and
// file outputs.
#include "core/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// One channel. The hooks are the only thing a message looks at: NULL means no
// output, so a disabled channel costs one load and test.
struct vorn_logger {
	FILE *stream;
	char *fname; // our own copy, so the caller's text need not outlive the setting
	vorn_logger_func func;
	void (*vprintf_hook)(const vorn_logger *logger, const char *fmt, va_list args);
	void (*write_hook)(const vorn_logger *logger, const char *data, size_t length);
};

namespace {

vorn_logger info_channel;
vorn_logger error_channel;
vorn_logger debug_channel;

// Messages up to this size minus one are formatted without touching the heap.
constexpr size_t message_stack_bytes = 4096;

// Formats one message on the stack (moving to the heap only when it is longer)
// and hands it to emit in one piece. errno survives, so that logging between a
// failing call and the caller's look at errno does not disturb it. A failed heap
// growth only shortens the message.
template <class Emit> void emit_formatted(const char *fmt, va_list args, Emit emit)
{
	int saved = errno;
	char array[message_stack_bytes];
	vorn_buffer buf;
	vorn_buffer_init(&buf, array, sizeof array);
	vorn_buffer_vprintf_append(&buf, fmt, args);
	emit(buf.data, buf.length);
	vorn_buffer_deinit(&buf);
	errno = saved;
}

void func_vprintf(const vorn_logger *logger, const char *fmt, va_list args)
{
	emit_formatted(fmt, args, [logger](const char *data, size_t length) { logger->func(data, length); });
}

void func_write(const vorn_logger *logger, const char *data, size_t length)
{
	logger->func(data, length);
}

void write_stream(FILE *stream, const char *data, size_t length)
{
	if (length)
		std::fwrite(data, 1, length, stream);
}

void stream_vprintf(const vorn_logger *logger, const char *fmt, va_list args)
{
	FILE *stream = logger->stream;
	emit_formatted(fmt, args, [stream](const char *data, size_t length) { write_stream(stream, data, length); });
}

void stream_write(const vorn_logger *logger, const char *data, size_t length)
{
	write_stream(logger->stream, data, length);
}

// The file is opened and closed for each message, so that several processes may
// append to it and a log that was moved away is created again. Neither the open
// nor the close may change the errno the caller is about to read.
void file_vprintf(const vorn_logger *logger, const char *fmt, va_list args)
{
	int saved = errno;
	if (FILE *fp = std::fopen(logger->fname, "a")) {
		emit_formatted(fmt, args, [fp](const char *data, size_t length) { write_stream(fp, data, length); });
		std::fclose(fp);
	}
	errno = saved;
}

void file_write(const vorn_logger *logger, const char *data, size_t length)
{
	int saved = errno;
	if (FILE *fp = std::fopen(logger->fname, "a")) {
		write_stream(fp, data, length);
		std::fclose(fp);
	}
	errno = saved;
}

void set_hooks(vorn_logger *logger, bool on, decltype(vorn_logger::vprintf_hook) vprintf_hook,
	       decltype(vorn_logger::write_hook) write_hook)
{
	logger->vprintf_hook = on ? vprintf_hook : nullptr;
	logger->write_hook = on ? write_hook : nullptr;
}

} // namespace

vorn::detail::log_safe::log_safe(std::string_view text, bool keep_line_breaks) noexcept
{
	auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F; };
	vorn_buffer_init(&buf_, storage_, sizeof storage_);
	for (size_t i = 0; i < text.size();) {
		size_t run = i;
		while (run < text.size() && plain(static_cast<unsigned char>(text[run])))
			run++;
		vorn_buffer_memcat(&buf_, text.data() + i, run - i);
		if (run == text.size())
			break;
		unsigned char c = static_cast<unsigned char>(text[run]);
		i = run + 1;
		if (keep_line_breaks && c == '\r' && i < text.size() && text[i] == '\n')
			continue; // the LF that follows makes the line break
		if (keep_line_breaks && c == '\n') {
			vorn_buffer_memcat(&buf_, "\n", 1);
		} else {
			char escaped[4] = {'\\', 'x', hex_digits_lower[c >> 4], hex_digits_lower[c & 15]};
			vorn_buffer_memcat(&buf_, escaped, sizeof escaped);
		}
	}
}

extern "C" {

void vorn_info_vprintf(const char *fmt, va_list args)
{
	if (info_channel.vprintf_hook)
		info_channel.vprintf_hook(&info_channel, fmt, args);
}

void vorn_info_printf(const char *fmt, ...)
{
	if (info_channel.vprintf_hook) {
		va_list args;
		va_start(args, fmt);
		info_channel.vprintf_hook(&info_channel, fmt, args);
		va_end(args);
	}
}

void vorn_error_vprintf(const char *fmt, va_list args)
{
	if (error_channel.vprintf_hook)
		error_channel.vprintf_hook(&error_channel, fmt, args);
}

void vorn_error_printf(const char *fmt, ...)
{
	if (error_channel.vprintf_hook) {
		va_list args;
		va_start(args, fmt);
		error_channel.vprintf_hook(&error_channel, fmt, args);
		va_end(args);
	}
}

void vorn_error_printf_exit(const char *fmt, ...)
{
	if (error_channel.vprintf_hook) {
		va_list args;
		va_start(args, fmt);
		error_channel.vprintf_hook(&error_channel, fmt, args);
		va_end(args);
	}
	std::exit(EXIT_FAILURE);
}

void vorn_debug_vprintf(const char *fmt, va_list args)
{
	if (debug_channel.vprintf_hook)
		debug_channel.vprintf_hook(&debug_channel, fmt, args);
}

void vorn_debug_printf(const char *fmt, ...)
{
	if (debug_channel.vprintf_hook) {
		va_list args;
		va_start(args, fmt);
		debug_channel.vprintf_hook(&debug_channel, fmt, args);
		va_end(args);
	}
}

void vorn_debug_write(const char *data, size_t length)
{
	if (debug_channel.write_hook)
		debug_channel.write_hook(&debug_channel, data, length);
}

vorn_logger *vorn_get_logger(int id)
{
	switch (id) {
	case VORN_LOG_INFO: return &info_channel;
	case VORN_LOG_ERROR: return &error_channel;
	case VORN_LOG_DEBUG: return &debug_channel;
	default: return nullptr;
	}
}

void vorn_logger_set_func(vorn_logger *logger, vorn_logger_func func)
{
	if (!logger)
		return;
	logger->func = func;
	set_hooks(logger, func != nullptr, func_vprintf, func_write);
}

void vorn_logger_set_stream(vorn_logger *logger, FILE *stream)
{
	if (!logger)
		return;
	logger->stream = stream;
	set_hooks(logger, stream != nullptr, stream_vprintf, stream_write);
}

void vorn_logger_set_file(vorn_logger *logger, const char *fname)
{
	if (!logger)
		return;
	// Copy before releasing the old name: fname may be what get_file returned.
	char *copy = vorn_strdup(fname);
	vorn_free(logger->fname);
	logger->fname = copy;
	set_hooks(logger, copy != nullptr, file_vprintf, file_write);
}

vorn_logger_func vorn_logger_get_func(const vorn_logger *logger)
{
	return logger ? logger->func : nullptr;
}

FILE *vorn_logger_get_stream(const vorn_logger *logger)
{
	return logger ? logger->stream : nullptr;
}

const char *vorn_logger_get_file(const vorn_logger *logger)
{
	return logger ? logger->fname : nullptr;
}

int vorn_logger_is_active(const vorn_logger *logger)
{
	return logger && logger->vprintf_hook ? 1 : 0;
}

} // extern "C"
