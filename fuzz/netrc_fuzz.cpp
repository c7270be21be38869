// Fuzzes the .netrc reader: the input is a .netrc file.
#include "fuzz_file.h"

#include <vorn.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in = vorn::fuzz::write_input("netrc", data, size);
	vorn_netrc_db *db = vorn_netrc_db_init(nullptr);
	if (!db)
		return 0;
	int n = vorn_netrc_db_load(db, in.c_str());
	if (n >= 0 && n != vorn_hashmap_size(db->entries))
		abort();
	(void)vorn_netrc_get(db, "default");
	vorn_netrc_db_free(&db);
	return 0;
}
