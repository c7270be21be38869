// The helpers the persistent stores share: line and field reading, removing entries
// from a table, and the memory of the file each store last read or wrote and of
// its home file.
#include "stores/store_file.h"

#include <cstring>
#include <mutex>

namespace vorn::detail {

// Cuts store lines into fields, purges table entries and remembers which file each store last
// used. A line passes through trim_store_line, then next_store_field takes its fields and
// store_field_int64 reads the numeric ones; the views point into the caller's buffer. Trimming
// writes a NUL at the cut, so that buffer needs a byte beyond the given length. The file memory is
// one fixed array shared by the stores, keyed by store address and guarded by its own mutex.
std::string_view trim_store_line(char *line, size_t length) noexcept
{
	length = strnlen(line, length);
	size_t start = 0;
	while (start < length && is_store_space(static_cast<unsigned char>(line[start])))
		start++;
	while (length > start && (line[length - 1] == '\r' || line[length - 1] == '\n'))
		length--;
	line[length] = '\0';
	return {line + start, length - start};
}

std::string_view next_store_field(std::string_view &rest, bool *more) noexcept
{
	size_t end = 0;
	while (end < rest.size() && !is_store_space(static_cast<unsigned char>(rest[end])))
		end++;
	std::string_view field = rest.substr(0, end);
	*more = end < rest.size();
	// Just one separator goes, so "a", two blanks and "b" give three fields, the middle one empty.
	rest.remove_prefix(*more ? end + 1 : end);
	return field;
}

int64_t store_field_int64(std::string_view field) noexcept
{
	size_t i = 0;
	bool negative = false;
	if (i < field.size() && (field[i] == '+' || field[i] == '-'))
		negative = field[i++] == '-';
	uint64_t value = 0;
	constexpr uint64_t limit = static_cast<uint64_t>(INT64_MAX) + 1;
	for (; i < field.size() && is_ascii_digit(static_cast<unsigned char>(field[i])); i++) {
		value = value * 10 + static_cast<uint64_t>(field[i] - '0');
		if (value > limit) {
			value = limit;
			break;
		}
	}
	// A magnitude of 2^63 is returned as INT64_MIN directly; smaller ones can be cast and negated
	// without overflow.
	if (negative)
		return value >= limit ? INT64_MIN : -static_cast<int64_t>(value);
	return value >= limit ? INT64_MAX : static_cast<int64_t>(value);
}

bool is_writable_store_key(std::string_view key) noexcept
{
	if (key.empty())
		return false;
	// As unsigned values, bytes from 0x80 up pass; a signed char would make them negative and
	// reject them.
	for (unsigned char c : key)
		if (c <= ' ' || c == 0x7f)
			return false;
	return true;
}

bool store_file_status(FILE *fp, struct stat *st) noexcept
{
	return fstat(fileno(fp), st) == 0;
}

void remove_entries_if(vorn_hashmap *table, bool (*drop)(void *entry, const void *ctx), const void *ctx) noexcept
{
	constexpr int batch = 64; // a walk must not see the table change under it
	struct collect {
		bool (*drop)(void *, const void *);
		const void *ctx;
		void *found[batch];
		int n;
		static int visit(void *c, const void *key, void *)
		{
			auto *self = static_cast<collect *>(c);
			if (self->drop(const_cast<void *>(key), self->ctx))
				self->found[self->n++] = const_cast<void *>(key);
			return self->n == batch;
		}
	};
	for (;;) {
		collect c{drop, ctx, {}, 0};
		vorn_hashmap_browse(table, collect::visit, &c);
		for (int i = 0; i < c.n; i++)
			vorn_hashmap_remove(table, c.found[i]);
		if (c.n < batch)
			return;
	}
}

void remove_entries_if(vorn_vector *table, bool (*drop)(void *entry, const void *ctx), const void *ctx) noexcept
{
	// From the end, so that the positions still to visit do not move.
	for (int i = vorn_vector_size(table); i-- > 0;)
		if (drop(vorn_vector_get(table, i), ctx))
			vorn_vector_remove(table, i);
}

namespace {

// What is remembered of one store: the identity of the file it last read or wrote,
// and the name of its home file, as a hash.
struct store_memory {
	const void *store; // nullptr: slot free
	bool has_identity;
	dev_t dev;
	ino_t ino;
	off_t size;
	struct timespec mtime;
	bool has_home;
	uint64_t home;
};

// Applications keep a handful of stores with files; more only cost re-reads, and
// merges by union.
constexpr int memory_slots = 64;
store_memory memories[memory_slots];
std::mutex memories_lock;

bool same_file(const store_memory &m, const struct stat &st)
{
	return m.has_identity && m.dev == st.st_dev && m.ino == st.st_ino && m.size == st.st_size &&
		m.mtime.tv_sec == st.st_mtim.tv_sec && m.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// 64-bit FNV-1a: two names that differ are taken for one only by chance, 2^-64.
uint64_t name_hash(const char *name)
{
	uint64_t h = 14695981039346656037ULL;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
		h = (h ^ *p) * 1099511628211ULL;
	return h;
}

store_memory *find_memory(const void *store)
{
	for (auto &m : memories)
		if (m.store == store)
			return &m;
	return nullptr;
}

// The store's slot, taking a free one when it has none; nullptr when all are taken.
store_memory *memory_of(const void *store)
{
	if (store_memory *m = find_memory(store))
		return m;
	for (auto &m : memories)
		if (!m.store) {
			m = {};
			m.store = store;
			return &m;
		}
	return nullptr;
}

void release_if_empty(store_memory *m)
{
	if (!m->has_identity && !m->has_home)
		*m = {};
}

} // namespace

void remember_store_file(const void *store, const struct stat &st) noexcept
{
	std::lock_guard<std::mutex> guard(memories_lock);
	if (store_memory *m = memory_of(store)) {
		m->has_identity = true;
		m->dev = st.st_dev;
		m->ino = st.st_ino;
		m->size = st.st_size;
		m->mtime = st.st_mtim;
	}
}

bool is_remembered_store_file(const void *store, const struct stat &st) noexcept
{
	std::lock_guard<std::mutex> guard(memories_lock);
	const store_memory *m = find_memory(store);
	return m && same_file(*m, st);
}

void forget_store_file(const void *store) noexcept
{
	std::lock_guard<std::mutex> guard(memories_lock);
	if (store_memory *m = find_memory(store)) {
		m->has_identity = false;
		release_if_empty(m);
	}
}

bool is_store_home(const void *store, const char *fname) noexcept
{
	std::lock_guard<std::mutex> guard(memories_lock);
	const store_memory *m = find_memory(store);
	return m && m->has_home && m->home == name_hash(fname);
}

void set_store_home(const void *store, const char *fname) noexcept
{
	std::lock_guard<std::mutex> guard(memories_lock);
	if (store_memory *m = memory_of(store)) {
		m->has_home = true;
		m->home = name_hash(fname);
	}
}

void forget_store(const void *store) noexcept
{
	std::lock_guard<std::mutex> guard(memories_lock);
	if (store_memory *m = find_memory(store))
		*m = {};
}

} // namespace vorn::detail
