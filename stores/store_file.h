// What the persistent stores share: reading the lines and fields of their text
// files, merging a file that other processes share into a table, writing a table
// under its mutex behind the three header lines, and the memory of which file a
// store last read or wrote.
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

// ---- A file that several processes share ----
//
// At every read of a store file (a load, and the merge that starts a save) the file
// is the truth for each entry this process did not add, change or remove since it
// last read the file: such a clean entry takes the file's values, and one that the
// file no longer holds goes, since another process removed it. What this process
// changed is local: the store's own rule merges it with the file's copy, and it
// stays local until a save has put it in the file. A removal is a local marker
// entry, which lookups pass over and writers leave out, until a file without the
// entry is in place.
//
// The truth holds for the file that the clean entries came from, the store's home
// file (known by name). Reading another file adds its entries and makes the clean
// entries it lacks local, so that a save there writes them too: moving a store from
// one file to another loses nothing.

// The home file of a store (any key the store owns), by name: whether fname is it,
// and making it so. When no slot is free no home is known, and every file counts
// as another one (a save then merges by union).
[[nodiscard]] bool is_store_home(const void *store, const char *fname) noexcept;
void set_store_home(const void *store, const char *fname) noexcept;
// Everything remembered for a store, at its set-up and teardown.
void forget_store(const void *store) noexcept;

// The bits of one byte of each entry that the frame keeps; the Parts' own flag bits
// are the low ones.
struct merge_bits {
	uint8_t local;   // changed here and not yet in a file in place
	uint8_t removal; // a removal marker (local too); 0 in a store without markers
	uint8_t mark;    // met in the file being read, or walked by the save being written
};

// The bits of the hash-table stores.
inline constexpr merge_bits table_merge_bits{0x20, 0x40, 0x80};

// How the frame reaches the entries of one store.
struct merge_kind {
	merge_bits bits;
	uint8_t *(*state)(void *entry);
	// Whether the file can hold the entry at all; nullptr: every entry. A file says
	// nothing about an entry it cannot hold, so merges leave such an entry alone.
	bool (*file_holds)(const void *entry, const void *store);
	// For a store without marker bits: whether a walked entry is a removal (an
	// expired cookie), which goes once the file without it is in place.
	bool (*is_removal)(const void *entry);
};

constexpr bool is_local(uint8_t state, const merge_bits &b) noexcept
{
	return state & b.local;
}

constexpr bool is_removal_marker(uint8_t state, const merge_bits &b) noexcept
{
	return state & b.removal;
}

// A change made here (a removal when removal is set). It also undoes the mark of a
// save in progress, which must not count the entry as written any more.
inline void changed_here(uint8_t &state, const merge_bits &b, bool removal = false) noexcept
{
	state = static_cast<uint8_t>((state & ~(b.mark | b.removal)) | b.local | (removal ? b.removal : 0));
}

// The entry now holds what the file being read holds.
inline void taken_from_file(uint8_t &state, const merge_bits &b) noexcept
{
	state = static_cast<uint8_t>((state & ~(b.local | b.removal)) | b.mark);
}

// Met in the file being read, whichever copy won.
inline void seen_in_file(uint8_t &state, const merge_bits &b) noexcept
{
	state |= b.mark;
}

// Puts a record that is its own key into a table; without memory the record is
// released with destroy and the result is false.
template <class Entry, class Destroy> bool put_own_entry(vorn_hashmap *table, Entry *e, Destroy destroy) noexcept
{
	if (vorn_hashmap_put(table, e, e) >= 0)
		return true;
	destroy(e);
	return false;
}

// Calls fn(entry) for each entry of a table (a hash table or a vector). The caller
// holds the store's mutex.
template <class Fn> void for_each_entry(vorn_hashmap *table, Fn &&fn)
{
	struct visitor {
		Fn *fn;
		static int visit(void *ctx, const void *key, void *)
		{
			(*static_cast<visitor *>(ctx)->fn)(const_cast<void *>(key));
			return 0;
		}
	} v{&fn};
	vorn_hashmap_browse(table, visitor::visit, &v);
}

template <class Fn> void for_each_entry(vorn_vector *table, Fn &&fn)
{
	int n = vorn_vector_size(table);
	for (int i = 0; i < n; i++)
		fn(vorn_vector_get(table, i));
}

// Removes (and frees, through the table's destructors) the entries that
// drop(entry, ctx) selects. The caller holds the store's mutex.
void remove_entries_if(vorn_hashmap *table, bool (*drop)(void *entry, const void *ctx), const void *ctx) noexcept;
void remove_entries_if(vorn_vector *table, bool (*drop)(void *entry, const void *ctx), const void *ctx) noexcept;

// What one merge needs to know at its end.
struct merge_end {
	const merge_kind *kind;
	const void *store; // for kind->file_holds
	bool home;         // the file read was the store's home file
	bool complete;     // and it was read whole
};

inline bool holds(const merge_end &m, const void *entry)
{
	return !m.kind->file_holds || m.kind->file_holds(entry, m.store);
}

// After a file was read into the table (the caller holds the store's mutex): clean
// entries the home file no longer holds go; after reading another file they become
// local. A home file not read whole tells nothing about what it lacks.
template <class Table> void finish_file_merge(Table *table, const merge_end &m)
{
	const merge_bits &b = m.kind->bits;
	if (m.home && m.complete)
		remove_entries_if(table, [](void *e, const void *ctx) {
			auto &end = *static_cast<const merge_end *>(ctx);
			uint8_t s = *end.kind->state(e);
			return !(s & (end.kind->bits.local | end.kind->bits.mark)) && holds(end, e);
		}, &m);
	for_each_entry(table, [&](void *e) {
		uint8_t &s = *m.kind->state(e);
		if (!m.home && !(s & (b.local | b.mark)) && holds(m, e))
			s |= b.local;
		s = static_cast<uint8_t>(s & ~b.mark);
	});
}

inline bool is_walked_removal(const merge_kind &kind, void *e)
{
	uint8_t s = *kind.state(e);
	if (!(s & kind.bits.mark))
		return false;
	return kind.is_removal ? kind.is_removal(e) : is_removal_marker(s, kind.bits);
}

// After a save to fname (the caller holds the store's mutex): what it walked is in
// the file now in place, or rightly left out of it, so it is clean, the removals it
// left out go, and fname is the store's home. After a failed save only the marks go.
template <class Table>
void finish_file_save(const void *store, const char *fname, Table *table, const merge_kind &kind, bool saved)
{
	const merge_bits &b = kind.bits;
	if (saved) {
		set_store_home(store, fname);
		remove_entries_if(table, [](void *e, const void *ctx) {
			return is_walked_removal(*static_cast<const merge_kind *>(ctx), e);
		}, &kind);
	}
	uint8_t clear = saved ? static_cast<uint8_t>(b.local | b.mark) : b.mark;
	for_each_entry(table, [&](void *e) {
		uint8_t &s = *kind.state(e);
		if (s & b.mark)
			s = static_cast<uint8_t>(s & ~clear);
	});
}

// Reads a store file into its table: read() merges each of the file's entries (with
// taken_from_file or seen_in_file) and returns false when the file could not be read
// whole; then the clean entries follow the file, which becomes the store's home.
// The update routine's lock keeps other reads and saves of the file away meanwhile.
template <class Table, class Read>
[[nodiscard]] bool merge_store_file(const void *store, const char *fname, vorn_thread_mutex mutex,
	Table *table, const merge_kind &kind, Read &&read)
{
	bool home = is_store_home(store, fname);
	bool complete = read();
	{
		mutex_lock lock(mutex);
		finish_file_merge(table, merge_end{&kind, store, home, complete});
	}
	// After another file, every clean entry is now one of the file just read.
	if (!home)
		set_store_home(store, fname);
	return complete;
}

// Writes a store file: nothing at all when no entry is written (the file becomes
// empty), else the header and then each entry that keep(entry) accepts, written by
// write(fp, entry) (false when it could not write the whole entry), all under the
// store's mutex; removal markers are left out. Each entry written, and each marker,
// is marked as walked (finish_file_save). Then, in the same hold of the mutex,
// done() runs. On success the file is flushed and *written receives its status
// (st_ino 0 when that cannot be had); returns 0, or -1 when a write failed.
template <class Keep, class Write, class Done>
[[nodiscard]] int write_store_table(FILE *fp, vorn_thread_mutex mutex, vorn_hashmap *table,
	const merge_kind &kind, const char *header, struct stat *written, Keep &&keep, Write &&write,
	Done &&done)
{
	struct emit {
		FILE *fp;
		const merge_kind *kind;
		const char *header;
		Keep *keep;
		Write *write;
		bool header_written;
		static int visit(void *ctx, const void *key, void *)
		{
			auto *e = static_cast<emit *>(ctx);
			uint8_t &state = *e->kind->state(const_cast<void *>(key));
			if (is_removal_marker(state, e->kind->bits)) {
				state |= e->kind->bits.mark;
				return 0;
			}
			if (!(*e->keep)(key))
				return 0;
			// Written ahead of the first entry, so a table whose entries are all
			// left out still gives an empty file.
			if (!e->header_written) {
				fputs(e->header, e->fp);
				e->header_written = true;
			}
			if (!(*e->write)(e->fp, key) || ferror(e->fp))
				return -1;
			state |= e->kind->bits.mark;
			return 0;
		}
	} e{fp, &kind, header, &keep, &write, false};
	int failed;
	{
		mutex_lock lock(mutex);
		failed = vorn_hashmap_browse(table, emit::visit, &e);
		if (!failed)
			done();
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
	forget_store(record); // an earlier store at this address read other files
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
	forget_store(db);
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

// The frame of a load callback of the stores with a load_time (these two and the
// TLS session cache): skips the file when it is the very one last read or written,
// else merges it (merge_store_file; read(fp) is false when the file could not be
// read whole) and load_time follows the file. 0, or -1 when the file does not count
// as read.
template <class Db, class Read>
[[nodiscard]] int load_file_store(Db *db, const char *fname, const merge_kind &kind, FILE *fp, Read &&read)
{
	struct stat st;
	bool have_status = store_file_status(fp, &st);
	if (have_status) {
		mutex_lock lock(db->mutex);
		if (st.st_mtime == db->load_time && is_remembered_store_file(db, st))
			return 0;
	}
	bool complete = merge_store_file(db, fname, db->mutex, db->entries, kind,
		[&] { return read(fp) && !ferror(fp); });
	mutex_lock lock(db->mutex);
	// A file not read whole must not count as merged: a save would drop what was missed.
	if (!complete) {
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

// After a save, whether it succeeded or not (finish_file_save); a file in place is
// the store's own, so the next save need not merge it back.
template <class Db>
void file_store_saved(Db *db, const char *fname, const merge_kind &kind, bool saved, const struct stat &written) noexcept
{
	mutex_lock lock(db->mutex);
	if (saved && written.st_ino) {
		db->load_time = written.st_mtime;
		remember_store_file(db, written);
	}
	finish_file_save(db, fname, db->entries, kind, saved);
}

} // namespace vorn::detail

#endif
