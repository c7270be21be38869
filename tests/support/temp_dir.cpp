// Per-test temporary directories.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::test {

// Makes a uniquely named directory on construction and deletes its whole tree on destruction;
// write and read use binary mode, so the bytes of a file come back unchanged.
temp_dir::temp_dir()
{
	const char *base = std::getenv("TMPDIR");
	std::string templ = std::string(base && *base ? base : "/tmp") + "/vorn-test-XXXXXX";
	if (!mkdtemp(templ.data()))
		ADD_FAILURE() << "mkdtemp failed for " << templ;
	path_ = templ;
}

temp_dir::~temp_dir()
{
	// With an error_code, a failed removal is reported in ec instead of thrown out of the
	// destructor.
	std::error_code ec;
	std::filesystem::remove_all(path_, ec);
}

std::string temp_dir::write(const std::string &name, const std::string &text) const
{
	std::string p = file(name);
	std::ofstream out(p, std::ios::binary);
	out << text;
	return p;
}

std::string temp_dir::read(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace vorn::test
