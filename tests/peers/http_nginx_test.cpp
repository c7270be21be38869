// Fetches from a real nginx on loopback: small and large files (checked by digest),
// gzip and chunked bodies, many requests on one kept-alive connection, and the same
// through tinyproxy, in absolute form and through a CONNECT tunnel.
#include "http/connection.h"
#include "support/ci.h"
#include "support/http_peers.h"

#include <vorn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using vorn::test::nginx_peer;
using vorn::test::tinyproxy_peer;

namespace {

using vorn::test::iri_ptr;

using vorn::test::in_ci;

// Runs GET requests through the HTTP client against one nginx shared by the whole suite. The suite
// setup writes the files and starts the server; the tests compare what arrives with literals or
// with the same files read back from disk. Apart from the large download, which needs a body
// callback, requests go through get(), on a connection from open() or one built by hand for the
// tunnel. Each response and request is freed before the next is sent. The proxy setting belongs to
// no connection, so tests set it just around an open.
class HttpNginx : public testing::Test {
protected:
	// Leaves nginx null both when the program is absent and when it does not start; SetUp reads
	// that null before each test.
	static void SetUpTestSuite()
	{
		if (!nginx_peer::available())
			return;
		nginx = new nginx_peer;
		nginx->add_file("small.txt", "a small file\n");
		std::string text;
		// Each line carries its own number, so a lost, repeated or swapped stretch shows up in the
		// comparison.
		for (int i = 0; i < 20000; i++)
			text += "line " + std::to_string(i) + " of a text that compresses well\n";
		nginx->add_file("text.txt", text);
		nginx->add_file("page.html", "<html>" + std::string(50000, 'p') + "</html>\n");
		nginx->add_random_file("big.bin", 128u << 20);
		if (!nginx->start()) {
			delete nginx;
			nginx = nullptr;
		}
	}
	static void TearDownTestSuite()
	{
		delete nginx;
		nginx = nullptr;
		// A fatal assertion at the proxy setting returns before the test's own reset, so it is
		// cleared here once more.
		vorn_http_set_http_proxy(nullptr, nullptr);
	}
	void SetUp() override
	{
		if (!nginx) {
			// In CI a missing server must fail, or the suite would pass there without having
			// tested anything.
			if (in_ci())
				FAIL() << "nginx could not be started";
			GTEST_SKIP() << "nginx is not installed";
		}
	}
	static nginx_peer *nginx;
};

nginx_peer *HttpNginx::nginx = nullptr;

// GET on conn; the response, or NULL.
vorn_http_response *get(vorn_http_connection *conn, const std::string &url, vorn_http_request **req,
	const char *accept_encoding = nullptr)
{
	iri_ptr iri(url);
	*req = vorn_http_create_request(iri.p, "GET");
	if (accept_encoding)
		vorn_http_add_header(*req, "Accept-Encoding", accept_encoding);
	// On failure *req is already set, so the caller has to free the request even when it gets no
	// response.
	if (vorn_http_send_request(conn, *req))
		return nullptr;
	return vorn_http_get_response(conn);
}

vorn_http_connection *open(const std::string &url)
{
	iri_ptr iri(url);
	vorn_http_connection *conn = nullptr;
	// The timeout is set after the open and so does not bound the connecting itself.
	if (vorn_http_open(&conn, iri.p) == 0)
		vorn_tcp_set_timeout(conn->tcp, 30000);
	return conn;
}

// A missing response, a missing body and an empty body all give "", so the 204 and 304 checks look
// at r->body itself.
std::string body_of(const vorn_http_response *r)
{
	return r && r->body ? std::string(r->body->data, r->body->length) : "";
}

TEST_F(HttpNginx, SmallGzipChunkedAndKeepAlive)
{
	std::string text = vorn::test::temp_dir::read(nginx->dir().file("www/text.txt"));
	std::string page = vorn::test::temp_dir::read(nginx->dir().file("www/page.html"));
	// A null want marks an answer that is not one of the files; te and ce are compared only when
	// want is set.
	struct Case { const char *path, *accept; const std::string *want; int te; int ce; };
	const std::string small = "a small file\n";
	const Case cases[] = {
		{"small.txt", nullptr, &small, 0, 0},
		{"text.txt", "gzip", &text, 1, VORN_ENCODING_GZIP},  // gzip on the fly is chunked
		{"text.txt", nullptr, &text, 0, 0},
		{"chunked/page.html", nullptr, &page, 1, 0},
		{"chunked/text.txt", "gzip", &text, 1, 0},           // gzip is off there
		{"redirect/small.txt", nullptr, nullptr, 0, 0},
		{"status/404", nullptr, nullptr, 0, 0},
	};
	vorn_http_connection *conn = open(nginx->url(""));
	ASSERT_TRUE(conn);
	// Three rounds of seven cases put 21 requests on one connection, where bytes left unread from
	// one answer would spoil the next.
	for (int round = 0; round < 3; round++) {
		for (const auto &c : cases) {
			SCOPED_TRACE(c.path);
			vorn_http_request *req;
			vorn_http_response *r = get(conn, nginx->url(c.path), &req, c.accept);
			ASSERT_TRUE(r);
			EXPECT_EQ(r->keep_alive, 1);
			EXPECT_FALSE(r->flags & VORN_HTTP_RESPONSE_LENGTH_MISMATCH);
			if (c.want) {
				EXPECT_EQ(r->code, 200);
				// The body is compared with the plain text even for gzip, as it arrives decoded
				// while content_encoding still names the coding.
				EXPECT_EQ(body_of(r), *c.want);
				EXPECT_EQ(r->transfer_encoding, c.te);
				EXPECT_EQ(r->content_encoding, c.ce);
			} else if (!std::strncmp(c.path, "redirect", 8)) {
				// The 302 itself comes back here; the redirect is not followed.
				EXPECT_EQ(r->code, 302);
				EXPECT_NE(r->location, nullptr);
			} else {
				EXPECT_EQ(r->code, 404);
				EXPECT_EQ(body_of(r), "not here\n");
			}
			vorn_http_free_response(&r);
			vorn_http_free_request(&req);
		}
	}
	// HEAD and 204/304 leave the connection usable.
	for (const char *path : {"status/204", "status/304"}) {
		vorn_http_request *req;
		vorn_http_response *r = get(conn, nginx->url(path), &req);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->body, nullptr);
		vorn_http_free_response(&r);
		vorn_http_free_request(&req);
	}
	vorn_http_request *req;
	// A full answer after the bodiless ones shows that the reader took neither too much nor too
	// little for them.
	vorn_http_response *r = get(conn, nginx->url("small.txt"), &req);
	EXPECT_EQ(body_of(r), small);
	vorn_http_free_response(&r);
	vorn_http_free_request(&req);
	vorn_http_close(&conn);
}

TEST_F(HttpNginx, LargeFileByDigest)
{
	std::string want = vorn::test::sha256_file(nginx->dir().file("www/big.bin"));
	vorn_http_connection *conn = open(nginx->url(""));
	ASSERT_TRUE(conn);
	iri_ptr iri(nginx->url("big.bin"));
	vorn_http_request *req = vorn_http_create_request(iri.p, "GET");
	// The request keeps this sink's address, so the sink has to outlive the reading of the
	// response.
	vorn::test::digest_sink sink;
	vorn_http_request_set_body_cb(req, vorn::test::digest_sink::on_body, &sink);
	ASSERT_EQ(vorn_http_send_request(conn, req), 0);
	vorn_http_response *r = vorn_http_get_response(conn);
	ASSERT_TRUE(r);
	EXPECT_EQ(sink.bytes, 128u << 20);
	EXPECT_EQ(r->content_length, 128u << 20);
	// With the byte count already checked, a differing digest points to changed or reordered
	// content, not to a short body.
	EXPECT_EQ(sink.hex(), want);
	EXPECT_EQ(r->keep_alive, 1);
	vorn_http_free_response(&r);
	vorn_http_free_request(&req);
	vorn_http_close(&conn);
}

TEST_F(HttpNginx, ThroughTinyproxyInAbsoluteForm)
{
	tinyproxy_peer proxy;
	if (!proxy.available())
		GTEST_SKIP() << "tinyproxy is not installed";
	ASSERT_TRUE(proxy.start({nginx->port()}));
	ASSERT_EQ(vorn_http_set_http_proxy(proxy.url().c_str(), nullptr), 1);
	vorn_http_connection *conn = open(nginx->url(""));
	// The open connection stays on the proxy after this reset, as its proxied flag shows.
	vorn_http_set_http_proxy(nullptr, nullptr);
	ASSERT_TRUE(conn);
	EXPECT_TRUE(conn->flags & vorn::detail::conn_flag_proxied);
	std::string text = vorn::test::temp_dir::read(nginx->dir().file("www/text.txt"));
	// Replaces conn in place; it may end up null, so callers assert it before use.
	auto reopen = [&] {
		vorn_http_close(&conn);
		vorn_http_set_http_proxy(proxy.url().c_str(), nullptr);
		conn = open(nginx->url(""));
		vorn_http_set_http_proxy(nullptr, nullptr);
	};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		std::string url = nginx->url(i == 1 ? "text.txt" : "small.txt");
		vorn_http_request *req;
		vorn_http_response *r = get(conn, url, &req, "gzip");
		// The first request gets no retry because its connection is fresh; later ones get one, and
		// a second null fails the test.
		if (!r && i) {
			// tinyproxy closes a client connection after each answer without saying
			// so; a kept-alive connection that ends before any answer is opened anew.
			vorn_http_free_request(&req);
			reopen();
			ASSERT_TRUE(conn);
			r = get(conn, url, &req, "gzip");
		}
		ASSERT_TRUE(r);
		EXPECT_EQ(r->code, 200);
		EXPECT_EQ(body_of(r), i == 1 ? text : "a small file\n");
		// Read before the free, since the decision to reopen comes after r is gone.
		bool again = r->keep_alive;
		vorn_http_free_response(&r);
		vorn_http_free_request(&req);
		if (!again) {
			reopen();
			ASSERT_TRUE(conn);
		}
	}
	vorn_http_close(&conn);
	// The scheme, host and port in the logged request line prove the absolute form; a path alone
	// would not match.
	EXPECT_NE(proxy.log().find("GET http://127.0.0.1:" + std::to_string(nginx->port()) + "/small.txt"),
		std::string::npos) << proxy.log();
}

TEST_F(HttpNginx, ThroughTinyproxyTunnel)
{
	tinyproxy_peer proxy;
	if (!proxy.available())
		GTEST_SKIP() << "tinyproxy is not installed";
	ASSERT_TRUE(proxy.start({nginx->port()}));
	// The tunnel as vorn_http_open makes it for an https target, here to a plain
	// origin so that requests and answers go through it as they are.
	auto *conn = static_cast<vorn_http_connection *>(vorn_calloc_fn(1, sizeof(vorn_http_connection)));
	conn->tcp = vorn_tcp_init();
	vorn_tcp_set_timeout(conn->tcp, 30000);
	// The order matters: the socket first reaches the proxy, then CONNECT names nginx's port, and
	// only then can requests pass.
	ASSERT_EQ(vorn_tcp_connect(conn->tcp, "127.0.0.1", static_cast<uint16_t>(proxy.port())), 0);
	ASSERT_EQ(vorn::detail::http_proxy_connect(conn->tcp, "127.0.0.1", static_cast<uint16_t>(nginx->port())), 0);
	// Host and port are the origin's, not the proxy's, and the flags stay zero from the calloc, so
	// the connection is not marked as proxied.
	conn->host = vorn_strdup("127.0.0.1");
	conn->port = static_cast<uint16_t>(nginx->port());
	conn->buf = vorn_buffer_alloc(vorn::detail::conn_buffer_bytes);
	conn->pending_requests = vorn_vector_create(16, nullptr);
	std::string text = vorn::test::temp_dir::read(nginx->dir().file("www/text.txt"));
	for (int i = 0; i < 4; i++) {
		vorn_http_request *req;
		vorn_http_response *r = get(conn, nginx->url(i % 2 ? "text.txt" : "chunked/page.html"), &req, "gzip");
		ASSERT_TRUE(r) << i;
		EXPECT_EQ(r->code, 200);
		if (i % 2) {
			EXPECT_EQ(body_of(r), text);
		} else {
			// 6 bytes of opening tag, 50000 of filler, 7 of closing tag and a newline make 50014.
			EXPECT_EQ(r->body->length, 50014u);
		}
		EXPECT_EQ(r->keep_alive, 1);
		vorn_http_free_response(&r);
		vorn_http_free_request(&req);
	}
	vorn_http_close(&conn);
	EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos);
}

} // namespace
