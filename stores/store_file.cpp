// The helpers the persistent stores share: line and field reading, and the memory
// of the file each store last read or wrote.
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

void remove_entries_if(vorn_hashmap *table, bool (*drop)(const void *entry)) noexcept
{
	constexpr int batch = 64; // a walk must not see the table change under it
	struct collect {
		bool (*drop)(const void *);
		void *found[batch];
		int n;
		static int visit(void *ctx, const void *key, void *)
		{
			auto *c = static_cast<collect *>(ctx);
			if (c->drop(key))
				c->found[c->n++] = const_cast<void *>(key);
			return c->n == batch;
		}
	};
	// 130 matches go in rounds of 64, 64 and 2. A round that ends short of a full batch has walked
	// the whole table, so no match is left.
	for (;;) {
		collect c{drop, {}, 0};
		vorn_hashmap_browse(table, collect::visit, &c);
		for (int i = 0; i < c.n; i++)
			vorn_hashmap_remove(table, c.found[i]);
		if (c.n < batch)
			return;
	}
}

namespace {

struct file_identity {
	const void *store; // nullptr: slot free
	dev_t dev;
	ino_t ino;
	off_t size;
	struct timespec mtime;
};

// Applications keep a handful of stores with files; more only cost re-reads.
constexpr int identity_slots = 64;
file_identity identities[identity_slots];
std::mutex identities_lock;

bool same_file(const file_identity &id, const struct stat &st)
{
	return id.dev == st.st_dev && id.ino == st.st_ino && id.size == st.st_size &&
		id.mtime.tv_sec == st.st_mtim.tv_sec && id.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

} // namespace

void remember_store_file(const void *store, const struct stat &st) noexcept
{
	std::lock_guard<std::mutex> guard(identities_lock);
	file_identity *slot = nullptr;
	// The search goes on past a free slot, since the store may already have a later one; taking
	// the free one at once would give it two.
	for (auto &id : identities) {
		if (id.store == store) {
			slot = &id;
			break;
		}
		if (!id.store && !slot)
			slot = &id;
	}
	if (slot)
		*slot = {store, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool is_remembered_store_file(const void *store, const struct stat &st) noexcept
{
	std::lock_guard<std::mutex> guard(identities_lock);
	for (auto &id : identities)
		if (id.store == store)
			return same_file(id, st);
	return false;
}

void forget_store_file(const void *store) noexcept
{
	std::lock_guard<std::mutex> guard(identities_lock);
	for (auto &id : identities)
		if (id.store == store)
			id = {};
}

} // namespace vorn::detail
