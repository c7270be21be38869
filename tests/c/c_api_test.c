/* A C99 program on the public header: it must compile cleanly as C and link. */
#include <vorn.h>

#include <stdio.h>
#include <string.h>

/* Counts failed CHECKs over the whole run: a failed check prints and carries on, so one run
   reports them all, and main turns a nonzero count into exit status 1. */
static int failures;

#define CHECK(cond) \
	do { \
		if (!(cond)) { \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
			failures++; \
		} \
	} while (0)

int main(void)
{
	char storage[16];
	vorn_buffer buf;
	char *copy;

	CHECK(vorn_buffer_init(&buf, storage, sizeof(storage)) == VORN_ERR_OK);
	vorn_buffer_strcat(&buf, "hello, ");
	vorn_buffer_strcat(&buf, "world");
	/* Both pieces fit the 16-byte array: 7 + 5 = 12 characters plus the terminator. */
	CHECK(buf.length == 12 && strcmp(buf.data, "hello, world") == 0);
	vorn_buffer_deinit(&buf);

	copy = vorn_strdup("text");
	CHECK(copy && strcmp(copy, "text") == 0);
	vorn_free(copy);

	CHECK(strcmp(vorn_strerror(VORN_ERR_NO_MEMORY), "No memory") == 0);

	if (failures)
		return 1;
	puts("C API ok");
	return 0;
}
