/* The progress bar on a real terminal: three downloads, three lines of ordinary
 * output written above them as things happen, one download done. */
#include <vorn.h>

#include <stdio.h>
#include <string.h>

static void say(vorn_bar *bar, const char *text)
{
	vorn_bar_write_line(bar, text, strlen(text));
}

int main(void)
{
	vorn_bar *bar = vorn_bar_init(NULL, 3);

	if (!bar) {
		fprintf(stderr, "progress: standard output must be a terminal of 51 columns or more\n");
		return 1;
	}
	vorn_bar_slot_begin(bar, 0, "index.html", 1, 2000);
	vorn_bar_slot_begin(bar, 1, "big.iso", 1, 4000000);
	vorn_bar_slot_begin(bar, 2, "stream", 1, 0); /* size unknown */
	say(bar, "3 downloads started");
	vorn_bar_slot_downloaded(bar, 0, 2000);
	vorn_bar_slot_downloaded(bar, 1, 1000000);
	vorn_bar_slot_downloaded(bar, 2, 5000);
	vorn_bar_update(bar);
	vorn_bar_slot_deregister(bar, 0);
	say(bar, "index.html saved");
	say(bar, "stream: size unknown");
	vorn_bar_free(&bar);
	return 0;
}
