// The multi-slot progress bar: one line per download at the bottom of standard
// output, redrawn in place with ANSI/VT100 cursor sequences.
#include "host/bar.h"

#include "core/internal.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

constexpr int ring_size = 24;         // rate samples kept per slot
constexpr int name_columns = 20;      // terminal columns of the name field
constexpr int fixed_columns = 50;     // everything on a line but the bar, plus the last column
constexpr int bar_column = 26;        // where a line's '[' stands
constexpr uint8_t redraw_needed = 1;

enum slot_status : int { slot_free = 0, slot_downloading = 1, slot_complete = 2 };

} // namespace

struct vorn_bar_slot {
	char *line;
	char *filename;
	char speed[8];
	char size[8];
	int64_t times[ring_size];
	int64_t bytes[ring_size];
	int64_t file_size;
	int64_t downloaded;
	int ring_pos;
	int ring_used;
	int tick;
	int status;
	uint8_t flags;
};

namespace {

// The slots array is allocated behind this header, which counts the slots whose
// redraw flag is set: an update with nothing to draw then looks at no slot.
struct slot_block {
	int dirty;
	int reserved;
};
static_assert(sizeof(slot_block) % alignof(vorn_bar_slot) == 0);

// Process-wide, shared by every display; the flag is set from signal handlers.
volatile sig_atomic_t screen_resized = 0;
int rate_multiplier = 1000; // bytes per millisecond to bytes per second
char rate_unit = 'B';

int64_t (*bar_clock)() = vorn_get_timemillis;

slot_block *block_of(const vorn_bar *bar) noexcept
{
	if (!bar->slots)
		return nullptr;
	return reinterpret_cast<slot_block *>(reinterpret_cast<char *>(bar->slots) - sizeof(slot_block));
}

bool valid_slot(const vorn_bar *bar, int slot) noexcept
{
	return slot >= 0 && slot < bar->nslots;
}

void mark_dirty(vorn_bar *bar, vorn_bar_slot &s) noexcept
{
	if (!(s.flags & redraw_needed)) {
		s.flags |= redraw_needed;
		block_of(bar)->dirty++;
	}
}

void mark_clean(vorn_bar *bar, vorn_bar_slot &s) noexcept
{
	if (s.flags & redraw_needed) {
		s.flags &= static_cast<uint8_t>(~redraw_needed);
		block_of(bar)->dirty--;
	}
}

// Recomputes the bar width from the terminal's columns, when the screen was
// resized or the caller forces it. False when the new lines or fill could not be
// allocated: the old ones stay and the resized flag stays set for a retry.
bool update_widths(vorn_bar *bar, bool force) noexcept
{
	if (!screen_resized && !force)
		return true;
	int columns = 0;
	vorn_get_screen_size(&columns, nullptr);
	int width = columns > fixed_columns ? columns - fixed_columns : 0;
	size_t per_slot = static_cast<size_t>(width) + 1;

	char *lines = static_cast<char *>(vorn_calloc_fn(static_cast<size_t>(bar->nslots), per_slot));
	if (!lines)
		return false;
	if (width > bar->max_width) {
		char *fill = static_cast<char *>(vorn_malloc_fn(static_cast<size_t>(width)));
		if (!fill) {
			vorn_free(lines);
			return false;
		}
		std::memset(fill, '=', static_cast<size_t>(width));
		vorn_free(bar->fill);
		bar->fill = fill;
	}
	vorn_free(bar->lines);
	bar->lines = lines;
	for (int i = 0; i < bar->nslots; i++)
		bar->slots[i].line = lines + static_cast<size_t>(i) * per_slot;
	bar->max_width = width;
	screen_resized = 0;
	return true;
}

// A copy of a name for the display, with control characters (C0, DEL and, where
// the locale decodes them, C1) as '?': a server-given name must not reach the
// terminal as escape sequences.
char *display_name(const char *name) noexcept
{
	if (!name)
		return nullptr;
	size_t n = std::strlen(name);
	char *copy = static_cast<char *>(vorn_malloc_fn(n + 1));
	if (!copy)
		return nullptr;
	size_t in = 0, out = 0;
	mbstate_t state{};
	while (in < n) {
		auto c = static_cast<unsigned char>(name[in]);
		if (c < 0x20 || c == 0x7f) {
			copy[out++] = '?';
			in++;
			continue;
		}
		wchar_t wc;
		size_t len = std::mbrtowc(&wc, name + in, n - in, &state);
		if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0) {
			state = mbstate_t{};
			copy[out++] = name[in++];
		} else if (std::iswcntrl(static_cast<wint_t>(wc))) {
			copy[out++] = '?';
			in += len;
		} else {
			std::memcpy(copy + out, name + in, len);
			out += len;
			in += len;
		}
	}
	copy[out] = '\0';
	return copy;
}

// How many bytes of the name fill at most 20 terminal columns, and how many
// columns they take.
void fit_name(const char *name, int *bytes, int *columns) noexcept
{
	int taken = 0, col = 0;
	if (name) {
		size_t n = std::strlen(name);
		mbstate_t state{};
		while (static_cast<size_t>(taken) < n) {
			wchar_t wc;
			size_t len = std::mbrtowc(&wc, name + taken, n - taken, &state);
			if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0)
				break;
			int w = wcwidth(wc);
			if (w < 0) {
				if (col == 0)
					break;
				col--;
			} else if ((w == 0 && col == name_columns) || col + w > name_columns) {
				break;
			} else {
				col += w;
			}
			taken += static_cast<int>(len);
		}
	}
	*bytes = taken;
	*columns = col;
}

void build_bar_text(const vorn_bar *bar, vorn_bar_slot &s) noexcept
{
	int width = bar->max_width;
	char *line = s.line;
	std::memset(line, ' ', static_cast<size_t>(width));
	line[width] = '\0';
	if (s.file_size > 0) {
		if (width < 1)
			return;
		double part = static_cast<double>(s.downloaded) / static_cast<double>(s.file_size) * width;
		int n = part >= width ? width : static_cast<int>(part);
		if (n < 1)
			n = 1;
		std::memcpy(line, bar->fill, static_cast<size_t>(n - 1));
		line[n - 1] = '>';
	} else if (width > 3) {
		int t = s.tick % (2 * width - 6);
		int p = t < width - 2 ? t : 2 * width - t - 5;
		std::memcpy(line + p, "<=>", 3);
	}
}

void take_rate_sample(vorn_bar_slot &s) noexcept
{
	if (s.downloaded == s.bytes[s.ring_pos])
		return;
	s.ring_pos = (s.ring_pos + 1) % ring_size;
	int64_t now = bar_clock();
	s.times[s.ring_pos] = now;
	s.bytes[s.ring_pos] = s.downloaded;
	if (s.ring_used < ring_size)
		s.ring_used++;
	if (s.ring_used == 1) {
		std::memcpy(s.speed, " --.-K", sizeof " --.-K");
		return;
	}
	// The first sample sits at 1 until the ring wraps; then the oldest follows the latest.
	int oldest = s.ring_used < ring_size ? 1 : (s.ring_pos + 1) % ring_size;
	int64_t elapsed = now - s.times[oldest];
	if (elapsed < 1) // equal times, or a wall clock that stepped back
		elapsed = 1;
	__int128 rate = static_cast<__int128>(s.downloaded - s.bytes[oldest]) * rate_multiplier / elapsed;
	if (rate < 0)
		rate = 0;
	vorn_human_readable(s.speed, sizeof s.speed, static_cast<uint64_t>(rate));
}

void draw_slot(vorn_bar *bar, int i) noexcept
{
	vorn_bar_slot &s = bar->slots[i];
	mark_clean(bar, s);
	if (s.status != slot_downloading && s.status != slot_complete)
		return;
	if (s.status == slot_complete && s.file_size <= 0 && s.downloaded > 0)
		s.file_size = s.downloaded;

	int percent = 0;
	if (s.file_size > 0)
		percent = s.downloaded >= s.file_size
			? 100 : static_cast<int>(static_cast<__int128>(s.downloaded) * 100 / s.file_size);
	vorn_human_readable(s.size, sizeof s.size, static_cast<uint64_t>(s.downloaded));
	take_rate_sample(s);
	build_bar_text(bar, s);

	int bytes, columns;
	fit_name(s.filename, &bytes, &columns);
	vorn_fprintf(stdout, "\x1b[s\x1b[%dA\r%-*.*s %*d%% [%s] %*s %*s%c/s\x1b[u", bar->nslots - i,
		bytes + (name_columns - columns), bytes, s.filename, 3, percent, s.line,
		8, s.size, 8, s.speed, rate_unit);
	std::fflush(stdout);
	s.tick = s.tick == INT_MAX ? 0 : s.tick + 1;
}

void redraw(vorn_bar *bar, bool all = false) noexcept
{
	all = all || screen_resized;
	update_widths(bar, false);
	slot_block *block = block_of(bar);
	if (!block)
		return;
	for (int i = 0; i < bar->nslots && (all || block->dirty > 0); i++)
		if (all || (bar->slots[i].flags & redraw_needed))
			draw_slot(bar, i);
}

} // namespace

void vorn::detail::bar_set_clock(int64_t (*clock)()) noexcept
{
	bar_clock = clock ? clock : vorn_get_timemillis;
}

extern "C" {

VORN_API vorn_bar *vorn_bar_init(vorn_bar *bar, int nslots)
{
	int columns = 0;
	vorn_get_screen_size(&columns, nullptr);
	if (nslots < 1 || columns < fixed_columns + 1)
		return nullptr;
	vorn_bar *made = nullptr;
	if (bar)
		*bar = vorn_bar{};
	else if (!(bar = made = static_cast<vorn_bar *>(vorn_calloc_fn(1, sizeof(vorn_bar)))))
		return nullptr;
	if (vorn_thread_mutex_init(&bar->mutex) == 0) {
		vorn_bar_set_slots(bar, nslots);
		// A display without the slots asked for would be a failure reported as success.
		if (bar->nslots == nslots)
			return bar;
		vorn_bar_deinit(bar);
	}
	vorn_free(made);
	return nullptr;
}

VORN_API void vorn_bar_set_slots(vorn_bar *bar, int nslots)
{
	vorn::detail::mutex_lock lock(bar->mutex);
	int old = bar->nslots;
	if (nslots <= old)
		return;
	size_t bytes;
	if (vorn::detail::mul_overflows(static_cast<size_t>(nslots), sizeof(vorn_bar_slot), &bytes)
		|| vorn::detail::add_overflows(bytes, sizeof(slot_block), &bytes))
		return;
	void *block = vorn_realloc_fn(block_of(bar), bytes);
	if (!block)
		return;
	auto *head = static_cast<slot_block *>(block);
	if (!old)
		*head = slot_block{};
	bar->slots = reinterpret_cast<vorn_bar_slot *>(head + 1);
	std::memset(bar->slots + old, 0, static_cast<size_t>(nslots - old) * sizeof(vorn_bar_slot));
	bar->nslots = nslots;
	// Without lines for the new slots they must not exist: drawing writes into them.
	if (!update_widths(bar, true)) {
		bar->nslots = old;
		return;
	}
	for (int i = old; i < nslots; i++)
		std::fputc('\n', stdout);
	redraw(bar);
	std::fflush(stdout);
}

VORN_API void vorn_bar_slot_begin(vorn_bar *bar, int slot, const char *filename, int new_file, ssize_t file_size)
{
	(void)new_file;
	vorn::detail::mutex_lock lock(bar->mutex);
	if (!valid_slot(bar, slot))
		return;
	vorn_bar_slot &s = bar->slots[slot];
	vorn_free(s.filename);
	s.filename = display_name(filename);
	std::memset(s.times, 0, sizeof s.times);
	std::memset(s.bytes, 0, sizeof s.bytes);
	s.file_size = file_size;
	s.downloaded = 0;
	s.ring_pos = s.ring_used = s.tick = 0;
	s.status = slot_downloading;
	mark_dirty(bar, s);
}

VORN_API void vorn_bar_slot_downloaded(vorn_bar *bar, int slot, size_t nbytes)
{
	vorn::detail::mutex_lock lock(bar->mutex);
	if (!valid_slot(bar, slot))
		return;
	vorn_bar_slot &s = bar->slots[slot];
	// Saturates rather than wrapping into a negative count.
	uint64_t room = static_cast<uint64_t>(INT64_MAX - s.downloaded);
	s.downloaded += nbytes > room ? static_cast<int64_t>(room) : static_cast<int64_t>(nbytes);
	mark_dirty(bar, s);
}

VORN_API void vorn_bar_slot_deregister(vorn_bar *bar, int slot)
{
	vorn::detail::mutex_lock lock(bar->mutex);
	if (!valid_slot(bar, slot))
		return;
	bar->slots[slot].status = slot_complete;
	draw_slot(bar, slot);
}

VORN_API void vorn_bar_update(vorn_bar *bar)
{
	vorn::detail::mutex_lock lock(bar->mutex);
	const slot_block *block = block_of(bar);
	if (!screen_resized && (!block || block->dirty == 0))
		return;
	redraw(bar);
}

VORN_API void vorn_bar_print(vorn_bar *bar, int slot, const char *text)
{
	vorn::detail::mutex_lock lock(bar->mutex);
	vorn_fprintf(stdout, "\x1b[s\x1b[%dA\r\r\x1b[%dC[%-*.*s]\x1b[u", bar->nslots - slot, bar_column,
		bar->max_width, bar->max_width, text);
	std::fflush(stdout);
}

VORN_API void vorn_bar_vprintf(vorn_bar *bar, int slot, const char *fmt, va_list args)
{
	int width;
	{
		vorn::detail::mutex_lock lock(bar->mutex);
		width = bar->max_width;
	}
	char stack[256];
	size_t size = static_cast<size_t>(width) + 1;
	vorn::detail::owned<char> heap;
	char *text = stack;
	if (size > sizeof stack) {
		heap.reset(static_cast<char *>(vorn_malloc_fn(size)));
		if (!(text = heap.get()))
			return;
	}
	vorn_vsnprintf(text, size, fmt, args);
	vorn_bar_print(bar, slot, text);
}

VORN_API void vorn_bar_printf(vorn_bar *bar, int slot, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vorn_bar_vprintf(bar, slot, fmt, args);
	va_end(args);
}

VORN_API void vorn_bar_write_line_ext(vorn_bar *bar, const char *buf, size_t len, const char *before, const char *after)
{
	vorn::detail::mutex_lock lock(bar->mutex);
	// The line takes the place of the display's first line and the display is drawn
	// anew below it: up to that line, erase to the end of the screen, write the line,
	// and make room for the slots again. This holds wherever the display starts on
	// the screen; at the bottom the terminal scrolls by itself.
	vorn_fprintf(stdout, "\x1b[%dA\r\x1b[J%s", bar->nslots, before);
	if (len)
		std::fwrite(buf, 1, len, stdout);
	vorn_fprintf(stdout, "%s\r\n", after);
	for (int i = 0; i < bar->nslots; i++)
		std::fputc('\n', stdout);
	// Every line of the display was just erased, so every slot is drawn again, not
	// only those that changed: a finished slot would otherwise vanish for good.
	redraw(bar, true);
	std::fflush(stdout);
}

VORN_API void vorn_bar_write_line(vorn_bar *bar, const char *buf, size_t len)
{
	vorn_bar_write_line_ext(bar, buf, len, "", "");
}

VORN_API void vorn_bar_screen_resized(void)
{
	screen_resized = 1;
}

VORN_API void vorn_bar_set_speed_type(int type)
{
	if (type == VORN_SPEED_BITS) {
		rate_multiplier = 8000;
		rate_unit = 'b';
	}
}

VORN_API void vorn_bar_deinit(vorn_bar *bar)
{
	if (!bar)
		return;
	for (int i = 0; i < bar->nslots; i++)
		vorn_free(bar->slots[i].filename);
	vorn_free(block_of(bar));
	vorn_free(bar->lines);
	vorn_free(bar->fill);
	vorn_thread_mutex_destroy(&bar->mutex);
	*bar = vorn_bar{};
}

VORN_API void vorn_bar_free(vorn_bar **bar)
{
	if (bar && *bar) {
		vorn_bar_deinit(*bar);
		vorn_free(*bar);
		*bar = nullptr;
	}
}

} // extern "C"
