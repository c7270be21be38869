// The Metalink reader: version 4 and version 3 documents, attribute values,
// mirrors, pieces and their positions, failures and exhausted memory.
#include "support/alloc_hooks.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

struct owner {
	vorn_metalink *m;
	explicit owner(const char *doc) : m(vorn_metalink_parse(doc)) {}
	~owner() { vorn_metalink_free(&m); }
};

// Each mirror as "priority location uri".
strings mirrors(const vorn_metalink *m)
{
	strings out;
	for (int i = 0; i < vorn_vector_size(m->mirrors); i++) {
		auto *mi = static_cast<vorn_metalink_mirror *>(vorn_vector_get(m->mirrors, i));
		out.push_back(std::to_string(mi->priority) + " " + mi->location + " " + mi->iri->uri);
	}
	return out;
}

strings hashes(const vorn_metalink *m)
{
	strings out;
	for (int i = 0; i < vorn_vector_size(m->hashes); i++) {
		auto *h = static_cast<vorn_metalink_hash *>(vorn_vector_get(m->hashes, i));
		out.push_back(std::string(h->type) + ":" + h->hash_hex);
	}
	return out;
}

// Each piece as "type:hash@position+length".
strings pieces(const vorn_metalink *m)
{
	strings out;
	for (int i = 0; i < vorn_vector_size(m->pieces); i++) {
		auto *p = static_cast<vorn_metalink_piece *>(vorn_vector_get(m->pieces, i));
		out.push_back(std::string(p->hash.type) + ":" + p->hash.hash_hex + "@" +
			std::to_string(p->position) + "+" + std::to_string(p->length));
	}
	return out;
}

const char v4_doc[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink xmlns="urn:ietf:params:xml:ns:metalink">
  <file name="x">
    <size>1000</size>
    <hash type="sha-256">f0ad</hash>
    <pieces length="512" type="sha-1">
      <hash>aaaa</hash>
      <hash> bbbb </hash>
    </pieces>
    <url priority="2" location="de">http://mirror.example.de/x</url>
    <url priority="1">https://mirror.example.com/x</url>
  </file>
  <file name="second"><size>7</size></file>
</metalink>)";

const char v3_doc[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<metalink version="3.0" xmlns="http://www.metalinker.org/">
  <files>
    <file name="x">
      <size>1000</size>
      <verification>
        <hash type="sha-256">f0ad</hash>
        <pieces length="512" type="sha-1">
          <hash piece="0">aaaa</hash>
          <hash piece="1"> bbbb </hash>
        </pieces>
      </verification>
      <resources>
        <url type="http" location="de" preference="2">http://mirror.example.de/x</url>
        <url type="http" preference="1" priority="5">https://mirror.example.com/x</url>
      </resources>
    </file>
    <file name="second"><size>7</size></file>
  </files>
</metalink>)";

TEST(Metalink, BothVersions)
{
	for (const char *doc : {v4_doc, v3_doc}) {
		SCOPED_TRACE(doc == v4_doc ? "version 4" : "version 3");
		owner o(doc);
		ASSERT_NE(o.m, nullptr);
		EXPECT_STREQ(o.m->name, "x");
		EXPECT_EQ(o.m->size, 7); // a later size replaces an earlier one
		EXPECT_EQ(hashes(o.m), strings{"sha-256:f0ad"});
		EXPECT_EQ(pieces(o.m), (strings{"sha-1:aaaa@0+512", "sha-1:bbbb@512+512"}));
		// The first mirror without a location gets "-"; a later one the empty text.
		EXPECT_EQ(mirrors(o.m), (strings{"2 de http://mirror.example.de/x", "1  https://mirror.example.com/x"}));
		vorn_metalink_sort_mirrors(o.m);
		EXPECT_EQ(mirrors(o.m), (strings{"1  https://mirror.example.com/x", "2 de http://mirror.example.de/x"}));
	}
}

TEST(Metalink, MirrorAttributes)
{
	struct Case {
		const char *attrs;
		const char *want; // priority and location of the one mirror
	};
	const Case cases[] = {
		{"", "999999 -"},
		{"priority='0'", "999999 -"},
		{"priority='-5'", "999999 -"},
		{"priority='1000000'", "100000 -"}, // read to its sixth character
		{"priority=' 42x'", "42 -"},
		{"priority='+7'", "7 -"},
		{"priority='abc'", "999999 -"},
		{"preference='3' priority='4'", "4 -"},
		{"location='USA'", "999999 US"},
		{"location=' fr'", "999999 fr"},
		{"location='1a'", "999999 -"},
		{"location='q'", "999999 q"},
		{"LOCATION='it' Priority='9'", "9 it"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.attrs);
		std::string doc = std::string("<metalink><file><url ") + c.attrs + ">http://h/f</url></file></metalink>";
		owner o(doc.c_str());
		ASSERT_NE(o.m, nullptr);
		ASSERT_EQ(vorn_vector_size(o.m->mirrors), 1);
		auto *mi = static_cast<vorn_metalink_mirror *>(vorn_vector_get(o.m->mirrors, 0));
		EXPECT_EQ(std::to_string(mi->priority) + " " + mi->location, c.want);
	}
	// Version 3 reads preference only.
	owner v3("<metalink><files><file><resources><url priority='4'>http://h/f</url>"
	         "</resources></file></files></metalink>");
	EXPECT_EQ(mirrors(v3.m), strings{"999999 - http://h/f"});
}

TEST(Metalink, UnusableMirrors)
{
	vorn::test::error_capture errors;
	// A URL the IRI parser refuses leaves its attributes to the next url element.
	owner o("<metalink><file><url priority='3' location='at'>ftp://h/f</url>"
	        "<url>not a url: at all</url><url>http://h/ok</url><url>http://h/next</url></file></metalink>");
	ASSERT_NE(o.m, nullptr);
	EXPECT_EQ(mirrors(o.m), (strings{"3 at http://h/ok", "999999  http://h/next"}));
	EXPECT_EQ(errors.all().find("Mirror scheme"), std::string::npos);
}

TEST(Metalink, Pieces)
{
	// Without a length pieces are not stored; without a type neither.
	owner no_length("<metalink><file><pieces type='sha-1'><hash>a</hash></pieces></file></metalink>");
	EXPECT_EQ(no_length.m->pieces, nullptr);
	owner no_type("<metalink><file><pieces length='4'><hash>b</hash></pieces></file></metalink>");
	EXPECT_EQ(no_type.m->pieces, nullptr);
	// Type and length stay for the pieces that follow.
	owner carried("<metalink><file><pieces type='sha-1'><hash>a</hash></pieces>"
	              "<pieces length='4'><hash>b</hash></pieces></file></metalink>");
	EXPECT_EQ(pieces(carried.m), strings{"sha-1:b@0+4"});

	// 3 GB files: positions beyond 2^31 do not wrap.
	owner big("<metalink><file><pieces length='1073741824' type='sha-256'>"
	          "<hash>h1</hash><hash>h2</hash><hash>h3</hash><hash>h4</hash></pieces></file></metalink>");
	EXPECT_EQ(pieces(big.m), (strings{"sha-256:h1@0+1073741824", "sha-256:h2@1073741824+1073741824",
		"sha-256:h3@2147483648+1073741824", "sha-256:h4@3221225472+1073741824"}));

	// Numbers are read with overflow checks: a length beyond 64 bits reads as 0,
	// and a position that would overflow starts again at 0.
	owner huge("<metalink><file><size>99999999999999999999</size>"
	           "<pieces length='99999999999999999999' type='t'><hash>x</hash></pieces>"
	           "<pieces length='9223372036854775807' type='t'><hash>y</hash><hash>z</hash><hash>w</hash></pieces>"
	           "</file></metalink>");
	EXPECT_EQ(huge.m->size, 0);
	EXPECT_EQ(pieces(huge.m), (strings{"t:y@0+9223372036854775807",
		"t:z@9223372036854775807+9223372036854775807", "t:w@0+9223372036854775807"}));

	owner neg("<metalink><file><size> -12abc</size><hash type='md5'></hash><hash>no type</hash>"
	          "<hash type='toolongtypename-0123'>0123456789</hash></file></metalink>");
	EXPECT_EQ(neg.m->size, -12);
	// A hash element without text leaves its type to the next one.
	EXPECT_EQ(hashes(neg.m), (strings{"md5:no", "toolongtypename:0123456789"}));
}

TEST(Metalink, LongValuesAndNames)
{
	// Values beyond the stack copy, hashes and names cut to their fields.
	std::string hash(300, 'f');
	std::string name(2000, 'n');
	std::string doc = "<metalink><file name='" + name + "'><hash type='sha-512'>" + hash +
	                  "</hash></file></metalink>";
	owner o(doc.c_str());
	ASSERT_NE(o.m, nullptr);
	EXPECT_EQ(o.m->name, name);
	EXPECT_EQ(hashes(o.m), strings{"sha-512:" + hash.substr(0, 127)});
}

TEST(Metalink, NotMetalinkAndFailures)
{
	owner other("<html><body><file name='x'><size>5</size></file></body></html>");
	ASSERT_NE(other.m, nullptr);
	EXPECT_EQ(other.m->name, nullptr);
	EXPECT_EQ(other.m->mirrors, nullptr);
	EXPECT_EQ(other.m->hashes, nullptr);
	EXPECT_EQ(other.m->pieces, nullptr);
	EXPECT_EQ(other.m->size, 0);

	EXPECT_EQ(vorn_metalink_parse(nullptr), nullptr);

	vorn::test::error_capture errors;
	// A document that ends inside a tag at its outermost level fails, and what was
	// collected before (mirrors with their IRIs included) is released.
	owner failed("<metalink><file><url>http://h/a</url></file></metalink><x a=");
	EXPECT_EQ(failed.m, nullptr);
	EXPECT_EQ(errors.all(), "Error in parsing XML");

	// Failures inside nested elements do not reach the reader.
	errors.clear();
	owner nested("<metalink><file name='n'><size x=");
	ASSERT_NE(nested.m, nullptr);
	EXPECT_STREQ(nested.m->name, "n");
	EXPECT_EQ(errors.all(), "");

	vorn_metalink_sort_mirrors(nullptr);
	vorn_metalink_sort_mirrors(other.m);
	vorn_metalink_free(nullptr);
}

TEST(Metalink, OutOfMemory)
{
	// Every failure drops only the item concerned, or the whole record when the
	// record itself cannot be made; nothing leaks.
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_metalink *m = vorn_metalink_parse(v4_doc);
		if (!run.failed()) {
			ASSERT_NE(m, nullptr);
			EXPECT_EQ(mirrors(m).size(), 2u);
			EXPECT_EQ(pieces(m).size(), 2u);
		} else if (m) {
			EXPECT_LE(mirrors(m).size(), 2u);
		}
		vorn_metalink_sort_mirrors(m);
		vorn_metalink_free(&m);
	});
}

// What memory runs out for is dropped alone: every piece that is kept has the
// position of its own hash, every mirror its own location and priority, and the
// name is the first file's or none.
TEST(Metalink, OutOfMemoryShiftsNothing)
{
	// The padded hash text and the long URL need copies of their own; the
	// non-ASCII host needs conversions.
	std::string padding(1100, ' ');
	std::string long_path(1100, 'p');
	std::string doc = "<metalink><file name='first'><pieces length='100' type='sha-1'>"
	                  "<hash>h0</hash><hash>" + padding + "h1</hash><hash>h2</hash><hash>h3</hash></pieces>"
	                  "<url priority='1' location='aa'>http://a.example/x</url>"
	                  "<url priority='2' location='bb'>http://b.example/" + long_path + "</url>"
	                  "<url priority='3' location='cc'>http://\xC3\xA7.example/x</url>"
	                  "<url>http://d.example/x</url>"
	                  "</file><file name='second'/></metalink>";
	const std::map<std::string, std::string> where = {
		{"h0", "0"}, {"h1", "100"}, {"h2", "200"}, {"h3", "300"},
		// Mirrors by the first byte of their host; the last one has no attributes.
		{"a", "1 aa"}, {"b", "2 bb"}, {"\xC3", "3 cc"}, {"d", "999999 "},
	};
	vorn::test::torture([&](const vorn::test::torture_run &run) {
		vorn_metalink *m = vorn_metalink_parse(doc.c_str());
		if (!m) {
			EXPECT_TRUE(run.failed());
			return;
		}
		if (!run.failed()) {
			EXPECT_EQ(vorn_vector_size(m->pieces), 4);
			EXPECT_EQ(vorn_vector_size(m->mirrors), 4);
		}
		EXPECT_TRUE(!m->name || std::string(m->name) == "first") << m->name;
		for (int i = 0; i < vorn_vector_size(m->pieces); i++) {
			auto *p = static_cast<vorn_metalink_piece *>(vorn_vector_get(m->pieces, i));
			EXPECT_EQ(std::to_string(p->position), where.at(p->hash.hash_hex)) << p->hash.hash_hex;
		}
		for (int i = 0; i < vorn_vector_size(m->mirrors); i++) {
			auto *mi = static_cast<vorn_metalink_mirror *>(vorn_vector_get(m->mirrors, i));
			std::string first(mi->iri->uri + 7, 1);
			EXPECT_EQ(std::to_string(mi->priority) + " " + mi->location, where.at(first)) << mi->iri->uri;
		}
		vorn_metalink_free(&m);
	});
}

} // namespace
