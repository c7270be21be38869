// The console reset: a terminal is left with its default colours and attributes
// when the process ends or the library is shut down.
#include <vorn.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

void console_reset() noexcept
{
	// Only a terminal understands the sequence; a file or pipe gets nothing.
	if (isatty(fileno(stdout)))
		std::fwrite("\x1b[m", 1, 3, stdout);
	std::fflush(stdout);
}

void console_reset_at_exit()
{
	console_reset();
}

} // namespace

extern "C" {

VORN_API int vorn_console_init(void)
{
	std::atexit(console_reset_at_exit);
	return 0;
}

VORN_API int vorn_console_deinit(void)
{
	console_reset();
	return 0;
}

VORN_API void vorn_console_set_fg_color(int color)
{
	(void)color;
}

VORN_API void vorn_console_reset_fg_color(void) {}

} // extern "C"
