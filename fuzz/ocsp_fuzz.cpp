// Fuzzes the OCSP cache's two file readers: the input up to its first NUL byte is the
// fingerprint file, the rest the host file. What loads must save and load again with
// an added entry of each kind intact.
#include "fuzz_file.h"

#include <vorn.h>

#include <cstdint>
#include <cstring>
#include <ctime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
	size_t first = nul ? static_cast<size_t>(nul - data) : size;
	std::string in = vorn::fuzz::write_input("ocsp", data, first);
	vorn::fuzz::write_input("ocsp_hosts", nul ? nul + 1 : data, nul ? size - first - 1 : 0);
	std::string out = in + ".saved";

	vorn_ocsp_db *db = vorn_ocsp_db_init(nullptr, in.c_str());
	if (!db)
		return 0;
	const int64_t later = static_cast<int64_t>(time(nullptr)) + 3600;
	if (vorn_ocsp_db_load(db) == 0) {
		vorn_ocsp_db_add_fingerprint(db, "00ff00ff", later, 1);
		vorn_ocsp_db_add_host(db, "fuzz.test", later);
		vorn_ocsp_db_set_fname(db, out.c_str());
		unlink(out.c_str());
		unlink((out + "_hosts").c_str());
		if (vorn_ocsp_db_save(db) == 0) {
			vorn_ocsp_db *back = vorn_ocsp_db_init(nullptr, out.c_str());
			int revoked = -1;
			if (back && vorn_ocsp_db_load(back) == 0 &&
				(!vorn_ocsp_fingerprint_in_cache(back, "00ff00ff", &revoked) || revoked != 0 ||
					!vorn_ocsp_hostname_is_valid(back, "fuzz.test")))
				abort(); // a saved entry did not come back
			vorn_ocsp_db_free(&back);
		}
	}
	(void)vorn_ocsp_hostname_is_valid(db, "a.b.c");
	vorn_ocsp_db_free(&db);
	return 0;
}
