// A private directory for one test, removed with everything in it afterwards.
#ifndef VORN_TESTS_TEMP_DIR_H
#define VORN_TESTS_TEMP_DIR_H

#include <string>

namespace vorn::test {

class temp_dir {
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

	// Writes text to name inside the directory and returns the full path.
	std::string write(const std::string &name, const std::string &text) const;
	// The whole contents of a file; empty when it cannot be read.
	static std::string read(const std::string &path);

private:
	std::string path_;
};

} // namespace vorn::test

#endif
