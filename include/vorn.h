/* libvorn: fetch web resources over HTTP/1.1 and HTTPS and find the links in them.
 *
 * The whole public API, valid C99 and C++. Grouped by module, lowest layer first.
 * Every block the library hands out is released with the function in vorn_free. */
#ifndef VORN_H
#define VORN_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#if defined(__GNUC__)
#  define VORN_API __attribute__((visibility("default")))
#  define VORN_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#  define VORN_API
#  define VORN_PRINTF_FORMAT(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== core: allocator hooks, duplication, error texts ==== */

/* Result codes shared by every module. */
#define VORN_ERR_OK              0
#define VORN_ERR_GENERAL        -1
#define VORN_ERR_NO_MEMORY      -2
#define VORN_ERR_INVALID_VALUE  -3
#define VORN_ERR_TIMEOUT        -4
#define VORN_ERR_CONNECT        -5
#define VORN_ERR_HANDSHAKE      -6
#define VORN_ERR_CERTIFICATE    -7
#define VORN_ERR_NO_TLS         -8
#define VORN_ERR_XML_PARSE      -9
#define VORN_ERR_OPEN_FILE     -10
#define VORN_ERR_IO            -11
#define VORN_ERR_UNSUPPORTED   -12

/* The allocator hooks, read at every call. They start as the system allocator,
 * with a valid block for 0 bytes and errno kept by free. */
VORN_API extern void *(*vorn_malloc_fn)(size_t size);
VORN_API extern void *(*vorn_calloc_fn)(size_t nmemb, size_t size);
VORN_API extern void *(*vorn_realloc_fn)(void *ptr, size_t size);
VORN_API extern void (*vorn_free)(void *ptr);

VORN_API void *vorn_memdup(const void *p, size_t n);
VORN_API char *vorn_strdup(const char *s);
VORN_API char *vorn_strmemdup(const void *p, size_t n);
VORN_API size_t vorn_strmemcpy(char *buf, size_t size, const void *src, size_t n);
VORN_API char *vorn_strmemcpy_a(char *buf, size_t size, const void *src, size_t n);
VORN_API size_t vorn_strlcpy(char *dst, const char *src, size_t size);
VORN_API ssize_t vorn_strscpy(char *dst, const char *src, size_t size);
VORN_API const char *vorn_strerror(int code);

/* ==== core: growable buffer ==== */

typedef struct vorn_buffer {
	char *data;      /* always NUL-terminated at data[length] while it has storage */
	size_t length;   /* bytes in use, the NUL not counted */
	size_t size;     /* capacity besides the NUL */
	uint8_t flags;   /* VORN_BUFFER_* bits */
} vorn_buffer;

#define VORN_BUFFER_RELEASE_DATA 0x01 /* data is a heap block owned by the buffer */
#define VORN_BUFFER_RELEASE_BUF  0x02 /* the record came from vorn_buffer_alloc */
#define VORN_BUFFER_ERROR        0x04 /* an allocation failed; sticky */

VORN_API int vorn_buffer_init(vorn_buffer *buf, char *data, size_t size);
VORN_API vorn_buffer *vorn_buffer_alloc(size_t size);
VORN_API int vorn_buffer_ensure_capacity(vorn_buffer *buf, size_t size);
VORN_API void vorn_buffer_deinit(vorn_buffer *buf);
VORN_API void vorn_buffer_free(vorn_buffer **buf);
VORN_API void vorn_buffer_free_data(vorn_buffer *buf);
VORN_API void vorn_buffer_reset(vorn_buffer *buf);
VORN_API size_t vorn_buffer_memcat(vorn_buffer *buf, const void *data, size_t length);
VORN_API size_t vorn_buffer_memcpy(vorn_buffer *buf, const void *data, size_t length);
VORN_API size_t vorn_buffer_strcpy(vorn_buffer *buf, const char *s);
VORN_API size_t vorn_buffer_strcat(vorn_buffer *buf, const char *s);
VORN_API size_t vorn_buffer_bufcpy(vorn_buffer *buf, const vorn_buffer *src);
VORN_API size_t vorn_buffer_bufcat(vorn_buffer *buf, const vorn_buffer *src);
VORN_API size_t vorn_buffer_memset(vorn_buffer *buf, int c, size_t length);
VORN_API size_t vorn_buffer_memset_append(vorn_buffer *buf, int c, size_t length);
VORN_API char *vorn_buffer_trim(vorn_buffer *buf);

/* ==== core: printf family ==== */

/* The library's own formatter: d i u o x X c s p and %%, flags '0' '-' '#', width and
 * precision (also '*'), lengths hh h l ll L z; no floating point. Directives it does
 * not know are printed as text. */
VORN_API size_t vorn_buffer_vprintf_append(vorn_buffer *buf, const char *fmt, va_list args)
	VORN_PRINTF_FORMAT(2, 0);
VORN_API size_t vorn_buffer_printf_append(vorn_buffer *buf, const char *fmt, ...)
	VORN_PRINTF_FORMAT(2, 3);
VORN_API size_t vorn_buffer_vprintf(vorn_buffer *buf, const char *fmt, va_list args)
	VORN_PRINTF_FORMAT(2, 0);
VORN_API size_t vorn_buffer_printf(vorn_buffer *buf, const char *fmt, ...)
	VORN_PRINTF_FORMAT(2, 3);

/* New texts are released with vorn_free. */
VORN_API int vorn_vasprintf(char **out, const char *fmt, va_list args) VORN_PRINTF_FORMAT(2, 0);
VORN_API int vorn_asprintf(char **out, const char *fmt, ...) VORN_PRINTF_FORMAT(2, 3);
VORN_API char *vorn_vaprintf(const char *fmt, va_list args) VORN_PRINTF_FORMAT(1, 0);
VORN_API char *vorn_aprintf(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
VORN_API int vorn_vfprintf(FILE *stream, const char *fmt, va_list args) VORN_PRINTF_FORMAT(2, 0);
VORN_API int vorn_fprintf(FILE *stream, const char *fmt, ...) VORN_PRINTF_FORMAT(2, 3);
VORN_API int vorn_printf(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
VORN_API int vorn_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
	VORN_PRINTF_FORMAT(3, 0);
VORN_API int vorn_snprintf(char *buf, size_t size, const char *fmt, ...) VORN_PRINTF_FORMAT(3, 4);

/* ==== core: logging ==== */

#if defined(__GNUC__)
#  define VORN_NORETURN __attribute__((noreturn))
#else
#  define VORN_NORETURN
#endif

#define VORN_LOG_INFO  1
#define VORN_LOG_ERROR 2
#define VORN_LOG_DEBUG 3

/* Receives each message (exactly what the format produced) and its length; the text
 * is only valid during the call. */
typedef void (*vorn_logger_func)(const char *data, size_t length);

/* One of the three process-wide channels; reached through vorn_get_logger. */
typedef struct vorn_logger vorn_logger;

VORN_API void vorn_info_printf(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
VORN_API void vorn_info_vprintf(const char *fmt, va_list args) VORN_PRINTF_FORMAT(1, 0);
VORN_API void vorn_error_printf(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
VORN_API void vorn_error_vprintf(const char *fmt, va_list args) VORN_PRINTF_FORMAT(1, 0);
VORN_API VORN_NORETURN void vorn_error_printf_exit(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
VORN_API void vorn_debug_printf(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
VORN_API void vorn_debug_vprintf(const char *fmt, va_list args) VORN_PRINTF_FORMAT(1, 0);
VORN_API void vorn_debug_write(const char *data, size_t length);

VORN_API vorn_logger *vorn_get_logger(int id);
VORN_API void vorn_logger_set_func(vorn_logger *logger, vorn_logger_func func);
VORN_API void vorn_logger_set_stream(vorn_logger *logger, FILE *stream);
/* The name is copied; NULL (or no memory for the copy) turns the channel off. */
VORN_API void vorn_logger_set_file(vorn_logger *logger, const char *fname);
VORN_API vorn_logger_func vorn_logger_get_func(const vorn_logger *logger);
VORN_API FILE *vorn_logger_get_stream(const vorn_logger *logger);
VORN_API const char *vorn_logger_get_file(const vorn_logger *logger);
VORN_API int vorn_logger_is_active(const vorn_logger *logger);

/* ==== core: string, time and size utilities ==== */

/* NULL sorts before every text; two NULLs are equal. */
VORN_API int vorn_strcmp(const char *a, const char *b);
VORN_API int vorn_strncmp(const char *a, const char *b, size_t n);
VORN_API int vorn_strcasecmp(const char *a, const char *b);               /* locale */
VORN_API int vorn_strncasecmp(const char *a, const char *b, size_t n);    /* locale */
VORN_API int vorn_strcasecmp_ascii(const char *a, const char *b);
VORN_API int vorn_strncasecmp_ascii(const char *a, const char *b, size_t n);

VORN_API char *vorn_strtolower(char *s);
VORN_API void vorn_memtohex(const void *src, size_t srclen, char *dst, size_t dstsize);
VORN_API void vorn_millisleep(int ms);
VORN_API int64_t vorn_get_timemillis(void);
VORN_API int vorn_percent_unescape(char *s);
VORN_API int vorn_match_tail(const char *s, const char *tail);
VORN_API int vorn_match_tail_nocase(const char *s, const char *tail);
VORN_API char *vorn_strnglob(const char *str, size_t n, int flags);
VORN_API char *vorn_human_readable(char *buf, size_t bufsize, uint64_t n);
VORN_API int vorn_get_screen_size(int *width, int *height);

/* ==== core: vector ==== */

/* A growable array of element pointers that owns its elements through a destructor
 * (by default one that releases through vorn_free, read at each call). Positions and
 * counts are ints; -3 stands for an invalid argument, -2 for exhausted memory. */
typedef struct vorn_vector vorn_vector;

/* Negative, 0 or positive; the first argument is the element the caller passed. */
typedef int (*vorn_vector_compare_fn)(const void *elem1, const void *elem2);
typedef void (*vorn_vector_destructor)(void *elem);
/* A non-zero result stops the walk and is returned. */
typedef int (*vorn_vector_browse_fn)(void *ctx, void *elem);
/* 0 marks the element sought. */
typedef int (*vorn_vector_find_fn)(void *elem);

VORN_API vorn_vector *vorn_vector_create(int max, vorn_vector_compare_fn cmp);
VORN_API void vorn_vector_set_resize_factor(vorn_vector *v, float factor);
VORN_API int vorn_vector_insert(vorn_vector *v, const void *elem, int pos);
VORN_API int vorn_vector_insert_sorted(vorn_vector *v, const void *elem);
VORN_API int vorn_vector_add(vorn_vector *v, const void *elem);
VORN_API int vorn_vector_add_memdup(vorn_vector *v, const void *data, size_t size);
VORN_API int vorn_vector_add_vprintf(vorn_vector *v, const char *fmt, va_list args)
	VORN_PRINTF_FORMAT(2, 0);
VORN_API int vorn_vector_add_printf(vorn_vector *v, const char *fmt, ...) VORN_PRINTF_FORMAT(2, 3);
VORN_API int vorn_vector_replace(vorn_vector *v, const void *elem, int pos);
VORN_API int vorn_vector_remove(vorn_vector *v, int pos);
VORN_API int vorn_vector_remove_nofree(vorn_vector *v, int pos);
VORN_API int vorn_vector_move(vorn_vector *v, int old_pos, int new_pos);
VORN_API int vorn_vector_swap(vorn_vector *v, int pos1, int pos2);
VORN_API void vorn_vector_clear(vorn_vector *v);
VORN_API void vorn_vector_clear_nofree(vorn_vector *v);
VORN_API void vorn_vector_free(vorn_vector **v);
VORN_API int vorn_vector_size(const vorn_vector *v);
VORN_API void *vorn_vector_get(const vorn_vector *v, int pos);
VORN_API int vorn_vector_browse(const vorn_vector *v, vorn_vector_browse_fn fn, void *ctx);
VORN_API void vorn_vector_setcmpfunc(vorn_vector *v, vorn_vector_compare_fn cmp);
VORN_API void vorn_vector_set_destructor(vorn_vector *v, vorn_vector_destructor fn);
VORN_API void vorn_vector_sort(vorn_vector *v);
/* The position, -1 when absent, -3 without a vector or compare function. */
VORN_API int vorn_vector_find(const vorn_vector *v, const void *elem);
VORN_API int vorn_vector_contains(const vorn_vector *v, const void *elem);
VORN_API int vorn_vector_findext(const vorn_vector *v, int start, int backward,
	vorn_vector_find_fn find);

/* ==== core: hash map and string map ==== */

/* A chained hash table that owns its keys and values through destructors (by default
 * ones that release through vorn_free, read at each call). A pointer that is both an
 * entry's key and its value is released once. Not locked. */
typedef struct vorn_hashmap vorn_hashmap;
/* A hash map with NUL-terminated string keys; used through the vorn_hashmap_ calls. */
typedef struct vorn_hashmap vorn_stringmap;
typedef struct vorn_hashmap_iterator vorn_hashmap_iterator;

typedef unsigned int (*vorn_hashmap_hash_fn)(const void *key);
/* 0 when the keys are equal. */
typedef int (*vorn_hashmap_compare_fn)(const void *key1, const void *key2);
typedef void (*vorn_hashmap_key_destructor)(void *key);
typedef void (*vorn_hashmap_value_destructor)(void *value);
/* A non-zero result stops the walk and is returned. */
typedef int (*vorn_hashmap_browse_fn)(void *ctx, const void *key, void *value);

VORN_API vorn_hashmap *vorn_hashmap_create(int max, vorn_hashmap_hash_fn hash,
	vorn_hashmap_compare_fn cmp);
/* 1 when an entry was replaced, 0 when one was added (or nothing was stored), -2
 * without memory (then the key and value are still the caller's). */
VORN_API int vorn_hashmap_put(vorn_hashmap *h, const void *key, const void *value);
VORN_API int vorn_hashmap_contains(const vorn_hashmap *h, const void *key);
VORN_API int vorn_hashmap_get(const vorn_hashmap *h, const void *key, void **value);
VORN_API int vorn_hashmap_remove(vorn_hashmap *h, const void *key);
VORN_API int vorn_hashmap_remove_nofree(vorn_hashmap *h, const void *key);
VORN_API void vorn_hashmap_clear(vorn_hashmap *h);
VORN_API void vorn_hashmap_free(vorn_hashmap **h);
VORN_API int vorn_hashmap_size(const vorn_hashmap *h);
VORN_API int vorn_hashmap_browse(const vorn_hashmap *h, vorn_hashmap_browse_fn fn, void *ctx);
VORN_API void vorn_hashmap_setcmpfunc(vorn_hashmap *h, vorn_hashmap_compare_fn cmp);
VORN_API int vorn_hashmap_sethashfunc(vorn_hashmap *h, vorn_hashmap_hash_fn hash);
VORN_API void vorn_hashmap_set_key_destructor(vorn_hashmap *h, vorn_hashmap_key_destructor fn);
VORN_API void vorn_hashmap_set_value_destructor(vorn_hashmap *h, vorn_hashmap_value_destructor fn);
VORN_API void vorn_hashmap_set_load_factor(vorn_hashmap *h, float factor);
VORN_API void vorn_hashmap_set_resize_factor(vorn_hashmap *h, float factor);
/* Walks buckets from 0 up, each chain from its head; the map must not change meanwhile. */
VORN_API vorn_hashmap_iterator *vorn_hashmap_iterator_alloc(vorn_hashmap *h);
VORN_API void vorn_hashmap_iterator_free(vorn_hashmap_iterator **iter);
VORN_API void *vorn_hashmap_iterator_next(vorn_hashmap_iterator *iter, void **value);
VORN_API vorn_stringmap *vorn_stringmap_create(int max);
/* Keys compare case-insensitively in the current locale. */
VORN_API vorn_stringmap *vorn_stringmap_create_nocase(int max);

/* ==== core: list and bit set ==== */

/* A circular doubly-linked list of copies; the caller holds a pointer to its first
 * node (NULL is the empty list). The functions take and return element addresses. */
typedef struct vorn_list vorn_list;
/* A non-zero result stops the walk and is returned. */
typedef int (*vorn_list_browse_fn)(void *ctx, void *elem);

VORN_API void *vorn_list_append(vorn_list **list, const void *data, size_t size);
VORN_API void *vorn_list_prepend(vorn_list **list, const void *data, size_t size);
VORN_API void vorn_list_remove(vorn_list **list, void *elem);
VORN_API void *vorn_list_getfirst(const vorn_list *list);
VORN_API void *vorn_list_getlast(const vorn_list *list);
VORN_API void *vorn_list_getnext(const void *elem);
/* -1 for the empty list. */
VORN_API int vorn_list_browse(const vorn_list *list, vorn_list_browse_fn fn, void *ctx);
VORN_API void vorn_list_free(vorn_list **list);

/* A fixed-size set of bits, all clear at the start. */
typedef struct vorn_bitmap vorn_bitmap;

VORN_API int vorn_bitmap_init(vorn_bitmap **bitmap, unsigned int bits);
VORN_API void vorn_bitmap_free(vorn_bitmap **bitmap);
VORN_API void vorn_bitmap_set(vorn_bitmap *bitmap, unsigned int n);
VORN_API void vorn_bitmap_clear(vorn_bitmap *bitmap, unsigned int n);
VORN_API int vorn_bitmap_get(const vorn_bitmap *bitmap, unsigned int n);

/* ==== core: Base64 ==== */

/* Encoders write the padded encoding and a NUL into room for
 * vorn_base64_get_encoded_length(n) bytes and return the characters written. */
VORN_API size_t vorn_base64_encode(char *dst, const void *src, size_t n);
VORN_API size_t vorn_base64_urlencode(char *dst, const void *src, size_t n);
VORN_API char *vorn_base64_encode_alloc(const void *src, size_t n);
VORN_API char *vorn_base64_encode_vprintf_alloc(const char *fmt, va_list args)
	VORN_PRINTF_FORMAT(1, 0);
VORN_API char *vorn_base64_encode_printf_alloc(const char *fmt, ...) VORN_PRINTF_FORMAT(1, 2);
/* Lenient: both alphabets at once, trailing '=' and other bytes dropped, other bytes
 * inside count as 0. Writes the bytes and a NUL into room for
 * vorn_base64_get_decoded_length(n) bytes and returns the byte count. */
VORN_API size_t vorn_base64_decode(char *dst, const char *src, size_t n);
VORN_API char *vorn_base64_decode_alloc(const char *src, size_t n, size_t *out_length);
VORN_API int vorn_base64_is_string(const char *s);
/* Both lengths count the NUL. */
VORN_API size_t vorn_base64_get_encoded_length(size_t n);
VORN_API size_t vorn_base64_get_decoded_length(size_t n);

/* ==== core: threads, mutexes and random numbers ==== */

/* Handles of small heap cells; init and start fill the caller's handle, destroy and
 * join release the cell (through the free hook that was current when it was made)
 * and set the handle to NULL. Results are 0, the thread layer's error number, or
 * VORN_ERR_NO_MEMORY when the cell cannot be allocated. */
typedef struct vorn_thread_mutex_st *vorn_thread_mutex;
typedef struct vorn_thread_cond_st *vorn_thread_cond;
typedef struct vorn_thread_st *vorn_thread;
typedef unsigned long vorn_thread_id;
typedef void *(*vorn_thread_start_fn)(void *arg);

VORN_API int vorn_thread_mutex_init(vorn_thread_mutex *mutex);
VORN_API int vorn_thread_mutex_destroy(vorn_thread_mutex *mutex);
/* A NULL handle is ignored. */
VORN_API void vorn_thread_mutex_lock(vorn_thread_mutex mutex);
VORN_API void vorn_thread_mutex_unlock(vorn_thread_mutex mutex);
VORN_API int vorn_thread_cond_init(vorn_thread_cond *cond);
VORN_API int vorn_thread_cond_destroy(vorn_thread_cond *cond);
/* Wakes every waiter. */
VORN_API int vorn_thread_cond_signal(vorn_thread_cond cond);
/* ms < 1 waits without limit; otherwise ETIMEDOUT once ms milliseconds of wall-clock
 * time have passed. */
VORN_API int vorn_thread_cond_wait(vorn_thread_cond cond, vorn_thread_mutex mutex, int64_t ms);
/* flags are ignored. */
VORN_API int vorn_thread_start(vorn_thread *thread, vorn_thread_start_fn start, void *arg, int flags);
/* -1 with errno ESRCH for a NULL address, handle or thread id. */
VORN_API int vorn_thread_join(vorn_thread *thread);
VORN_API vorn_thread_id vorn_thread_self(void);
/* Do nothing; 0. */
VORN_API int vorn_thread_cancel(vorn_thread thread);
VORN_API int vorn_thread_kill(vorn_thread thread, int sig);
VORN_API int vorn_thread_support(void);

/* One generator for the process, guarded by its own mutex. */
VORN_API void vorn_random_init(void);
VORN_API void vorn_random_exit(void);
VORN_API int vorn_random(void);
VORN_API void vorn_srandom(unsigned int seed);

/* ==== core: character sets and IDNA ==== */

/* New strings are released with vorn_free. A NULL charset means "iso-8859-1". */
VORN_API char *vorn_local_charset_encoding(void);
VORN_API int vorn_memiconv(const char *src_encoding, const void *src, size_t srclen,
	const char *dst_encoding, char **out, size_t *outlen);
VORN_API char *vorn_striconv(const char *src, const char *src_encoding, const char *dst_encoding);
VORN_API char *vorn_str_to_utf8(const char *src, const char *encoding);
VORN_API char *vorn_utf8_to_str(const char *src, const char *encoding);
VORN_API int vorn_str_needs_encoding(const char *s);
VORN_API int vorn_str_is_valid_utf8(const char *utf8);
/* The ASCII form of a UTF-8 host name: the very pointer given when it needs no
 * conversion or the conversion fails, else a new string to release with vorn_free. */
VORN_API const char *vorn_str_to_ascii(const char *src);

/* ==== core: message digests ==== */

typedef enum {
	VORN_HASH_UNKNOWN = 0,
	VORN_HASH_MD5 = 1,
	VORN_HASH_SHA1 = 2,
	VORN_HASH_RMD160 = 3,
	VORN_HASH_MD2 = 4,
	VORN_HASH_SHA256 = 5,
	VORN_HASH_SHA384 = 6,
	VORN_HASH_SHA512 = 7,
	VORN_HASH_SHA224 = 8
} vorn_hash_algorithm;

typedef struct vorn_hash_handle_st vorn_hash_handle;

VORN_API vorn_hash_algorithm vorn_hash_get_algorithm(const char *hashname);
VORN_API int vorn_hash_get_len(vorn_hash_algorithm algorithm);
VORN_API int vorn_hash_init(vorn_hash_handle **handle, vorn_hash_algorithm algorithm);
VORN_API int vorn_hash(vorn_hash_handle *handle, const void *text, size_t textlen);
/* Writes the full digest (vorn_hash_get_len bytes) and releases the handle. */
VORN_API int vorn_hash_deinit(vorn_hash_handle **handle, void *digest);
VORN_API int vorn_hash_fast(vorn_hash_algorithm algorithm, const void *text, size_t textlen,
	void *digest);
/* Lowercase hex of the digest of the formatted text; needs 2 x length + 1 bytes.
 * When the text cannot be formatted or hashed, the output is the empty text. */
VORN_API void vorn_hash_printf_hex(vorn_hash_algorithm algorithm, char *out, size_t outsize,
	const char *fmt, ...) VORN_PRINTF_FORMAT(4, 5);
/* Hex digest of a file range; a length of 0 stands for the file size. */
VORN_API int vorn_hash_file_fd(const char *hashname, int fd, char *digest_hex,
	size_t digest_hex_size, uint64_t offset, uint64_t length);
VORN_API int vorn_hash_file_offset(const char *hashname, const char *fname, char *digest_hex,
	size_t digest_hex_size, uint64_t offset, uint64_t length);
VORN_API int vorn_hash_file(const char *hashname, const char *fname, char *digest_hex,
	size_t digest_hex_size);

/* ==== core: file helpers ==== */

/* Readiness bits, as the mode of a wait and as its result. */
#define VORN_IO_READABLE 1
#define VORN_IO_WRITABLE 2

/* Callbacks of vorn_update_file: 0 to go on, anything else fails the update. */
typedef int (*vorn_update_load_fn)(void *context, FILE *stream);
typedef int (*vorn_update_save_fn)(void *context, FILE *stream);

/* The buffer pointer and size start as NULL and 0 and keep the reader's state
 * between calls; release the buffer with vorn_free. Returns the line length (newline
 * removed), -1 at the end of input, -2 without memory, VORN_ERR_IO (-11) on a read
 * error, -3 for a NULL address. */
VORN_API ssize_t vorn_getline(char **buf, size_t *bufsize, FILE *stream);
VORN_API ssize_t vorn_fdgetline(char **buf, size_t *bufsize, int fd);
/* timeout in milliseconds as poll(2) takes it: negative waits without limit. */
VORN_API int vorn_ready_2_transfer(int fd, int timeout, int mode);
VORN_API int vorn_ready_2_read(int fd, int timeout);
VORN_API int vorn_ready_2_write(int fd, int timeout);
/* The whole file ("-" = standard input) with a NUL behind it, or NULL. */
VORN_API char *vorn_read_file(const char *fname, size_t *size);
/* Locked read-merge-write of a store file, which must be a regular file: a FIFO,
 * device or directory in its place fails with -10 and a message. */
VORN_API int vorn_update_file(const char *fname, vorn_update_load_fn load_func,
	vorn_update_save_fn save_func, void *context);
VORN_API int vorn_truncate(const char *path, int64_t length);

/* ==== iri: record and parser ==== */

/* Address-family selectors of the API (the TCP setters translate them to AF_*). */
#define VORN_ADDR_FAMILY_ANY  0
#define VORN_ADDR_FAMILY_IPV4 1
#define VORN_ADDR_FAMILY_IPV6 2

typedef enum vorn_iri_scheme {
	VORN_SCHEME_HTTP = 0,
	VORN_SCHEME_HTTPS = 1
} vorn_iri_scheme;

/* vorn_iri.flags bits */
#define VORN_IRI_PORT_GIVEN         0x01 /* the URL named a port */
#define VORN_IRI_HOST_ALLOCATED     0x02 /* host is a separate block freed with the record */
#define VORN_IRI_PATH_ALLOCATED     0x04
#define VORN_IRI_QUERY_ALLOCATED    0x08
#define VORN_IRI_FRAGMENT_ALLOCATED 0x10
#define VORN_IRI_HOST_IS_IP         0x20 /* host is an IPv4 or IPv6 literal */

/* A parsed URL. The record and two copies of the text (msize bytes each) are one
 * block; the part fields point into the second copy or, with their allocated bit,
 * into blocks of their own. Read the fields, never write them. */
typedef struct vorn_iri {
	const char *uri;       /* the text as given, "http://" put in front when it had no scheme */
	const char *safe_uri;  /* uri without user name and password (== uri when it had none) */
	const char *userinfo;  /* decoded user name, or NULL */
	const char *password;  /* decoded password, or NULL */
	const char *host;      /* lower case, ASCII (IDNA) form; IPv6 without brackets */
	const char *path;      /* decoded, normalised, without its leading "/"; NULL when absent */
	const char *query;     /* not decoded, "+" turned into spaces; NULL when absent */
	const char *fragment;  /* decoded; NULL when absent */
	size_t msize;          /* size of each of the two text copies behind the record */
	uint16_t port;         /* given port, else the scheme's default at parsing time */
	vorn_iri_scheme scheme;
	uint8_t flags;         /* VORN_IRI_* bits */
} vorn_iri;

/* charset: of the URL text, NULL for "iso-8859-1". The authority is split first (the
 * user part ends at its last "@", the password starts at the first ":" in it), then
 * each part is decoded on its own. NULL when the text does not parse (a scheme other
 * than http and https, a port outside 1..65535, no or an empty host, a host that
 * holds a space, a control byte, "/", "?", "#", "@", "%", a backslash or a ":"
 * outside an IPv6 literal, or brackets around anything but an IPv6 literal) or
 * memory runs out. */
VORN_API vorn_iri *vorn_iri_parse(const char *url, const char *charset);
VORN_API vorn_iri *vorn_iri_clone(const vorn_iri *iri);
VORN_API void vorn_iri_free(vorn_iri **iri);
VORN_API void vorn_iri_free_content(vorn_iri *iri);
VORN_API int vorn_iri_supported(const vorn_iri *iri);
VORN_API const char *vorn_iri_scheme_get_name(vorn_iri_scheme scheme);
/* Affects IRIs parsed afterwards; -1 for an unknown scheme. */
VORN_API int vorn_iri_set_defaultport(vorn_iri_scheme scheme, uint16_t port);
/* Returns the previous scheme. Without memory for the new safe URI the record stays
 * as it was. */
VORN_API vorn_iri_scheme vorn_iri_set_scheme(vorn_iri *iri, vorn_iri_scheme scheme);
/* 1 when src is a numeric address of the family (VORN_ADDR_FAMILY_IPV4 or _IPV6). */
VORN_API int vorn_ip_is_family(const char *src, int family);

/* ==== iri: escaping, unescaping and path normalisation ==== */

/* Character classes of URL text; the character is taken as an unsigned byte. */
VORN_API int vorn_iri_isgendelim(char c);
VORN_API int vorn_iri_issubdelim(char c);
VORN_API int vorn_iri_isreserved(char c);
VORN_API int vorn_iri_isunreserved(char c);

/* In-place decoders: the text when at least one percent escape was decoded, else
 * NULL. The URL variant keeps escapes of gen-delims and of "%"; %00 always stays. */
VORN_API char *vorn_iri_unescape_inline(char *src);
VORN_API char *vorn_iri_unescape_url_inline(char *src);

/* Encoders: append to buf and return its text. */
VORN_API const char *vorn_iri_escape(const char *src, vorn_buffer *buf);
VORN_API const char *vorn_iri_escape_path(const char *src, vorn_buffer *buf);
VORN_API const char *vorn_iri_escape_query(const char *src, vorn_buffer *buf);
VORN_API const char *vorn_iri_get_escaped_host(const vorn_iri *iri, vorn_buffer *buf);
/* Path and query as they go into a request line. */
VORN_API const char *vorn_iri_get_escaped_resource(const vorn_iri *iri, vorn_buffer *buf);

/* ==== iri: relative references, comparison, text forms and file names ==== */

#define VORN_BASENAME_WITH_QUERY 1

/* Appends scheme, host and a given port ("http://h:8080"); returns buf's text. */
VORN_API const char *vorn_iri_get_connection_part(const vorn_iri *iri, vorn_buffer *buf);
/* Resolves the first len bytes of ref ((size_t)-1: up to its NUL) against base. The
 * result replaces buf's contents; without a buffer (allowed only without a base) the
 * reference itself is returned when it needs no base and a NUL ends it within len
 * (the byte at ref[len] is never read). NULL when it cannot be resolved. */
VORN_API const char *vorn_iri_relative_to_abs(const vorn_iri *base, const char *ref, size_t len,
	vorn_buffer *buf);
VORN_API vorn_iri *vorn_iri_parse_base(const vorn_iri *base, const char *ref, const char *charset);
VORN_API int vorn_iri_compare(const vorn_iri *a, const vorn_iri *b);
/* File-name forms in the given charset (NULL: "iso-8859-1"); they append to buf and
 * return its text. What they append never starts with "/" nor holds a "." or ".."
 * segment, whatever the charset makes of the path. */
VORN_API const char *vorn_iri_get_path(const vorn_iri *iri, vorn_buffer *buf, const char *charset);
VORN_API const char *vorn_iri_get_query_as_filename(const vorn_iri *iri, vorn_buffer *buf,
	const char *charset);
VORN_API const char *vorn_iri_get_basename(const vorn_iri *iri, vorn_buffer *buf,
	const char *charset, int flags);
/* The page named for directory URLs, initially "index.html"; borrowed, not copied. */
VORN_API void vorn_iri_set_defaultpage(const char *page);

/* ==== stores: HSTS database ==== */

/* Which hosts demanded HTTPS, keyed by host name (byte for byte, one trailing dot
 * ignored) and port, kept in a text file between runs. Changes, lookups and saves
 * take the database's mutex. */
typedef struct vorn_hsts_db {
	char *fname;             /* the database file; NULL when none */
	vorn_hashmap *entries;   /* the policies, each record its own key and value */
	vorn_thread_mutex mutex;
	int64_t load_time;       /* modification time of the file at the last load or save */
} vorn_hsts_db;

/* Replaces the whole database while installed (vorn_hsts_db_set_fname excepted). */
typedef struct vorn_hsts_plugin_table {
	int (*host_match)(const vorn_hsts_db *db, const char *host, uint16_t port);
	vorn_hsts_db *(*init)(vorn_hsts_db *db, const char *fname);
	void (*deinit)(vorn_hsts_db *db);
	void (*free)(vorn_hsts_db **db);
	void (*add)(vorn_hsts_db *db, const char *host, uint16_t port, int64_t maxage,
		uint8_t include_subdomains);
	int (*load)(vorn_hsts_db *db);
	int (*save)(vorn_hsts_db *db);
} vorn_hsts_plugin_table;

/* One table for the process, never freed by the library; NULL removes it. */
VORN_API void vorn_hsts_set_plugin(const vorn_hsts_plugin_table *table);
/* Fills the record given or allocates one; NULL without memory. */
VORN_API vorn_hsts_db *vorn_hsts_db_init(vorn_hsts_db *db, const char *fname);
VORN_API void vorn_hsts_db_set_fname(vorn_hsts_db *db, const char *fname);
VORN_API void vorn_hsts_db_deinit(vorn_hsts_db *db);
VORN_API void vorn_hsts_db_free(vorn_hsts_db **db);
/* Port 0 stands for 443. A max-age outside 1 to 2^62 - 2 seconds removes the
 * policy of host and port. */
VORN_API void vorn_hsts_db_add(vorn_hsts_db *db, const char *host, uint16_t port, int64_t maxage,
	uint8_t include_subdomains);
/* 1 when an unexpired policy covers host and port (80 counts as 443): the host's
 * own, or a parent domain's that includes subdomains. Never for an IP address. */
VORN_API int vorn_hsts_host_match(const vorn_hsts_db *db, const char *host, uint16_t port);
/* 0 on success or without a file name, -1 on failure. */
VORN_API int vorn_hsts_db_load(vorn_hsts_db *db);
/* Merges the file first: policies left alone here follow it (one it no longer
 * holds goes), one added, changed or removed here stays unless the file's is newer.
 * 0 on success, -1 on failure or without a file name. */
VORN_API int vorn_hsts_db_save(vorn_hsts_db *db);

/* ==== stores: HPKP entries ==== */

/* One host's public-key pinning policy, as a Public-Key-Pins header gave it. The
 * holder releases it with vorn_hpkp_free; the HPKP database releases the entries it
 * holds. Times are seconds since 1970. */
typedef struct vorn_hpkp {
	const char *host;   /* NULL until set */
	int64_t expires;    /* end of the policy; 0 without a valid max-age */
	int64_t created;    /* when the entry was made */
	int64_t maxage;     /* lifetime in seconds; 0 when none or invalid */
	vorn_vector *pins;  /* the pins in the order added; NULL before the first */
	uint8_t flags;      /* VORN_HPKP_* bits */
} vorn_hpkp;

#define VORN_HPKP_INCLUDE_SUBDOMAINS 0x01

/* The entry argument must not be NULL except for vorn_hpkp_free. */
/* A zeroed entry created now; NULL without memory. */
VORN_API vorn_hpkp *vorn_hpkp_new(void);
/* Releases the host, the pins and the entry (the record itself, not an address). */
VORN_API void vorn_hpkp_free(vorn_hpkp *hpkp);
/* Stores a copy of host (NULL stores none). */
VORN_API void vorn_hpkp_set_host(vorn_hpkp *hpkp, const char *host);
/* 1 .. 2^62 - 2 seconds sets maxage and expires = now + maxage; any other value
 * sets both to 0. */
VORN_API void vorn_hpkp_set_maxage(vorn_hpkp *hpkp, int64_t maxage);
/* Bit 0 of the flag (so 2 clears it). */
VORN_API void vorn_hpkp_set_include_subdomains(vorn_hpkp *hpkp, uint8_t include_subdomains);
/* Appends a pin: copies of the hash type name (such as "sha256") and of the Base64
 * text, and the bytes the lenient Base64 decoder makes of it. Duplicates are kept.
 * The new pin's position, VORN_ERR_NO_MEMORY (nothing added) or
 * VORN_ERR_INVALID_VALUE for a NULL argument. */
VORN_API int vorn_hpkp_pin_add(vorn_hpkp *hpkp, const char *pin_type, const char *pin_b64);
VORN_API int vorn_hpkp_get_n_pins(const vorn_hpkp *hpkp);
/* Fill element i of each array (vorn_hpkp_get_n_pins elements) from pin i; the
 * texts and bytes stay the entry's. */
VORN_API void vorn_hpkp_get_pins_b64(const vorn_hpkp *hpkp, const char **pin_types,
	const char **pins_b64);
VORN_API void vorn_hpkp_get_pins(const vorn_hpkp *hpkp, const char **pin_types, size_t *sizes,
	const void **pins);
VORN_API const char *vorn_hpkp_get_host(const vorn_hpkp *hpkp);
VORN_API int64_t vorn_hpkp_get_maxage(const vorn_hpkp *hpkp);
/* 1 or 0. */
VORN_API int vorn_hpkp_get_include_subdomains(const vorn_hpkp *hpkp);

/* ==== stores: HPKP database ==== */

/* Pinning policies of many hosts (byte for byte), kept in a text file between runs.
 * Changes, checks and saves take the database's mutex. */
typedef struct vorn_hpkp_db {
	char *fname;             /* the database file; NULL when none */
	vorn_hashmap *entries;   /* vorn_hpkp records, each its own key and value */
	vorn_thread_mutex mutex;
	int64_t load_time;       /* modification time of the file at the last load or save */
} vorn_hpkp_db;

/* Replaces the whole database while installed (vorn_hpkp_db_set_fname excepted). */
typedef struct vorn_hpkp_plugin_table {
	vorn_hpkp_db *(*init)(vorn_hpkp_db *db, const char *fname);
	void (*deinit)(vorn_hpkp_db *db);
	void (*free)(vorn_hpkp_db **db);
	int (*check_pubkey)(const vorn_hpkp_db *db, const char *host, const void *pubkey,
		size_t pubkey_size);
	/* Takes the entry; the caller's pointer is set to NULL afterwards. */
	void (*add)(vorn_hpkp_db *db, vorn_hpkp **hpkp);
	int (*load)(vorn_hpkp_db *db);
	int (*save)(vorn_hpkp_db *db);
} vorn_hpkp_plugin_table;

/* One table for the process, never freed by the library; NULL removes it. */
VORN_API void vorn_hpkp_set_plugin(const vorn_hpkp_plugin_table *table);
/* Fills the record given or allocates one; NULL without memory. */
VORN_API vorn_hpkp_db *vorn_hpkp_db_init(vorn_hpkp_db *db, const char *fname);
VORN_API void vorn_hpkp_db_set_fname(vorn_hpkp_db *db, const char *fname);
VORN_API void vorn_hpkp_db_deinit(vorn_hpkp_db *db);
VORN_API void vorn_hpkp_db_free(vorn_hpkp_db **db);
/* Takes the entry (its host set) and sets *hpkp to NULL: it replaces the host's
 * policy, or removes it when it has no max-age or no pins. */
VORN_API void vorn_hpkp_db_add(vorn_hpkp_db *db, vorn_hpkp **hpkp);
/* Checks a DER public key against the pins of the host's unexpired policy (its
 * own, else the nearest parent's if that includes subdomains): 1 match, 0 no
 * policy applies, -2 mismatch, -1 error. */
VORN_API int vorn_hpkp_db_check_pubkey(const vorn_hpkp_db *db, const char *host, const void *pubkey,
	size_t pubkey_size);
/* 0 on success or without a file name, -1 on failure. */
VORN_API int vorn_hpkp_db_load(vorn_hpkp_db *db);
/* Merges the file first, as vorn_hsts_db_save; 0 on success, -1 on failure or
 * without a file name. */
VORN_API int vorn_hpkp_db_save(vorn_hpkp_db *db);

/* ==== stores: TLS session cache ==== */

/* Resumption data of one server host, opaque to the cache. */
typedef struct vorn_tls_session {
	char *host;          /* the key, compared byte for byte */
	int64_t expires;     /* created + maxage; 0 when maxage is 0 */
	int64_t created;     /* seconds since 1970 */
	int64_t maxage;      /* seconds; 0 means none (such a record is never kept) */
	size_t data_size;
	void *data;
} vorn_tls_session;

/* Sessions per host, changed and read under the cache's mutex. */
typedef struct vorn_tls_session_db {
	vorn_hashmap *entries;
	vorn_thread_mutex mutex;
	int64_t load_time;   /* modification time of the file at the last load or save */
	uint8_t flags;       /* VORN_TLS_SESSION_DB_CHANGED */
} vorn_tls_session_db;

#define VORN_TLS_SESSION_DB_CHANGED 0x01

VORN_API vorn_tls_session *vorn_tls_session_init(vorn_tls_session *session);
VORN_API void vorn_tls_session_deinit(vorn_tls_session *session);
VORN_API void vorn_tls_session_free(vorn_tls_session *session);
/* maxage outside 1 to 2^62 - 2 counts as 0. NULL without memory. */
VORN_API vorn_tls_session *vorn_tls_session_new(const char *host, int64_t maxage,
	const void *data, size_t data_size);
/* 0 with a new copy of the data (release with vorn_free) and its size; 1 when the
 * host has no live entry or the copy cannot be made. */
VORN_API int vorn_tls_session_get(vorn_tls_session_db *db, const char *host, void **data,
	size_t *size);
VORN_API vorn_tls_session_db *vorn_tls_session_db_init(vorn_tls_session_db *db);
VORN_API void vorn_tls_session_db_deinit(vorn_tls_session_db *db);
VORN_API void vorn_tls_session_db_free(vorn_tls_session_db **db);
/* Takes ownership of the record: stores it (replacing the host's entry) or, with
 * maxage 0, removes the host's entry (remembered until saved, so that the file's
 * copy does not bring it back) and frees it. */
VORN_API void vorn_tls_session_db_add(vorn_tls_session_db *db, vorn_tls_session *session);
/* 0 on success or nothing to do, -1 on failure. */
VORN_API int vorn_tls_session_db_load(vorn_tls_session_db *db, const char *fname);
/* Merges the file first, as vorn_hsts_db_save; 0 on success, -1 on failure or
 * nothing to do. The file is mode 0600: it holds secrets. */
VORN_API int vorn_tls_session_db_save(vorn_tls_session_db *db, const char *fname);
VORN_API int vorn_tls_session_db_changed(const vorn_tls_session_db *db);

/* ==== stores: .netrc credentials ==== */

/* One host's credentials; the table owns the entries it holds. */
typedef struct vorn_netrc {
	char *host;       /* the machine name, or "default" */
	char *login;      /* NULL when none was given */
	char *password;   /* backslash escapes removed; NULL when none was given */
	uint16_t port;    /* 0 when none */
	uint8_t flags;    /* VORN_NETRC_FORCE */
} vorn_netrc;

#define VORN_NETRC_FORCE 0x01  /* the "force" keyword's value began with "yes" */

/* Entries by host (byte for byte). No lock: load it before several threads read it. */
typedef struct vorn_netrc_db {
	vorn_hashmap *entries;
} vorn_netrc_db;

VORN_API vorn_netrc *vorn_netrc_init(vorn_netrc *netrc);
VORN_API vorn_netrc *vorn_netrc_new(const char *host, const char *login, const char *password);
VORN_API void vorn_netrc_deinit(vorn_netrc *netrc);
VORN_API void vorn_netrc_free(vorn_netrc *netrc);
/* Owned by the table. */
VORN_API vorn_netrc *vorn_netrc_get(const vorn_netrc_db *db, const char *host);
VORN_API vorn_netrc_db *vorn_netrc_db_init(vorn_netrc_db *db);
VORN_API void vorn_netrc_db_deinit(vorn_netrc_db *db);
VORN_API void vorn_netrc_db_free(vorn_netrc_db **db);
/* Takes the entry, replacing one of the same host; an entry without a host is freed. */
VORN_API void vorn_netrc_db_add(vorn_netrc_db *db, vorn_netrc *netrc);
/* The number of entries in the table afterwards; -3 for a NULL table or an empty
 * name, -10 when the file cannot be opened, -2 when memory runs out (the entries
 * of the blocks read before stay). */
VORN_API int vorn_netrc_db_load(vorn_netrc_db *db, const char *fname);

/* ==== stores: OCSP result cache ==== */

/* What OCSP said about certificates (by the lower-case hex SHA-256 fingerprint of
 * the DER certificate) and which hosts' chains were found valid, until an absolute
 * expiry time, kept in two files: fname and fname followed by "_hosts". Changes,
 * lookups and saves take the cache's one mutex. */
typedef struct vorn_ocsp_db {
	char *fname;
	vorn_hashmap *fingerprints;
	vorn_hashmap *hosts;
	vorn_thread_mutex mutex;
} vorn_ocsp_db;

/* Replaces the whole cache while installed (vorn_ocsp_db_set_fname excepted). */
typedef struct vorn_ocsp_plugin_table {
	vorn_ocsp_db *(*init)(vorn_ocsp_db *db, const char *fname);
	void (*deinit)(vorn_ocsp_db *db);
	void (*free)(vorn_ocsp_db **db);
	int (*fingerprint_in_cache)(const vorn_ocsp_db *db, const char *fingerprint, int *revoked);
	int (*hostname_is_valid)(const vorn_ocsp_db *db, const char *hostname);
	void (*add_fingerprint)(vorn_ocsp_db *db, const char *fingerprint, int64_t maxage, int valid);
	void (*add_host)(vorn_ocsp_db *db, const char *hostname, int64_t maxage);
	int (*load)(vorn_ocsp_db *db);
	int (*save)(vorn_ocsp_db *db);
} vorn_ocsp_plugin_table;

/* One table for the process, never freed by the library; NULL removes it. */
VORN_API void vorn_ocsp_set_plugin(const vorn_ocsp_plugin_table *table);
/* Fills the record given or allocates one; NULL without memory. */
VORN_API vorn_ocsp_db *vorn_ocsp_db_init(vorn_ocsp_db *db, const char *fname);
VORN_API void vorn_ocsp_db_deinit(vorn_ocsp_db *db);
VORN_API void vorn_ocsp_db_free(vorn_ocsp_db **db);
VORN_API void vorn_ocsp_db_set_fname(vorn_ocsp_db *db, const char *fname);
/* maxage is the absolute expiry (seconds since 1970); 0 removes the entry. A
 * result replaces an older one, and a revocation also one of the same second. */
VORN_API void vorn_ocsp_db_add_fingerprint(vorn_ocsp_db *db, const char *fingerprint, int64_t maxage,
	int valid);
VORN_API void vorn_ocsp_db_add_host(vorn_ocsp_db *db, const char *hostname, int64_t maxage);
/* 1 when the fingerprint has an unexpired entry; then *revoked (when given) is 1
 * for a revoked certificate, 0 for a valid one. */
VORN_API int vorn_ocsp_fingerprint_in_cache(const vorn_ocsp_db *db, const char *fingerprint,
	int *revoked);
VORN_API int vorn_ocsp_hostname_is_valid(const vorn_ocsp_db *db, const char *hostname);
/* Both files; -1 when the fingerprint file fails or without a file name, else the
 * host file's result (0 on success). */
VORN_API int vorn_ocsp_db_load(vorn_ocsp_db *db);
/* Merges each file first, as vorn_hsts_db_save; results as vorn_ocsp_db_load. */
VORN_API int vorn_ocsp_db_save(vorn_ocsp_db *db);

/* ==== net: DNS cache ==== */

struct addrinfo;

/* Address lists of earlier lookups keyed by host name (case-insensitive) and port,
 * under the cache's own mutex. Entries live until the cache is freed; lists handed
 * out stay owned by the cache and valid until then. */
typedef struct vorn_dns_cache vorn_dns_cache;

/* 0, VORN_ERR_NO_MEMORY, or VORN_ERR_INVALID_VALUE when the mutex cannot be made. */
VORN_API int vorn_dns_cache_init(vorn_dns_cache **cache);
VORN_API void vorn_dns_cache_free(vorn_dns_cache **cache);
VORN_API struct addrinfo *vorn_dns_cache_get(vorn_dns_cache *cache, const char *host, uint16_t port);
/* On 0 the cache owns a list for {host, port} and *addrinfo points to it (an earlier
 * list for that key wins and the caller's is freed). On an error the caller keeps
 * its list. */
VORN_API int vorn_dns_cache_add(vorn_dns_cache *cache, const char *host, uint16_t port,
	struct addrinfo **addrinfo);

/* ==== net: resolver ==== */

/* A resolver object; NULL stands for the built-in default object everywhere except
 * in vorn_dns_cache_ip. Families are the platform's AF_UNSPEC, AF_INET, AF_INET6. */
typedef struct vorn_dns vorn_dns;

/* One lookup that the cache did not answer; valid only during the callback. */
typedef struct vorn_dns_stats_record {
	const char *hostname;
	const char *ip;      /* first address in numeric form, "???", or NULL on failure */
	uint16_t port;
	int64_t dns_ms;      /* milliseconds, retries and pauses included */
} vorn_dns_stats_record;

typedef void (*vorn_dns_stats_callback)(vorn_dns *dns, vorn_dns_stats_record *stats, void *ctx);

/* NULL only makes sure the default object is usable. */
VORN_API int vorn_dns_init(vorn_dns **dns);
VORN_API void vorn_dns_free(vorn_dns **dns);
VORN_API void vorn_dns_set_timeout(vorn_dns *dns, int timeout);
VORN_API void vorn_dns_set_cache(vorn_dns *dns, vorn_dns_cache *cache);
VORN_API vorn_dns_cache *vorn_dns_get_cache(vorn_dns *dns);
VORN_API void vorn_dns_set_stats_callback(vorn_dns *dns, vorn_dns_stats_callback fn, void *ctx);
/* Stream addresses first, then datagram ones; port 0 resolves without a service.
 * Release the list with vorn_dns_freeaddrinfo on the same object. */
VORN_API struct addrinfo *vorn_dns_resolve(vorn_dns *dns, const char *host, uint16_t port,
	int family, int preferred_family);
/* Frees a list that the caller owns; a list a DNS cache holds is only forgotten (the
 * cache frees it), whether or not the cache is still set on the object. */
VORN_API void vorn_dns_freeaddrinfo(vorn_dns *dns, struct addrinfo **addrinfo);
/* Stores a numeric address under a host name in the object's cache: 0, -1 when the
 * address does not resolve, -2 without memory, -3 for a bad argument. */
VORN_API int vorn_dns_cache_ip(vorn_dns *dns, const char *ip, const char *name, uint16_t port);

/* ==== net: TCP connections ==== */

/* Application protocols of a connection. */
#define VORN_PROTOCOL_HTTP_1_1 0
#define VORN_PROTOCOL_HTTP_2   1

/* One client connection with its settings. Setters and getters take NULL as the
 * built-in default record that new records copy. Timeouts are milliseconds. The read
 * and write timeout: -1 waits without limit, 0 does not wait. Families are
 * VORN_ADDR_FAMILY_* selectors. */
typedef struct vorn_tcp vorn_tcp;

VORN_API void vorn_tcp_set_dns(vorn_tcp *tcp, vorn_dns *dns);
VORN_API void vorn_tcp_set_tcp_fastopen(vorn_tcp *tcp, int tcp_fastopen);
VORN_API int vorn_tcp_get_tcp_fastopen(vorn_tcp *tcp);
VORN_API void vorn_tcp_set_tls_false_start(vorn_tcp *tcp, int false_start);
VORN_API int vorn_tcp_get_tls_false_start(vorn_tcp *tcp);
VORN_API void vorn_tcp_set_protocol(vorn_tcp *tcp, int protocol);
VORN_API int vorn_tcp_get_protocol(vorn_tcp *tcp);
VORN_API void vorn_tcp_set_family(vorn_tcp *tcp, int family);
VORN_API int vorn_tcp_get_family(vorn_tcp *tcp);
VORN_API void vorn_tcp_set_preferred_family(vorn_tcp *tcp, int family);
VORN_API int vorn_tcp_get_preferred_family(vorn_tcp *tcp);
/* Limits each connect attempt and each wait of the TLS handshake only when above 0:
 * 0, like -1, waits without limit. */
VORN_API void vorn_tcp_set_connect_timeout(vorn_tcp *tcp, int timeout);
VORN_API void vorn_tcp_set_timeout(vorn_tcp *tcp, int timeout);
VORN_API int vorn_tcp_get_timeout(vorn_tcp *tcp);
/* "host", "host:port", "[ipv6]" or "[ipv6]:port"; NULL only releases. */
VORN_API void vorn_tcp_set_bind_address(vorn_tcp *tcp, const char *bind_address);
/* The text is borrowed and must outlive the record. */
VORN_API void vorn_tcp_set_bind_interface(vorn_tcp *tcp, const char *bind_interface);
VORN_API void vorn_tcp_set_ssl(vorn_tcp *tcp, int ssl);
VORN_API int vorn_tcp_get_ssl(vorn_tcp *tcp);
VORN_API void vorn_tcp_set_ssl_hostname(vorn_tcp *tcp, const char *hostname);
VORN_API const char *vorn_tcp_get_ssl_hostname(vorn_tcp *tcp);
/* NULL record: NULL and 0, not the default's. */
VORN_API const char *vorn_tcp_get_ip(vorn_tcp *tcp);
VORN_API int vorn_tcp_get_local_port(vorn_tcp *tcp);
VORN_API vorn_tcp *vorn_tcp_init(void);
VORN_API int vorn_tcp_connect(vorn_tcp *tcp, const char *host, uint16_t port);
VORN_API int vorn_tcp_tls_start(vorn_tcp *tcp);
VORN_API void vorn_tcp_tls_stop(vorn_tcp *tcp);
VORN_API int vorn_tcp_ready_2_transfer(vorn_tcp *tcp, int flags);
/* Bytes read, 0 on timeout or end of stream, negative on error. */
VORN_API ssize_t vorn_tcp_read(vorn_tcp *tcp, char *buf, size_t count);
/* Bytes written (fewer than count when the wait for the socket timed out), negative
 * on error. */
VORN_API ssize_t vorn_tcp_write(vorn_tcp *tcp, const char *buf, size_t count);
VORN_API ssize_t vorn_tcp_vprintf(vorn_tcp *tcp, const char *fmt, va_list args)
	VORN_PRINTF_FORMAT(2, 0);
VORN_API ssize_t vorn_tcp_printf(vorn_tcp *tcp, const char *fmt, ...) VORN_PRINTF_FORMAT(2, 3);
/* Closes the connection; the settings stay and the record can connect again. */
VORN_API void vorn_tcp_close(vorn_tcp *tcp);
VORN_API void vorn_tcp_deinit(vorn_tcp **tcp);
VORN_API int vorn_net_init(void);
VORN_API int vorn_net_deinit(void);

/* ==== net: TLS ==== */

/* Process-wide TLS settings, one key space for the three setters. Texts and objects
 * are kept by pointer, never copied: keep them alive while connections may read them. */
#define VORN_TLS_PROTOCOL         1  /* text: "AUTO", "PFS", "SSL", "TLSv1", "TLSv1_1",
                                        "TLSv1_2", "TLSv1_3" or a GnuTLS priority string;
                                        "AUTO" (and NULL) offer no TLS 1.0 or 1.1 */
#define VORN_TLS_CA_DIR           2  /* text; "system" is the platform's trust store */
#define VORN_TLS_CA_FILE          3  /* text; "system" is the default CA bundle */
#define VORN_TLS_CLIENT_CERT      4  /* text */
#define VORN_TLS_CLIENT_KEY       5  /* text */
#define VORN_TLS_CA_FORMAT        6  /* int: VORN_TLS_FORMAT_* */
#define VORN_TLS_CERT_FORMAT      7  /* int */
#define VORN_TLS_KEY_FORMAT       8  /* int (also used for the certificate) */
#define VORN_TLS_VERIFY_PEER      9  /* int flag */
#define VORN_TLS_VERIFY_HOST     10  /* int flag */
#define VORN_TLS_SHOW_INFO       11  /* int flag: session report on the info channel */
#define VORN_TLS_CRL_FILE        13  /* text; one that cannot be loaded fails the set-up */
#define VORN_TLS_STAPLING        14  /* int flag */
#define VORN_TLS_OCSP_URL        15  /* text */
#define VORN_TLS_OCSP_CHECK      16  /* int flag */
#define VORN_TLS_OCSP_DB         17  /* object: vorn_ocsp_db */
#define VORN_TLS_ALPN            18  /* text: comma-separated protocols */
#define VORN_TLS_SESSION_DB      19  /* object: vorn_tls_session_db */
#define VORN_TLS_PIN_DB          20  /* object: vorn_hpkp_db */
#define VORN_TLS_OCSP_NONCE      21  /* int flag */
#define VORN_TLS_OCSP_AGE        22  /* int flag */
#define VORN_TLS_REPORT_FAILURES 23  /* int flag */
#define VORN_TLS_RESERVED_24     24  /* int flag, stored and not read */

#define VORN_TLS_FORMAT_PEM 0
#define VORN_TLS_FORMAT_DER 1

/* Flag keys are on for any value but 0; format keys keep the low 8 bits. An unknown
 * key is reported on the error channel and nothing is stored. */
VORN_API void vorn_ssl_set_config_string(int key, const char *value);
VORN_API void vorn_ssl_set_config_object(int key, void *value);
VORN_API void vorn_ssl_set_config_int(int key, int value);
/* One-time set-up of GnuTLS, trust and priorities from the settings (the first TLS
 * connection runs it too); deinit undoes it, so that changed settings take effect. */
VORN_API void vorn_ssl_init(void);
VORN_API void vorn_ssl_deinit(void);
VORN_API const char *vorn_ssl_default_cert_dir(void);
VORN_API const char *vorn_ssl_default_ca_bundle_path(void);

/* One handshake, for the TLS statistics callback; valid only during the call. */
typedef struct vorn_tls_stats_record {
	const char *hostname;
	const char *alpn_protocol;  /* accepted by the server, NULL when none */
	int64_t tls_ms;             /* milliseconds spent in the handshake */
	int version;                /* GnuTLS protocol version, -1 after a failure */
	uint32_t cert_chain_size;   /* certificates the server sent, 0 after a failure */
	uint8_t http_protocol;      /* 1 when the server chose h2 */
	uint8_t false_start;
	uint8_t always_one;
	uint8_t timed;              /* tls_ms and false_start were measured */
	uint8_t resumed;
} vorn_tls_stats_record;

/* The OCSP outcome of one verification; valid only during the call. */
typedef struct vorn_ocsp_stats_record {
	const char *hostname;
	int nvalid;
	int nrevoked;
	int nignored;
	int stapling;
} vorn_ocsp_stats_record;

typedef void (*vorn_tls_stats_callback)(const vorn_tls_stats_record *stats, void *ctx);
typedef void (*vorn_ocsp_stats_callback)(const vorn_ocsp_stats_record *stats, void *ctx);

VORN_API void vorn_ssl_set_stats_callback_tls(vorn_tls_stats_callback fn, void *ctx);
VORN_API void vorn_ssl_set_stats_callback_ocsp(vorn_ocsp_stats_callback fn, void *ctx);

/* TLS on a connected record: 0, or -3 (NULL record), -2 (no memory), -4 (the socket
 * never became ready), -5 (no socket, a connection problem, or no ALPN protocol
 * accepted and "http/1.1" not offered), -6 (handshake failure), -7 (certificate
 * rejected), -8 (the TLS layer could not be set up). On failure nothing stays
 * attached. */
VORN_API int vorn_ssl_open(vorn_tcp *tcp);
/* Sends close-notify (bounded by the record's timeout) and frees the session. */
VORN_API void vorn_ssl_close(vorn_tcp *tcp);
/* The session is the record's ssl_session. Timeouts in milliseconds, -1 without
 * limit, 0 no wait. Bytes transferred, 0 on timeout (read: also at the end of the
 * stream), -1 on an error. */
VORN_API ssize_t vorn_ssl_read_timeout(void *session, char *buf, int count, int timeout);
VORN_API ssize_t vorn_ssl_write_timeout(void *session, const char *buf, int count, int timeout);

/* ==== http: dates ==== */

/* Seconds since 1970 (UTC) of an HTTP date: the RFC 1123, RFC 850 and asctime forms,
 * and "06 Nov 1994 08:49:37" and "Sun Nov 06 1994 08:49:37 GMT+0100". Any zone is
 * read as UTC and the weekday is not checked; two-digit years 0..69 are 2000..2069,
 * other years before 1970 count as 1970. 0 when the text is not such a date (then
 * the error channel says so); a date of 1970-01-01 00:00:00 gives 0 as well. */
VORN_API int64_t vorn_http_parse_full_date(const char *s);
/* Writes the time in the form "Sun, 06 Nov 1994 08:49:37 GMT" (cut to size - 1 bytes
 * and terminated; the empty text when the year does not fit). Size 0 writes
 * nothing. Returns buf. */
VORN_API char *vorn_http_print_date(int64_t t, char *buf, size_t size);

/* ==== http: content decoding ==== */

typedef enum vorn_content_encoding {
	VORN_ENCODING_IDENTITY = 0,
	VORN_ENCODING_GZIP = 1,
	VORN_ENCODING_DEFLATE = 2,
	VORN_ENCODING_XZ = 3,
	VORN_ENCODING_LZMA = 4,
	VORN_ENCODING_BZIP2 = 5,
	VORN_ENCODING_BROTLI = 6,
	VORN_ENCODING_ZSTD = 7,
	VORN_ENCODING_LZIP = 8
} vorn_content_encoding;

/* A decoder of one body: gzip (gzip or zlib wrapper) and deflate are inflated, and
 * a body sent as bare deflate data under either name is read as such; every other
 * coding passes through unchanged. */
typedef struct vorn_decompressor vorn_decompressor;

/* Receives each decoded piece (at most 10240 bytes; an empty piece for empty
 * input); the result is not read. */
typedef int (*vorn_decompressor_sink_fn)(void *context, const char *data, size_t length);
/* Told when a piece could not be decoded (err is -1); the result is not read. */
typedef int (*vorn_decompressor_error_handler)(vorn_decompressor *dc, int err);

/* NULL without memory or when zlib cannot start. */
VORN_API vorn_decompressor *vorn_decompress_open(vorn_content_encoding encoding,
	vorn_decompressor_sink_fn sink, void *context);
/* Decodes one piece into the sink; always 0 (failures go to the error handler and
 * the error channel, and later pieces are tried again). NULL does nothing. */
VORN_API int vorn_decompress(vorn_decompressor *dc, const char *src, size_t srclen);
/* Ends the decoding and releases the decoder; NULL is ignored. */
VORN_API void vorn_decompress_close(vorn_decompressor *dc);
VORN_API void vorn_decompress_set_error_handler(vorn_decompressor *dc,
	vorn_decompressor_error_handler error_handler);
VORN_API void *vorn_decompress_get_context(vorn_decompressor *dc);
/* The number of a coding name, compared exactly ("none" is identity); -1 for any
 * other name and for NULL. */
VORN_API int vorn_content_encoding_by_name(const char *name);
/* "identity" .. "lzip" for 0..8, NULL for any other number. */
VORN_API const char *vorn_content_encoding_to_name(int type);

/* ==== http: header tokens, parameters and field parsers ==== */

/* A name and value pair: a header parameter, or a request header. value is NULL
 * for a parameter without "=". Both are released with vorn_free. */
typedef struct vorn_http_header_param {
	const char *name;
	const char *value;
} vorn_http_header_param;

/* The parsers read NUL-terminated text, never change it, and return where they
 * stopped. The strings they hand out are new blocks for vorn_free; a copy that
 * cannot be made is NULL. */

/* 1 for the 19 separators of HTTP/1.1: tab, space and ( ) < > @ , ; : \ " / [ ] ? = { } */
VORN_API int vorn_http_isseparator(char c);
/* 1 for the bytes 0x21..0x7E that are not separators. */
VORN_API int vorn_http_istoken(char c);
/* The run of token bytes at s (an empty text when there is none); no blanks are
 * skipped. */
VORN_API const char *vorn_http_parse_token(const char *s, const char **token);
/* When s starts with '"': the text up to the closing quote (backslashes kept, a
 * backslash-escaped quote does not end it) and the position after that quote (the
 * end of the text when it is missing). Otherwise NULL and s. */
VORN_API const char *vorn_http_parse_quoted_string(const char *s, const char **qstring);
/* One parameter: blanks and one ";" are skipped, then a token name; after "=" a
 * quoted text or a token value. Without "=", the byte after the name is consumed
 * and value is NULL; at the end of the text both are NULL. */
VORN_API const char *vorn_http_parse_param(const char *s, const char **param, const char **value);
/* The token after any blanks as a new text; returns the position after the first
 * ':' (the end of the text when there is none). */
VORN_API const char *vorn_http_parse_name(const char *s, const char **name);
/* The same without a copy: *name points into s and *namelen is the token's length. */
VORN_API const char *vorn_parse_name_fixed(const char *s, const char **name, size_t *namelen);
/* Appends a copy of the record, which takes over its two strings, to *params; a
 * NULL *params first becomes a new list ordered by name, ASCII case-insensitively.
 * The position, or a negative code (then the strings stay the caller's). */
VORN_API int vorn_http_add_param(vorn_vector **params, vorn_http_header_param *param);
/* Releases name, value and the record itself (a list element destructor). */
VORN_API void vorn_http_free_param(vorn_http_header_param *param);

#define VORN_HTTP_LINK_REL_NONE        0
#define VORN_HTTP_LINK_REL_DESCRIBEDBY 1
#define VORN_HTTP_LINK_REL_DUPLICATE   2

/* One Link header value. */
typedef struct vorn_http_link {
	const char *uri;   /* between the angle brackets, as written */
	const char *type;  /* the first "type" parameter, or NULL */
	int32_t pri;       /* the last "pri" parameter; 0 when absent */
	int32_t rel;       /* VORN_HTTP_LINK_REL_*: the last rel that is one of them */
} vorn_http_link;

/* One Digest header value (an instance digest). */
typedef struct vorn_http_digest {
	const char *algorithm; /* the algorithm token; empty when there is none */
	const char *value;     /* the encoded digest, or NULL without "=" */
} vorn_http_digest;

/* One authentication challenge. */
typedef struct vorn_http_challenge {
	const char *auth_scheme; /* such as Basic or Digest; NULL for a rejected challenge */
	vorn_stringmap *params;  /* case-insensitive names to values, or NULL for none */
} vorn_http_challenge;

/* Field values; leading blanks are allowed everywhere. */
/* The record is zeroed first. NULL when a '<' has no '>'. Only the first link of a
 * value is read. */
VORN_API const char *vorn_http_parse_link(const char *s, vorn_http_link *link);
VORN_API const char *vorn_http_parse_digest(const char *s, vorn_http_digest *digest);
/* One challenge; a scheme not followed by a space (such as a bare Negotiate) is
 * rejected, and so is a challenge that memory ran out for (it would be answered
 * without one of its parameters). Returns where the next challenge starts, or
 * where parsing stopped. */
VORN_API const char *vorn_http_parse_challenge(const char *s, vorn_http_challenge *challenge);
/* Appends a copy of every accepted challenge to the list (whose destructor should
 * pass each element to vorn_http_free_challenge: a function taking void * that
 * calls it, since calling it through the destructor's own pointer type is
 * undefined); what cannot start a challenge is stepped over. */
VORN_API const char *vorn_http_parse_challenges(const char *s, vorn_vector *challenges);
/* The text up to the line end without trailing blanks. */
VORN_API const char *vorn_http_parse_location(const char *s, const char **location);
/* 0 when the value is exactly identity (any case), else 1 (chunked). */
VORN_API const char *vorn_http_parse_transfer_encoding(const char *s, int *transfer_encoding);
/* The MIME type (token bytes and '/') and, when charset is given, the first charset
 * parameter as written (NULL when there is none). Either out pointer may be NULL. */
VORN_API const char *vorn_http_parse_content_type(const char *s, const char **content_type,
	const char **charset);
/* The file name of a filename or filename* parameter (whichever comes first),
 * decoded to UTF-8 and cut to its last path segment; NULL when there is none, when
 * what is left is empty, "." or "..", or when memory ran out (never a later
 * parameter's name instead). */
VORN_API const char *vorn_http_parse_content_disposition(const char *s, const char **filename);
/* Sets max-age, the pins and includeSubDomains of an entry from vorn_hpkp_new. NULL
 * when memory ran out for a parameter or a pin: the entry is then incomplete and
 * must not be used. */
VORN_API const char *vorn_http_parse_public_key_pins(const char *s, vorn_hpkp *hpkp);
/* max-age (the last one given) and includeSubDomains, both zeroed first. NULL when a
 * max-age is negative, or when memory ran out for a parameter: the header must then
 * be ignored as a whole (both outputs are 0), not applied as max-age 0, which
 * removes a policy. */
VORN_API const char *vorn_http_parse_strict_transport_security(const char *s, int64_t *maxage,
	uint8_t *include_subdomains);
/* The vorn_content_encoding of a single coding name (any case; x-gzip is gzip, xz
 * and x-lzma are lzma); 0 for anything else, a list included. */
VORN_API const char *vorn_http_parse_content_encoding(const char *s, int8_t *content_encoding);
/* 1 when an item of the list begins with keep-alive (any case), else 0. */
VORN_API const char *vorn_http_parse_connection(const char *s, uint8_t *keep_alive);
/* The text up to the first blank, quotes and W/ included. */
VORN_API const char *vorn_http_parse_etag(const char *s, const char **etag);
/* Each releases the strings (and map) it holds, then the record itself. */
VORN_API void vorn_http_free_link(vorn_http_link *link);
VORN_API void vorn_http_free_digest(vorn_http_digest *digest);
VORN_API void vorn_http_free_challenge(vorn_http_challenge *challenge);

/* ==== http: response record and header parsing ==== */

typedef struct vorn_http_request vorn_http_request;

/* A response: the status line, the values of the header fields the library
 * understands, and the raw header and body when they were kept. It owns everything
 * it points to except req. */
typedef struct vorn_http_response {
	vorn_http_request *req;         /* borrowed: the request this answers */
	vorn_vector *links;             /* vorn_http_link, one per Link line of a 3xx */
	vorn_vector *digests;           /* vorn_http_digest, one per Digest line */
	vorn_vector *cookies;           /* vorn_cookie, one per Set-Cookie that parsed */
	vorn_vector *challenges;        /* vorn_http_challenge, header order */
	struct vorn_hpkp *hpkp;         /* from the first Public-Key-Pins, host not set */
	const char *content_type;
	const char *charset;
	const char *filename;                 /* from the first Content-Disposition with one */
	const char *location;                 /* first Location of a 3xx */
	const char *etag;
	vorn_buffer *header;            /* raw header text when the request kept it */
	vorn_buffer *body;              /* the body when collected in memory */
	int64_t finish_time;            /* ms since 1970 */
	size_t content_length;
	size_t body_bytes_read;
	int64_t last_modified;          /* s since 1970, 0 when absent */
	int64_t hsts_maxage;
	char reason[32];
	int32_t icy_metaint;
	int16_t major;
	int16_t minor;
	int16_t code;
	int32_t transfer_encoding;      /* 0 identity, 1 chunked */
	int8_t content_encoding;        /* vorn_content_encoding number */
	uint8_t hsts_include_subdomains;
	uint8_t keep_alive;             /* the connection may stay open */
	uint8_t flags;                  /* VORN_HTTP_RESPONSE_* bits */
} vorn_http_response;

#define VORN_HTTP_RESPONSE_HAS_CONTENT_LENGTH 0x01
#define VORN_HTTP_RESPONSE_LENGTH_MISMATCH    0x02
#define VORN_HTTP_RESPONSE_HSTS_SEEN          0x04
#define VORN_HTTP_RESPONSE_CSP_SEEN           0x08

/* The text (from the status line up to the blank line, NUL-terminated) is changed
 * in place. NULL without a status line or without memory, also when memory ran out
 * for one of its fields: a response that lost a cookie or a challenge is not the
 * one the server sent. */
VORN_API vorn_http_response *vorn_http_parse_response_header(char *buf);
/* 0 used (or skipped as already set), -1 a name the library does not handle, -2 no
 * memory (the field, or part of it, could not be stored), -3 a NULL name or value.
 * Name and value need no NUL. */
VORN_API int vorn_http_parse_header_line(vorn_http_response *resp, const char *name,
	size_t namelen, const char *value, size_t valuelen);
VORN_API void vorn_http_free_response(vorn_http_response **resp);
VORN_API void vorn_http_free_links(vorn_vector **links);
VORN_API void vorn_http_free_digests(vorn_vector **digests);
VORN_API void vorn_http_free_challenges(vorn_vector **challenges);
VORN_API void vorn_http_free_cookies(vorn_vector **cookies);
VORN_API void vorn_http_free_hpkp_entries(struct vorn_hpkp **hpkp);

/* ==== http: cookies ==== */

/* vorn_cookie.flags bits */
#define VORN_COOKIE_DOMAIN_DOT   0x01 /* the Domain attribute was written with a leading dot */
#define VORN_COOKIE_NORMALIZED   0x02 /* checked against its request; only such cookies are stored */
#define VORN_COOKIE_PERSISTENT   0x04 /* the cookie has an expiry time */
#define VORN_COOKIE_HOST_ONLY    0x08 /* sent only to exactly its domain */
#define VORN_COOKIE_SECURE_ONLY  0x10 /* sent only over HTTPS */
#define VORN_COOKIE_HTTP_ONLY    0x20

/* One cookie; it owns its four strings. Times are seconds since 1970 (UTC). */
typedef struct vorn_cookie {
	char *name;
	char *value;           /* possibly empty */
	char *domain;          /* without leading dots, lower case once normalised */
	char *path;            /* never NULL once normalised */
	int64_t expires;       /* 0 for a session cookie */
	int64_t maxage;        /* absolute expiry from Max-Age, 0 when none was given */
	int64_t last_access;   /* when the record was made */
	int64_t creation;      /* kept when a stored cookie is replaced */
	int32_t sort_age;      /* insertion number given by the database */
	uint8_t flags;         /* VORN_COOKIE_* bits */
} vorn_cookie;

typedef struct vorn_cookie_db vorn_cookie_db;

/* Zeroes the given record or allocates one (NULL without memory); creation and
 * last_access become the current time. */
VORN_API vorn_cookie *vorn_cookie_init(vorn_cookie *cookie);
VORN_API void vorn_cookie_deinit(vorn_cookie *cookie);
VORN_API void vorn_cookie_free(vorn_cookie **cookie);
/* The element destructor of cookie vectors: takes the record itself. */
VORN_API void cookie_free(void *cookie);
/* Reads one Set-Cookie value into a new cookie (*cookie, NULL when the value has no
 * name and "=", is too long, has a control byte in its name or value, or memory ran
 * out for it or one of its attributes); a NULL address frees it again. An Expires
 * date at or before the epoch becomes 1, long past. Returns where parsing stopped.
 * Both names are the same function. */
VORN_API const char *vorn_cookie_parse_setcookie(const char *s, vorn_cookie **cookie);
VORN_API const char *vorn_http_parse_setcookie(const char *s, vorn_cookie **cookie);
/* Checks the cookie against the request that received it (NULL: only the forms are
 * settled, as for cookies read from a file): 0 when it may be stored, -1 when not
 * (a Secure cookie from a plain-HTTP request among them; also without memory); a
 * refused cookie is left as it was, only without VORN_COOKIE_NORMALIZED. */
VORN_API int vorn_cookie_normalize(const vorn_iri *iri, vorn_cookie *cookie);
VORN_API void vorn_cookie_normalize_cookies(const vorn_iri *iri, const vorn_vector *cookies);
/* 1 when the cookie domain covers the host; an IP address host matches only itself. */
VORN_API int cookie_domain_match(const char *domain, const char *host);
/* request_path is an IRI path (no leading "/") or NULL. */
VORN_API int cookie_path_match(const char *cookie_path, const char *request_path);
/* The cookie as Set-Cookie text, "(null)" for NULL; release with vorn_free. */
VORN_API char *vorn_cookie_to_setcookie(const vorn_cookie *cookie);
/* There is no public-suffix list: always 0, and loading one always fails (-1). */
VORN_API int vorn_cookie_check_psl(const vorn_cookie_db *db, const vorn_cookie *cookie);
VORN_API int vorn_cookie_db_load_psl(vorn_cookie_db *db, const char *fname);

/* ==== http: cookie database ==== */

/* vorn_cookie_db.flags bits */
#define VORN_COOKIE_DB_KEEP_SESSION_COOKIES 0x01 /* session cookies go to and come from the file */

/* The cookies of a client, sorted by domain, name and path; changed and read under
 * its mutex. */
struct vorn_cookie_db {
	vorn_vector *cookies;    /* of vorn_cookie, owned */
	vorn_thread_mutex mutex; /* guards cookies and age */
	int32_t age;             /* cookies ever inserted; the next one's sort_age */
	uint8_t flags;           /* VORN_COOKIE_DB_* bits */
};

/* Zeroes the given record or allocates one, with its table and mutex; NULL when
 * they cannot be made. */
VORN_API vorn_cookie_db *vorn_cookie_db_init(vorn_cookie_db *db);
VORN_API void vorn_cookie_db_deinit(vorn_cookie_db *db);
VORN_API void vorn_cookie_db_free(vorn_cookie_db **db);
VORN_API void vorn_cookie_set_keep_session_cookies(vorn_cookie_db *db, int keep);
/* Takes the cookie over, replacing a stored one of the same domain, name and path:
 * 0 when stored, -2 without memory, -3 for a NULL or not normalised cookie or a
 * NULL database, for a control byte in the name or value or ';' or '=' in the
 * name, and for a cookie normalised against a plain-HTTP request that would
 * replace a Secure one (the cookie is freed whenever it is not stored). */
VORN_API int vorn_cookie_store_cookie(vorn_cookie_db *db, vorn_cookie *cookie);
/* Stores every element in order and empties the vector (a NULL database leaves it). */
VORN_API void vorn_cookie_store_cookies(vorn_cookie_db *db, vorn_vector *cookies);
/* The Cookie header value for a request (release with vorn_free), NULL when no
 * cookie applies. Longer paths first, then the order of first storing. */
VORN_API char *vorn_cookie_create_request_header(vorn_cookie_db *db, const vorn_iri *iri);
/* The cookie file in the Netscape layout, through vorn_update_file. Loading merges
 * the file in; saving merges the file first and writes the result, a cookie stored
 * or changed in this process since the last save winning over the file's copy,
 * and cookies left alone following the file (one it no longer holds goes). An
 * empty or NULL name: load does nothing (0), save fails (-1). */
VORN_API int vorn_cookie_db_load(vorn_cookie_db *db, const char *fname);
VORN_API int vorn_cookie_db_save(vorn_cookie_db *db, const char *fname);

/* ==== http: requests ==== */

/* Results are not read. */
typedef int (*vorn_http_header_callback)(vorn_http_response *resp, void *user_data);
typedef int (*vorn_http_body_callback)(vorn_http_response *resp, void *user_data,
	const char *data, size_t length);

/* Keys of the request accessors. */
#define VORN_HTTP_KEEP_HEADER   2009
#define VORN_HTTP_USER_DATA     2019
#define VORN_HTTP_IGNORE_LENGTH 2020

/* vorn_http_request.flags bits */
#define VORN_HTTP_REQUEST_KEEP_HEADER     0x01 /* keep the raw response header */
#define VORN_HTTP_REQUEST_IGNORE_LENGTH   0x02 /* read the body until close */
#define VORN_HTTP_REQUEST_DEBUG_SKIP_BODY 0x04 /* the debug copy leaves the body out */

struct vorn_http_request {
	vorn_vector *headers;                 /* vorn_http_header_param, "Host" first */
	char *body;                           /* owned, or NULL */
	vorn_http_header_callback header_callback;
	vorn_http_body_callback body_callback;
	void *user_data;                      /* the caller's (key 2019) */
	void *header_user_data;
	void *body_user_data;
	vorn_buffer escaped_resource;         /* path and query, no leading "/" */
	vorn_buffer escaped_host;             /* "[addr]" for an IPv6 literal */
	size_t body_length;
	vorn_iri_scheme scheme;
	char method[8];
	uint8_t flags;                        /* VORN_HTTP_REQUEST_* bits */
	int64_t sent_time;                    /* ms since 1970 */
	int64_t header_read_time;             /* ms since 1970 */
	char esc_resource_buf[256];           /* where escaped_resource starts */
	char esc_host_buf[64];                /* where escaped_host starts */
};

typedef struct vorn_http_connection vorn_http_connection;

/* NULL when memory runs out; a method longer than 7 characters is cut. */
VORN_API vorn_http_request *vorn_http_create_request(const vorn_iri *iri, const char *method);
VORN_API void vorn_http_free_request(vorn_http_request **req);
/* 0; -2 without memory; -3 when the name or value holds a CR or LF anywhere but as
 * the value's final line end (nothing is added then). */
VORN_API int vorn_http_add_header(vorn_http_request *req, const char *name, const char *value);
VORN_API int vorn_http_add_header_printf(vorn_http_request *req, const char *name,
	const char *fmt, ...) VORN_PRINTF_FORMAT(3, 4);
VORN_API int vorn_http_add_header_vprintf(vorn_http_request *req, const char *name,
	const char *fmt, va_list args) VORN_PRINTF_FORMAT(3, 0);
VORN_API int vorn_http_add_header_param(vorn_http_request *req, const vorn_http_header_param *param);
/* The request takes over body (a vorn_malloc_fn block); mimetype, when given, is
 * copied into a Content-Type line. */
VORN_API void vorn_http_request_set_body(vorn_http_request *req, const char *mimetype,
	char *body, size_t length);
VORN_API void vorn_http_request_set_header_cb(vorn_http_request *req,
	vorn_http_header_callback callback, void *user_data);
VORN_API void vorn_http_request_set_body_cb(vorn_http_request *req,
	vorn_http_body_callback callback, void *user_data);
VORN_API void vorn_http_request_set_int(vorn_http_request *req, int key, int value);
VORN_API int vorn_http_request_get_int(vorn_http_request *req, int key);
VORN_API void vorn_http_request_set_ptr(vorn_http_request *req, int key, void *value);
VORN_API void *vorn_http_request_get_ptr(vorn_http_request *req, int key);
/* Replaces buf's contents with the request text; its length, or -1 when the buffer
 * could not hold it all. port is written in the absolute form (proxied). */
VORN_API ssize_t vorn_http_request_to_buffer(vorn_http_request *req, vorn_buffer *buf, int proxied,
	int port);
/* 0, or -1 when the text could not be built or not all of it was written. */
VORN_API int vorn_http_send_request(vorn_http_connection *conn, vorn_http_request *req);

/* ==== http: connections and proxies ==== */

/* Called with (connection, response) after each response header and with
 * (connection, NULL) when opening fails with a certificate error. */
typedef int (*vorn_server_stats_callback)(vorn_http_connection *conn, vorn_http_response *resp);

/* 0, or a negative result code (the TCP layer's, -5 for a failed CONNECT, -3 for
 * NULL arguments); on failure *conn is NULL. */
VORN_API int vorn_http_open(vorn_http_connection **conn, const vorn_iri *iri);
VORN_API void vorn_http_close(vorn_http_connection **conn);
/* Comma lists of proxy URLs; the number of proxies in the new list. */
VORN_API int vorn_http_set_http_proxy(const char *proxy, const char *encoding);
VORN_API int vorn_http_set_https_proxy(const char *proxy, const char *encoding);
/* Host names, ".domain" tails and IPv4 networks "a.b.c.d/n" reached directly;
 * 0, or -1 for NULL (the list is cleared) or no memory. */
VORN_API int vorn_http_set_no_proxy(const char *no_proxy, const char *encoding);
VORN_API const vorn_vector *vorn_http_get_no_proxy(void);
VORN_API int vorn_http_match_no_proxy(const vorn_vector *no_proxy, const char *host);
/* NULL aborts every connection of the process, for good. Safe from another thread. */
VORN_API void vorn_http_abort_connection(vorn_http_connection *conn);
VORN_API int http_connection_is_aborted(vorn_http_connection *conn);
VORN_API int vorn_http_connection_receive_only(vorn_http_connection *conn);
VORN_API void vorn_server_set_stats_callback(vorn_server_stats_callback fn);
VORN_API void vorn_http_init(void);
VORN_API void vorn_http_exit(void);
VORN_API const char *vorn_http_get_host(const vorn_http_connection *conn);
VORN_API uint16_t vorn_http_get_port(const vorn_http_connection *conn);
VORN_API int vorn_http_get_scheme(const vorn_http_connection *conn);
VORN_API int vorn_http_get_protocol(const vorn_http_connection *conn);

/* ==== http: response reading ==== */

/* The answer to the oldest request pending on the connection, body included; NULL
 * when none is pending or no complete header could be read and parsed. */
VORN_API vorn_http_response *vorn_http_get_response_cb(vorn_http_connection *conn);
/* The same; for a GET collected in memory content_length becomes the body's length. */
VORN_API vorn_http_response *vorn_http_get_response(vorn_http_connection *conn);
VORN_API int http_get_body_cb(void *context, const char *data, size_t length);
VORN_API int http_decompress_error_handler_cb(vorn_decompressor *dc, int err);
VORN_API void http_fix_broken_server_encoding(vorn_http_response *resp);

/* ==== http: authentication ==== */

/* Adds at most one header answering the challenge (NULL does nothing): Basic, or
 * Digest with MD5 or SHA-256 (also -sess) and qop auth or auth-int, where a qop list
 * holding auth is answered with auth. Authorization, or Proxy-Authorization when
 * proxied is not 0. NULL user name or password count as empty texts. Unsupported qop
 * or algorithm values are reported on the error channel and answered with nothing. */
VORN_API void vorn_http_add_credentials(vorn_http_request *req, const vorn_http_challenge *challenge,
	const char *username, const char *password, int proxied);

/* ==== http: one-call GET ==== */

/* Keys of vorn_http_get, each followed by the values named; the list ends with 0.
 * VORN_HTTP_KEEP_HEADER (2009, an int) is accepted and changes nothing: every
 * request of the call keeps its response header. */
#define VORN_HTTP_URL               2000 /* const char *: the URL, unless VORN_HTTP_IRI is given */
#define VORN_HTTP_URL_CHARSET       2001 /* const char *: the URL's charset */
#define VORN_HTTP_IRI               2002 /* const vorn_iri *: a parsed URL, kept by the caller */
#define VORN_HTTP_ADD_HEADER        2004 /* const char *name, const char *value; repeatable */
#define VORN_HTTP_CONNECTION_SLOT   2008 /* vorn_http_connection **: in, one to reuse; out, the open one */
#define VORN_HTTP_MAX_REDIRECTS     2010 /* int: redirects followed (default 5); negative sends nothing */
#define VORN_HTTP_BODY_TO_STREAM    2011 /* FILE * */
#define VORN_HTTP_BODY_TO_FD        2013 /* int */
#define VORN_HTTP_BODY_CALLBACK     2014 /* vorn_http_body_callback, void *user_data */
#define VORN_HTTP_HEADER_CALLBACK   2015 /* vorn_http_header_callback, void *user_data */
#define VORN_HTTP_METHOD            2016 /* const char *: default "GET" */
#define VORN_HTTP_REQUEST_BODY      2017 /* const void *data, size_t length: sent when both are not 0 */
#define VORN_HTTP_BODY_TO_FILE      2018 /* const char *: opened with mode "wb" */
#define VORN_HTTP_DEBUG_NO_BODY     2021 /* no value: debug copies leave the request body out */

/* Fetches a URL: follows redirects (the body of a response that is followed or
 * retried reaches no sink), answers one 401 with empty credentials, sends and keeps
 * cookies when the library-wide cookie database is in use. Headers added with
 * VORN_HTTP_ADD_HEADER named Authorization, Proxy-Authorization or Cookie go only to
 * the scheme, host and port of the first request. The body goes to the first of: the
 * file, the stream, the callback, the descriptor, else the response's body buffer.
 * The last response (release with vorn_http_free_response), or NULL; NULL also when
 * the body could not be written whole to the file, stream or descriptor (a failed
 * write, or a failed close of the file or flush of the stream), and the transfer
 * then stops at once. The descriptor is written with write(2): on a closed pipe the
 * process gets SIGPIPE unless it ignores or blocks that signal. */
VORN_API vorn_http_response *vorn_http_get(int first_key, ...);

/* ==== scan: XML and HTML event parser ==== */

/* A span of text: a pointer and a length in bytes, not NUL-terminated at that
 * length. The URL extractors hand out spans of the caller's document, which must
 * outlive them. */
typedef struct vorn_string {
	const char *p;
	size_t len;
} vorn_string;

/* Event kinds, the flags argument of the callback. BEGIN is added to the first
 * event after a start tag's name (its first attribute, its CLOSE, or its END for
 * "/>"), never sent alone. */
#define VORN_XML_FLAG_BEGIN      0x01
#define VORN_XML_FLAG_CLOSE      0x02  /* the '>' that ends a start tag */
#define VORN_XML_FLAG_END        0x04  /* "/>" or a close tag */
#define VORN_XML_FLAG_ATTRIBUTE  0x08
#define VORN_XML_FLAG_CONTENT    0x10  /* text between tags; with END: script or style text */
#define VORN_XML_FLAG_COMMENT    0x20
#define VORN_XML_FLAG_PROCESSING 0x80
#define VORN_XML_FLAG_SPECIAL    0x100 /* a "<!...>" declaration */

/* The hint bit that selects HTML mode; every other bit is ignored. */
#define VORN_XML_HINT_HTML 0x02

/* dir: the element path in XML mode ("/" outside the root element), the tag name in
 * HTML mode; NULL for comments, processing instructions and declarations. dir and
 * attr are valid only during the call. val points into the document (NULL for
 * events without a value), len is its length and pos its offset from the start of
 * the document (0 when val is NULL). */
typedef void (*vorn_xml_callback)(void *user_ctx, int flags, const char *dir, const char *attr,
	const char *val, size_t len, size_t pos);

/* Parse a NUL-terminated document and report it to callback (which may be NULL:
 * the document is then only traced on the debug channel). 0, VORN_ERR_XML_PARSE
 * when the text ends inside a construct that cannot be finished, or
 * VORN_ERR_INVALID_VALUE for a NULL document. The document is never written. */
VORN_API int vorn_xml_parse_buffer(const char *buf, vorn_xml_callback callback, void *user_ctx,
	int hints);
VORN_API int vorn_html_parse_buffer(const char *buf, vorn_xml_callback callback, void *user_ctx,
	int hints);
/* The whole file, or standard input for "-", parsed as above. A file that cannot be
 * opened or read, or memory that runs out, is reported on the error channel. */
VORN_API void vorn_xml_parse_file(const char *fname, vorn_xml_callback callback, void *user_ctx,
	int hints);
VORN_API void vorn_html_parse_file(const char *fname, vorn_xml_callback callback, void *user_ctx,
	int hints);
/* Decodes &#N; &#xH; and the entities amp lt gt quot apos in place (a reference to
 * 32 becomes '+'; references to values outside 1..255 stay as written). buf when a
 * reference was decoded, else NULL. */
VORN_API char *vorn_xml_decode_entities_inline(char *buf);

/* ==== scan: HTML URLs ==== */

/* A tag, and an attribute of it or NULL for all of its attributes. */
typedef struct vorn_html_tag {
	const char *name;
	const char *attribute;
} vorn_html_tag;

#define VORN_HTML_URL_INLINE_LINK 0x01 /* an inline resource of the page */

/* One URL of a document: spans of the caller's document, which must outlive it. */
typedef struct vorn_html_parsed_url {
	vorn_string url;      /* blanks trimmed */
	vorn_string download; /* the download attribute of its a or area element, or empty */
	char attr[16];        /* the attribute, cut to 15 characters ("" inside a style element) */
	char tag[16];         /* the tag as written, cut to 15 characters */
	uint8_t flags;        /* VORN_HTML_URL_* bits */
} vorn_html_parsed_url;

#define VORN_HTML_RESULT_FOLLOW 0x01 /* robots may follow the links */

typedef struct vorn_html_parsed_result {
	vorn_vector *uris;    /* vorn_html_parsed_url in document order, NULL for none */
	char *encoding;       /* the charset of the meta tags, or NULL */
	vorn_string base;     /* the last base element's URL; p is NULL without one */
	uint8_t flags;        /* VORN_HTML_RESULT_* bits */
} vorn_html_parsed_result;

/* The URLs of a NUL-terminated HTML document. additional_tags and ignore_tags hold
 * vorn_html_tag records and need a compare function that treats a NULL attribute as
 * equal only to NULL. NULL when the result cannot be allocated. */
VORN_API vorn_html_parsed_result *vorn_html_get_urls_inline(const char *html, vorn_vector *additional_tags,
	vorn_vector *ignore_tags);
VORN_API void vorn_html_free_urls_inline(vorn_html_parsed_result **res);

/* ==== scan: Atom, RSS and sitemap URLs ==== */

/* The URLs of a feed or sitemap in document order, as vorn_string records that
 * point into data (trimmed, not decoded): data must outlive them. *urls (and
 * *sitemap_urls) receive a vector to release with vorn_vector_free, or NULL when
 * nothing was found; a NULL address is skipped. */
VORN_API void vorn_atom_get_urls_inline(const char *data, vorn_vector **urls);
VORN_API void vorn_rss_get_urls_inline(const char *data, vorn_vector **urls);
/* Page URLs of a URL set go to urls, the sitemaps listed by a sitemap index to
 * sitemap_urls. */
VORN_API void vorn_sitemap_get_urls_inline(const char *data, vorn_vector **urls,
	vorn_vector **sitemap_urls);

/* ==== scan: Metalink ==== */

typedef struct vorn_metalink_hash {
	char type[16];      /* as written, such as "sha-256" */
	char hash_hex[129]; /* as written, at most 127 characters */
} vorn_metalink_hash;

typedef struct vorn_metalink_piece {
	vorn_metalink_hash hash;
	int64_t position; /* byte offset of the piece in the file */
	int64_t length;
} vorn_metalink_piece;

typedef struct vorn_metalink_mirror {
	vorn_iri *iri;
	int priority;     /* 1 (most preferred) to 999999 */
	char location[8]; /* up to two letters of a country code, "-" or "" when not given */
} vorn_metalink_mirror;

/* What a Metalink 3 or 4 document says about one file; everything is owned and
 * kept apart from the document. Vectors are NULL when they would be empty. */
typedef struct vorn_metalink {
	char *name;            /* the name of the first file element that has one */
	vorn_vector *mirrors;  /* vorn_metalink_mirror*, in document order until sorted */
	vorn_vector *hashes;   /* vorn_metalink_hash*: whole-file hashes */
	vorn_vector *pieces;   /* vorn_metalink_piece* */
	int64_t size;          /* 0 when not given */
} vorn_metalink;

/* NULL for a NULL document, without memory for the record, or when the document
 * ends inside a construct at its outermost level ("Error in parsing XML" on the
 * error channel). A document that is not Metalink gives an empty record. */
VORN_API vorn_metalink *vorn_metalink_parse(const char *xml);
VORN_API void vorn_metalink_free(vorn_metalink **metalink);
/* By ascending priority; mirrors of equal priority keep no particular order. */
VORN_API void vorn_metalink_sort_mirrors(vorn_metalink *metalink);

/* ==== scan: robots.txt ==== */

/* The rules of a robots.txt file for one client. Both vectors and everything in
 * them are owned; each is NULL when it would be empty. */
typedef struct vorn_robots {
	vorn_vector *paths;    /* vorn_string* in file order: disallowed path prefixes,
	                        * each text an owned NUL-terminated copy */
	vorn_vector *sitemaps; /* char*: the sitemap URLs in file order */
} vorn_robots;

/* Reads the User-agent, Disallow and Sitemap lines of data for client (NULL: only
 * the "*" groups apply). 0 with *robots set; VORN_ERR_INVALID_VALUE for a NULL
 * address or text or an empty text; VORN_ERR_NO_MEMORY. On an error *robots is not
 * written and nothing stays allocated. */
VORN_API int vorn_robots_parse(vorn_robots **robots, const char *data, const char *client);
VORN_API void vorn_robots_free(vorn_robots **robots);
VORN_API int vorn_robots_get_path_count(const vorn_robots *robots);
/* NULL for a NULL record or an index out of range. */
VORN_API vorn_string *vorn_robots_get_path(const vorn_robots *robots, int index);
VORN_API int vorn_robots_get_sitemap_count(const vorn_robots *robots);
VORN_API const char *vorn_robots_get_sitemap(const vorn_robots *robots, int index);

/* ==== scan: CSS tokenizer ==== */

/* Token numbers that yylex returns (0 is the end of input); a byte that no token
 * covers comes back as its value read as a signed 8-bit number. */
enum vorn_css_token {
	VORN_CSS_S = 1,
	VORN_CSS_CDO = 2,
	VORN_CSS_CDC = 3,
	VORN_CSS_INCLUDES = 4,
	VORN_CSS_DASHMATCH = 5,
	VORN_CSS_STRING = 6,
	VORN_CSS_BAD_STRING = 7,
	VORN_CSS_IDENT = 8,
	VORN_CSS_HASH = 9,
	VORN_CSS_IMPORT_SYM = 10,
	VORN_CSS_PAGE_SYM = 11,
	VORN_CSS_MEDIA_SYM = 12,
	VORN_CSS_CHARSET_SYM = 13,
	VORN_CSS_IMPORTANT_SYM = 14,
	VORN_CSS_EMS = 15,
	VORN_CSS_EXS = 16,
	VORN_CSS_LENGTH = 17,
	VORN_CSS_ANGLE = 18,
	VORN_CSS_TIME = 19,
	VORN_CSS_FREQ = 20,
	VORN_CSS_DIMENSION = 21,
	VORN_CSS_PERCENTAGE = 22,
	VORN_CSS_NUMBER = 23,
	VORN_CSS_URI = 24,
	VORN_CSS_BAD_URI = 25,
	VORN_CSS_FUNCTION = 26,
	VORN_CSS_COMMENT = 27
};

/* The scanner interface: each instance is separate and used by one thread at a time.
 * Its memory comes through the allocator hooks; running out of it inside the scanner
 * ends the process with a message on the error channel. */
typedef void *yyscan_t;
typedef struct yy_buffer_state *YY_BUFFER_STATE;

/* 0; 1 with errno EINVAL (NULL address) or ENOMEM. */
VORN_API int yylex_init(yyscan_t *scanner);
VORN_API int yylex_init_extra(void *user_defined, yyscan_t *scanner);
VORN_API int yylex_destroy(yyscan_t yyscanner);
/* The next token, 0 at the end of input. */
VORN_API int yylex(yyscan_t yyscanner);
/* The current token, NUL-terminated inside the scanner's buffer until the next call. */
VORN_API char *yyget_text(yyscan_t yyscanner);
VORN_API int yyget_leng(yyscan_t yyscanner);
/* Scans a copy of the bytes (owned by the scanner); the buffer becomes current. */
VORN_API YY_BUFFER_STATE yy_scan_bytes(const char *bytes, int len, yyscan_t yyscanner);
VORN_API YY_BUFFER_STATE yy_scan_string(const char *yy_str, yyscan_t yyscanner);
/* Scans base in place; its last two bytes must be NUL (else NULL). */
VORN_API YY_BUFFER_STATE yy_scan_buffer(char *base, size_t size, yyscan_t yyscanner);
VORN_API YY_BUFFER_STATE yy_create_buffer(FILE *file, int size, yyscan_t yyscanner);
VORN_API void yy_delete_buffer(YY_BUFFER_STATE b, yyscan_t yyscanner);
VORN_API void yy_flush_buffer(YY_BUFFER_STATE b, yyscan_t yyscanner);
VORN_API void yy_switch_to_buffer(YY_BUFFER_STATE new_buffer, yyscan_t yyscanner);
VORN_API void yypush_buffer_state(YY_BUFFER_STATE new_buffer, yyscan_t yyscanner);
VORN_API void yypop_buffer_state(yyscan_t yyscanner);
VORN_API void yyrestart(FILE *input_file, yyscan_t yyscanner);
VORN_API void *yyget_extra(yyscan_t yyscanner);
VORN_API void yyset_extra(void *user_defined, yyscan_t yyscanner);
VORN_API FILE *yyget_in(yyscan_t yyscanner);
VORN_API void yyset_in(FILE *_in_str, yyscan_t yyscanner);
VORN_API FILE *yyget_out(yyscan_t yyscanner);
VORN_API void yyset_out(FILE *_out_str, yyscan_t yyscanner);
VORN_API int yyget_lineno(yyscan_t yyscanner);
VORN_API void yyset_lineno(int _line_number, yyscan_t yyscanner);
VORN_API int yyget_column(yyscan_t yyscanner);
VORN_API void yyset_column(int _column_no, yyscan_t yyscanner);
VORN_API int yyget_debug(yyscan_t yyscanner);
VORN_API void yyset_debug(int debug_flag, yyscan_t yyscanner);
VORN_API void *yyalloc(size_t size, yyscan_t yyscanner);
VORN_API void *yyrealloc(void *ptr, size_t size, yyscan_t yyscanner);
VORN_API void yyfree(void *ptr, yyscan_t yyscanner);

/* ==== scan: CSS URLs ==== */

/* One URL of a style sheet; the record and both texts are owned by its vector. */
typedef struct vorn_css_parsed_url {
	size_t len;          /* bytes of the URL text */
	size_t pos;          /* offset of its first byte in the scanned text */
	const char *url;     /* a NUL-terminated copy */
	const char *abs_url; /* resolved against the base, or NULL */
} vorn_css_parsed_url;

/* url points into the scanner's copy of the text (not NUL-terminated at len) and
 * is valid only during the call; the text's bytes at pos are the len bytes given. */
typedef void (*vorn_css_parse_uri_callback)(void *context, const char *url, size_t len, size_t pos);
/* The name of an @charset rule without its quotes. */
typedef void (*vorn_css_parse_encoding_callback)(void *context, const char *encoding, size_t len);

/* Reports the targets of url() values and @import strings in text order. A text
 * longer than INT_MAX bytes is refused with an error. */
VORN_API void vorn_css_parse_buffer(const char *buf, size_t len, vorn_css_parse_uri_callback callback_uri,
	vorn_css_parse_encoding_callback callback_encoding, void *context);
/* The same for a whole file, or standard input for "-". */
VORN_API void vorn_css_parse_file(const char *fname, vorn_css_parse_uri_callback callback_uri,
	vorn_css_parse_encoding_callback callback_encoding, void *context);
/* The URLs as a vector of vorn_css_parsed_url (release with vorn_vector_free), NULL
 * when there is none. With a base they are resolved; with an encoding address that
 * holds NULL, the first @charset name is stored there (release with vorn_free). */
VORN_API vorn_vector *vorn_css_get_urls(const char *css, size_t len, const vorn_iri *base, const char **encoding);
VORN_API vorn_vector *vorn_css_get_urls_from_localfile(const char *fname, const vorn_iri *base,
	const char **encoding);

/* ==== host: library set-up ==== */

/* Keys of vorn_global_init, each followed by one value of the type named; the list
 * ends with 0. Keys act in list order. */
#define VORN_GLOBAL_DEBUG_STREAM         1000 /* FILE * */
#define VORN_GLOBAL_DEBUG_FUNC           1001 /* vorn_logger_func */
#define VORN_GLOBAL_DEBUG_FILE           1002 /* const char * */
#define VORN_GLOBAL_ERROR_STREAM         1003
#define VORN_GLOBAL_ERROR_FUNC           1004
#define VORN_GLOBAL_ERROR_FILE           1005
#define VORN_GLOBAL_INFO_STREAM          1006
#define VORN_GLOBAL_INFO_FUNC            1007
#define VORN_GLOBAL_INFO_FILE            1008
#define VORN_GLOBAL_DNS_CACHING          1009 /* int: not 0 makes a DNS cache for the default resolver */
#define VORN_GLOBAL_COOKIE_PSL_FILE      1010 /* const char *: turns cookies on */
#define VORN_GLOBAL_COOKIES_ENABLED      1011 /* int */
#define VORN_GLOBAL_COOKIE_FILE          1012 /* const char *, copied: turns cookies on */
#define VORN_GLOBAL_COOKIE_DB            1013 /* getter only: the library-wide cookie database */
#define VORN_GLOBAL_KEEP_SESSION_COOKIES 1014 /* int */
#define VORN_GLOBAL_BIND_ADDRESS         1015 /* const char *: default TCP settings */
#define VORN_GLOBAL_ADDRESS_FAMILY       1016 /* int: 0 any, 1 IPv4, 2 IPv6 */
#define VORN_GLOBAL_PREFERRED_FAMILY     1017 /* int */
#define VORN_GLOBAL_TCP_FASTOPEN         1018 /* int */
#define VORN_GLOBAL_BIND_INTERFACE       1019 /* const char * */

/* Only the first of nested calls applies its keys; an unknown key stops the list
 * with an error. With cookies on and a cookie file, the library-wide cookie database
 * is made and loaded. Networking that does not start ends the process. */
VORN_API void vorn_global_init(int first_key, ...);
/* Undoes vorn_global_init when the last nested call is matched, saving the cookie
 * file first. Call it while no other thread uses the library. */
VORN_API void vorn_global_deinit(void);
/* 1011, 1014, 1016, 1017; any other key: an error and 0. */
VORN_API int vorn_global_get_int(int key);
/* 1000, 1002, 1003, 1005, 1006, 1008, 1012, 1013; any other key: an error and NULL. */
VORN_API void *vorn_global_get_ptr(int key);
/* 1001, 1004, 1007; any other key: an error and NULL. */
VORN_API vorn_logger_func vorn_global_get_func(int key);

/* ==== host: plugin API ==== */

/* A download application hands its plugins three kinds of objects, all made and
 * owned by the application, and one table of its functions inside each. The
 * entry points below only pass each call on to the function in their slot, with
 * every argument and the result unchanged; they check nothing. */
typedef struct vorn_plugin_host_table vorn_plugin_host_table;

typedef struct vorn_plugin {
	void *plugin_data;                     /* the plugin's own, never read here */
	const vorn_plugin_host_table *vtable;
} vorn_plugin;

/* The application's records start with these; the rest of them is its own. */
typedef struct vorn_intercept_action {
	const vorn_plugin_host_table *vtable;
} vorn_intercept_action;

typedef struct vorn_downloaded_file {
	const vorn_plugin_host_table *vtable;
} vorn_downloaded_file;

/* Called once when the application is done with the plugin. */
typedef void (*vorn_plugin_finalizer_fn)(vorn_plugin *plugin, int exit_status);
/* One option given to the plugin; 0 accepts it, anything else refuses it. */
typedef int (*vorn_plugin_option_callback_fn)(vorn_plugin *plugin, const char *option, const char *value);
/* Shown each URL before it is fetched; decides through the action. */
typedef void (*vorn_plugin_url_filter_fn)(vorn_plugin *plugin, const vorn_iri *iri,
	vorn_intercept_action *action);
/* Shown each downloaded file; 0 when the plugin could not handle it. */
typedef int (*vorn_plugin_post_processor_fn)(vorn_plugin *plugin, vorn_downloaded_file *file);

/* Slot i is the i-th pointer of the table. */
struct vorn_plugin_host_table {
	const char *(*get_name)(vorn_plugin *plugin);                                        /* 0 */
	void (*register_finalizer)(vorn_plugin *plugin, vorn_plugin_finalizer_fn fn);       /* 1 */
	void (*register_option_callback)(vorn_plugin *plugin, vorn_plugin_option_callback_fn fn); /* 2 */
	void (*action_reject)(vorn_intercept_action *action);                               /* 3 */
	void (*action_accept)(vorn_intercept_action *action);                               /* 4 */
	void (*action_set_alt_url)(vorn_intercept_action *action, const vorn_iri *iri);     /* 5 */
	void (*action_set_local_filename)(vorn_intercept_action *action, const char *local_filename); /* 6 */
	void (*register_url_filter)(vorn_plugin *plugin, vorn_plugin_url_filter_fn fn);     /* 7 */
	const vorn_iri *(*file_get_source_url)(vorn_downloaded_file *file);                 /* 8 */
	const char *(*file_get_local_filename)(vorn_downloaded_file *file);                 /* 9 */
	uint64_t (*file_get_size)(vorn_downloaded_file *file);                              /* 10 */
	int (*file_get_contents)(vorn_downloaded_file *file, const void **data, size_t *size); /* 11 */
	FILE *(*file_open_stream)(vorn_downloaded_file *file);                              /* 12 */
	int (*file_get_recurse)(vorn_downloaded_file *file);                                /* 13 */
	void (*file_add_recurse_url)(vorn_downloaded_file *file, const vorn_iri *iri);      /* 14 */
	void (*register_post_processor)(vorn_plugin *plugin, vorn_plugin_post_processor_fn fn); /* 15 */
};

VORN_API const char *vorn_plugin_get_name(vorn_plugin *plugin);
VORN_API void vorn_plugin_register_finalizer(vorn_plugin *plugin, vorn_plugin_finalizer_fn fn);
VORN_API void vorn_plugin_register_option_callback(vorn_plugin *plugin, vorn_plugin_option_callback_fn fn);
VORN_API void vorn_intercept_action_reject(vorn_intercept_action *action);
VORN_API void vorn_intercept_action_accept(vorn_intercept_action *action);
VORN_API void vorn_intercept_action_set_alt_url(vorn_intercept_action *action, const vorn_iri *iri);
VORN_API void vorn_intercept_action_set_local_filename(vorn_intercept_action *action, const char *local_filename);
VORN_API void vorn_plugin_register_url_filter_callback(vorn_plugin *plugin, vorn_plugin_url_filter_fn fn);
VORN_API const vorn_iri *vorn_downloaded_file_get_source_url(vorn_downloaded_file *file);
VORN_API const char *vorn_downloaded_file_get_local_filename(vorn_downloaded_file *file);
VORN_API uint64_t vorn_downloaded_file_get_size(vorn_downloaded_file *file);
/* The whole file in memory: *data and *size are filled; 0 on success. */
VORN_API int vorn_downloaded_file_get_contents(vorn_downloaded_file *file, const void **data, size_t *size);
VORN_API FILE *vorn_downloaded_file_open_stream(vorn_downloaded_file *file);
/* 1 when the application will scan the file for further links, else 0. */
VORN_API int vorn_downloaded_file_get_recurse(vorn_downloaded_file *file);
VORN_API void vorn_downloaded_file_add_recurse_url(vorn_downloaded_file *file, const vorn_iri *iri);
VORN_API void vorn_plugin_register_post_processor(vorn_plugin *plugin, vorn_plugin_post_processor_fn fn);

/* ==== host: console and child processes ==== */

/* Leave a terminal with its default attributes: init registers the reset as an exit
 * handler (once more on every call), deinit runs it now. Both return 0. */
VORN_API int vorn_console_init(void);
VORN_API int vorn_console_deinit(void);
/* Have no effect. */
VORN_API void vorn_console_set_fg_color(int color);
VORN_API void vorn_console_reset_fg_color(void);

/* popen(3) of a command formatted with the library's printf; mode "r" or "w". The
 * arguments are not quoted for the shell: never format outside input into it.
 * NULL when mode or fmt is NULL (nothing is run) or the command cannot start. */
VORN_API FILE *vorn_vpopenf(const char *mode, const char *fmt, va_list args) VORN_PRINTF_FORMAT(2, 0);
VORN_API FILE *vorn_popenf(const char *mode, const char *fmt, ...) VORN_PRINTF_FORMAT(2, 3);
/* Starts argv[0] (searched in PATH) with pipes to the standard streams whose
 * addresses are given; the others are inherited. fderr equal to a non-NULL fdout
 * merges standard error into the output pipe (only *fdout is set then). Returns the
 * child's process id, which the caller waits for; -1 when argv is NULL or a pipe
 * cannot be made, the negative result of fork when the child cannot start. A
 * program that cannot be run still gives a process id: the child exits with 1.
 * The pipes are close-on-exec, so no other child inherits them. */
VORN_API pid_t vorn_fd_popen3(int *fdin, int *fdout, int *fderr, char *const argv[]);
/* The same with streams ("w" for input, "r" for output and error); a stream that
 * cannot be opened is stored as NULL and its descriptor closed. */
VORN_API pid_t vorn_popen3(FILE **fpin, FILE **fpout, FILE **fperr, char *const argv[]);

/* ==== host: progress bar ==== */

/* One line per slot at the bottom of standard output, redrawn in place with
 * ANSI/VT100 sequences: name, percentage, bar, amount and rate. Every slot
 * operation holds the display's mutex, so download threads may share a display.
 * Slot numbers outside 0..nslots-1 are ignored by the slot operations. */
#define VORN_SPEED_BITS 1

typedef struct vorn_bar_slot vorn_bar_slot; /* one slot's state, kept by the display */

typedef struct vorn_bar {
	vorn_bar_slot *slots;
	char *lines;       /* max_width + 1 bytes of bar text per slot */
	char *fill;        /* at least max_width bytes of '=' */
	int nslots;
	int max_width;     /* columns between the brackets of a bar */
	vorn_thread_mutex mutex;
} vorn_bar;

/* NULL for fewer than 1 slot, a terminal narrower than 51 columns or no memory. */
VORN_API vorn_bar *vorn_bar_init(vorn_bar *bar, int nslots);
/* Only ever adds slots. */
VORN_API void vorn_bar_set_slots(vorn_bar *bar, int nslots);
/* new_file is not used; file_size 0 means unknown. Control characters of the name
 * are shown as '?'. */
VORN_API void vorn_bar_slot_begin(vorn_bar *bar, int slot, const char *filename, int new_file, ssize_t file_size);
VORN_API void vorn_bar_slot_downloaded(vorn_bar *bar, int slot, size_t nbytes);
VORN_API void vorn_bar_slot_deregister(vorn_bar *bar, int slot);
/* Redraws the slots that changed (all of them after a resize). */
VORN_API void vorn_bar_update(vorn_bar *bar);
/* Shows text inside the bar of a slot's line. */
VORN_API void vorn_bar_print(vorn_bar *bar, int slot, const char *text);
VORN_API void vorn_bar_vprintf(vorn_bar *bar, int slot, const char *fmt, va_list args) VORN_PRINTF_FORMAT(3, 0);
VORN_API void vorn_bar_printf(vorn_bar *bar, int slot, const char *fmt, ...) VORN_PRINTF_FORMAT(3, 4);
/* Writes before, the bytes and after as ordinary output above the display, which
 * is drawn again below them; lines written so stay in order wherever the display
 * started on the screen (at the bottom the screen scrolls). */
VORN_API void vorn_bar_write_line_ext(vorn_bar *bar, const char *buf, size_t len, const char *before, const char *after);
VORN_API void vorn_bar_write_line(vorn_bar *bar, const char *buf, size_t len);
/* Only stores a flag: safe to call from a SIGWINCH handler. */
VORN_API void vorn_bar_screen_resized(void);
/* VORN_SPEED_BITS shows rates in bits per second, for every display. */
VORN_API void vorn_bar_set_speed_type(int type);
/* Releases what the display holds, not the record; takes no lock. */
VORN_API void vorn_bar_deinit(vorn_bar *bar);
VORN_API void vorn_bar_free(vorn_bar **bar);

#ifdef __cplusplus
}
#endif

#endif /* VORN_H */
