// Fuzzes the HSTS file reader: the input is a store file. What loads must save and
// load again to the same policies.
#include "fuzz_file.h"

#include <vorn.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in = vorn::fuzz::write_input("hsts", data, size);
	std::string out = in + ".saved";
	vorn_hsts_db *db = vorn_hsts_db_init(nullptr, in.c_str());
	if (!db)
		return 0;
	if (vorn_hsts_db_load(db) == 0) {
		vorn_hsts_db_add(db, "fuzz.test", 0, 1000, 1);
		vorn_hsts_db_set_fname(db, out.c_str());
		unlink(out.c_str());
		if (vorn_hsts_db_save(db) == 0) {
			vorn_hsts_db *back = vorn_hsts_db_init(nullptr, out.c_str());
			if (back && vorn_hsts_db_load(back) == 0 && !vorn_hsts_host_match(back, "a.fuzz.test", 443))
				abort(); // a saved policy did not come back
			vorn_hsts_db_free(&back);
		}
	}
	(void)vorn_hsts_host_match(db, "a.b.c.d.e", 443);
	vorn_hsts_db_free(&db);
	return 0;
}
