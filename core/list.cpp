// The circular doubly-linked list whose nodes carry a copy of the caller's bytes.
#include "core/internal.h"

#include <cstddef>
#include <cstring>

struct vorn_list {
	vorn_list *next;
	vorn_list *prev;
};

namespace {

// The copy starts at the first maximally aligned offset behind the links, so any
// object may be stored in it.
constexpr size_t data_offset =
	(sizeof(vorn_list) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

void *data_of(vorn_list *node)
{
	return reinterpret_cast<char *>(node) + data_offset;
}

vorn_list *node_of(const void *elem)
{
	return reinterpret_cast<vorn_list *>(const_cast<char *>(static_cast<const char *>(elem)) - data_offset);
}

vorn_list *new_node(const void *data, size_t size)
{
	size_t bytes;
	if ((!data && size) || vorn::detail::add_overflows(data_offset, size, &bytes))
		return nullptr;
	auto *node = static_cast<vorn_list *>(vorn_malloc_fn(bytes));
	if (node && size)
		std::memcpy(data_of(node), data, size);
	return node;
}

// Links node in front of at, that is between at->prev and at.
void link_before(vorn_list *node, vorn_list *at)
{
	node->next = at;
	node->prev = at->prev;
	at->prev->next = node;
	at->prev = node;
}

} // namespace

extern "C" {

VORN_API void *vorn_list_append(vorn_list **list, const void *data, size_t size)
{
	if (!list)
		return nullptr;
	vorn_list *node = new_node(data, size);
	if (!node)
		return nullptr;
	if (*list) {
		link_before(node, *list); // in front of the first is the end of the ring
	} else {
		node->next = node->prev = node;
		*list = node;
	}
	return data_of(node);
}

// The new node becomes the first: prepending means the front.
VORN_API void *vorn_list_prepend(vorn_list **list, const void *data, size_t size)
{
	if (!list)
		return nullptr;
	bool empty = !*list;
	void *elem = vorn_list_append(list, data, size);
	if (elem && !empty)
		*list = node_of(elem);
	return elem;
}

VORN_API void vorn_list_remove(vorn_list **list, void *elem)
{
	if (!list || !*list || !elem)
		return;
	vorn_list *node = node_of(elem);
	if (node->next == node) {
		*list = nullptr;
	} else {
		node->prev->next = node->next;
		node->next->prev = node->prev;
		if (*list == node)
			*list = node->next;
	}
	vorn_free(node);
}

VORN_API void *vorn_list_getfirst(const vorn_list *list)
{
	return list ? data_of(const_cast<vorn_list *>(list)) : nullptr;
}

VORN_API void *vorn_list_getlast(const vorn_list *list)
{
	return list ? data_of(list->prev) : nullptr;
}

VORN_API void *vorn_list_getnext(const void *elem)
{
	return elem ? data_of(node_of(elem)->next) : nullptr;
}

VORN_API int vorn_list_browse(const vorn_list *list, vorn_list_browse_fn fn, void *ctx)
{
	if (!list)
		return -1;
	if (!fn)
		return 0;
	const vorn_list *node = list;
	do {
		// Read the link first: the callback may not keep the node around.
		const vorn_list *next = node->next;
		int r = fn(ctx, data_of(const_cast<vorn_list *>(node)));
		if (r)
			return r;
		node = next;
	} while (node != list);
	return 0;
}

VORN_API void vorn_list_free(vorn_list **list)
{
	if (!list)
		return;
	while (*list)
		vorn_list_remove(list, data_of(*list));
}

} // extern "C"
