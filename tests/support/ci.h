// Whether the tests run under CI, where a peer that cannot be started fails its
// tests instead of skipping them.
#pragma once

#include <cstdlib>
#include <cstring>

namespace vorn::test {

inline bool in_ci()
{
	const char *ci = std::getenv("CI");
	return ci && *ci && std::strcmp(ci, "false") != 0;
}

} // namespace vorn::test
