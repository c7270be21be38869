// The TLS session cache: resumption data per server host in a hash table under the
// cache's mutex, loaded from and saved to its text file through the locked update.
#include "core/internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

using namespace vorn::detail;

namespace {

constexpr int64_t max_age_limit = 4611686018427387902LL; // 2^62 - 2: created + maxage cannot overflow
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

void set_lifetime(vorn_tls_session *rec, int64_t maxage)
{
	if (static_cast<uint64_t>(maxage) - 1 < static_cast<uint64_t>(max_age_limit) &&
		static_cast<uint64_t>(rec->created) <= static_cast<uint64_t>(max_age_limit)) {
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

// The add rule, with the cache's mutex held. A record from the file (merge) never
// replaces an entry that was obtained later.
void add_locked(vorn_tls_session_db *db, vorn_tls_session *rec, bool merge)
{
	if (rec->maxage == 0) {
		if (vorn_hashmap_remove(db->entries, rec)) {
			db->flags |= VORN_TLS_SESSION_DB_CHANGED;
			vorn_debug_printf("removed TLS session data for %s\n", rec->host);
		}
		vorn_tls_session_free(rec);
		return;
	}
	if (vorn_tls_session *old = find(db, rec->host)) {
		if (merge && old->created > rec->created) {
			vorn_tls_session_free(rec);
			return;
		}
		vorn_debug_printf("found TLS session data for %s\n", old->host);
		if (vorn_hashmap_remove(db->entries, old))
			vorn_debug_printf("removed TLS session data for %s\n", rec->host);
	}
	vorn_debug_printf("add TLS session data for %s (maxage=%lld, size=%zu)\n", rec->host,
		static_cast<long long>(rec->maxage), rec->data_size);
	if (vorn_hashmap_put(db->entries, rec, rec) < 0) {
		vorn_tls_session_free(rec);
		return;
	}
	db->flags |= VORN_TLS_SESSION_DB_CHANGED;
}

// Reads a field's number as atoll would, outside 0 to 2^62 - 2 giving 0.
int64_t field_number(const char *s)
{
	errno = 0;
	long long v = std::strtoll(s, nullptr, 10);
	if (errno == ERANGE || v < 0 || v > max_age_limit)
		return 0;
	return v;
}

bool is_space(unsigned char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The field starting at p, cut at the next blank; *next is past the separator, or
// nullptr when the line ends with this field.
char *cut_field(char *p, char **next)
{
	char *end = p;
	while (*end && !is_space(static_cast<unsigned char>(*end)))
		end++;
	if (*end) {
		*end = 0;
		*next = end + 1;
	} else {
		*next = nullptr;
	}
	return p;
}

// One line of the file; the parsed record (owned by the caller), nullptr when the line is
// dropped. *malformed tells a bad line from an expired one.
vorn_tls_session *parse_line(char *line, int64_t now, bool *malformed)
{
	*malformed = true;
	char *next;
	char *host = cut_field(line, &next);
	if (!next)
		return nullptr;
	char *created_text = cut_field(next, &next);
	if (!next)
		return nullptr;
	int64_t created = field_number(created_text);
	char *maxage_text = cut_field(next, &next);
	int64_t maxage = field_number(maxage_text);
	int64_t expires = maxage ? created + maxage : 0;
	if (expires < now) {
		*malformed = false;
		return nullptr;
	}
	if (!next)
		return nullptr;
	char *data_text = cut_field(next, &next);

	size_t len = std::strlen(data_text);
	owned<char> data(static_cast<char *>(vorn_malloc_fn(vorn_base64_get_decoded_length(len))));
	if (!data)
		return nullptr;
	size_t size = vorn_base64_decode(data.get(), data_text, len);
	auto *rec = static_cast<vorn_tls_session *>(vorn_calloc_fn(1, sizeof(vorn_tls_session)));
	if (!rec)
		return nullptr;
	rec->host = vorn_strdup(host);
	if (!rec->host) {
		vorn_free(rec);
		return nullptr;
	}
	rec->created = created;
	rec->maxage = maxage;
	rec->expires = expires;
	rec->data = data.release();
	rec->data_size = size;
	*malformed = false;
	return rec;
}

// The line as far as a report may show it: session data is a secret, so the
// report stops before the fourth field.
void report_malformed(const char *line)
{
	char shown[logged_line_bytes];
	size_t n = 0;
	int fields = 0;
	for (const char *p = line; *p && n + 1 < sizeof shown; p++) {
		if (is_space(static_cast<unsigned char>(*p)) && ++fields == 3)
			break;
		shown[n++] = *p;
	}
	shown[n] = 0;
	vorn_error_printf(_("Failed to parse TLS session line '%s'\n"), shown);
}

// The file's modification time as the store remembers it. A time in the current
// second is not remembered: another writer may still change the file within it.
int64_t remembered_mtime(time_t mtime)
{
	return static_cast<int64_t>(mtime) < now_seconds() ? static_cast<int64_t>(mtime) : 0;
}

// The context of one load or save.
struct update_context {
	vorn_tls_session_db *db;
	int64_t saved_mtime; // what the save wrote, to remember once the file is in place
};

int tls_session_db_load_entries(void *context, FILE *fp)
{
	vorn_tls_session_db *db = static_cast<update_context *>(context)->db;
	int64_t now = now_seconds();
	struct stat st;
	if (fstat(fileno(fp), &st) == 0) {
		if (db->load_time && static_cast<int64_t>(st.st_mtime) == db->load_time)
			return 0;
		db->load_time = remembered_mtime(st.st_mtime);
	}

	char *buf = nullptr;
	size_t bufsize = 0;
	ssize_t len;
	while ((len = vorn_getline(&buf, &bufsize, fp)) >= 0) {
		char *line = buf;
		while (is_space(static_cast<unsigned char>(*line)))
			line++;
		if (!*line || *line == '#')
			continue;
		char *end = line + std::strlen(line);
		while (end > line && (end[-1] == '\r' || end[-1] == '\n'))
			*--end = 0;
		owned<char> saved(vorn_strdup(line));
		bool malformed;
		vorn_tls_session *rec = parse_line(line, now, &malformed);
		if (!rec) {
			if (malformed)
				report_malformed(saved ? saved.get() : "");
			continue;
		}
		mutex_lock lock(db->mutex);
		bool was_empty = vorn_hashmap_size(db->entries) == 0;
		add_locked(db, rec, true);
		if (was_empty)
			db->flags &= static_cast<uint8_t>(~VORN_TLS_SESSION_DB_CHANGED);
	}
	vorn_free(buf);
	if (len != -1 || ferror(fp)) {
		db->load_time = 0;
		return -1;
	}
	return 0;
}

struct write_state {
	FILE *fp;
};

int tls_session_db_write_entry(void *ctx, const void *key, void *)
{
	auto *w = static_cast<write_state *>(ctx);
	const auto *rec = static_cast<const vorn_tls_session *>(key);
	char local[stack_base64_bytes];
	size_t need = vorn_base64_get_encoded_length(rec->data_size);
	owned<char> heap;
	char *text = local;
	if (need > sizeof local) {
		heap.reset(static_cast<char *>(vorn_malloc_fn(need)));
		if (!heap) {
			vorn_error_printf(_("Failed to allocate %zu bytes\n"), need);
			return 0;
		}
		text = heap.get();
	}
	vorn_base64_encode(text, rec->data, rec->data_size);
	vorn_fprintf(w->fp, "%s %lld %lld %s\n", rec->host, static_cast<long long>(rec->created),
		static_cast<long long>(rec->maxage), text);
	return 0;
}

// The modification time of the new file, read under the update's file lock so that
// no other writer can come between.
void note_saved_mtime(update_context *u, FILE *fp)
{
	struct stat st;
	u->saved_mtime = fflush(fp) == 0 && fstat(fileno(fp), &st) == 0 ? remembered_mtime(st.st_mtime) : 0;
}

int tls_session_db_save_entries(void *context, FILE *fp)
{
	auto *u = static_cast<update_context *>(context);
	vorn_tls_session_db *db = u->db;
	mutex_lock lock(db->mutex);
	if (vorn_hashmap_size(db->entries) == 0) {
		note_saved_mtime(u, fp);
		return 0;
	}
	fputs("#TLSSession 1.0 file\n", fp);
	fputs("#Generated by libvorn 2.2.0. Edit at your own risk.\n", fp);
	fputs("#<hostname>  <created> <max-age> <session data>\n\n", fp);
	write_state w{fp};
	vorn_hashmap_browse(db->entries, tls_session_db_write_entry, &w);
	if (ferror(fp))
		return -1;
	note_saved_mtime(u, fp);
	return 0;
}

} // namespace

extern "C" {

VORN_API vorn_tls_session *vorn_tls_session_init(vorn_tls_session *session)
{
	if (!session) {
		session = static_cast<vorn_tls_session *>(vorn_malloc_fn(sizeof(vorn_tls_session)));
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
	auto *rec = static_cast<vorn_tls_session *>(vorn_calloc_fn(1, sizeof(vorn_tls_session)));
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
	mutex_lock lock(db->mutex);
	add_locked(db, session, false);
}

VORN_API int vorn_tls_session_db_load(vorn_tls_session_db *db, const char *fname)
{
	if (!db || !fname || !*fname)
		return 0;
	update_context u{db, 0};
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
	update_context u{db, 0};
	if (vorn_update_file(fname, tls_session_db_load_entries, tls_session_db_save_entries, &u)) {
		vorn_error_printf(_("Failed to write TLS session file '%s'\n"), fname);
		return -1;
	}
	// The file now holds our table: the next save need not merge it back.
	db->load_time = u.saved_mtime;
	int n;
	{
		mutex_lock lock(db->mutex);
		n = vorn_hashmap_size(db->entries);
		db->flags &= static_cast<uint8_t>(~VORN_TLS_SESSION_DB_CHANGED);
	}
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
