// The CSS tokenizer's token numbers under the names its rules and their users use.
#ifndef VORN_SCAN_CSS_TOKENS_H
#define VORN_SCAN_CSS_TOKENS_H

#include <vorn.h>

namespace vorn::detail::css {

// Binds each tokenizer number to a short typed constant in its own namespace, so that scanner code
// can write css::URI while the value keeps a single definition in the public header. No token may
// be 0, because the loop in css.cpp takes 0 as the end of the text.
inline constexpr int S = VORN_CSS_S;
inline constexpr int CDO = VORN_CSS_CDO;
inline constexpr int CDC = VORN_CSS_CDC;
inline constexpr int INCLUDES = VORN_CSS_INCLUDES;
inline constexpr int DASHMATCH = VORN_CSS_DASHMATCH;
inline constexpr int STRING = VORN_CSS_STRING;
inline constexpr int BAD_STRING = VORN_CSS_BAD_STRING;
inline constexpr int IDENT = VORN_CSS_IDENT;
inline constexpr int HASH = VORN_CSS_HASH;
inline constexpr int IMPORT_SYM = VORN_CSS_IMPORT_SYM;
inline constexpr int PAGE_SYM = VORN_CSS_PAGE_SYM;
inline constexpr int MEDIA_SYM = VORN_CSS_MEDIA_SYM;
inline constexpr int CHARSET_SYM = VORN_CSS_CHARSET_SYM;
inline constexpr int IMPORTANT_SYM = VORN_CSS_IMPORTANT_SYM;
inline constexpr int EMS = VORN_CSS_EMS;
inline constexpr int EXS = VORN_CSS_EXS;
inline constexpr int LENGTH = VORN_CSS_LENGTH;
inline constexpr int ANGLE = VORN_CSS_ANGLE;
inline constexpr int TIME = VORN_CSS_TIME;
inline constexpr int FREQ = VORN_CSS_FREQ;
inline constexpr int DIMENSION = VORN_CSS_DIMENSION;
inline constexpr int PERCENTAGE = VORN_CSS_PERCENTAGE;
inline constexpr int NUMBER = VORN_CSS_NUMBER;
inline constexpr int URI = VORN_CSS_URI;
// The scan in css.cpp compares with URI alone, so a token with this number reaches no callback;
// the same goes for BAD_STRING after @import.
inline constexpr int BAD_URI = VORN_CSS_BAD_URI;
inline constexpr int FUNCTION = VORN_CSS_FUNCTION;
inline constexpr int COMMENT = VORN_CSS_COMMENT;

} // namespace vorn::detail::css

#endif
