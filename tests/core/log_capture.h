// Collects what the library's error channel prints, for tests of its messages.
#ifndef VORN_TESTS_CORE_LOG_CAPTURE_H
#define VORN_TESTS_CORE_LOG_CAPTURE_H

#include <vorn.h>

#include <string>

namespace vorn::test {

// Routes the error channel into text() while it lives, then restores the channel.
// One capture at a time: the text is shared.
class error_capture {
public:
	error_capture()
	{
		logger_ = vorn_get_logger(VORN_LOG_ERROR);
		saved_ = vorn_logger_get_func(logger_);
		text().clear();
		vorn_logger_set_func(logger_, [](const char *data, size_t length) { text().append(data, length); });
	}
	~error_capture() { vorn_logger_set_func(logger_, saved_); }
	error_capture(const error_capture &) = delete;
	error_capture &operator=(const error_capture &) = delete;

	static std::string &text()
	{
		static std::string t;
		return t;
	}

private:
	vorn_logger *logger_;
	vorn_logger_func saved_;
};

} // namespace vorn::test

#endif
