// What the document scanners share: the blank class of documents and span trimming.
#ifndef VORN_SCAN_INTERNAL_H
#define VORN_SCAN_INTERNAL_H

#include "core/internal.h"

namespace vorn::detail {

// A blank of a document: tab, line feed, vertical tab, form feed, carriage return
// or space. Bytes from 0x80 up never are, whatever the locale.
constexpr bool is_doc_blank(unsigned char c) noexcept
{
	return c == ' ' || (c >= 9 && c <= 13);
}

// The span without blanks at either end; all blanks give length 0 with the pointer
// at the end of the blanks.
inline vorn_string trim_blanks(const char *p, size_t len) noexcept
{
	const char *end = p + len;
	while (p < end && is_doc_blank(static_cast<unsigned char>(*p)))
		p++;
	while (end > p && is_doc_blank(static_cast<unsigned char>(end[-1])))
		end--;
	return vorn_string{p, static_cast<size_t>(end - p)};
}

} // namespace vorn::detail

#endif
