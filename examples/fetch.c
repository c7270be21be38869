/* The library's main job, as far as it is built: for now it assembles its
 * arguments into one text in a growable buffer that starts on the stack. */
#include <vorn.h>

#include <stdio.h>

int main(int argc, char **argv)
{
	char storage[64];
	vorn_buffer text;
	int i;

	if (vorn_buffer_init(&text, storage, sizeof(storage)))
		return 1;
	for (i = 1; i < argc; i++) {
		if (i > 1)
			vorn_buffer_strcat(&text, " ");
		vorn_buffer_strcat(&text, argv[i]);
	}
	if (text.flags & VORN_BUFFER_ERROR) {
		fprintf(stderr, "fetch: %s\n", vorn_strerror(VORN_ERR_NO_MEMORY));
		vorn_buffer_deinit(&text);
		return 1;
	}
	printf("%zu bytes: %s\n", text.length, text.data);
	vorn_buffer_deinit(&text);
	return 0;
}
