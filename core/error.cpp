// Texts of the result codes, and the message catalogue user-facing texts pass through.
#include "core/internal.h"

#include <libintl.h>

namespace vorn::detail {

const char *translate(const char *text) noexcept
{
	return dgettext("libvorn", text);
}

} // namespace vorn::detail

namespace {

constexpr const char *result_texts[] = {
	"Success",
	"General error",
	"No memory",
	"Invalid value",
	"Timeout",
	"Connect error",
	"Handshake error",
	"Certificate error",
	"libvorn has been built without TLS support",
	"Failed to parse XML",
	"Failed to open file",
	"I/O error",
	"Unsupported function",
};

} // namespace

extern "C" const char *vorn_strerror(int code)
{
	constexpr int count = sizeof(result_texts) / sizeof(result_texts[0]);
	if (code <= 0 && code > -count)
		return _(result_texts[-code]);
	return _("Unknown error");
}
