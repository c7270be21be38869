/* A small fetch tool on the public API: downloads each URL with one call, following
 * redirects, reusing the connection between URLs of one origin, and writes the body
 * to standard output or a file. What happened goes to standard error. */
#include <vorn.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void usage(void)
{
	fprintf(stderr,
		"usage: fetch [-o FILE] [--ca-file FILE] [--cookies FILE] [--debug] URL...\n"
		"  -o FILE          write the bodies to FILE instead of standard output\n"
		"  --ca-file FILE   trust the certificates in FILE (PEM) for https\n"
		"  --cookies FILE   keep cookies in FILE (Netscape format) between runs\n"
		"  --debug          show the library's debug messages\n");
}

/* Prints the status line of every response, redirects included. */
static int show_header(vorn_http_response *resp, void *user_data)
{
	(void)user_data;
	fprintf(stderr, "  HTTP/%d.%d %d %s\n", resp->major, resp->minor, resp->code, resp->reason);
	return 0;
}

static int fetch_one(const char *url, FILE *out, vorn_http_connection **conn)
{
	vorn_iri *iri = vorn_iri_parse(url, "utf-8");
	vorn_http_response *resp;
	int status;

	if (!iri) {
		fprintf(stderr, "%s: not a URL this tool can fetch\n", url);
		return 1;
	}
	/* The safe form leaves out a password the URL may hold. */
	fprintf(stderr, "GET %s\n", iri->safe_uri);
	resp = vorn_http_get(VORN_HTTP_IRI, iri, VORN_HTTP_BODY_TO_STREAM, out, VORN_HTTP_HEADER_CALLBACK, show_header,
		(void *)NULL, VORN_HTTP_CONNECTION_SLOT, conn, 0);
	vorn_iri_free(&iri);
	if (!resp) {
		fprintf(stderr, "  failed: no response\n");
		return 1;
	}
	fprintf(stderr, "  %zu body bytes%s%s\n", resp->body_bytes_read, resp->content_type ? ", " : "",
		resp->content_type ? resp->content_type : "");
	status = resp->code >= 200 && resp->code < 300 ? 0 : 1;
	vorn_http_free_response(&resp);
	return status;
}

int main(int argc, char **argv)
{
	const char *output = NULL, *ca_file = NULL, *cookies = NULL;
	int debug = 0, status = 0, first = 1, i;
	vorn_http_connection *conn = NULL;
	FILE *out = stdout;

	for (; first < argc && argv[first][0] == '-'; first++) {
		if (!strcmp(argv[first], "-o") && first + 1 < argc)
			output = argv[++first];
		else if (!strcmp(argv[first], "--ca-file") && first + 1 < argc)
			ca_file = argv[++first];
		else if (!strcmp(argv[first], "--cookies") && first + 1 < argc)
			cookies = argv[++first];
		else if (!strcmp(argv[first], "--debug"))
			debug = 1;
		else {
			usage();
			return 2;
		}
	}
	if (first >= argc) {
		usage();
		return 2;
	}
	if (output && !(out = fopen(output, "wb"))) {
		fprintf(stderr, "cannot open %s for writing\n", output);
		return 1;
	}
	if (ca_file)
		vorn_ssl_set_config_string(VORN_TLS_CA_FILE, ca_file);

	if (cookies)
		vorn_global_init(VORN_GLOBAL_ERROR_STREAM, stderr, VORN_GLOBAL_COOKIE_FILE, cookies,
			debug ? VORN_GLOBAL_DEBUG_STREAM : 0, stderr, 0);
	else
		vorn_global_init(VORN_GLOBAL_ERROR_STREAM, stderr, debug ? VORN_GLOBAL_DEBUG_STREAM : 0, stderr, 0);

	for (i = first; i < argc; i++)
		status |= fetch_one(argv[i], out, &conn);

	vorn_http_close(&conn);
	vorn_global_deinit();
	if (out != stdout && fclose(out) != 0)
		status = 1;
	return status;
}
