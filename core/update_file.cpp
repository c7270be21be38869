// vorn_update_file: the locked read-merge-write behind every store file. An
// exclusive lock file serialises updates across threads and processes; the new
// contents go to a temporary file beside the store, which is renamed over it.
#include "core/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

vorn::detail::fsync_fn vorn::detail::update_file_fsync_hook = ::fsync;

namespace {

using vorn::detail::owned;

// Flushes the directory that holds fname, so that the rename itself survives a
// crash. A failure leaves the update done (the rename has happened): it is logged
// but changes nothing.
void sync_directory(const char *fname)
{
	const char *slash = std::strrchr(fname, '/');
	owned<char> dir(slash ? vorn_strmemdup(fname, slash == fname ? 1 : static_cast<size_t>(slash - fname))
	                      : vorn_strdup("."));
	if (!dir)
		return;
	int fd = open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	if (vorn::detail::update_file_fsync_hook(fd) != 0)
		vorn_debug_printf("Failed to sync directory '%s' (%d)\n", dir.get(), errno);
	close(fd);
}

// The first of these that is set names the lock directory.
constexpr const char *lock_dir_variables[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};
constexpr const char *default_lock_dir = "/tmp";

char *lock_file_name(const char *base)
{
	unsigned uid = static_cast<unsigned>(getuid());
	for (const char *var : lock_dir_variables) {
		const char *dir = getenv(var);
		if (!dir)
			continue;
		if (!*dir)
			return vorn_aprintf("%s_lck_%u", base, uid);
		return vorn_aprintf("%s/%s_lck_%u", dir, base, uid);
	}
	return vorn_aprintf("%s/%s_lck_%u", default_lock_dir, base, uid);
}

// Closing the descriptor releases the flock.
class lock_file {
public:
	lock_file() = default;
	~lock_file()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	lock_file(const lock_file &) = delete;
	lock_file &operator=(const lock_file &) = delete;

	// Opens (creating it when missing) and locks; 0 or the update's error code.
	int acquire(const char *name)
	{
		// The lock directory is usually shared (/tmp): never follow a link planted in
		// our name, and do not hang on a FIFO there either.
		fd_ = open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
		if (fd_ < 0) {
			vorn_error_printf(_("Failed to create '%s' (%d)\n"), name, errno);
			return VORN_ERR_OPEN_FILE;
		}
		struct stat st;
		if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
			vorn_error_printf(_("Lock file '%s' is not a regular file owned by user %u\n"), name,
				static_cast<unsigned>(geteuid()));
			return VORN_ERR_OPEN_FILE;
		}
		int rc;
		do
			rc = flock(fd_, LOCK_EX);
		while (rc != 0 && errno == EINTR);
		if (rc != 0) {
			vorn_error_printf(_("Failed to lock '%s' (%d)\n"), name, errno);
			return VORN_ERR_IO;
		}
		return VORN_ERR_OK;
	}

private:
	int fd_ = -1;
};

// A store file is a regular file: a FIFO would block the reader (and, as the lock
// is held meanwhile, every other process's update of the store), a device such as
// /dev/urandom would never end, and neither can be replaced by a rename.
int not_regular(const char *fname)
{
	vorn_error_printf(_("Store file '%s' is not a regular file\n"), fname);
	return VORN_ERR_OPEN_FILE;
}

int load_store(const char *fname, vorn_update_load_fn load_func, void *context)
{
	// Without blocking, so that opening a FIFO returns at once.
	int fd = open(fname, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		if (errno == ENOENT)
			return VORN_ERR_OK; // nothing stored yet
		vorn_error_printf(_("Failed to read open '%s' (%d)\n"), fname, errno);
		return VORN_ERR_OPEN_FILE;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(fd);
		return not_regular(fname);
	}
	FILE *fp = fdopen(fd, "r");
	if (!fp) {
		int err = errno;
		close(fd);
		vorn_error_printf(_("Failed to read open '%s' (%d)\n"), fname, err);
		return VORN_ERR_OPEN_FILE;
	}
	int rc = load_func(context, fp);
	// A loader that missed a read error would let the save drop entries it never saw.
	// The flag, not errno, tells: errno may have been cleared since the error.
	bool read_failed = ferror(fp) != 0;
	int read_errno = errno;
	fclose(fp);
	if (rc)
		return VORN_ERR_GENERAL;
	if (read_failed) {
		vorn_error_printf(_("Failed to read '%s' (%d)\n"), fname, read_errno);
		return VORN_ERR_IO;
	}
	return VORN_ERR_OK;
}

int save_store(const char *fname, char *tmpname, vorn_update_save_fn save_func, void *context)
{
	struct stat st;
	if (stat(fname, &st) == 0 && !S_ISREG(st.st_mode))
		return not_regular(fname);
	int fd = mkostemp(tmpname, O_CLOEXEC);
	if (fd < 0) {
		vorn_error_printf(_("Failed to open tmpfile '%s' (%d)\n"), tmpname, errno);
		return VORN_ERR_OPEN_FILE;
	}
	FILE *fp = fdopen(fd, "w");
	if (!fp) {
		int err = errno;
		unlink(tmpname);
		close(fd);
		vorn_error_printf(_("Failed to write open '%s' (%d)\n"), tmpname, err);
		return VORN_ERR_OPEN_FILE;
	}
	if (save_func(context, fp)) {
		unlink(tmpname);
		fclose(fp);
		return VORN_ERR_GENERAL;
	}
	// A write that failed earlier may leave nothing for fclose to report. The new
	// contents reach the disk before the rename: otherwise a crash could leave the
	// store file renamed but empty or partial.
	bool failed = fflush(fp) != 0 || ferror(fp) || vorn::detail::update_file_fsync_hook(fileno(fp)) != 0;
	int err = errno;
	if (fclose(fp) != 0 && !failed) {
		failed = true;
		err = errno;
	}
	if (failed) {
		unlink(tmpname);
		vorn_error_printf(_("Failed to write/close '%s' (%d)\n"), tmpname, err);
		return VORN_ERR_IO;
	}
	if (rename(tmpname, fname) != 0) {
		vorn_error_printf(_("Failed to rename '%s' to '%s' (%d)\n"), tmpname, fname, errno);
		vorn_error_printf(_("Take manually care for '%s'\n"), tmpname);
		return VORN_ERR_IO;
	}
	sync_directory(fname);
	vorn_debug_printf("Successfully updated '%s'.\n", fname);
	return VORN_ERR_OK;
}

} // namespace

extern "C" {

VORN_API int vorn_update_file(const char *fname, vorn_update_load_fn load_func,
	vorn_update_save_fn save_func, void *context)
{
	if (!fname)
		return VORN_ERR_INVALID_VALUE;
	owned<char> tmpname(vorn_aprintf("%sXXXXXX", fname));
	if (!tmpname)
		return VORN_ERR_NO_MEMORY;
	const char *slash = std::strrchr(fname, '/');
	owned<char> base(vorn_strdup(slash ? slash + 1 : fname));
	if (!base)
		return VORN_ERR_NO_MEMORY;
	owned<char> lockname(lock_file_name(base.get()));
	if (!lockname)
		return VORN_ERR_NO_MEMORY;

	lock_file lock;
	if (int rc = lock.acquire(lockname.get()))
		return rc;
	if (load_func) {
		if (int rc = load_store(fname, load_func, context))
			return rc;
	}
	if (!save_func)
		return VORN_ERR_OK;
	return save_store(fname, tmpname.get(), save_func, context);
}

} // extern "C"
