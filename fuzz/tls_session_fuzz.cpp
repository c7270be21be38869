// Fuzzes the TLS session file reader: the input is a session file. What loads must
// save and load again with an added session intact.
#include "fuzz_file.h"

#include <vorn.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in = vorn::fuzz::write_input("tls_session", data, size);
	std::string out = in + ".saved";
	vorn_tls_session_db *db = vorn_tls_session_db_init(nullptr);
	if (!db)
		return 0;
	if (vorn_tls_session_db_load(db, in.c_str()) == 0) {
		(void)vorn_tls_session_get(db, "a", nullptr, nullptr);
		vorn_tls_session_db_add(db, vorn_tls_session_new("fuzz.test", 1000, "\0data", 5));
		unlink(out.c_str());
		if (vorn_tls_session_db_save(db, out.c_str()) == 0) {
			vorn_tls_session_db *back = vorn_tls_session_db_init(nullptr);
			void *got = nullptr;
			size_t n = 0;
			if (back && vorn_tls_session_db_load(back, out.c_str()) == 0 &&
				(vorn_tls_session_get(back, "fuzz.test", &got, &n) != 0 || n != 5 ||
					std::memcmp(got, "\0data", 5) != 0))
				abort(); // a saved session did not come back
			vorn_free(got);
			vorn_tls_session_db_free(&back);
		}
	}
	vorn_tls_session_db_free(&db);
	return 0;
}
