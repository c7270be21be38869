// What the progress bar shows the tests but not the API.
#ifndef VORN_HOST_BAR_H
#define VORN_HOST_BAR_H

#include <cstdint>

namespace vorn::detail {

// The clock behind the rate samples, in milliseconds; nullptr restores the wall
// clock. Set it before any display is drawn from another thread.
void bar_set_clock(int64_t (*clock)()) noexcept;

} // namespace vorn::detail

#endif
