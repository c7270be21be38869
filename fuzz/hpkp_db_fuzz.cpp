// Fuzzes the HPKP file reader: the input is a store file. What loads must save and
// load again, and the key check must hold up on what was read.
#include "fuzz_file.h"

#include <vorn.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in = vorn::fuzz::write_input("hpkp", data, size);
	std::string out = in + ".saved";
	vorn_hpkp_db *db = vorn_hpkp_db_init(nullptr, in.c_str());
	if (!db)
		return 0;
	if (vorn_hpkp_db_load(db) == 0) {
		(void)vorn_hpkp_db_check_pubkey(db, "a.b.example.com", "key", 3);
		vorn_hpkp_db_set_fname(db, out.c_str());
		unlink(out.c_str());
		if (vorn_hpkp_db_save(db) == 0) {
			vorn_hpkp_db *back = vorn_hpkp_db_init(nullptr, out.c_str());
			if (back && vorn_hpkp_db_load(back) != 0)
				abort(); // what was saved must read back
			vorn_hpkp_db_free(&back);
		}
	}
	vorn_hpkp_db_free(&db);
	return 0;
}
