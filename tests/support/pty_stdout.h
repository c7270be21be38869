// Standard output on a pseudo-terminal of a set size, for tests of what the
// library writes to a terminal.
#ifndef VORN_TESTS_PTY_STDOUT_H
#define VORN_TESTS_PTY_STDOUT_H

#include <string>

namespace vorn::test {

// While it lives, descriptor 1 (and so stdout) is the slave side of a raw
// pseudo-terminal with the given size; the previous descriptor comes back after.
class pty_stdout {
public:
	pty_stdout(int columns, int rows);
	~pty_stdout();
	pty_stdout(const pty_stdout &) = delete;
	pty_stdout &operator=(const pty_stdout &) = delete;

	bool ok() const { return master_ >= 0; }
	// Everything written to stdout since the last call: flushes stdout, then reads
	// the terminal up to a marker written after it, so nothing still on its way is
	// missed.
	std::string take();
	// A new window size (no signal is sent: the test process has no controlling
	// terminal there).
	void resize(int columns, int rows);

private:
	int master_ = -1;
	int slave_ = -1;
	int saved_stdout_ = -1;
};

} // namespace vorn::test

#endif
