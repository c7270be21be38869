// The growable array of element pointers: owned elements, growth by a factor, and a
// sorted flag that lets finding and sorted insertion use binary search.
#include "core/vector.h"
#include "core/internal.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using vorn::detail::vector_sorted;

// Reads the hook at each call, so an application may swap vorn_free later.
void free_element(void *elem)
{
	vorn_free(elem);
}

bool is_sorted(const vorn_vector *v)
{
	return v->flags & vector_sorted;
}

void set_sorted(vorn_vector *v, bool sorted)
{
	if (sorted)
		v->flags |= vector_sorted;
	else
		v->flags &= static_cast<uint8_t>(~vector_sorted);
}

// The capacity after one growth, or 0 when the vector cannot grow. The product is
// the float one of capacity x factor (so 5 x 1.4f is 7, not 6.99...), checked
// against the int range before it is truncated.
int grown_capacity(const vorn_vector *v)
{
	float want = static_cast<float>(v->max) * v->resize_factor;
	if (!(want > static_cast<float>(v->cur))) // also catches a NaN factor
		return 0;
	if (want >= static_cast<float>(INT_MAX)) // 2^31: beyond every int
		return v->cur < INT_MAX ? INT_MAX : 0;
	int capacity = static_cast<int>(want);
	return capacity > v->cur ? capacity : 0;
}

// Makes room for one more element: 0, -3 when the vector cannot grow, -2 when the
// larger slot array cannot be had (the vector unchanged).
int make_room(vorn_vector *v)
{
	if (v->cur < v->max)
		return 0;
	int capacity = grown_capacity(v);
	if (!capacity)
		return VORN_ERR_INVALID_VALUE;
	size_t bytes;
	if (vorn::detail::mul_overflows(static_cast<size_t>(capacity), sizeof(void *), &bytes))
		return VORN_ERR_INVALID_VALUE;
	auto **entries = static_cast<void **>(vorn_realloc_fn(v->entries, bytes));
	if (!entries)
		return VORN_ERR_NO_MEMORY;
	v->entries = entries;
	v->max = capacity;
	return 0;
}

// Looks only at the neighbours of pos, so the flag costs at most two compares.
void update_sorted_flag(vorn_vector *v, int pos)
{
	if (!v->cmp)
		return;
	if (v->cur == 1) {
		set_sorted(v, true);
		return;
	}
	if (!is_sorted(v))
		return;
	void **e = v->entries;
	bool in_order;
	if (pos == 0)
		in_order = v->cmp(e[0], e[1]) <= 0;
	else if (pos == v->cur - 1)
		in_order = v->cmp(e[pos], e[pos - 1]) >= 0;
	else
		in_order = v->cmp(e[pos], e[pos - 1]) >= 0 && v->cmp(e[pos], e[pos + 1]) <= 0;
	if (!in_order)
		set_sorted(v, false);
}

// Shared by insert, add, insert_sorted and replace. Replacing needs an existing slot:
// position count would write past the elements.
int vector_insert_at(vorn_vector *v, const void *elem, int pos, bool replace)
{
	if (!v || pos < 0 || pos > v->cur || (replace && pos == v->cur))
		return VORN_ERR_INVALID_VALUE;
	void *e = const_cast<void *>(elem);
	if (replace) {
		v->entries[pos] = e;
	} else {
		if (int r = make_room(v))
			return r;
		if (pos < v->cur) // appending, the common case, moves nothing
			std::memmove(v->entries + pos + 1, v->entries + pos,
			             static_cast<size_t>(v->cur - pos) * sizeof(void *));
		v->entries[pos] = e;
		v->cur++;
	}
	update_sorted_flag(v, pos);
	return pos;
}

// Appends a block the vector made itself (a copy or a formatted text); when the
// insertion fails the block is released again, since the caller never saw it.
int add_owned(vorn_vector *v, void *block)
{
	int pos = vector_insert_at(v, block, v->cur, false);
	if (pos < 0)
		vorn_free(block);
	return pos;
}

bool valid_pos(const vorn_vector *v, int pos)
{
	return v && pos >= 0 && pos < v->cur;
}

// qsort_r hands over addresses of slots; cmp wants the elements.
int compare_slots(const void *a, const void *b, void *arg)
{
	auto cmp = reinterpret_cast<vorn_vector_compare_fn>(arg);
	return cmp(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}

void sort_elements(vorn_vector *v)
{
	if (v->cur > 1)
		qsort_r(v->entries, static_cast<size_t>(v->cur), sizeof(void *), compare_slots,
		        reinterpret_cast<void *>(v->cmp));
	set_sorted(v, true);
}

// Binary search over a sorted vector. Returns the position of an equal element, or
// -1 with *insert_pos set to where elem belongs.
int binary_search(const vorn_vector *v, const void *elem, int *insert_pos)
{
	int lo = 0, hi = v->cur - 1, mid = 0, r = 0;
	while (lo <= hi) {
		mid = lo + (hi - lo) / 2;
		r = v->cmp(elem, v->entries[mid]);
		if (r > 0)
			lo = mid + 1;
		else if (r < 0)
			hi = mid - 1;
		else
			return mid;
	}
	if (insert_pos)
		*insert_pos = r > 0 ? mid + 1 : mid;
	return -1;
}

} // namespace

extern "C" {

VORN_API vorn_vector *vorn_vector_create(int max, vorn_vector_compare_fn cmp)
{
	// A negative capacity would be a huge allocation; it acts as 0, a vector that
	// rejects insertions.
	if (max < 0)
		max = 0;
	auto *v = static_cast<vorn_vector *>(vorn_calloc_fn(1, sizeof(vorn_vector)));
	if (!v)
		return nullptr;
	if (max > 0) {
		v->entries = static_cast<void **>(vorn_malloc_fn(static_cast<size_t>(max) * sizeof(void *)));
		if (!v->entries) {
			vorn_free(v);
			return nullptr;
		}
	}
	v->max = max;
	v->cmp = cmp;
	v->destructor = free_element;
	v->resize_factor = 2.0f;
	return v;
}

VORN_API void vorn_vector_set_resize_factor(vorn_vector *v, float factor)
{
	if (v)
		v->resize_factor = factor;
}

VORN_API int vorn_vector_insert(vorn_vector *v, const void *elem, int pos)
{
	return vector_insert_at(v, elem, pos, false);
}

VORN_API int vorn_vector_add(vorn_vector *v, const void *elem)
{
	return v ? vector_insert_at(v, elem, v->cur, false) : VORN_ERR_INVALID_VALUE;
}

VORN_API int vorn_vector_insert_sorted(vorn_vector *v, const void *elem)
{
	if (!v)
		return VORN_ERR_INVALID_VALUE;
	if (!v->cmp)
		return vector_insert_at(v, elem, v->cur, false);
	// Room first: an insertion that fails must leave the order as it was, not sorted.
	if (int r = make_room(v))
		return r;
	if (!is_sorted(v))
		sort_elements(v);
	int pos = 0;
	int found = binary_search(v, elem, &pos);
	return vector_insert_at(v, elem, found >= 0 ? found : pos, false);
}

VORN_API int vorn_vector_add_memdup(vorn_vector *v, const void *data, size_t size)
{
	if (!v)
		return VORN_ERR_INVALID_VALUE;
	if (!data)
		return VORN_ERR_NO_MEMORY;
	void *copy = vorn_memdup(data, size);
	return copy ? add_owned(v, copy) : VORN_ERR_NO_MEMORY;
}

VORN_API int vorn_vector_add_vprintf(vorn_vector *v, const char *fmt, va_list args)
{
	if (!v || !fmt)
		return VORN_ERR_INVALID_VALUE;
	char *text = vorn_vaprintf(fmt, args);
	return text ? add_owned(v, text) : VORN_ERR_NO_MEMORY;
}

VORN_API int vorn_vector_add_printf(vorn_vector *v, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int pos = vorn_vector_add_vprintf(v, fmt, args);
	va_end(args);
	return pos;
}

VORN_API int vorn_vector_replace(vorn_vector *v, const void *elem, int pos)
{
	if (!valid_pos(v, pos))
		return VORN_ERR_INVALID_VALUE;
	// Replacing an element by itself must not release it.
	if (v->destructor && v->entries[pos] != elem)
		v->destructor(v->entries[pos]);
	return vector_insert_at(v, elem, pos, true);
}

VORN_API int vorn_vector_remove_nofree(vorn_vector *v, int pos)
{
	if (!valid_pos(v, pos))
		return VORN_ERR_INVALID_VALUE;
	v->cur--;
	std::memmove(v->entries + pos, v->entries + pos + 1,
	             static_cast<size_t>(v->cur - pos) * sizeof(void *));
	v->entries[v->cur] = nullptr;
	return pos;
}

VORN_API int vorn_vector_remove(vorn_vector *v, int pos)
{
	if (!valid_pos(v, pos))
		return VORN_ERR_INVALID_VALUE;
	if (v->destructor)
		v->destructor(v->entries[pos]);
	return vorn_vector_remove_nofree(v, pos);
}

VORN_API int vorn_vector_move(vorn_vector *v, int old_pos, int new_pos)
{
	if (!valid_pos(v, old_pos) || !valid_pos(v, new_pos))
		return VORN_ERR_INVALID_VALUE;
	if (old_pos == new_pos)
		return new_pos;
	void **e = v->entries;
	if (v->cmp && is_sorted(v) && v->cmp(e[old_pos], e[new_pos]) != 0)
		set_sorted(v, false);
	void *moved = e[old_pos];
	if (old_pos < new_pos)
		std::memmove(e + old_pos, e + old_pos + 1, static_cast<size_t>(new_pos - old_pos) * sizeof(void *));
	else
		std::memmove(e + new_pos + 1, e + new_pos, static_cast<size_t>(old_pos - new_pos) * sizeof(void *));
	e[new_pos] = moved;
	return new_pos;
}

VORN_API int vorn_vector_swap(vorn_vector *v, int pos1, int pos2)
{
	if (!valid_pos(v, pos1) || !valid_pos(v, pos2))
		return VORN_ERR_INVALID_VALUE;
	void **e = v->entries;
	void *tmp = e[pos1];
	e[pos1] = e[pos2];
	e[pos2] = tmp;
	if (v->cmp && is_sorted(v) && v->cmp(e[pos1], e[pos2]) != 0)
		set_sorted(v, false);
	return pos2;
}

VORN_API void vorn_vector_clear(vorn_vector *v)
{
	if (!v)
		return;
	if (v->destructor) {
		for (int i = 0; i < v->cur; i++) {
			v->destructor(v->entries[i]);
			v->entries[i] = nullptr;
		}
	}
	vorn_vector_clear_nofree(v);
}

VORN_API void vorn_vector_clear_nofree(vorn_vector *v)
{
	if (!v)
		return;
	for (int i = 0; i < v->cur; i++)
		v->entries[i] = nullptr;
	v->cur = 0;
}

VORN_API void vorn_vector_free(vorn_vector **v)
{
	if (!v || !*v)
		return;
	vorn_vector_clear(*v);
	vorn_free((*v)->entries);
	vorn_free(*v);
	*v = nullptr;
}

VORN_API int vorn_vector_size(const vorn_vector *v)
{
	return v ? v->cur : 0;
}

VORN_API void *vorn_vector_get(const vorn_vector *v, int pos)
{
	return valid_pos(v, pos) ? v->entries[pos] : nullptr;
}

VORN_API int vorn_vector_browse(const vorn_vector *v, vorn_vector_browse_fn fn, void *ctx)
{
	if (!v || !fn)
		return 0;
	for (int i = 0; i < v->cur; i++) {
		int r = fn(ctx, v->entries[i]);
		if (r)
			return r;
	}
	return 0;
}

VORN_API void vorn_vector_setcmpfunc(vorn_vector *v, vorn_vector_compare_fn cmp)
{
	if (!v)
		return;
	v->cmp = cmp;
	set_sorted(v, v->cur == 1);
}

VORN_API void vorn_vector_set_destructor(vorn_vector *v, vorn_vector_destructor fn)
{
	if (v)
		v->destructor = fn;
}

VORN_API void vorn_vector_sort(vorn_vector *v)
{
	if (v && v->cmp)
		sort_elements(v);
}

VORN_API int vorn_vector_find(const vorn_vector *v, const void *elem)
{
	if (!v || !v->cmp)
		return VORN_ERR_INVALID_VALUE;
	if (v->cur == 1)
		return v->cmp(elem, v->entries[0]) == 0 ? 0 : -1;
	if (is_sorted(v))
		return binary_search(v, elem, nullptr);
	for (int i = 0; i < v->cur; i++)
		if (v->cmp(elem, v->entries[i]) == 0)
			return i;
	return -1;
}

VORN_API int vorn_vector_contains(const vorn_vector *v, const void *elem)
{
	return vorn_vector_find(v, elem) >= 0;
}

VORN_API int vorn_vector_findext(const vorn_vector *v, int start, int backward,
	vorn_vector_find_fn find)
{
	if (!v || !find)
		return VORN_ERR_INVALID_VALUE;
	if (start < 0 || start >= v->cur)
		return -1;
	if (backward) {
		for (int i = start; i >= 0; i--)
			if (find(v->entries[i]) == 0)
				return i;
	} else {
		for (int i = start; i < v->cur; i++)
			if (find(v->entries[i]) == 0)
				return i;
	}
	return -1;
}

} // extern "C"
