// The TLS session cache: resumption data per server host in a hash table under the
// cache's mutex, loaded from and saved to its text file through the locked update.
#include "stores/store_file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace vorn::detail;

namespace {

constexpr size_t stack_base64_bytes = 1024;              // session data up to 765 bytes needs no heap
constexpr size_t logged_line_bytes = 256;                // how much of a bad line the report shows

int64_t now_seconds()
{
	return static_cast<int64_t>(time(nullptr));
}

unsigned int tls_session_hash(const void *key)
{
	const auto *rec = static_cast<const vorn_tls_session *>(key);
	uint32_t h = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(rec->host); *p; p++)
		h = h * 101 + *p;
	return h;
}

int tls_session_compare(const void *a, const void *b)
{
	return std::strcmp(static_cast<const vorn_tls_session *>(a)->host,
		static_cast<const vorn_tls_session *>(b)->host);
}

void free_record(void *p)
{
	vorn_tls_session_free(static_cast<vorn_tls_session *>(p));
}

// The records the cache holds carry the frame's merge state behind the public
// fields. A removed host's record stays as a marker (store_file.h), without data,
// whose `created` is the time of removal; lookups see it as expired.
struct session_entry {
	vorn_tls_session rec;
	uint8_t state;
};

constexpr const merge_bits &bits = table_merge_bits;

session_entry *entry_of(vorn_tls_session *rec)
{
	return reinterpret_cast<session_entry *>(rec);
}

uint8_t *entry_state(void *entry)
{
	return &static_cast<session_entry *>(entry)->state;
}

constexpr merge_kind session_kind{bits, entry_state, nullptr, nullptr};

bool is_removed(const vorn_tls_session *rec)
{
	return is_removal_marker(reinterpret_cast<const session_entry *>(rec)->state, bits);
}

// A record handed to the cache, grown to carry the state (records the library made
// already have the room); nullptr without memory, the record then freed.
session_entry *adopt(vorn_tls_session *rec)
{
	auto *e = static_cast<session_entry *>(vorn_realloc_fn(rec, sizeof(session_entry)));
	if (!e) {
		vorn_tls_session_free(rec);
		return nullptr;
	}
	e->state = 0;
	return e;
}

void set_lifetime(vorn_tls_session *rec, int64_t maxage)
{
	if (static_cast<uint64_t>(maxage) - 1 < static_cast<uint64_t>(store_max_lifetime) &&
		static_cast<uint64_t>(rec->created) <= static_cast<uint64_t>(store_max_lifetime)) {
		rec->maxage = maxage;
		rec->expires = rec->created + maxage;
	} else {
		rec->maxage = 0;
		rec->expires = 0;
	}
}

vorn_tls_session *find(const vorn_tls_session_db *db, const char *host)
{
	vorn_tls_session key = {};
	key.host = const_cast<char *>(host);
	void *found = nullptr;
	if (!vorn_hashmap_get(db->entries, &key, &found))
		return nullptr;
	return static_cast<vorn_tls_session *>(found);
}

// Puts e into the table; false (and e freed) without memory.
bool put(vorn_tls_session_db *db, session_entry *e)
{
	vorn_debug_printf("add TLS session data for %s (maxage=%lld, size=%zu)\n", e->rec.host,
		static_cast<long long>(e->rec.maxage), e->rec.data_size);
	if (!put_own_entry(db->entries, e, free_record))
		return false;
	db->flags |= VORN_TLS_SESSION_DB_CHANGED;
	return true;
}

// Replaces the table's entry of e's host (if any) by e.
bool replace(vorn_tls_session_db *db, vorn_tls_session *old, session_entry *e)
{
	if (old) {
		vorn_debug_printf("found TLS session data for %s\n", old->host);
		if (vorn_hashmap_remove(db->entries, old))
			vorn_debug_printf("removed TLS session data for %s\n", e->rec.host);
	}
	return put(db, e);
}

// The add rule of a caller, with the cache's mutex held; e is consumed.
void add_locked(vorn_tls_session_db *db, session_entry *e)
{
	vorn_tls_session *old = find(db, e->rec.host);
	if (e->rec.maxage == 0) {
		if (old && !is_removed(old)) {
			db->flags |= VORN_TLS_SESSION_DB_CHANGED;
			vorn_debug_printf("removed TLS session data for %s\n", e->rec.host);
		}
		if (old) {
			session_entry *marker = entry_of(old);
			if (!is_removed(old) || old->created < e->rec.created)
				old->created = e->rec.created;
			vorn_free(old->data);
			old->data = nullptr;
			old->data_size = 0;
			old->maxage = old->expires = 0;
			changed_here(marker->state, bits, true);
			vorn_tls_session_free(&e->rec);
			return;
		}
		changed_here(e->state, bits, true);
		e->rec.expires = 0;
		put_own_entry(db->entries, e, free_record); // without memory only the removal marker is lost
		return;
	}
	changed_here(e->state, bits);
	replace(db, old, e);
}

// The add rule of the file reader, with the cache's mutex held; e is consumed. The
// file is the truth for an entry left alone here; a record changed here is replaced
// only by a file record obtained no earlier (a removal: obtained later).
bool merge_locked(vorn_tls_session_db *db, session_entry *e)
{
	vorn_tls_session *old = find(db, e->rec.host);
	if (old && is_local(entry_of(old)->state, bits) &&
		(is_removed(old) ? old->created >= e->rec.created : old->created > e->rec.created)) {
		seen_in_file(entry_of(old)->state, bits);
		vorn_tls_session_free(&e->rec);
		return true;
	}
	taken_from_file(e->state, bits);
	return replace(db, old, e);
}

// A field's number as atoll reads it; outside 0 to 2^62 - 2 it counts as 0.
int64_t field_number(std::string_view field)
{
	int64_t v = store_field_int64(field);
	return v < 0 || v > store_max_lifetime ? 0 : v;
}

enum class line_result { entry, dropped, malformed, no_memory };

// One line of the file; with line_result::entry the parsed record (owned by the
// caller). *shown is how much of the line a report may show, since session data is
// a secret.
line_result parse_line(std::string_view line, int64_t now, session_entry **out, size_t *shown)
{
	std::string_view rest = line;
	bool more;
	std::string_view host = next_store_field(rest, &more);
	if (!more)
		return line_result::malformed;
	int64_t created = field_number(next_store_field(rest, &more));
	if (!more)
		return line_result::malformed;
	int64_t maxage = field_number(next_store_field(rest, &more));
	*shown = static_cast<size_t>(rest.data() - line.data()) - (more ? 1 : 0);
	int64_t expires = maxage ? created + maxage : 0;
	if (expires < now)
		return line_result::dropped;
	if (!more)
		return line_result::malformed;
	std::string_view text = next_store_field(rest, &more);

	owned<char> data(static_cast<char *>(vorn_malloc_fn(vorn_base64_get_decoded_length(text.size()))));
	if (!data)
		return line_result::no_memory;
	size_t size = vorn_base64_decode(data.get(), text.data(), text.size());
	auto *e = static_cast<session_entry *>(vorn_calloc_fn(1, sizeof(session_entry)));
	if (!e)
		return line_result::no_memory;
	e->rec.host = vorn_strmemdup(host.data(), host.size());
	if (!e->rec.host) {
		vorn_free(e);
		return line_result::no_memory;
	}
	e->rec.created = created;
	e->rec.maxage = maxage;
	e->rec.expires = expires;
	e->rec.data = data.release();
	e->rec.data_size = size;
	*out = e;
	return line_result::entry;
}

constexpr const char file_header[] = "#TLSSession 1.0 file\n"
				     "#Generated by libvorn 2.2.0. Edit at your own risk.\n"
				     "#<hostname>  <created> <max-age> <session data>\n\n";

// The context of one load or save.
struct update_context {
	vorn_tls_session_db *db;
	const char *fname;
	struct stat written; // the new file's status after a save
	int saved;           // entries written
	bool was_changed;    // `changed` before the save cleared it
};

int tls_session_db_load_entries(void *context, FILE *fp)
{
	auto *u = static_cast<update_context *>(context);
	vorn_tls_session_db *db = u->db;
	int64_t now = now_seconds();
	return load_file_store(db, u->fname, session_kind, fp, [db, now](FILE *in) {
		// Without memory for an entry the file is not read whole: a save would then
		// drop what was skipped.
		bool whole = true;
		int rc = for_each_store_line(in, [&](std::string_view line) {
			if (!whole)
				return;
			session_entry *e = nullptr;
			size_t shown = line.size();
			switch (parse_line(line, now, &e, &shown)) {
			case line_result::entry:
				break;
			case line_result::malformed:
				vorn_error_printf(_("Failed to parse TLS session line '%.*s'\n"),
					static_cast<int>(shown < logged_line_bytes ? shown : logged_line_bytes), line.data());
				return;
			case line_result::dropped:
				return;
			case line_result::no_memory:
				whole = false;
				return;
			}
			mutex_lock lock(db->mutex);
			bool was_empty = vorn_hashmap_size(db->entries) == 0;
			whole = merge_locked(db, e);
			if (was_empty)
				db->flags &= static_cast<uint8_t>(~VORN_TLS_SESSION_DB_CHANGED);
		});
		return whole && rc == 0;
	});
}

// One line of the file; false when it could not be written whole.
bool tls_session_db_write_entry(FILE *fp, const vorn_tls_session *rec)
{
	char local[stack_base64_bytes];
	size_t need = vorn_base64_get_encoded_length(rec->data_size);
	owned<char> heap;
	char *text = local;
	if (need > sizeof local) {
		heap.reset(static_cast<char *>(vorn_malloc_fn(need)));
		if (!heap) {
			vorn_error_printf(_("Failed to allocate %zu bytes\n"), need);
			return false;
		}
		text = heap.get();
	}
	vorn_base64_encode(text, rec->data, rec->data_size);
	return vorn_fprintf(fp, "%s %lld %lld %s\n", rec->host, static_cast<long long>(rec->created),
		static_cast<long long>(rec->maxage), text) >= 0;
}

int tls_session_db_save_entries(void *context, FILE *fp)
{
	auto *u = static_cast<update_context *>(context);
	u->saved = 0;
	return write_store_table(fp, u->db->mutex, u->db->entries, session_kind, file_header, &u->written,
		[](const void *key) {
			// A host with blanks would be read back as other fields.
			const char *host = static_cast<const vorn_tls_session *>(key)->host;
			return is_writable_store_key(host);
		},
		[u](FILE *out, const void *key) {
			u->saved++;
			return tls_session_db_write_entry(out, static_cast<const vorn_tls_session *>(key));
		},
		// In the same step as the walk: a session added after it sets `changed` again.
		[u] {
			u->was_changed = u->db->flags & VORN_TLS_SESSION_DB_CHANGED;
			u->db->flags &= static_cast<uint8_t>(~VORN_TLS_SESSION_DB_CHANGED);
		});
}

} // namespace

extern "C" {

VORN_API vorn_tls_session *vorn_tls_session_init(vorn_tls_session *session)
{
	if (!session) {
		// Room for the cache's state, so that adding the record needs no other block.
		session = static_cast<vorn_tls_session *>(vorn_malloc_fn(sizeof(session_entry)));
		if (!session)
			return nullptr;
	}
	std::memset(session, 0, sizeof *session);
	session->created = now_seconds();
	return session;
}

VORN_API void vorn_tls_session_deinit(vorn_tls_session *session)
{
	if (!session)
		return;
	vorn_free(session->host);
	session->host = nullptr;
	vorn_free(session->data);
	session->data = nullptr;
}

VORN_API void vorn_tls_session_free(vorn_tls_session *session)
{
	if (session) {
		vorn_tls_session_deinit(session);
		vorn_free(session);
	}
}

VORN_API vorn_tls_session *vorn_tls_session_new(const char *host, int64_t maxage, const void *data,
	size_t data_size)
{
	if (!host)
		return nullptr;
	auto *rec = static_cast<vorn_tls_session *>(vorn_calloc_fn(1, sizeof(session_entry)));
	if (!rec)
		return nullptr;
	rec->created = now_seconds();
	rec->host = vorn_strdup(host);
	rec->data = vorn_memdup(data, data_size);
	// A record without its host or data must never reach a table.
	if (!rec->host || (!rec->data && data_size)) {
		vorn_tls_session_free(rec);
		return nullptr;
	}
	rec->data_size = data_size;
	set_lifetime(rec, maxage);
	return rec;
}

VORN_API int vorn_tls_session_get(vorn_tls_session_db *db, const char *host, void **data, size_t *size)
{
	if (!db || !host)
		return 1;
	int64_t now = now_seconds();
	mutex_lock lock(db->mutex);
	const vorn_tls_session *rec = find(db, host);
	// A removal marker's expiry is 0, long past.
	if (!rec || rec->expires < now)
		return 1;
	if (data) {
		void *copy = vorn_memdup(rec->data, rec->data_size);
		if (!copy)
			return 1;
		*data = copy;
	}
	if (size)
		*size = rec->data_size;
	return 0;
}

VORN_API vorn_tls_session_db *vorn_tls_session_db_init(vorn_tls_session_db *db)
{
	vorn_hashmap *entries = vorn_hashmap_create(16, tls_session_hash, tls_session_compare);
	if (!entries)
		return nullptr;
	bool allocated = !db;
	if (!db) {
		db = static_cast<vorn_tls_session_db *>(vorn_malloc_fn(sizeof(vorn_tls_session_db)));
		if (!db) {
			vorn_hashmap_free(&entries);
			return nullptr;
		}
	}
	std::memset(db, 0, sizeof *db);
	forget_store(db); // an earlier cache at this address read other files
	vorn_hashmap_set_key_destructor(entries, free_record);
	vorn_hashmap_set_value_destructor(entries, free_record);
	db->entries = entries;
	// A cache without its mutex would change its table unguarded.
	if (vorn_thread_mutex_init(&db->mutex) != 0) {
		vorn_hashmap_free(&db->entries);
		if (allocated)
			vorn_free(db);
		return nullptr;
	}
	return db;
}

VORN_API void vorn_tls_session_db_deinit(vorn_tls_session_db *db)
{
	if (!db)
		return;
	{
		mutex_lock lock(db->mutex);
		vorn_hashmap_free(&db->entries);
	}
	forget_store(db);
	vorn_thread_mutex_destroy(&db->mutex);
}

VORN_API void vorn_tls_session_db_free(vorn_tls_session_db **db)
{
	if (db && *db) {
		vorn_tls_session_db_deinit(*db);
		vorn_free(*db);
		*db = nullptr;
	}
}

VORN_API void vorn_tls_session_db_add(vorn_tls_session_db *db, vorn_tls_session *session)
{
	if (!db || !session)
		return;
	session_entry *e = adopt(session);
	if (!e)
		return;
	mutex_lock lock(db->mutex);
	add_locked(db, e);
}

VORN_API int vorn_tls_session_db_load(vorn_tls_session_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return 0;
	update_context u{db, fname, {}, 0, false};
	if (vorn_update_file(fname, tls_session_db_load_entries, nullptr, &u)) {
		vorn_error_printf(_("Failed to read TLS session data\n"));
		return -1;
	}
	vorn_debug_printf("Fetched TLS session data from '%s'\n", fname);
	return 0;
}

VORN_API int vorn_tls_session_db_save(vorn_tls_session_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return -1;
	update_context u{db, fname, {}, 0, false};
	int rc = vorn_update_file(fname, tls_session_db_load_entries, tls_session_db_save_entries, &u);
	file_store_saved(db, fname, session_kind, rc == 0, u.written);
	if (rc) {
		// The table may not have reached the file: what was changed stays so.
		if (u.was_changed) {
			mutex_lock lock(db->mutex);
			db->flags |= VORN_TLS_SESSION_DB_CHANGED;
		}
		vorn_error_printf(_("Failed to write TLS session file '%s'\n"), fname);
		return -1;
	}
	int n = u.saved;
	if (n > 0)
		vorn_debug_printf("Saved %d TLS session entr%s into '%s'\n", n, n == 1 ? "y" : "ies", fname);
	else
		vorn_debug_printf("No TLS session entries to save. Table is empty.\n");
	return 0;
}

VORN_API int vorn_tls_session_db_changed(const vorn_tls_session_db *db)
{
	return db && (db->flags & VORN_TLS_SESSION_DB_CHANGED) ? 1 : 0;
}

} // extern "C"
