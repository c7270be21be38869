// Message digests over Nettle's hash descriptors: one-shot, incremental, over a
// formatted text, and over a whole file or a range of it, with hex output.
#include "core/internal.h"

#include <fcntl.h>
#include <nettle/nettle-meta.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns bytes, formatted text or file ranges into digests by calling through Nettle's
// per-algorithm function tables, so no code here depends on a particular hash. An algorithm name
// is looked up to a number, the number selects a descriptor, and a handle pairs that descriptor
// with its running context. A handle goes through init, any number of updates, then deinit, which
// both finishes and frees it. The one-shot and file functions are built on that same sequence, and
// the text and file functions convert the raw digest to hex last.
struct vorn_hash_handle_st {
	const struct nettle_hash *hash;
	void *context;
};

namespace {

// Indexed by vorn_hash_algorithm; slot 0 (unknown) has no descriptor.
const struct nettle_hash *const descriptors[] = {
	nullptr,
	&nettle_md5,
	&nettle_sha1,
	&nettle_ripemd160,
	&nettle_md2,
	&nettle_sha256,
	&nettle_sha384,
	&nettle_sha512,
	&nettle_sha224,
};
// Nine entries make this 8, so adding a descriptor widens the accepted range by itself. The order
// of the table must keep matching the enum's numbers.
constexpr int last_algorithm = static_cast<int>(sizeof(descriptors) / sizeof(descriptors[0])) - 1;

struct algorithm_name {
	const char *name;
	vorn_hash_algorithm algorithm;
};

// Searched from the top, ignoring ASCII case, so "SHA256" and "sha-256" both give
// VORN_HASH_SHA256. A new algorithm needs an entry here as well as a descriptor before it can be
// chosen by name.
constexpr algorithm_name algorithm_names[] = {
	{"md5", VORN_HASH_MD5},
	{"sha-1", VORN_HASH_SHA1},
	{"sha1", VORN_HASH_SHA1},
	{"rmd160", VORN_HASH_RMD160},
	{"md2", VORN_HASH_MD2},
	{"sha-256", VORN_HASH_SHA256},
	{"sha256", VORN_HASH_SHA256},
	{"sha-384", VORN_HASH_SHA384},
	{"sha384", VORN_HASH_SHA384},
	{"sha-512", VORN_HASH_SHA512},
	{"sha512", VORN_HASH_SHA512},
	{"sha-224", VORN_HASH_SHA224},
	{"sha224", VORN_HASH_SHA224},
};

// Digests are finished into stack areas of this size; all of ours fit.
constexpr size_t max_digest_bytes = 256;
// Files are read in blocks of this size, on the stack.
constexpr size_t file_block_bytes = 65536;

// The descriptor of an algorithm number; nullptr for unknown or out-of-range numbers
// (negative ones included, whatever the enum's underlying type).
const struct nettle_hash *descriptor_of(vorn_hash_algorithm algorithm)
{
	// Widening first makes both range tests work for a signed or an unsigned enum: a -1 held in 32
	// unsigned bits arrives as 4294967295 and fails the upper test.
	long long n = static_cast<long long>(algorithm);
	if (n < 0 || n > last_algorithm)
		return nullptr;
	return descriptors[n];
}

void clear_output(char *out, size_t outsize)
{
	if (out && outsize)
		out[0] = 0;
}

// Owns the descriptor it opens and closes it whatever the hashing returns. A null file name takes
// the same path as a failed open.
int hash_file_by_name(const char *hashname, const char *fname, char *digest_hex,
	size_t digest_hex_size, uint64_t offset, uint64_t length)
{
	int fd = fname ? open(fname, O_RDONLY | O_CLOEXEC) : -1;
	if (fd < 0) {
		// A file that cannot be opened has no digest; the caller sees an empty text.
		clear_output(digest_hex, digest_hex_size);
		return VORN_ERR_OK;
	}
	int rc = vorn_hash_file_fd(hashname, fd, digest_hex, digest_hex_size, offset, length);
	close(fd);
	return rc;
}

} // namespace

extern "C" {

// Logs each unknown or null name, so callers need not report it again.
VORN_API vorn_hash_algorithm vorn_hash_get_algorithm(const char *hashname)
{
	if (hashname) {
		for (const auto &entry : algorithm_names)
			if (!vorn_strcasecmp_ascii(hashname, entry.name))
				return entry.algorithm;
	}
	vorn_error_printf(_("Unknown hash type '%s'\n"), hashname ? hashname : "(null)");
	return VORN_HASH_UNKNOWN;
}

VORN_API int vorn_hash_get_len(vorn_hash_algorithm algorithm)
{
	const struct nettle_hash *hash = descriptor_of(algorithm);
	return hash ? static_cast<int>(hash->digest_size) : 0;
}

VORN_API int vorn_hash_init(vorn_hash_handle **handle, vorn_hash_algorithm algorithm)
{
	if (!handle)
		return VORN_ERR_INVALID_VALUE;
	// The range test is repeated here instead of using descriptor_of, because the two failures
	// differ: a number outside the table is an invalid value, while slot 0 is in range but
	// unsupported.
	long long n = static_cast<long long>(algorithm);
	if (n < 0 || n > last_algorithm)
		return VORN_ERR_INVALID_VALUE;
	const struct nettle_hash *hash = descriptors[n];
	if (!hash)
		return VORN_ERR_UNSUPPORTED;

	auto *h = static_cast<vorn_hash_handle *>(vorn_malloc_fn(sizeof(vorn_hash_handle)));
	if (!h)
		return VORN_ERR_NO_MEMORY;
	h->hash = hash;
	// The context size varies by algorithm, so it is a second block, and a failure here must
	// release the first. The caller's handle is written only after both succeed.
	h->context = vorn_malloc_fn(hash->context_size);
	if (!h->context) {
		vorn_free(h);
		return VORN_ERR_NO_MEMORY;
	}
	hash->init(h->context);
	*handle = h;
	return VORN_ERR_OK;
}

// May be called repeatedly; the digest covers the pieces in call order. Null text is accepted only
// with a length of 0, which leaves the context unchanged.
VORN_API int vorn_hash(vorn_hash_handle *handle, const void *text, size_t textlen)
{
	if (!handle || (!text && textlen))
		return VORN_ERR_INVALID_VALUE;
	if (textlen)
		handle->hash->update(handle->context, textlen, static_cast<const uint8_t *>(text));
	return VORN_ERR_OK;
}

// Ends the handle's life and nulls the caller's pointer, so a second call gets an invalid value
// instead of freeing twice. A null digest discards the result, as the error paths below do;
// otherwise the area must hold vorn_hash_get_len bytes.
VORN_API int vorn_hash_deinit(vorn_hash_handle **handle, void *digest)
{
	if (!handle || !*handle)
		return VORN_ERR_INVALID_VALUE;
	vorn_hash_handle *h = *handle;
	if (digest)
		h->hash->digest(h->context, h->hash->digest_size, static_cast<uint8_t *>(digest));
	vorn_free(h->context);
	vorn_free(h);
	*handle = nullptr;
	return VORN_ERR_OK;
}

VORN_API int vorn_hash_fast(vorn_hash_algorithm algorithm, const void *text, size_t textlen,
	void *digest)
{
	vorn_hash_handle *h;
	int rc = vorn_hash_init(&h, algorithm);
	if (rc)
		return rc;
	rc = vorn_hash(h, text, textlen);
	// The handle must be released here too, since only deinit frees it.
	if (rc) {
		vorn_hash_deinit(&h, nullptr);
		return rc;
	}
	return vorn_hash_deinit(&h, digest);
}

VORN_API void vorn_hash_printf_hex(vorn_hash_algorithm algorithm, char *out, size_t outsize,
	const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	(void)vorn::detail::hash_vprintf_hex(algorithm, out, outsize, fmt, args);
	va_end(args);
}

// The descriptor stays open and belongs to the caller, but its file position is moved by the seek
// and the reads.
VORN_API int vorn_hash_file_fd(const char *hashname, int fd, char *digest_hex,
	size_t digest_hex_size, uint64_t offset, uint64_t length)
{
	// Done before any check, so every error return leaves an empty text rather than an old digest.
	clear_output(digest_hex, digest_hex_size);

	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0)
		return VORN_ERR_IO;
	uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;

	// Zero stands for the size of the whole file, which passes the range check only with offset 0.
	// For a size of 100 and offset 90, a length of 10 passes and 11 is refused.
	if (length == 0)
		length = size;
	// Compared without forming offset + length, which could wrap and let a range
	// far beyond the file pass as a small one.
	if (offset > size || length > size - offset)
		return VORN_ERR_INVALID_VALUE;

	vorn_debug_printf("%s hashing pos %llu, length %llu...\n", hashname ? hashname : "(null)",
		static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));

	vorn_hash_algorithm algorithm = vorn_hash_get_algorithm(hashname);
	if (algorithm == VORN_HASH_UNKNOWN)
		return VORN_ERR_GENERAL;
	size_t digest_len = static_cast<size_t>(vorn_hash_get_len(algorithm));
	if (digest_len > max_digest_bytes) {
		vorn_error_printf(_("%s: Unexpected hash len %zu > %zu\n"), "vorn_hash_file_fd", digest_len,
			max_digest_bytes);
		return VORN_ERR_GENERAL;
	}

	vorn_hash_handle *h;
	int rc = vorn_hash_init(&h, algorithm);
	if (rc) {
		vorn_error_printf(_("%s: Hash init failed for type '%s': %s\n"), "vorn_hash_file_fd", hashname,
			vorn_strerror(rc));
		return rc;
	}

	// Hashing from the wrong position would give a digest of other bytes.
	if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
		vorn_error_printf(_("%s: Failed to seek to %llu\n"), "vorn_hash_file_fd",
			static_cast<unsigned long long>(offset));
		vorn_hash_deinit(&h, nullptr);
		return VORN_ERR_IO;
	}

	unsigned char block[file_block_bytes];
	uint64_t left = length;
	while (left > 0) {
		// A length of 150000 is requested as 65536, 65536 and 18928 bytes when each read is full.
		// After a short read, left drops only by what arrived, so the rest is asked for again.
		size_t want = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
		ssize_t got = vorn::detail::read_retrying(fd, block, want);
		if (got < 0) {
			vorn_hash_deinit(&h, nullptr);
			vorn_error_printf(_("%s: Failed to read %llu bytes\n"), "vorn_hash_file_fd",
				static_cast<unsigned long long>(left));
			return VORN_ERR_IO;
		}
		if (got == 0)
			break; // the file shrank: the digest covers what was there
		vorn_hash(h, block, static_cast<size_t>(got));
		left -= static_cast<uint64_t>(got);
	}

	unsigned char digest[max_digest_bytes];
	// Writes only the first digest_len bytes of the area, which is why the hex conversion takes
	// that length and not the array's size.
	vorn_hash_deinit(&h, digest);
	vorn_memtohex(digest, digest_len, digest_hex, digest_hex_size);
	return VORN_ERR_OK;
}

VORN_API int vorn_hash_file_offset(const char *hashname, const char *fname, char *digest_hex,
	size_t digest_hex_size, uint64_t offset, uint64_t length)
{
	return hash_file_by_name(hashname, fname, digest_hex, digest_hex_size, offset, length);
}

// Offset 0 and length 0 select the whole file.
VORN_API int vorn_hash_file(const char *hashname, const char *fname, char *digest_hex,
	size_t digest_hex_size)
{
	return hash_file_by_name(hashname, fname, digest_hex, digest_hex_size, 0, 0);
}

} // extern "C"

int vorn::detail::hash_vprintf_hex(vorn_hash_algorithm algorithm, char *out, size_t outsize, const char *fmt,
	va_list args) noexcept
{
	// The output is written only at the end, as it may be one of the arguments.
	// Whatever fails, it then holds no digest of something else, nor stale bytes.
	char *text = nullptr;
	int len = vorn_vasprintf(&text, fmt, args);
	if (len < 0 || !text) {
		vorn_free(text);
		clear_output(out, outsize);
		return VORN_ERR_NO_MEMORY;
	}

	size_t digest_len = static_cast<size_t>(vorn_hash_get_len(algorithm));
	unsigned char stack_area[max_digest_bytes];
	unsigned char *digest = stack_area;
	owned<unsigned char> heap_area;
	if (digest_len > sizeof stack_area) {
		heap_area.reset(static_cast<unsigned char *>(vorn_malloc_fn(digest_len)));
		if (!heap_area) {
			vorn_error_printf(_("%s: Failed to malloc %zu bytes\n"), "vorn_hash_printf_hex", digest_len);
			vorn_free(text);
			clear_output(out, outsize);
			return VORN_ERR_NO_MEMORY;
		}
		digest = heap_area.get();
	}

	int rc = vorn_hash_fast(algorithm, text, static_cast<size_t>(len), digest);
	vorn_free(text);
	if (rc) {
		clear_output(out, outsize);
		vorn_error_printf(_("Failed to hash (%d)\n"), rc);
		return rc;
	}
	vorn_memtohex(digest, digest_len, out, outsize);
	return VORN_ERR_OK;
}
