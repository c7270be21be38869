// Collects what the library writes to one logging channel, for tests of its messages.
#ifndef VORN_TESTS_LOG_CAPTURE_H
#define VORN_TESTS_LOG_CAPTURE_H

#include <vorn.h>

#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

// Routes one channel into this object while it lives, then gives the channel back
// its previous function. Messages may arrive from several threads; text() is for
// single-threaded tests that want to search or clear what was written.
class log_capture {
public:
	explicit log_capture(int channel = VORN_LOG_ERROR) : logger_(vorn_get_logger(channel)), channel_(channel)
	{
		saved_ = vorn_logger_get_func(logger_);
		std::lock_guard<std::mutex> g(lock());
		sink(channel) = this;
		vorn_logger_set_func(logger_, channel == VORN_LOG_DEBUG ? on_debug
			: channel == VORN_LOG_ERROR ? on_error : on_info);
	}
	~log_capture()
	{
		vorn_logger_set_func(logger_, saved_);
		std::lock_guard<std::mutex> g(lock());
		sink(channel_) = nullptr;
	}
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	// Everything written so far, as one text.
	std::string &text() { return text_; }

	std::vector<std::string> messages() const
	{
		std::lock_guard<std::mutex> g(lock());
		return messages_;
	}
	std::string all() const
	{
		std::lock_guard<std::mutex> g(lock());
		return text_;
	}
	int count_starting(const std::string &prefix) const
	{
		int n = 0;
		for (auto &m : messages())
			n += m.rfind(prefix, 0) == 0;
		return n;
	}
	void clear()
	{
		std::lock_guard<std::mutex> g(lock());
		messages_.clear();
		text_.clear();
	}

private:
	static std::mutex &lock()
	{
		static std::mutex m;
		return m;
	}
	static log_capture *&sink(int channel)
	{
		static log_capture *sinks[4];
		return sinks[channel & 3];
	}
	static void add(int channel, const char *data, size_t length)
	{
		std::lock_guard<std::mutex> g(lock());
		if (log_capture *c = sink(channel)) {
			c->messages_.emplace_back(data, length);
			c->text_.append(data, length);
		}
	}
	static void on_info(const char *d, size_t n) { add(VORN_LOG_INFO, d, n); }
	static void on_error(const char *d, size_t n) { add(VORN_LOG_ERROR, d, n); }
	static void on_debug(const char *d, size_t n) { add(VORN_LOG_DEBUG, d, n); }

	vorn_logger *logger_;
	vorn_logger_func saved_;
	int channel_;
	std::vector<std::string> messages_;
	std::string text_;
};

// The error channel, which most message tests look at.
using error_capture = log_capture;

} // namespace vorn::test

#endif
