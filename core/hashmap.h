// The hash map records, shared by the string map and the tests.
#ifndef VORN_CORE_HASHMAP_H
#define VORN_CORE_HASHMAP_H

#include <vorn.h>

namespace vorn::detail {

struct hashmap_entry {
	void *key;
	void *value;
	hashmap_entry *next; // the following entry of the same bucket
	unsigned int hash;   // cached, so growth never calls the hash function
};

} // namespace vorn::detail

struct vorn_hashmap {
	vorn_hashmap_hash_fn hash;
	vorn_hashmap_compare_fn cmp;
	vorn_hashmap_key_destructor key_destructor;
	vorn_hashmap_value_destructor value_destructor;
	vorn::detail::hashmap_entry **entries; // max chain heads, NULL for an empty bucket
	int max;                               // buckets, at least 1
	int cur;                               // entries
	int threshold;                         // entry count at which the table grows
	float resize_factor;
	float load_factor;
};

struct vorn_hashmap_iterator {
	vorn_hashmap *map;
	vorn::detail::hashmap_entry *entry; // returned last, or NULL
	int bucket;
};

#endif
