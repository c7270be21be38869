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
void remove_entries_if(vorn_hashmap *table, bool (*drop)(const void *entry)) noexcept;

// A marker met by the writer: noted as left out of the file being written (so it
// goes once that file is in place); true for a marker, which is not written.
template <class Entry> bool leave_out_removal(Entry *e) noexcept
{
	if (!(e->flags & removal_marker))
		return false;
	e->flags |= removal_written;
	return true;
}

// A marker that a file now in place was written without.
template <class Entry> bool is_written_removal(const void *key) noexcept
{
	auto *e = static_cast<const Entry *>(key);
	return (e->flags & (removal_marker | removal_written)) == (removal_marker | removal_written);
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

// The stores that keep one table in one file (vorn_hsts_db, vorn_hpkp_db) share
// their record's fields: fname, entries, mutex and load_time. What they do alike:

// Fills the record given or a new one; nullptr without memory.
template <class Db>
[[nodiscard]] Db *init_file_store(Db *db, const char *fname, vorn_hashmap_hash_fn hash,
	vorn_hashmap_compare_fn cmp, vorn_hashmap_key_destructor destroy) noexcept
{
	owned<char> name;
	if (fname && !(name = owned<char>(vorn_strdup(fname))))
		return nullptr;
	vorn_hashmap *entries = vorn_hashmap_create(16, hash, cmp);
	if (!entries)
		return nullptr;
	Db *record = db ? db : static_cast<Db *>(vorn_malloc_fn(sizeof(Db)));
	if (!record) {
		vorn_hashmap_free(&entries);
		return nullptr;
	}
	*record = Db{};
	if (vorn_thread_mutex_init(&record->mutex)) {
		vorn_hashmap_free(&entries);
		if (!db)
			vorn_free(record);
		return nullptr;
	}
	forget_store_file(record); // an earlier store at this address read other files
	vorn_hashmap_set_key_destructor(entries, destroy);
	vorn_hashmap_set_value_destructor(entries, destroy);
	record->entries = entries;
	record->fname = name.release();
	return record;
}

template <class Db> void deinit_file_store(Db *db) noexcept
{
	if (!db)
		return;
	forget_store_file(db);
	vorn_free(db->fname);
	db->fname = nullptr;
	{
		mutex_lock lock(db->mutex);
		vorn_hashmap_free(&db->entries);
	}
	vorn_thread_mutex_destroy(&db->mutex);
}

template <class Db> void free_file_store(Db **db) noexcept
{
	if (db && *db) {
		deinit_file_store(*db);
		vorn_free(*db);
		*db = nullptr;
	}
}

template <class Db> void set_file_store_name(Db *db, const char *fname) noexcept
{
	if (!db)
		return;
	vorn_free(db->fname);
	db->fname = vorn_strdup(fname);
}

// The frame of a load callback: skips the file when it is the very one last read
// or written, else read(fp) merges it (false when it could not be read whole) and
// load_time follows the file. 0, or -1 when the file does not count as merged.
template <class Db, class Read> [[nodiscard]] int load_file_store(Db *db, FILE *fp, Read &&read)
{
	struct stat st;
	bool have_status = store_file_status(fp, &st);
	if (have_status) {
		mutex_lock lock(db->mutex);
		if (st.st_mtime == db->load_time && is_remembered_store_file(db, st))
			return 0;
	}
	bool complete = read(fp);
	mutex_lock lock(db->mutex);
	// A file not read whole must not count as merged: a save would drop what was missed.
	if (!complete || ferror(fp)) {
		db->load_time = 0;
		forget_store_file(db);
		return -1;
	}
	if (have_status) {
		db->load_time = st.st_mtime;
		remember_store_file(db, st);
	}
	return 0;
}

// After a successful save: the file in place is the store's own (so the next save
// need not merge it back), and the markers it was written without go.
template <class Entry, class Db> void file_store_saved(Db *db, const struct stat &written) noexcept
{
	mutex_lock lock(db->mutex);
	if (written.st_ino) {
		db->load_time = written.st_mtime;
		remember_store_file(db, written);
	}
	remove_entries_if(db->entries, is_written_removal<Entry>);
}

} // namespace vorn::detail

#endif
