/* The progress bar on a real terminal: three downloads at the bottom of the
 * screen, one line of ordinary output written above them, one download done. */
#include <vorn.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
	static const char saved[] = "index.html saved";
	vorn_bar *bar = vorn_bar_init(NULL, 3);

	if (!bar) {
		fprintf(stderr, "progress: standard output must be a terminal of 51 columns or more\n");
		return 1;
	}
	vorn_bar_slot_begin(bar, 0, "index.html", 1, 2000);
	vorn_bar_slot_begin(bar, 1, "big.iso", 1, 4000000);
	vorn_bar_slot_begin(bar, 2, "stream", 1, 0); /* size unknown */
	vorn_bar_slot_downloaded(bar, 0, 2000);
	vorn_bar_slot_downloaded(bar, 1, 1000000);
	vorn_bar_slot_downloaded(bar, 2, 5000);
	vorn_bar_update(bar);
	vorn_bar_write_line(bar, saved, strlen(saved));
	vorn_bar_slot_deregister(bar, 0);
	vorn_bar_free(&bar);
	return 0;
}
