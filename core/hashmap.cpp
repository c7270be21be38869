// The chained hash table: cached hashes, growth by a factor at a load threshold,
// bucket-order iteration, and keys and values owned through destructors.
#include "core/hashmap.h"
#include "core/internal.h"

#include <climits>

namespace {

using vorn::detail::hashmap_entry;

// The defaults read the hook at each call, so an application may swap vorn_free later.
void free_key(void *key)
{
	vorn_free(key);
}

void free_value(void *value)
{
	vorn_free(value);
}

// (int)(count x factor) as the float product (10 x 0.7f gives 7, not 6.99...),
// saturated at the int range instead of overflowing. 0 for a product not above 0.
int truncated_product(int count, float factor)
{
	float t = static_cast<float>(count) * factor;
	if (!(t > 0)) // also catches a NaN factor
		return 0;
	return t >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(t); // 2^31
}

// The bucket count after one growth, or 0 when the table does not grow. A factor of
// 1 or less gives a count not above the present one; the table is still rebuilt to
// it, since that is what the factor asks for.
int grown_buckets(const vorn_hashmap *h)
{
	if (h->max == INT_MAX && h->resize_factor >= 1.0f)
		return 0; // already as large as an int allows
	return truncated_product(h->max, h->resize_factor);
}

unsigned bucket_of(unsigned hash, int buckets)
{
	return hash % static_cast<unsigned>(buckets);
}

hashmap_entry *find_entry(const vorn_hashmap *h, const void *key, unsigned hash)
{
	for (hashmap_entry *e = h->entries[bucket_of(hash, h->max)]; e; e = e->next)
		if (e->hash == hash && (e->key == key || h->cmp(key, e->key) == 0))
			return e;
	return nullptr;
}

// A pointer that is both key and value is released once: by the key destructor when
// one is set, else by the value destructor.
void release_pair(const vorn_hashmap *h, void *key, void *value)
{
	if (key == value) {
		if (h->key_destructor)
			h->key_destructor(key);
		else if (h->value_destructor)
			h->value_destructor(value);
		return;
	}
	if (h->key_destructor)
		h->key_destructor(key);
	if (h->value_destructor)
		h->value_destructor(value);
}

// Releases what a replacement makes unreachable, keeping whatever the new pair
// still points to.
void release_replaced(const vorn_hashmap *h, void *old_key, void *old_value, void *key, void *value)
{
	bool key_kept = old_key == key || old_key == value;
	if (old_key == old_value) {
		if (!key_kept)
			release_pair(h, old_key, old_value);
		return;
	}
	if (h->key_destructor && !key_kept)
		h->key_destructor(old_key);
	if (h->value_destructor && old_value != value && old_value != key)
		h->value_destructor(old_value);
}

// Walks over all buckets visit entries in no memory order: fetching the heads of
// buckets a little ahead, and their keys once those heads are likely in, hides most
// of the cache misses.
void prefetch_ahead(const vorn_hashmap *h, int b, bool keys)
{
	constexpr int distance = 8;
	if (b + distance < h->max)
		__builtin_prefetch(h->entries[b + distance]);
	if (keys && b + distance / 2 < h->max)
		if (const hashmap_entry *e = h->entries[b + distance / 2])
			__builtin_prefetch(e->key);
}

// Moves every entry into a zeroed array of the given size, each to the head of its
// new bucket; with rehash the hashes are computed again by the current function.
void hashmap_rehash(vorn_hashmap *h, hashmap_entry **entries, int buckets, bool rehash)
{
	int left = h->cur;
	for (int b = 0; b < h->max && left > 0; b++) {
		prefetch_ahead(h, b, rehash);
		hashmap_entry *next;
		for (hashmap_entry *e = h->entries[b]; e; e = next) {
			next = e->next;
			if (rehash)
				e->hash = h->hash(e->key);
			unsigned nb = bucket_of(e->hash, buckets);
			e->next = entries[nb];
			entries[nb] = e;
			left--;
		}
	}
	vorn_free(h->entries);
	h->entries = entries;
	h->max = buckets;
	h->threshold = truncated_product(buckets, h->load_factor);
}

hashmap_entry **new_buckets(int buckets)
{
	return static_cast<hashmap_entry **>(vorn_calloc_fn(static_cast<size_t>(buckets), sizeof(hashmap_entry *)));
}

// Unlinks the entry of key and returns it, or nullptr.
hashmap_entry *unlink_entry(vorn_hashmap *h, const void *key)
{
	unsigned hash = h->hash(key);
	for (hashmap_entry **link = &h->entries[bucket_of(hash, h->max)]; *link; link = &(*link)->next) {
		hashmap_entry *e = *link;
		if (e->hash == hash && (e->key == key || h->cmp(key, e->key) == 0)) {
			*link = e->next;
			h->cur--;
			return e;
		}
	}
	return nullptr;
}

} // namespace

extern "C" {

VORN_API vorn_hashmap *vorn_hashmap_create(int max, vorn_hashmap_hash_fn hash, vorn_hashmap_compare_fn cmp)
{
	// Every key needs a bucket to go to: fewer than one would divide by zero.
	if (max < 1)
		max = 1;
	auto *h = static_cast<vorn_hashmap *>(vorn_malloc_fn(sizeof(vorn_hashmap)));
	if (!h)
		return nullptr;
	h->entries = new_buckets(max);
	if (!h->entries) {
		vorn_free(h);
		return nullptr;
	}
	h->hash = hash;
	h->cmp = cmp;
	h->key_destructor = free_key;
	h->value_destructor = free_value;
	h->max = max;
	h->cur = 0;
	h->load_factor = 0.75f;
	h->resize_factor = 2.0f;
	h->threshold = truncated_product(max, h->load_factor);
	return h;
}

VORN_API int vorn_hashmap_put(vorn_hashmap *h, const void *key, const void *value)
{
	if (!h || !key)
		return 0;
	void *k = const_cast<void *>(key);
	void *v = const_cast<void *>(value);
	unsigned hash = h->hash(key);
	if (hashmap_entry *e = find_entry(h, key, hash)) {
		void *old_key = e->key, *old_value = e->value;
		e->key = k;
		e->value = v;
		release_replaced(h, old_key, old_value, k, v);
		return 1;
	}

	auto *e = static_cast<hashmap_entry *>(vorn_malloc_fn(sizeof(hashmap_entry)));
	if (!e)
		return VORN_ERR_NO_MEMORY;
	hashmap_entry **head = &h->entries[bucket_of(hash, h->max)];
	*e = {k, v, *head, hash};
	*head = e;
	h->cur++;

	if (h->cur >= h->threshold) {
		if (int buckets = grown_buckets(h)) {
			hashmap_entry **entries = new_buckets(buckets);
			if (!entries) {
				// Leave the map as it was: the caller still owns key and value.
				*head = e->next;
				vorn_free(e);
				h->cur--;
				return VORN_ERR_NO_MEMORY;
			}
			hashmap_rehash(h, entries, buckets, false);
		}
	}
	return 0;
}

VORN_API int vorn_hashmap_contains(const vorn_hashmap *h, const void *key)
{
	return h && key && find_entry(h, key, h->hash(key));
}

VORN_API int vorn_hashmap_get(const vorn_hashmap *h, const void *key, void **value)
{
	if (!h || !key)
		return 0;
	hashmap_entry *e = find_entry(h, key, h->hash(key));
	if (!e)
		return 0;
	if (value)
		*value = e->value;
	return 1;
}

VORN_API int vorn_hashmap_remove(vorn_hashmap *h, const void *key)
{
	if (!h || !key)
		return 0;
	hashmap_entry *e = unlink_entry(h, key);
	if (!e)
		return 0;
	release_pair(h, e->key, e->value);
	vorn_free(e);
	return 1;
}

VORN_API int vorn_hashmap_remove_nofree(vorn_hashmap *h, const void *key)
{
	if (!h || !key)
		return 0;
	hashmap_entry *e = unlink_entry(h, key);
	vorn_free(e);
	return e != nullptr;
}

VORN_API void vorn_hashmap_clear(vorn_hashmap *h)
{
	if (!h)
		return;
	for (int b = 0; b < h->max && h->cur > 0; b++) {
		prefetch_ahead(h, b, h->key_destructor != nullptr);
		hashmap_entry *next;
		for (hashmap_entry *e = h->entries[b]; e; e = next) {
			next = e->next;
			release_pair(h, e->key, e->value);
			vorn_free(e);
			h->cur--;
		}
		h->entries[b] = nullptr;
	}
	h->cur = 0;
}

VORN_API void vorn_hashmap_free(vorn_hashmap **h)
{
	if (!h || !*h)
		return;
	vorn_hashmap_clear(*h);
	vorn_free((*h)->entries);
	vorn_free(*h);
	*h = nullptr;
}

VORN_API int vorn_hashmap_size(const vorn_hashmap *h)
{
	return h ? h->cur : 0;
}

VORN_API int vorn_hashmap_browse(const vorn_hashmap *h, vorn_hashmap_browse_fn fn, void *ctx)
{
	if (!h || !fn)
		return 0;
	for (int b = 0; b < h->max; b++) {
		for (hashmap_entry *e = h->entries[b]; e; e = e->next) {
			int r = fn(ctx, e->key, e->value);
			if (r)
				return r;
		}
	}
	return 0;
}

VORN_API void vorn_hashmap_setcmpfunc(vorn_hashmap *h, vorn_hashmap_compare_fn cmp)
{
	if (h)
		h->cmp = cmp;
}

VORN_API int vorn_hashmap_sethashfunc(vorn_hashmap *h, vorn_hashmap_hash_fn hash)
{
	if (!h)
		return VORN_ERR_INVALID_VALUE;
	if (!h->cur) {
		h->hash = hash;
		return 0;
	}
	hashmap_entry **entries = new_buckets(h->max);
	if (!entries)
		return VORN_ERR_NO_MEMORY;
	h->hash = hash;
	hashmap_rehash(h, entries, h->max, true);
	return 0;
}

VORN_API void vorn_hashmap_set_key_destructor(vorn_hashmap *h, vorn_hashmap_key_destructor fn)
{
	if (h)
		h->key_destructor = fn;
}

VORN_API void vorn_hashmap_set_value_destructor(vorn_hashmap *h, vorn_hashmap_value_destructor fn)
{
	if (h)
		h->value_destructor = fn;
}

VORN_API void vorn_hashmap_set_load_factor(vorn_hashmap *h, float factor)
{
	// A factor of 0 or less (or NaN) would make the table grow on every put.
	if (!h || !(factor > 0))
		return;
	h->load_factor = factor;
	h->threshold = truncated_product(h->max, factor);
}

VORN_API void vorn_hashmap_set_resize_factor(vorn_hashmap *h, float factor)
{
	if (h)
		h->resize_factor = factor;
}

VORN_API vorn_hashmap_iterator *vorn_hashmap_iterator_alloc(vorn_hashmap *h)
{
	auto *iter = static_cast<vorn_hashmap_iterator *>(vorn_calloc_fn(1, sizeof(vorn_hashmap_iterator)));
	if (iter)
		iter->map = h;
	return iter;
}

VORN_API void vorn_hashmap_iterator_free(vorn_hashmap_iterator **iter)
{
	if (iter) {
		vorn_free(*iter);
		*iter = nullptr;
	}
}

VORN_API void *vorn_hashmap_iterator_next(vorn_hashmap_iterator *iter, void **value)
{
	if (!iter || !iter->map)
		return nullptr;
	const vorn_hashmap *h = iter->map;
	hashmap_entry *e = nullptr;
	if (iter->entry) {
		e = iter->entry->next;
		if (!e)
			iter->bucket++;
	}
	for (; !e && iter->bucket < h->max; iter->bucket++) {
		e = h->entries[iter->bucket];
		if (e)
			break;
	}
	iter->entry = e;
	if (!e)
		return nullptr;
	if (value)
		*value = e->value;
	return e->key;
}

} // extern "C"
