// Cookies through the one-call GET: nginx sets one, the next call sends it back, and
// the cookie file carries it into another process.
#include "support/http_peers.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

using vorn::test::nginx_peer;

namespace {

std::string fetch(const std::string &url)
{
	vorn_http_response *resp = vorn_http_get(VORN_HTTP_URL, url.c_str(), 0);
	std::string body = resp && resp->body ? std::string(resp->body->data, resp->body->length) : "(none)";
	vorn_http_free_response(&resp);
	return body;
}

TEST(HttpGetCookies, KeptAcrossCallsAndProcesses)
{
	nginx_peer nginx;
	if (!nginx.start()) {
		if (std::getenv("CI"))
			FAIL() << "nginx did not start";
		GTEST_SKIP() << "nginx is not installed";
	}
	// Cookies on without a cookie file: there is no database, so nothing is kept.
	vorn_global_init(VORN_GLOBAL_COOKIES_ENABLED, 1, 0);
	EXPECT_EQ(fetch(nginx.url("cookie/set")), "set\n");
	EXPECT_EQ(fetch(nginx.url("cookie/echo")), "cookie=\n");
	vorn_global_deinit();

	vorn::test::temp_dir dir;
	const std::string file = dir.path() + "/cookies.txt";
	vorn_global_init(VORN_GLOBAL_COOKIE_FILE, file.c_str(), 0);
	EXPECT_EQ(fetch(nginx.url("cookie/set")), "set\n");
	EXPECT_EQ(fetch(nginx.url("cookie/echo")), "cookie=vorn_session=abc123\n");
	vorn_global_deinit();

	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		vorn_global_init(VORN_GLOBAL_COOKIE_FILE, file.c_str(), 0);
		bool sent = fetch(nginx.url("cookie/echo")) == "cookie=vorn_session=abc123\n";
		vorn_global_deinit();
		_exit(sent ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process sent no cookie";
}

} // namespace
