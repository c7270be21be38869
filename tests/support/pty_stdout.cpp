// Standard output on a raw pseudo-terminal of a set size.
#include "support/pty_stdout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vorn::test {
namespace {

// No program under test writes this; it ends each take().
constexpr char marker[] = "\x02<pty-take>\x03";

} // namespace

pty_stdout::pty_stdout(int columns, int rows)
{
	struct termios tio;
	std::memset(&tio, 0, sizeof tio);
	cfmakeraw(&tio); // bytes pass unchanged: no "\n" to "\r\n"
	struct winsize ws = {};
	ws.ws_col = static_cast<unsigned short>(columns);
	ws.ws_row = static_cast<unsigned short>(rows);
	int master, slave;
	if (openpty(&master, &slave, nullptr, &tio, &ws) != 0)
		return;
	std::fflush(stdout);
	saved_stdout_ = dup(STDOUT_FILENO);
	if (saved_stdout_ < 0 || dup2(slave, STDOUT_FILENO) < 0) {
		close(master);
		close(slave);
		return;
	}
	master_ = master;
	slave_ = slave;
}

pty_stdout::~pty_stdout()
{
	if (master_ < 0)
		return;
	std::fflush(stdout);
	dup2(saved_stdout_, STDOUT_FILENO);
	close(saved_stdout_);
	close(slave_);
	close(master_);
}

void pty_stdout::resize(int columns, int rows)
{
	struct winsize ws = {};
	ws.ws_col = static_cast<unsigned short>(columns);
	ws.ws_row = static_cast<unsigned short>(rows);
	ioctl(slave_, TIOCSWINSZ, &ws);
}

std::string pty_stdout::take()
{
	std::string out;
	if (master_ < 0)
		return out;
	std::fflush(stdout);
	if (write(slave_, marker, sizeof marker - 1) != static_cast<ssize_t>(sizeof marker - 1))
		return out;
	const size_t mlen = sizeof marker - 1;
	for (;;) {
		if (out.size() >= mlen && out.compare(out.size() - mlen, mlen, marker) == 0) {
			out.resize(out.size() - mlen);
			return out;
		}
		struct pollfd pfd = {master_, POLLIN, 0};
		int r = poll(&pfd, 1, 10000); // a bound, not a pause: data normally arrives at once
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return out + "<timeout>";
		char chunk[4096];
		ssize_t n = read(master_, chunk, sizeof chunk);
		if (n <= 0)
			return out + "<read error>";
		out.append(chunk, static_cast<size_t>(n));
	}
}

} // namespace vorn::test
