// Child processes: a formatted shell command through popen, and a program started
// from an argument vector with pipes to any of its standard streams.
#include "core/internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t command_stack_bytes = 1024; // most commands are formatted without the heap
constexpr const char *default_path = "/bin:/usr/bin"; // the search path when PATH is unset

// Everything the child needs to run the program, built before fork: after it the
// child may only make async-signal-safe calls, so it neither allocates nor reads
// the environment there.
class exec_plan {
public:
	exec_plan() = default;
	exec_plan(const exec_plan &) = delete;
	exec_plan &operator=(const exec_plan &) = delete;
	~exec_plan()
	{
		for (size_t i = 0; i < count_; i++)
			vorn_free(paths_[i]);
		vorn_free(paths_);
		vorn_free(script_argv_);
	}

	// The files to try in turn, as a PATH search gives them; false without memory.
	[[nodiscard]] bool build(char *const argv[]) noexcept
	{
		argv_ = argv;
		const char *name = argv[0];
		size_t argc = 0;
		while (argv[argc])
			argc++;
		// A file without "#!" runs under the shell: "/bin/sh", the file, the arguments.
		script_argv_ = static_cast<char **>(vorn_calloc_fn(argc + 2, sizeof(char *)));
		if (!script_argv_)
			return false;
		script_argv_[0] = const_cast<char *>("/bin/sh");
		for (size_t i = 1; i < argc; i++)
			script_argv_[i + 1] = argv[i];
		if (!*name)
			return true;
		if (std::strchr(name, '/'))
			return add(vorn_strdup(name));
		const char *path = getenv("PATH");
		if (!path)
			path = default_path;
		size_t dirs = 1;
		for (const char *p = path; *p; p++)
			dirs += *p == ':';
		paths_ = static_cast<char **>(vorn_calloc_fn(dirs, sizeof(char *)));
		if (!paths_)
			return false;
		for (const char *dir = path;;) {
			const char *end = std::strchr(dir, ':');
			int len = static_cast<int>(end ? end - dir : static_cast<ptrdiff_t>(std::strlen(dir)));
			// An empty entry is the current directory.
			if (!add(len ? vorn_aprintf("%.*s/%s", len, dir, name) : vorn_strdup(name)))
				return false;
			if (!end)
				return true;
			dir = end + 1;
		}
	}

	// In the child: tries each file as execvp would; returns only when none ran.
	void exec() const noexcept
	{
		for (size_t i = 0; i < count_; i++) {
			execve(paths_[i], argv_, environ);
			int e = errno;
			if (e == ENOEXEC) {
				script_argv_[1] = paths_[i];
				execve("/bin/sh", script_argv_, environ);
				return;
			}
			if (e != ENOENT && e != ENOTDIR && e != EACCES && e != ESTALE && e != ENODEV && e != ETIMEDOUT)
				return;
		}
	}

private:
	bool add(char *path) noexcept
	{
		if (!path)
			return false;
		if (!paths_ && !(paths_ = static_cast<char **>(vorn_calloc_fn(1, sizeof(char *))))) {
			vorn_free(path);
			return false;
		}
		paths_[count_++] = path;
		return true;
	}

	char *const *argv_ = nullptr;
	char **paths_ = nullptr;
	size_t count_ = 0;
	char **script_argv_ = nullptr;
};

// The pipes of one start; closes what is still open when it goes.
struct pipe_pair {
	int fd[2] = {-1, -1};
	~pipe_pair() { close_both(); }
	[[nodiscard]] bool open() noexcept { return pipe2(fd, O_CLOEXEC) == 0; }
	void close_both() noexcept
	{
		close_end(0);
		close_end(1);
	}
	void close_end(int i) noexcept
	{
		if (fd[i] >= 0)
			close(fd[i]);
		fd[i] = -1;
	}
	int release(int i) noexcept
	{
		int f = fd[i];
		fd[i] = -1;
		return f;
	}
};

// Writes text to descriptor 2 with each "%d" replaced by the next value: the
// child's only message, made without the allocator or stdio.
void child_message(const char *text, const int (&values)[3]) noexcept
{
	char out[256];
	size_t n = 0, next = 0;
	for (const char *p = text; *p && n < sizeof out - 16; p++) {
		if (p[0] == '%' && p[1] == 'd' && next < 3) {
			int v = values[next++];
			unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
			char digits[12];
			int k = 0;
			do
				digits[k++] = static_cast<char>('0' + u % 10);
			while ((u /= 10) && k < 11);
			if (v < 0)
				out[n++] = '-';
			while (k)
				out[n++] = digits[--k];
			p++;
		} else if (p[0] == '%' && p[1] == '%') {
			out[n++] = '%';
			p++;
		} else {
			out[n++] = *p;
		}
	}
	ssize_t ignored = write(STDERR_FILENO, out, n);
	(void)ignored;
}

// In the child: puts fd on target and closes fd. A pipe end that already is its
// target stays, only losing close-on-exec.
void move_fd(int fd, int target, const char *dup_failed) noexcept
{
	if (fd == target) {
		if (fcntl(fd, F_SETFD, 0) == 0)
			return;
	} else if (dup2(fd, target) >= 0) {
		close(fd);
		return;
	}
	const int values[3] = {fd, target, errno};
	child_message(dup_failed, values);
	_exit(EXIT_FAILURE);
}

// A stream on a descriptor; the descriptor is closed when no stream can be made.
FILE *stream_on(int fd, const char *mode) noexcept
{
	if (fd < 0)
		return nullptr;
	FILE *f = fdopen(fd, mode);
	if (!f)
		close(fd);
	return f;
}

} // namespace

extern "C" {

VORN_API FILE *vorn_vpopenf(const char *mode, const char *fmt, va_list args)
{
	if (!mode || !fmt)
		return nullptr;
	char storage[command_stack_bytes];
	vorn_buffer command;
	if (vorn_buffer_init(&command, storage, sizeof storage))
		return nullptr;
	vorn_buffer_vprintf(&command, fmt, args);
	// A command cut short by a failed allocation must not run.
	FILE *f = (command.flags & VORN_BUFFER_ERROR) ? nullptr : popen(command.data, mode);
	vorn_buffer_deinit(&command);
	return f;
}

VORN_API FILE *vorn_popenf(const char *mode, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	FILE *f = vorn_vpopenf(mode, fmt, args);
	va_end(args);
	return f;
}

VORN_API pid_t vorn_fd_popen3(int *fdin, int *fdout, int *fderr, char *const argv[])
{
	if (!argv || !argv[0])
		return -1;
	const char *program = argv[0];
	exec_plan plan;
	if (!plan.build(argv))
		return -1;
	// Standard error joins the output pipe only when asked for with one address.
	bool merged = fderr && fderr == fdout;
	bool own_err = fderr && !merged;

	pipe_pair in, out, err;
	if (fdin && !in.open()) {
		vorn_error_printf(_("Failed to create pipe for STDIN on %s\n"), program);
		return -1;
	}
	if (fdout && !out.open()) {
		vorn_error_printf(_("Failed to create pipe for STDOUT on %s\n"), program);
		return -1;
	}
	if (own_err && !err.open()) {
		vorn_error_printf(_("Failed to create pipe for STDERR on %s\n"), program);
		return -1;
	}
	const char *dup_failed = _("Failed to dup2(%d,%d) (%d)\n");

	pid_t pid = fork();
	if (pid == 0) {
		if (fdin) {
			close(in.fd[1]);
			move_fd(in.fd[0], STDIN_FILENO, dup_failed);
		}
		if (fdout) {
			close(out.fd[0]);
			move_fd(out.fd[1], STDOUT_FILENO, dup_failed);
		}
		if (own_err) {
			close(err.fd[0]);
			move_fd(err.fd[1], STDERR_FILENO, dup_failed);
		}
		if (merged && dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
			_exit(EXIT_FAILURE);
		plan.exec();
		_exit(EXIT_FAILURE);
	}
	if (pid < 0) {
		vorn_error_printf(_("Failed to fork '%s'\n"), program);
		return pid;
	}
	in.close_end(0);
	out.close_end(1);
	err.close_end(1);
	if (fdin)
		*fdin = in.release(1);
	if (fdout)
		*fdout = out.release(0);
	if (own_err)
		*fderr = err.release(0);
	return pid;
}

VORN_API pid_t vorn_popen3(FILE **fpin, FILE **fpout, FILE **fperr, char *const argv[])
{
	if (fpin)
		*fpin = nullptr;
	if (fpout)
		*fpout = nullptr;
	if (fperr)
		*fperr = nullptr;
	int fdin = -1, fdout = -1, fderr = -1;
	bool merged = fperr && fperr == fpout;
	pid_t pid = vorn_fd_popen3(fpin ? &fdin : nullptr, fpout ? &fdout : nullptr,
		merged ? &fdout : fperr ? &fderr : nullptr, argv);
	if (pid <= 0)
		return pid;
	if (fpin)
		*fpin = stream_on(fdin, "w");
	if (fpout)
		*fpout = stream_on(fdout, "r");
	if (fperr && !merged)
		*fperr = stream_on(fderr, "r");
	return pid;
}

} // extern "C"
