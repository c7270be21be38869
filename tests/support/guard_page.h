// Text placed right before an unreadable page, so that a parser reading one byte
// past the terminating NUL (or past the length it was given) faults at once
// instead of reading a neighbour's bytes.
#ifndef VORN_TESTS_GUARD_PAGE_H
#define VORN_TESTS_GUARD_PAGE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn::test {

class guarded_text {
public:
	// The text and its NUL end at the last byte before the guard page.
	explicit guarded_text(const std::string &text)
	{
		size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		size_t need = text.size() + 1;
		data_pages_ = (need + page - 1) / page;
		size_ = (data_pages_ + 1) * page;
		void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			std::abort();
		map_ = static_cast<char *>(m);
		if (mprotect(map_ + data_pages_ * page, page, PROT_NONE) != 0)
			std::abort();
		text_ = map_ + data_pages_ * page - need;
		std::memcpy(text_, text.data(), text.size());
		text_[text.size()] = 0;
	}
	~guarded_text() { munmap(map_, size_); }
	guarded_text(const guarded_text &) = delete;
	guarded_text &operator=(const guarded_text &) = delete;

	char *data() const { return text_; }

private:
	char *map_ = nullptr;
	char *text_ = nullptr;
	size_t size_ = 0;
	size_t data_pages_ = 0;
};

// Bytes without a terminating NUL that end at the last byte before the guard page:
// a parser given (pointer, length) faults at once when it reads at the length.
class guarded_bytes {
public:
	explicit guarded_bytes(const std::string &bytes)
	{
		size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
		data_pages_ = (bytes.size() + page - 1) / page;
		if (!data_pages_)
			data_pages_ = 1;
		size_ = (data_pages_ + 1) * page;
		void *m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED)
			std::abort();
		map_ = static_cast<char *>(m);
		if (mprotect(map_ + data_pages_ * page, page, PROT_NONE) != 0)
			std::abort();
		data_ = map_ + data_pages_ * page - bytes.size();
		std::memcpy(data_, bytes.data(), bytes.size());
		length_ = bytes.size();
	}
	~guarded_bytes() { munmap(map_, size_); }
	guarded_bytes(const guarded_bytes &) = delete;
	guarded_bytes &operator=(const guarded_bytes &) = delete;

	const char *data() const { return data_; }
	size_t size() const { return length_; }

private:
	char *map_ = nullptr;
	char *data_ = nullptr;
	size_t size_ = 0, length_ = 0;
	size_t data_pages_ = 0;
};

} // namespace vorn::test

#endif
