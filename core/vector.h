// The vector record, shared with the tests that check its bookkeeping.
#ifndef VORN_CORE_VECTOR_H
#define VORN_CORE_VECTOR_H

#include <vorn.h>

#include <cstdint>

struct vorn_vector {
	vorn_vector_compare_fn cmp;
	vorn_vector_destructor destructor;
	void **entries;
	int max;
	int cur;
	uint8_t flags;
	float resize_factor;
};

namespace vorn::detail {
constexpr uint8_t vector_sorted = 0x01; // the elements are in cmp order
}

#endif
