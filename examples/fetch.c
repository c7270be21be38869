/* The library's main job, as far as it is built: parse the URL given as the first
 * argument and print its parts; resolve the second argument against it, as a
 * redirect or a link in a page would be; parse any further URLs as the first. */
#include <vorn.h>

#include <stdint.h>
#include <stdio.h>

static const char *text_or_none(const char *s)
{
	return s ? s : "(none)";
}

static void print_request_line(const vorn_iri *iri)
{
	char storage[256];
	vorn_buffer resource;

	if (vorn_buffer_init(&resource, storage, sizeof(storage)))
		return;
	vorn_iri_get_escaped_resource(iri, &resource);
	if (!(resource.flags & VORN_BUFFER_ERROR))
		printf("  request    GET /%s HTTP/1.1\n", resource.data);
	vorn_buffer_deinit(&resource);
}

static int print_iri(const char *url)
{
	vorn_iri *iri = vorn_iri_parse(url, "utf-8");

	if (!iri) {
		printf("%s\n  does not parse\n", url);
		return 1;
	}
	/* Headings show the URL without its user part; uri is the text as given, so
	 * with a password in it, it is not shown. */
	printf("%s\n", text_or_none(iri->safe_uri));
	printf("  uri        %s\n", iri->password ? "(not shown: it holds a password)" : iri->uri);
	printf("  safe uri   %s\n", text_or_none(iri->safe_uri));
	printf("  scheme     %s\n", text_or_none(vorn_iri_scheme_get_name(iri->scheme)));
	printf("  user       %s\n", text_or_none(iri->userinfo));
	printf("  password   %s\n", iri->password ? "(set)" : "(none)");
	printf("  host       %s%s\n", iri->host, (iri->flags & VORN_IRI_HOST_IS_IP) ? " (IP literal)" : "");
	printf("  port       %u%s\n", (unsigned)iri->port, (iri->flags & VORN_IRI_PORT_GIVEN) ? " (given)" : "");
	printf("  path       %s\n", text_or_none(iri->path));
	printf("  query      %s\n", text_or_none(iri->query));
	printf("  fragment   %s\n", text_or_none(iri->fragment));
	print_request_line(iri);
	vorn_iri_free(&iri);
	return 0;
}

static int resolve(const char *base_url, const char *ref)
{
	char storage[256];
	vorn_buffer buf;
	vorn_iri *base = vorn_iri_parse(base_url, "utf-8");
	const char *result;
	int status = 0;

	if (!base)
		return 1;
	if (vorn_buffer_init(&buf, storage, sizeof(storage))) {
		vorn_iri_free(&base);
		return 1;
	}
	result = vorn_iri_relative_to_abs(base, ref, SIZE_MAX, &buf);
	if (result) {
		printf("'%s' against '%s':\n", ref, text_or_none(base->safe_uri));
		status = print_iri(result);
	} else {
		printf("'%s' cannot be resolved against '%s'\n", ref, text_or_none(base->safe_uri));
		status = 1;
	}
	vorn_buffer_deinit(&buf);
	vorn_iri_free(&base);
	return status;
}

int main(int argc, char **argv)
{
	int status = 0;
	int i;

	if (argc < 2) {
		fprintf(stderr, "usage: fetch URL [REFERENCE [URL...]]\n");
		return 2;
	}
	status |= print_iri(argv[1]);
	if (argc > 2)
		status |= resolve(argv[1], argv[2]);
	for (i = 3; i < argc; i++)
		status |= print_iri(argv[i]);
	return status;
}
