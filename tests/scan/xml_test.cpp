// The XML and HTML event parser: event traces of small documents, results of
// documents cut at every position, deep nesting, a large document, the debug trace,
// the file readers and the reference decoder.
#include "support/alloc_hooks.h"
#include "support/guard_page.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using vorn::test::guarded_text;

// One line per event: flags by name, dir, attr, the value in quotes and its
// position ("-" for NULL). Every value span must be the document's own bytes at
// its position.
struct recorder {
	const char *doc = nullptr;
	std::vector<std::string> events;
	bool span_ok = true;

	static std::string flag_names(int flags)
	{
		static const struct {
			int bit;
			const char *name;
		} names[] = {{VORN_XML_FLAG_CLOSE, "CLOSE"}, {VORN_XML_FLAG_CONTENT, "TEXT"},
			{VORN_XML_FLAG_END, "END"}, {VORN_XML_FLAG_ATTRIBUTE, "ATTR"},
			{VORN_XML_FLAG_COMMENT, "COMMENT"}, {VORN_XML_FLAG_PROCESSING, "PI"},
			{VORN_XML_FLAG_SPECIAL, "SPECIAL"}, {VORN_XML_FLAG_BEGIN, "B"}};
		std::string s;
		for (auto &n : names)
			if (flags & n.bit)
				s += (s.empty() ? "" : "+") + std::string(n.name);
		return s;
	}

	static void cb(void *ctx, int flags, const char *dir, const char *attr, const char *val,
		size_t len, size_t pos)
	{
		auto *r = static_cast<recorder *>(ctx);
		std::string e = flag_names(flags) + " " + (dir ? dir : "-") + " " + (attr ? attr : "-");
		if (val) {
			e += " '" + std::string(val, len) + "'@" + std::to_string(pos);
			if (!r->doc || val != r->doc + pos)
				r->span_ok = false;
		} else if (len || pos) {
			r->span_ok = false; // no value: length and position are 0
		}
		r->events.push_back(e);
	}

	int parse(const char *text, bool html)
	{
		doc = text;
		events.clear();
		return html ? vorn_html_parse_buffer(text, cb, this, 0) : vorn_xml_parse_buffer(text, cb, this, 0);
	}
};

struct trace_case {
	const char *doc;
	int rc;
	std::vector<std::string> events;
};

void check_traces(const std::vector<trace_case> &cases, bool html)
{
	for (const auto &c : cases) {
		SCOPED_TRACE(c.doc);
		recorder r;
		guarded_text text(c.doc);
		EXPECT_EQ(r.parse(text.data(), html), c.rc);
		EXPECT_EQ(r.events, c.events);
		EXPECT_TRUE(r.span_ok);
	}
}

TEST(XmlParse, EventTraces)
{
	check_traces({
		// The slash belongs to the name: a/ stays open. With a blank it closes a.
		{"<a/>", 0, {"CLOSE+B /a/ -"}},
		{"<a />", 0, {"END+B /a -"}},
		{"<a/><b/>", 0, {"CLOSE+B /a/ -", "CLOSE+B /a/b/ -"}},
		// An empty value reads like a bare attribute; BEGIN goes with the first event only.
		{"<a x=\"\" y z='1'>", 0,
			{"ATTR+B /a x", "ATTR /a y", "ATTR /a z '1'@13", "CLOSE /a -"}},
		{"<a x=v/>", 0, {"ATTR+B /a x 'v/'@5", "CLOSE /a -"}},
		{"<a x = \"v\" />", 0, {"ATTR+B /a x 'v'@8", "END /a -"}},
		// Close-tag names are not compared with the open element.
		{"<r><a>t</b></r>", 0,
			{"CLOSE+B /r -", "CLOSE+B /r/a -", "TEXT /r/a - 't'@6", "END /r/a -", "END /r -"}},
		// A surplus close tag at the outermost level ends the parse; b is never read.
		{"<a>x</a></a><b/>", 0,
			{"CLOSE+B /a -", "TEXT /a - 'x'@3", "END /a -", "END / -"}},
		{"<?xml version=\"1.0\"?>\n<r />", 0,
			{"PI - - 'xml version=\"1.0\"'@2", "TEXT / - '\n'@21", "END+B /r -"}},
		// A CDATA section ends at its first '>'.
		{"<r><![CDATA[a>b]]></r>", 0,
			{"CLOSE+B /r -", "SPECIAL - - '[CDATA[a'@5", "TEXT /r - 'b]]>'@14", "END /r -"}},
		{"<!DOCTYPE x><!----><!--c-->", 0,
			{"SPECIAL - - 'DOCTYPE x'@2", "COMMENT - - ''@16", "COMMENT - - 'c'@23"}},
		// A lone '<' starts a tag with the next token as its name.
		{"a < b >", 0, {"TEXT / - 'a '@0", "CLOSE+B /b -"}},
		{"a<", 0, {"TEXT / - 'a'@0"}},
		{"a< ", VORN_ERR_XML_PARSE, {"TEXT / - 'a'@0"}},
		{"<!-- open", 0, {"COMMENT - - ' open'@4"}},
		{"<?pi", 0, {"PI - - 'pi'@2"}},
		{"<!--", 0, {}},
		{"<a x=", VORN_ERR_XML_PARSE, {}},
		{"<a x", 0, {}},
		{"<a x ", VORN_ERR_XML_PARSE, {}},
		{"<a", VORN_ERR_XML_PARSE, {}},
		{"</", VORN_ERR_XML_PARSE, {}},
		{"</a", VORN_ERR_XML_PARSE, {}},
		{"</a>", 0, {"END / -"}},
		{"</a >x", 0, {"END / -"}},
		// A failure inside a nested element ends only that level; its parent reads on
		// from where the cursor stopped, and the whole parse gives 0.
		{"<r><a x=", 0, {"CLOSE+B /r -"}},
		// A stray '/' ends the level (here r's content); the outer level goes on.
		{"<r><a / b>t</r>z", 0, {"CLOSE+B /r -", "TEXT / - 'b>t'@8", "END / -"}},
		{"<a / ", 0, {}},
		{"<a /", 0, {}},
		// Quoted values, names, words as values; quoted markup is data.
		{"<a x='>' y=\"a'b\" z=w1>", 0,
			{"ATTR+B /a x '>'@6", "ATTR /a y 'a'b'@12", "ATTR /a z 'w1'@19", "CLOSE /a -"}},
		{"<a \">\">", 0, {"ATTR+B /a >", "CLOSE /a -"}},
		{"<a x=1 >", 0, {"ATTR+B /a x '1'@5", "CLOSE /a -"}},
		{"<a x=1>", VORN_ERR_XML_PARSE, {}}, // a word runs to the next blank only
		// Blanks are 9..13 and the space; bytes above 0x7F are neither blanks nor letters.
		{"<a\v\fx\t=\r'1'\n>", 0, {"ATTR+B /a x '1'@9", "CLOSE /a -"}},
		{"<\xC3\xA4 k=\"\xFF\"/>", 0, {"ATTR+B /\xC3\xA4 k '\xFF'@7", "END /\xC3\xA4 -"}},
		{"<r>\xA0\x85</r>", 0, {"CLOSE+B /r -", "TEXT /r - '\xA0\x85'@3", "END /r -"}},
		{"", 0, {}},
		{"text only", 0, {"TEXT / - 'text only'@0"}},
		// Paths: a name is appended with '/' unless the path already ends in one.
		{"<a><b><c /></b>t</a>", 0,
			{"CLOSE+B /a -", "CLOSE+B /a/b -", "END+B /a/b/c -", "END /a/b -", "TEXT /a - 't'@15",
				"END /a -"}},
		{"<a:b xmlns:a='u'><a:c /></a:b>", 0,
			{"ATTR+B /a:b xmlns:a 'u'@14", "CLOSE /a:b -", "END+B /a:b/a:c -", "END /a:b -"}},
	}, false);
}

TEST(HtmlParse, EventTraces)
{
	check_traces({
		{"<p class=x id='y' title=\"z\" alt=`w`>t</p>", 0,
			{"ATTR+B p class 'x'@9", "ATTR p id 'y'@15", "ATTR p title 'z'@25", "ATTR p alt 'w'@33",
				"CLOSE p -", "TEXT  - 't'@36", "END p -"}},
		// The first byte of an unquoted value belongs to it whatever it is.
		{"<a href=>x>", 0, {"ATTR+B a href '>x'@8", "CLOSE a -"}},
		{"<a href= <b>", 0, {"ATTR+B a href '<b'@9", "CLOSE a -"}},
		{"<a b c=\"\">", 0, {"ATTR+B a b", "ATTR a c", "CLOSE a -"}},
		// Flat: close tags carry their name as written, nothing nests.
		{"<DIV><b>x</DIV ></i>", 0,
			{"CLOSE+B DIV -", "CLOSE+B b -", "TEXT  - 'x'@8", "END DIV -", "END i -"}},
		{"<br/>t", 0, {"CLOSE+B br/ -", "TEXT  - 't'@5"}},
		{"<br />t", 0, {"END+B br -", "TEXT  - 't'@6"}},
		// A lone '/' inside a tag ends the whole parse.
		{"<img src=a.png / >after", 0, {"ATTR+B img src 'a.png'@9"}},
		// Raw text: a closing sequence followed by another letter does not end a script.
		{"<script>a</scripts>b</script >x", 0,
			{"CLOSE+B script -", "TEXT+END script - 'a</scripts>b'@8", "TEXT  - 'x'@30"}},
		{"<SCRIPT type=t>if(a<b)x()</ScRiPt>", 0,
			{"ATTR+B SCRIPT type 't'@13", "CLOSE SCRIPT -", "TEXT+END script - 'if(a<b)x()'@15"}},
		{"<script><!-- </script> --></script>", 0,
			{"CLOSE+B script -", "TEXT+END script - '<!-- </script> -->'@8"}},
		{"<script>a<!-- </script>", 0, {"CLOSE+B script -", "TEXT+END script - 'a<!-- </script>'@8"}},
		{"<script>a</script", 0, {"CLOSE+B script -", "TEXT+END script - 'a'@8"}},
		{"<script>a</script b</script", 0,
			{"CLOSE+B script -", "TEXT+END script - 'a</script b'@8"}},
		{"<script>", 0, {"CLOSE+B script -"}},
		{"<script/>a", 0, {"CLOSE+B script/ -", "TEXT  - 'a'@9"}},
		// A style comment holding a complete close tag is skipped.
		{"<style>/* </style> */a{}</style>", 0,
			{"CLOSE+B style -", "TEXT+END style - '/* </style> */a{}'@7"}},
		{"<style>a</style>/*x*/", 0,
			{"CLOSE+B style -", "TEXT+END style - 'a'@7", "TEXT  - '/*x*/'@16"}},
		// An empty style element gives an empty text, except at the very end.
		{"<style></style>x", 0, {"CLOSE+B style -", "TEXT+END style - ''@7", "TEXT  - 'x'@15"}},
		{"<style></style>", 0, {"CLOSE+B style -"}},
		{"<a x=", VORN_ERR_XML_PARSE, {}},
		{"<a x=y", VORN_ERR_XML_PARSE, {}},
		{"<a x='y", VORN_ERR_XML_PARSE, {}},
		{"<a x= ", VORN_ERR_XML_PARSE, {}},
		{"<a x='y'", 0, {"ATTR+B a x 'y'@6"}},
		{"</a", VORN_ERR_XML_PARSE, {}},
		{"</a>x<!--c--><?p?><!d>", 0,
			{"END a -", "TEXT  - 'x'@4", "COMMENT - - 'c'@9", "PI - - 'p'@15", "SPECIAL - - 'd'@20"}},
	}, true);
}

TEST(HtmlParse, LongCloseTagName)
{
	// Names longer than 127 bytes are copied whole into a block of their own.
	std::string name(300, 'n');
	std::string doc = "</" + name + ">";
	recorder r;
	ASSERT_EQ(r.parse(doc.c_str(), true), 0);
	ASSERT_EQ(r.events.size(), 1u);
	EXPECT_EQ(r.events[0], "END " + name + " -");

	// Without memory for the copy the event is dropped, and nothing leaks.
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		recorder t;
		EXPECT_EQ(t.parse(doc.c_str(), true), 0);
		EXPECT_EQ(t.events.size(), run.failed() ? 0u : 1u);
	});
}

TEST(XmlParse, NamesAndPathsAreCut)
{
	// Paths and attribute names stop at 255 characters.
	std::string a(200, 'a'), b(100, 'b'), x(300, 'x');
	std::string doc = "<" + a + "><" + b + " " + x + "='v'/></" + a + ">";
	recorder r;
	ASSERT_EQ(r.parse(doc.c_str(), false), 0);
	std::string path = ("/" + a + "/" + b).substr(0, 255);
	ASSERT_EQ(r.events.size(), 4u);
	EXPECT_EQ(r.events[1], "ATTR+B " + path + " " + x.substr(0, 255) + " 'v'@" +
		std::to_string(doc.find("'v'") + 1));
	EXPECT_EQ(r.events[2], "END " + path + " -");
	EXPECT_EQ(r.events[3], "END /" + a + " -");

	// A path already full takes no separator and no more of the name.
	std::string deep = "<" + std::string(254, 'p') + "><q><r>t";
	ASSERT_EQ(r.parse(deep.c_str(), false), 0);
	EXPECT_EQ(r.events.back(), "TEXT /" + std::string(254, 'p') + " - 't'@" + std::to_string(deep.size() - 1));
}

// Documents cut at every position: the result of each prefix (0 or -9, as a
// string of '0' and 'E'), each prefix placed against a guard page so that no scan
// passes its NUL.
TEST(XmlParse, EveryCutPosition)
{
	struct Case {
		const char *doc;
		const char *xml; // result per prefix length 0..n
		const char *html;
	};
	const Case cases[] = {
		// "" < <r <r_ <r_a <r_a= <r_a=" ... <r_a="v" > then text and close tag
		{"<r a=\"v\">t</r>", "00E00EEE0000000", "00E00EEE0000EE0"},
		// HTML's unquoted values need a terminator; XML's word values too.
		{"<a b=c d>", "00E00EE000", "00E00EE000"},
		{"x<!--y-->z", "00000000000", "00000000000"},
		{"</a >", "00EEE0", "00EEE0"},
		{"<a/ >", "00EE00", "00EE00"},
		{"<script>s</script>", "00EEEEEE00000000000", "00EEEEEE00000000000"},
	};
	for (const auto &c : cases) {
		std::string doc = c.doc;
		ASSERT_EQ(std::strlen(c.xml), doc.size() + 1) << c.doc;
		ASSERT_EQ(std::strlen(c.html), doc.size() + 1) << c.doc;
		for (size_t n = 0; n <= doc.size(); n++) {
			guarded_text text(doc.substr(0, n));
			SCOPED_TRACE(doc.substr(0, n));
			recorder r;
			int xml = r.parse(text.data(), false);
			EXPECT_EQ(xml == 0 ? '0' : xml == VORN_ERR_XML_PARSE ? 'E' : '?', c.xml[n]);
			EXPECT_TRUE(r.span_ok);
			int html = r.parse(text.data(), true);
			EXPECT_EQ(html == 0 ? '0' : html == VORN_ERR_XML_PARSE ? 'E' : '?', c.html[n]);
			EXPECT_TRUE(r.span_ok);
		}
	}
}

// Every prefix of a document rich in constructs, in both modes, against a guard
// page: nothing is read past the text and every span stays inside it.
TEST(XmlParse, PrefixesStayInsideTheText)
{
	const std::string doc =
		"<?xml version='1.0'?><!DOCTYPE d><r a=\"1\" b='2' c=3 d><x/><y / >"
		"<!-- c --><![CDATA[z>]]></q><p>t&amp;</p><script>a<!--b-->c</script x>"
		"<style>/*</style>*/</style ><img src=`u` alt=v /></r></r>";
	for (int html = 0; html < 2; html++)
		for (size_t n = 0; n <= doc.size(); n++) {
			guarded_text text(doc.substr(0, n));
			recorder r;
			int rc = r.parse(text.data(), html);
			EXPECT_TRUE(rc == 0 || rc == VORN_ERR_XML_PARSE);
			EXPECT_TRUE(r.span_ok) << n;
		}
}

TEST(XmlParse, TextEndsAtNul)
{
	static const char doc[] = "<a>x\0<b/>";
	recorder r;
	EXPECT_EQ(r.parse(doc, false), 0);
	EXPECT_EQ(r.events, (std::vector<std::string>{"CLOSE+B /a -", "TEXT /a - 'x'@3"}));
}

TEST(XmlParse, NullArguments)
{
	EXPECT_EQ(vorn_xml_parse_buffer(nullptr, recorder::cb, nullptr, 0), VORN_ERR_INVALID_VALUE);
	// Without a callback the document is only parsed.
	EXPECT_EQ(vorn_xml_parse_buffer("<a x='1'>t</a>", nullptr, nullptr, 0), 0);
	EXPECT_EQ(vorn_xml_parse_buffer("<a x=", nullptr, nullptr, 0), VORN_ERR_XML_PARSE);
	// Only the HTML hint bit counts.
	recorder r;
	r.doc = "<p>";
	EXPECT_EQ(vorn_xml_parse_buffer(r.doc, recorder::cb, &r, ~VORN_XML_HINT_HTML), 0);
	EXPECT_EQ(r.events, std::vector<std::string>{"CLOSE+B /p -"});
	r.events.clear();
	EXPECT_EQ(vorn_xml_parse_buffer(r.doc, recorder::cb, &r, VORN_XML_HINT_HTML), 0);
	EXPECT_EQ(r.events, std::vector<std::string>{"CLOSE+B p -"});
}

// Counts events and checks their paths without keeping a million strings.
struct deep_counter {
	size_t close = 0, end = 0, text = 0;
	size_t full_paths = 0; // END events with a path cut at 255 characters
	std::string text_dir, last_end;

	static void cb(void *ctx, int flags, const char *dir, const char *, const char *, size_t, size_t)
	{
		auto *c = static_cast<deep_counter *>(ctx);
		if (flags & VORN_XML_FLAG_CLOSE)
			c->close++;
		if (flags & VORN_XML_FLAG_END) {
			c->end++;
			c->full_paths += std::strlen(dir) == 255;
			c->last_end = dir;
		}
		if (flags & VORN_XML_FLAG_CONTENT) {
			c->text++;
			c->text_dir = dir;
		}
	}
};

TEST(XmlParse, MillionNestedElements)
{
	constexpr size_t depth = 1000000;
	std::string doc;
	doc.reserve(depth * 7 + 1);
	for (size_t i = 0; i < depth; i++)
		doc += "<a>";
	doc += "x";
	for (size_t i = 0; i < depth; i++)
		doc += "</a>";

	deep_counter c;
	ASSERT_EQ(vorn_xml_parse_buffer(doc.c_str(), deep_counter::cb, &c, 0), 0);
	EXPECT_EQ(c.close, depth);
	EXPECT_EQ(c.end, depth);
	EXPECT_EQ(c.text, 1u);
	std::string full;
	while (full.size() < 255)
		full += "/a";
	full.resize(255);
	EXPECT_EQ(c.text_dir, full);
	// Paths of levels deeper than 127 are the same cut path; then they shorten
	// again level by level down to /a.
	EXPECT_EQ(c.full_paths, depth - 127);
	EXPECT_EQ(c.last_end, "/a");

	// Unclosed, the levels unwind at the end of the text; a failure deep inside does
	// not reach the caller.
	doc.resize(depth * 3);
	doc += "<b x=";
	deep_counter open;
	EXPECT_EQ(vorn_xml_parse_buffer(doc.c_str(), deep_counter::cb, &open, 0), 0);
	EXPECT_EQ(open.close, depth);
	EXPECT_EQ(open.end, 0u);
}

TEST(XmlParse, HundredMegabyteDocument)
{
	// A sitemap-like document of 100 MB, built here.
	const std::string loc = "http://example.com/some/page/0123456789";
	const std::string entry = "<url><loc>" + loc + "</loc><lastmod>2024-01-01</lastmod></url>\n";
	constexpr size_t target = 100u * 1024 * 1024;
	std::string doc = "<?xml version=\"1.0\"?><urlset>";
	size_t entries = 0;
	while (doc.size() < target) {
		doc += entry;
		entries++;
	}
	doc += "</urlset>";

	struct counter {
		const char *doc;
		size_t loc_len;
		size_t locs = 0;
		size_t last_pos = 0;
		bool ok = true;
		static void cb(void *ctx, int flags, const char *dir, const char *, const char *val,
			size_t len, size_t pos)
		{
			auto *c = static_cast<counter *>(ctx);
			if (flags == VORN_XML_FLAG_CONTENT && !std::strcmp(dir, "/urlset/url/loc")) {
				c->locs++;
				c->ok &= val == c->doc + pos && len == c->loc_len && pos > c->last_pos;
				c->last_pos = pos;
			}
		}
	} c{doc.c_str(), loc.size()};
	ASSERT_EQ(vorn_xml_parse_buffer(doc.c_str(), counter::cb, &c, 0), 0);
	EXPECT_EQ(c.locs, entries);
	EXPECT_TRUE(c.ok);
	EXPECT_EQ(c.last_pos, doc.size() - 9 - entry.size() + 10);
}

TEST(XmlParse, DebugTrace)
{
	vorn::test::log_capture debug(VORN_LOG_DEBUG);
	EXPECT_EQ(vorn_xml_parse_buffer("<r a='1' b c=9 ><!--c--><?p?><!d>t</r>", nullptr, nullptr, 0), 0);
	EXPECT_EQ(debug.all(), "/r/@a=1\n/r/@b\ngetToken =9\n/r/@c=9\n/r=<!--c-->\n/r=<?p?>\n"
	                       "/r=<!d>\n/r='t'\n");
	debug.clear();
	EXPECT_EQ(vorn_html_parse_buffer("<a href=x>t<script>s</script>", nullptr, nullptr, 0), 0);
	EXPECT_EQ(debug.all(),
		"getHTMLValue =x\na/@href=x\n='t'\n*** need special <script> handling\nscript=s\n");
}

TEST(XmlParseFile, ReadsWholeFiles)
{
	vorn::test::temp_dir dir;
	std::string doc = "<r>";
	for (int i = 0; i < 5000; i++)
		doc += "<u a='" + std::to_string(i) + "'/>";
	doc += "</r>";
	std::string path = dir.write("doc.xml", doc);

	recorder r;
	r.doc = nullptr;
	vorn_xml_parse_file(path.c_str(), recorder::cb, &r, 0);
	ASSERT_EQ(r.events.size(), 2u + 2 * 5000);
	EXPECT_EQ(r.events[1], "ATTR+B /r/u a '0'@9");
	EXPECT_EQ(r.events.back(), "END /r -");

	r.events.clear();
	vorn_html_parse_file(path.c_str(), recorder::cb, &r, 0);
	EXPECT_EQ(r.events[1], "ATTR+B u a '0'@9");

	// Standard input, read in blocks until it ends.
	int pipefd[2];
	ASSERT_EQ(pipe(pipefd), 0);
	pid_t writer = fork();
	if (writer == 0) {
		close(pipefd[0]);
		size_t done = 0;
		while (done < doc.size()) {
			ssize_t n = write(pipefd[1], doc.data() + done, doc.size() - done);
			if (n <= 0)
				_exit(1);
			done += static_cast<size_t>(n);
		}
		_exit(0);
	}
	close(pipefd[1]);
	int saved = dup(0);
	dup2(pipefd[0], 0);
	close(pipefd[0]);
	r.events.clear();
	vorn_xml_parse_file("-", recorder::cb, &r, 0);
	dup2(saved, 0);
	close(saved);
	int status;
	waitpid(writer, &status, 0);
	EXPECT_EQ(r.events.size(), 2u + 2 * 5000);
}

TEST(XmlParseFile, Failures)
{
	vorn::test::temp_dir dir;
	vorn::test::error_capture errors;
	recorder r;

	std::string missing = dir.file("missing.xml");
	vorn_xml_parse_file(missing.c_str(), recorder::cb, &r, 0);
	EXPECT_EQ(errors.all(), "Failed to open " + missing + "\n");

	// A directory opens but cannot be read: reported like a failed open.
	errors.clear();
	vorn_xml_parse_file(dir.path().c_str(), recorder::cb, &r, 0);
	EXPECT_EQ(errors.all(), "Failed to open " + dir.path() + "\n");

	// An empty file is silently nothing.
	errors.clear();
	std::string empty = dir.write("empty.xml", "");
	vorn_xml_parse_file(empty.c_str(), recorder::cb, &r, 0);
	EXPECT_EQ(errors.all(), "");
	vorn_xml_parse_file(nullptr, recorder::cb, &r, 0);
	EXPECT_TRUE(r.events.empty());

	std::string small = dir.write("small.xml", "<a/>");
	{
		vorn::test::alloc_hooks hooks;
		hooks.fail_at(1);
		vorn_xml_parse_file(small.c_str(), recorder::cb, &r, 0);
	}
	EXPECT_EQ(errors.all(), "Failed to allocate 5 bytes for XML parse buffer\n");
	EXPECT_TRUE(r.events.empty());
}

TEST(XmlDecode, References)
{
	struct Case {
		const char *in;
		const char *out;
		bool changed;
	};
	const Case cases[] = {
		{"a&#32;b", "a+b", true},
		{"&#65&#x42;", "AB", true},
		{"&lt;&AMP;", "<&AMP;", true},
		{"&amp;&gt;&quot;&apos;", "&>\"'", true},
		{"&amp", "&amp", false},
		{"plain text", "plain text", false},
		{"", "", false},
		{"&#X41;", "&#X41;", false},       // only a lower-case x is hexadecimal
		{"&#x4a;&#x4A;", "JJ", true},
		{"&# 65;&#+66;", "AB", true},       // as strtol reads numbers
		{"&#x0x43;", "C", true},
		{"&#255;&#xff", "\xFF\xFF", true},
		// No byte to write for these: they stay, and nothing cuts the text.
		{"a&#0;b", "a&#0;b", false},
		{"a&#;b&#x;c", "a&#;b&#x;c", false},
		{"&#256;&#-1;&#x100;", "&#256;&#-1;&#x100;", false},
		{"&#99999999999999999999;x", "&#99999999999999999999;x", false},
		{"&&#38;amp;", "&&amp;", true},     // decoded bytes are not decoded again
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.in);
		std::string s = c.in;
		char *r = vorn_xml_decode_entities_inline(s.data());
		EXPECT_EQ(r, c.changed ? s.data() : nullptr);
		EXPECT_STREQ(s.c_str(), c.out);
	}
	EXPECT_EQ(vorn_xml_decode_entities_inline(nullptr), nullptr);
}

} // namespace
