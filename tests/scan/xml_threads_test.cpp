// Parses on several threads at once, each with its own document and callback:
// the parser keeps no state outside a call.
#include <vorn.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Each callback event becomes one text line in a collector, so whole parses can be compared as
// strings. The main thread first parses an XML and an HTML text to get the expected traces. Eight
// threads then parse the same two buffers, which they only read, each into its own collector, and
// the traces are compared once all are joined.
struct collector {
	std::string trace;
	static void cb(void *ctx, int flags, const char *dir, const char *attr, const char *val,
		size_t len, size_t pos)
	{
		auto *c = static_cast<collector *>(ctx);
		// The value is taken by its length, not up to a terminator, and null pointers become "-".
		c->trace += std::to_string(flags) + (dir ? dir : "-") + (attr ? attr : "-") +
		            (val ? std::string(val, len) : "-") + std::to_string(pos) + "\n";
	}
};

TEST(XmlParseThreads, ConcurrentParses)
{
	std::string xml = "<?xml version='1.0'?><urlset>", html = "<html><body>";
	for (int i = 0; i < 2000; i++) {
		xml += "<url><loc>http://h/" + std::to_string(i) + "</loc></url>";
		html += "<a href=/" + std::to_string(i) + ">x</a><script>if(a<b)</script>";
	}
	collector want_xml, want_html;
	ASSERT_EQ(vorn_xml_parse_buffer(xml.c_str(), collector::cb, &want_xml, 0), 0);
	ASSERT_EQ(vorn_html_parse_buffer(html.c_str(), collector::cb, &want_html, 0), 0);

	std::vector<collector> got(8);
	std::vector<std::thread> threads;
	for (size_t t = 0; t < got.size(); t++)
		threads.emplace_back([&, t] {
			if (t % 2)
				vorn_html_parse_buffer(html.c_str(), collector::cb, &got[t], 0);
			else
				vorn_xml_parse_buffer(xml.c_str(), collector::cb, &got[t], 0);
		});
	for (auto &t : threads)
		t.join();
	// Even slots hold XML traces and odd ones HTML.
	for (size_t t = 0; t < got.size(); t++)
		EXPECT_EQ(got[t].trace, t % 2 ? want_html.trace : want_xml.trace);
}

} // namespace
