// The process-wide abort flag: once set it holds for every connection, also later
// ones. Its own program, since the flag cannot be cleared.
#include "http/connection.h"

#include <vorn.h>

#include <gtest/gtest.h>

TEST(HttpAbort, ConnectionAndProcessFlags)
{
	vorn_http_connection a{}, b{};
	EXPECT_EQ(http_connection_is_aborted(&a), 0);
	vorn_http_abort_connection(&a);
	EXPECT_EQ(http_connection_is_aborted(&a), 1);
	EXPECT_EQ(http_connection_is_aborted(&b), 0);
	vorn_http_abort_connection(nullptr);
	EXPECT_EQ(http_connection_is_aborted(&b), 1);
	vorn_http_connection later{};
	EXPECT_EQ(http_connection_is_aborted(&later), 1);
}
