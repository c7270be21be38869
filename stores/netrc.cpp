// The .netrc table: login credentials per host, read from files in the .netrc
// layout. Only read, never written; no lock (loaded before it is shared).
#include "stores/store_file.h"

#include <cstring>

namespace {

using namespace vorn::detail;

constexpr int initial_buckets = 16;

unsigned int netrc_hash(const void *key)
{
	unsigned int h = 0;
	for (auto *p = reinterpret_cast<const unsigned char *>(static_cast<const vorn_netrc *>(key)->host); *p; p++)
		h = h * 101 + *p;
	return h;
}

int netrc_compare(const void *a, const void *b)
{
	return vorn_strcmp(static_cast<const vorn_netrc *>(a)->host, static_cast<const vorn_netrc *>(b)->host);
}

void netrc_free(void *p)
{
	vorn_netrc_free(static_cast<vorn_netrc *>(p));
}

bool is_blank(char c)
{
	return is_store_space(static_cast<unsigned char>(c));
}

// Puts the entry into the table, replacing one of the same host; false (and the
// entry freed) when memory runs out.
bool put_entry(vorn_netrc_db *db, vorn_netrc *e)
{
	vorn_debug_printf("add .netrc %s (login=%s, password=*)\n", e->host, e->login);
	if (vorn_hashmap_put(db->entries, e, e) < 0) {
		vorn_netrc_free(e);
		return false;
	}
	return true;
}

// Drops every backslash and keeps the byte after it.
char *unescape_copy(std::string_view raw)
{
	auto *out = static_cast<char *>(vorn_malloc_fn(raw.size() + 1));
	if (!out)
		return nullptr;
	size_t n = 0;
	for (size_t i = 0; i < raw.size(); i++) {
		if (raw[i] == '\\' && ++i == raw.size())
			break;
		out[n++] = raw[i];
	}
	out[n] = '\0';
	return out;
}

class netrc_reader {
public:
	explicit netrc_reader(vorn_netrc_db *db) : db_(db) {}
	~netrc_reader() { vorn_netrc_free(current_); }
	netrc_reader(const netrc_reader &) = delete;
	netrc_reader &operator=(const netrc_reader &) = delete;

	// One line, leading blanks and trailing line ends already cut; false when
	// memory ran out.
	bool line(std::string_view text)
	{
		if (text.empty()) {
			in_macro_ = false; // a macro definition ends at an empty line
			return true;
		}
		if (in_macro_)
			return true;
		rest_ = text;
		for (;;) {
			skip_blanks();
			if (rest_.empty())
				return true;
			size_t end = 0;
			while (end < rest_.size() && !is_blank(rest_[end]))
				end++;
			std::string_view token = rest_.substr(0, end);
			rest_.remove_prefix(end);
			if (!keyword(token))
				return false;
		}
	}

	// The end of the input: the block being read is complete.
	bool finish() { return commit(); }

private:
	void skip_blanks()
	{
		while (!rest_.empty() && is_blank(rest_[0]))
			rest_.remove_prefix(1);
	}

	// The value after a keyword, as written (backslashes kept); a quote opens a
	// value that runs to the next unescaped quote, which is consumed. The line's
	// end ends any value.
	std::string_view value()
	{
		skip_blanks();
		bool quoted = !rest_.empty() && rest_[0] == '"';
		if (quoted)
			rest_.remove_prefix(1);
		size_t i = 0;
		while (i < rest_.size()) {
			char c = rest_[i];
			if (c == '\\') {
				if (i + 1 == rest_.size())
					break; // a backslash at the line's end escapes nothing
				i += 2;
				continue;
			}
			if (quoted ? c == '"' : is_blank(c))
				break;
			i++;
		}
		std::string_view v = rest_.substr(0, i);
		rest_.remove_prefix(i);
		if (!rest_.empty() && (rest_[0] == '\\' || (quoted && rest_[0] == '"')))
			rest_.remove_prefix(1); // the closing quote, or a backslash ending the line
		return v;
	}

	bool commit()
	{
		vorn_netrc *e = current_;
		current_ = nullptr;
		return !e || put_entry(db_, e);
	}

	bool start(const char *host, size_t n)
	{
		if (!commit())
			return false;
		current_ = vorn_netrc_init(nullptr);
		return current_ && (current_->host = vorn_strmemdup(host, n));
	}

	bool keyword(std::string_view token)
	{
		if (token == "default")
			return start("default", 7);
		if (token == "machine") {
			std::string_view host = value();
			return start(host.data(), host.size());
		}
		if (!current_)
			return true; // nothing before the first block counts
		std::string_view v = value();
		if (token == "login" || token == "user") {
			if (!current_->login && !(current_->login = vorn_strmemdup(v.data(), v.size())))
				return false;
		} else if (token == "password" || token == "passwd") {
			if (!current_->password && !(current_->password = unescape_copy(v)))
				return false;
		} else if (token == "port") {
			current_->port = static_cast<uint16_t>(store_field_int64(v));
		} else if (token == "force") {
			if (v.size() >= 3 && vorn_strncasecmp_ascii(v.data(), "yes", 3) == 0)
				current_->flags |= VORN_NETRC_FORCE;
			else
				current_->flags &= static_cast<uint8_t>(~VORN_NETRC_FORCE);
		} else if (token == "macdef") {
			in_macro_ = true; // the following lines up to an empty one are the macro
		}
		return true;
	}

	vorn_netrc_db *db_;
	vorn_netrc *current_ = nullptr; // the block being read, owned
	bool in_macro_ = false;
	std::string_view rest_;
};

} // namespace

extern "C" {

VORN_API vorn_netrc *vorn_netrc_init(vorn_netrc *netrc)
{
	if (!netrc)
		return static_cast<vorn_netrc *>(vorn_calloc_fn(1, sizeof(vorn_netrc)));
	std::memset(netrc, 0, sizeof(*netrc));
	return netrc;
}

VORN_API vorn_netrc *vorn_netrc_new(const char *host, const char *login, const char *password)
{
	vorn_netrc *e = vorn_netrc_init(nullptr);
	if (!e)
		return nullptr;
	if ((host && !(e->host = vorn_strdup(host))) || (login && !(e->login = vorn_strdup(login))) ||
		(password && !(e->password = vorn_strdup(password)))) {
		vorn_netrc_free(e);
		return nullptr;
	}
	return e;
}

VORN_API void vorn_netrc_deinit(vorn_netrc *netrc)
{
	if (!netrc)
		return;
	vorn_free(netrc->host);
	vorn_free(netrc->login);
	vorn_free(netrc->password);
	netrc->host = netrc->login = netrc->password = nullptr;
}

VORN_API void vorn_netrc_free(vorn_netrc *netrc)
{
	if (!netrc)
		return;
	vorn_netrc_deinit(netrc);
	vorn_free(netrc);
}

VORN_API vorn_netrc *vorn_netrc_get(const vorn_netrc_db *db, const char *host)
{
	if (!db || !host)
		return nullptr;
	vorn_netrc key{};
	key.host = const_cast<char *>(host);
	void *found = nullptr;
	return vorn_hashmap_get(db->entries, &key, &found) ? static_cast<vorn_netrc *>(found) : nullptr;
}

VORN_API vorn_netrc_db *vorn_netrc_db_init(vorn_netrc_db *db)
{
	vorn_hashmap *entries = vorn_hashmap_create(initial_buckets, netrc_hash, netrc_compare);
	if (!entries)
		return nullptr;
	vorn_netrc_db *record = db ? db : static_cast<vorn_netrc_db *>(vorn_malloc_fn(sizeof(vorn_netrc_db)));
	if (!record) {
		vorn_hashmap_free(&entries);
		return nullptr;
	}
	vorn_hashmap_set_key_destructor(entries, netrc_free);
	vorn_hashmap_set_value_destructor(entries, netrc_free);
	record->entries = entries;
	return record;
}

VORN_API void vorn_netrc_db_deinit(vorn_netrc_db *db)
{
	if (db)
		vorn_hashmap_free(&db->entries);
}

VORN_API void vorn_netrc_db_free(vorn_netrc_db **db)
{
	if (db && *db) {
		vorn_netrc_db_deinit(*db);
		vorn_free(*db);
		*db = nullptr;
	}
}

VORN_API void vorn_netrc_db_add(vorn_netrc_db *db, vorn_netrc *netrc)
{
	if (!netrc)
		return;
	// An entry without a host must not reach the table, whose hash reads it.
	if (!db || !db->entries || !netrc->host) {
		vorn_netrc_free(netrc);
		return;
	}
	put_entry(db, netrc);
}

VORN_API int vorn_netrc_db_load(vorn_netrc_db *db, const char *fname)
{
	if (!db || !db->entries || !fname || !*fname)
		return VORN_ERR_INVALID_VALUE;
	FILE *fp = fopen(fname, "re");
	if (!fp)
		return VORN_ERR_OPEN_FILE;
	netrc_reader reader(db);
	char *buf = nullptr;
	size_t size = 0;
	ssize_t n = -1;
	bool ok = true;
	while (ok && (n = vorn_getline(&buf, &size, fp)) >= 0) {
		std::string_view line = trim_store_line(buf, static_cast<size_t>(n));
		if (!line.empty() && line[0] == '#')
			continue;
		ok = reader.line(line);
	}
	vorn_free(buf);
	fclose(fp);
	// Credentials half read are worse than none: no memory fails the load, and the
	// block being read goes with the reader.
	if (!ok || n == VORN_ERR_NO_MEMORY)
		return VORN_ERR_NO_MEMORY;
	if (n < -1)
		return static_cast<int>(n);
	if (!reader.finish())
		return VORN_ERR_NO_MEMORY;
	int count = vorn_hashmap_size(db->entries);
	vorn_debug_printf("loaded %d .netrc %s\n", count, count == 1 ? "entry" : "entries");
	return count;
}

} // extern "C"
