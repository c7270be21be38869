// Fuzzes the Metalink reader: every record it returns holds terminated texts,
// priorities in range, parsed http(s) mirrors, and survives sorting and release.
#include <vorn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The copy supplies the terminating NUL that the raw input lacks; a NUL inside the input ends
	// the document there.
	std::string text(reinterpret_cast<const char *>(data), size);
	vorn_metalink *m = vorn_metalink_parse(text.c_str());
	if (!m)
		return 0;
	for (int i = 0; i < vorn_vector_size(m->mirrors); i++) {
		auto *mi = static_cast<vorn_metalink_mirror *>(vorn_vector_get(m->mirrors, i));
		// The null test comes first because the next call is given the pointer. A location may be
		// empty or hold up to two characters.
		if (!mi->iri || !vorn_iri_supported(mi->iri) || mi->priority < 1 || mi->priority > 999999 ||
		    std::strlen(mi->location) > 2)
			__builtin_trap();
	}
	for (int i = 0; i < vorn_vector_size(m->hashes); i++) {
		auto *h = static_cast<vorn_metalink_hash *>(vorn_vector_get(m->hashes, i));
		if (!*h->type || !*h->hash_hex || std::strlen(h->type) > 15 || std::strlen(h->hash_hex) > 127)
			__builtin_trap();
	}
	for (int i = 0; i < vorn_vector_size(m->pieces); i++) {
		auto *p = static_cast<vorn_metalink_piece *>(vorn_vector_get(m->pieces, i));
		// Unlike a whole-file hash, a piece may have an empty hash text here, but never a zero
		// length; position 0 is valid.
		if (!p->length || p->position < 0 || std::strlen(p->hash.hash_hex) > 127)
			__builtin_trap();
	}
	vorn_metalink_sort_mirrors(m);
	// Each mirror is compared with the one before it, so equal priorities pass in either order.
	for (int i = 1; i < vorn_vector_size(m->mirrors); i++)
		if (static_cast<vorn_metalink_mirror *>(vorn_vector_get(m->mirrors, i - 1))->priority >
		    static_cast<vorn_metalink_mirror *>(vorn_vector_get(m->mirrors, i))->priority)
			__builtin_trap();
	vorn_metalink_free(&m);
	return 0;
}
