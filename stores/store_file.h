// What the persistent stores share: reading the lines and fields of their text
// files, writing a table under its mutex behind the three header lines, and the
// memory of which file a store last read or wrote.
#ifndef VORN_STORES_STORE_FILE_H
#define VORN_STORES_STORE_FILE_H

#include "core/internal.h"

#include <cstdio>
#include <string_view>
#include <sys/stat.h>

namespace vorn::detail {

// Store lifetimes beyond this (2^62 - 2 seconds) count as none, so that no sum of a
// time and a lifetime can overflow.
inline constexpr int64_t store_max_lifetime = 4611686018427387902LL;

// The blanks of store files (isspace in the C locale).
constexpr bool is_store_space(unsigned char c) noexcept
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A line as vorn_getline gave it, with leading blanks skipped and trailing carriage
// returns and line feeds cut off (in place). A NUL inside ends the text.
[[nodiscard]] std::string_view trim_store_line(char *line, size_t length) noexcept;

// Calls fn(line) for every line of the stream that is neither empty nor a comment
// (first non-blank '#'); the line is NUL-terminated at its end. Returns 0 once the
// input is read, VORN_ERR_NO_MEMORY or VORN_ERR_IO when reading stopped early: the
// file was then not read whole, and the caller must not act as if it had been.
template <class Fn> [[nodiscard]] int for_each_store_line(FILE *fp, Fn &&fn)
{
	char *buf = nullptr;
	size_t size = 0;
	ssize_t n;
	while ((n = vorn_getline(&buf, &size, fp)) >= 0) {
		std::string_view line = trim_store_line(buf, static_cast<size_t>(n));
		if (line.empty() || line[0] == '#')
			continue;
		fn(line);
	}
	vorn_free(buf);
	return n == -1 ? VORN_ERR_OK : static_cast<int>(n);
}

// Cuts one field off the front of rest: the text up to the next blank. Afterwards
// rest starts behind the one separator, or is empty when the line ended.
// *more tells whether the line went on after the field.
std::string_view next_store_field(std::string_view &rest, bool *more) noexcept;

// The decimal number at the start of a field, with an optional sign (as atoll
// reads it), saturated instead of overflowing; 0 when no digit follows.
[[nodiscard]] int64_t store_field_int64(std::string_view field) noexcept;

// Whether a host can be written as one field of a store line and read back as the
// same text: not empty, and no blank or control byte in it.
[[nodiscard]] bool is_writable_store_key(std::string_view key) noexcept;

// The status of a store file, fstat of an open stream; false when it cannot be had.
[[nodiscard]] bool store_file_status(FILE *fp, struct stat *st) noexcept;

// Seconds are too coarse to tell a store's own copy from a file another process
// wrote in the same second, so a store that skips re-reading an unchanged file also
// needs the file's identity (device, inode, size, nanosecond time). These remember
// it per store object, without allocating; when no slot is free nothing is
// remembered and the file is simply read again.
void remember_store_file(const void *store, const struct stat &st) noexcept;
[[nodiscard]] bool is_remembered_store_file(const void *store, const struct stat &st) noexcept;
void forget_store_file(const void *store) noexcept;

// Removing an entry from a store that shares its file with other processes leaves
// a marker: the record stays in the table with removal_marker set (and its time the
// time of removal) so that merging the file cannot bring back an older copy, until
// a save has written the file without it. The writer sets removal_written on the
// markers it leaves out; once that file is in place, those go. The Parts' own flag
// bits are the low ones, so these take the top two.
inline constexpr uint8_t removal_marker = 0x40;
inline constexpr uint8_t removal_written = 0x80;

// Removes (and frees, through the table's destructors) every entry that drop(entry)
// selects. The caller holds the store's mutex.
template <class Drop> void remove_entries_if(vorn_hashmap *table, Drop &&drop)
{
	constexpr int batch = 64; // a walk must not see the table change under it
	struct collect {
		Drop *drop;
		void *found[batch];
		int n;
		static int visit(void *ctx, const void *key, void *)
		{
			auto *c = static_cast<collect *>(ctx);
			if ((*c->drop)(key))
				c->found[c->n++] = const_cast<void *>(key);
			return c->n == batch;
		}
	};
	for (;;) {
		collect c{&drop, {}, 0};
		vorn_hashmap_browse(table, collect::visit, &c);
		for (int i = 0; i < c.n; i++)
			vorn_hashmap_remove(table, c.found[i]);
		if (c.n < batch)
			return;
	}
}

// Writes a store file: nothing at all when no entry is written (the file becomes
// empty), else the header and then each entry that keep(entry) accepts, written by
// write(fp, entry), all under the store's mutex. On success the file is flushed
// and *written receives its status (st_ino 0 when that cannot be had); returns 0,
// or -1 when a write failed.
template <class Keep, class Write>
[[nodiscard]] int write_store_table(FILE *fp, vorn_thread_mutex mutex, const vorn_hashmap *table,
	const char *header, struct stat *written, Keep &&keep, Write &&write)
{
	struct emit {
		FILE *fp;
		const char *header;
		Keep *keep;
		Write *write;
		bool header_written;
		static int visit(void *ctx, const void *key, void *)
		{
			auto *e = static_cast<emit *>(ctx);
			if (!(*e->keep)(key))
				return 0;
			// Written ahead of the first entry, so a table whose entries are all
			// left out still gives an empty file.
			if (!e->header_written) {
				fputs(e->header, e->fp);
				e->header_written = true;
			}
			(*e->write)(e->fp, key);
			return ferror(e->fp) ? -1 : 0;
		}
	} e{fp, header, &keep, &write, false};
	int failed;
	{
		mutex_lock lock(mutex);
		failed = vorn_hashmap_browse(table, emit::visit, &e);
	}
	if (failed || fflush(fp) != 0 || ferror(fp))
		return -1;
	if (!store_file_status(fp, written))
		written->st_ino = 0;
	return 0;
}

} // namespace vorn::detail

#endif
