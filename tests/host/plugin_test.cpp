// The plugin entry points against a fake host table: each reaches its own slot
// with its arguments unchanged and hands back the slot's result.
#include <vorn.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>

namespace {

// What the last host function saw.
struct call {
	// No slot is numbered -1, so a call that reached nothing cannot be mistaken for slot 0.
	int slot = -1;
	const void *object = nullptr;
	const void *arg1 = nullptr;
	const void *arg2 = nullptr;
} last;

// Replaces the whole record, so an argument that a slot does not report reads as null and is not
// left over from an earlier call.
void seen(int slot, const void *object, const void *arg1 = nullptr, const void *arg2 = nullptr)
{
	last = call{slot, object, arg1, arg2};
}

// Made-up addresses that are compared and never dereferenced. They differ from each other, so a
// mixed-up result shows.
const vorn_iri *const source_iri = reinterpret_cast<const vorn_iri *>(0x1008);
FILE *const stream = reinterpret_cast<FILE *>(0x2010);
const char contents[] = "contents";

// These four are registered but not run: the fake table only notes their addresses.
void finalizer(vorn_plugin *, int) {}
int option_callback(vorn_plugin *, const char *, const char *) { return 0; }
void url_filter(vorn_plugin *, const vorn_iri *, vorn_intercept_action *) {}
int post_processor(vorn_plugin *, vorn_downloaded_file *) { return 1; }

// The entries are filled in by position, so the number each lambda gives to seen() must equal its
// index, from 0 to 15. The lambdas capture nothing, which lets them convert to the plain function
// pointers the table holds.
const vorn_plugin_host_table table = {
	[](vorn_plugin *p) -> const char * { seen(0, p); return "fake"; },
	[](vorn_plugin *p, vorn_plugin_finalizer_fn fn) { seen(1, p, reinterpret_cast<const void *>(fn)); },
	[](vorn_plugin *p, vorn_plugin_option_callback_fn fn) { seen(2, p, reinterpret_cast<const void *>(fn)); },
	[](vorn_intercept_action *a) { seen(3, a); },
	[](vorn_intercept_action *a) { seen(4, a); },
	[](vorn_intercept_action *a, const vorn_iri *iri) { seen(5, a, iri); },
	[](vorn_intercept_action *a, const char *name) { seen(6, a, name); },
	[](vorn_plugin *p, vorn_plugin_url_filter_fn fn) { seen(7, p, reinterpret_cast<const void *>(fn)); },
	[](vorn_downloaded_file *f) { seen(8, f); return source_iri; },
	[](vorn_downloaded_file *f) -> const char * { seen(9, f); return "local.html"; },
	[](vorn_downloaded_file *f) -> uint64_t { seen(10, f); return UINT64_C(0x123456789abcdef0); },
	[](vorn_downloaded_file *f, const void **data, size_t *size) {
		// Records the addresses of the out-parameters themselves, so the test can tell that the
		// entry point passed on the caller's pointers and not pointers to locals of its own.
		seen(11, f, data, size);
		*data = contents;
		*size = sizeof contents - 1;
		// An unusual number, so an entry point that turned results into 0 or -1 would be noticed.
		return -7;
	},
	[](vorn_downloaded_file *f) { seen(12, f); return stream; },
	[](vorn_downloaded_file *f) { seen(13, f); return 1; },
	[](vorn_downloaded_file *f, const vorn_iri *iri) { seen(14, f, iri); },
	[](vorn_plugin *p, vorn_plugin_post_processor_fn fn) { seen(15, p, reinterpret_cast<const void *>(fn)); },
};

// The host's own records, with the library's part first.
struct host_action {
	// The library's part has to come first: a pointer to base is then also a pointer to the whole
	// host record. The state behind it would show a write past the library's part.
	vorn_intercept_action base;
	int host_state;
};
struct host_file {
	vorn_downloaded_file base;
	int host_state;
};

TEST(PluginApi, TableHasOneWordPerSlotInOrder)
{
	// These checks run at compile time, and the test body does nothing when run. Sixteen pointers
	// without padding make 128 bytes where a pointer has 8, and slot 3 then starts at byte 24.
	// Moving or inserting a slot breaks the build here.
	static_assert(sizeof(vorn_plugin_host_table) == 16 * sizeof(void *));
	static_assert(offsetof(vorn_plugin_host_table, get_name) == 0 * sizeof(void *));
	static_assert(offsetof(vorn_plugin_host_table, action_reject) == 3 * sizeof(void *));
	static_assert(offsetof(vorn_plugin_host_table, register_url_filter) == 7 * sizeof(void *));
	static_assert(offsetof(vorn_plugin_host_table, file_get_source_url) == 8 * sizeof(void *));
	static_assert(offsetof(vorn_plugin_host_table, file_add_recurse_url) == 14 * sizeof(void *));
	static_assert(offsetof(vorn_plugin_host_table, register_post_processor) == 15 * sizeof(void *));
	// In vorn_plugin the table pointer is the second word, after plugin_data, while in the other
	// two objects it is the first. The initializers in the next test follow that layout.
	static_assert(offsetof(vorn_plugin, vtable) == sizeof(void *));
	static_assert(offsetof(vorn_intercept_action, vtable) == 0);
	static_assert(offsetof(vorn_downloaded_file, vtable) == 0);
}

TEST(PluginApi, EachEntryPointReachesItsSlot)
{
	int plugin_data = 0;
	vorn_plugin plugin = {&plugin_data, &table};
	host_action action = {{&table}, 1};
	host_file file = {{&table}, 2};
	const void *pl = &plugin, *ac = &action.base, *fi = &file.base;
	// Unlike source_iri, so an IRI passed in cannot be confused with the one slot 8 returns.
	const vorn_iri *alt = reinterpret_cast<const vorn_iri *>(0x3000);

	EXPECT_STREQ(vorn_plugin_get_name(&plugin), "fake");
	EXPECT_EQ(last.slot, 0);
	EXPECT_EQ(last.object, pl);

	struct Case {
		int slot;
		// One signature serves all the cases: each lambda picks the object it needs, and as plain
		// function pointers they can capture nothing.
		void (*run)(vorn_plugin *, vorn_intercept_action *, vorn_downloaded_file *, const vorn_iri *);
		const void *object, *arg1;
	};
	// Slots 0, 6 and 8 to 13 are checked outside this table, because they return a value or, in
	// the case of 6, take a name where the others take an IRI or a function.
	const Case cases[] = {
		{1, [](vorn_plugin *p, vorn_intercept_action *, vorn_downloaded_file *, const vorn_iri *) {
			vorn_plugin_register_finalizer(p, finalizer); }, pl, reinterpret_cast<const void *>(finalizer)},
		{2, [](vorn_plugin *p, vorn_intercept_action *, vorn_downloaded_file *, const vorn_iri *) {
			vorn_plugin_register_option_callback(p, option_callback); }, pl,
			reinterpret_cast<const void *>(option_callback)},
		{3, [](vorn_plugin *, vorn_intercept_action *a, vorn_downloaded_file *, const vorn_iri *) {
			vorn_intercept_action_reject(a); }, ac, nullptr},
		{4, [](vorn_plugin *, vorn_intercept_action *a, vorn_downloaded_file *, const vorn_iri *) {
			vorn_intercept_action_accept(a); }, ac, nullptr},
		{5, [](vorn_plugin *, vorn_intercept_action *a, vorn_downloaded_file *, const vorn_iri *iri) {
			vorn_intercept_action_set_alt_url(a, iri); }, ac, alt},
		{7, [](vorn_plugin *p, vorn_intercept_action *, vorn_downloaded_file *, const vorn_iri *) {
			vorn_plugin_register_url_filter_callback(p, url_filter); }, pl,
			reinterpret_cast<const void *>(url_filter)},
		{14, [](vorn_plugin *, vorn_intercept_action *, vorn_downloaded_file *f, const vorn_iri *iri) {
			vorn_downloaded_file_add_recurse_url(f, iri); }, fi, alt},
		{15, [](vorn_plugin *p, vorn_intercept_action *, vorn_downloaded_file *, const vorn_iri *) {
			vorn_plugin_register_post_processor(p, post_processor); }, pl,
			reinterpret_cast<const void *>(post_processor)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.slot);
		// Clears the record so that an entry point which calls nothing fails with slot -1 and does
		// not pass on the previous case's data.
		last = call{};
		c.run(&plugin, &action.base, &file.base, alt);
		EXPECT_EQ(last.slot, c.slot);
		EXPECT_EQ(last.object, c.object);
		// For reject and accept this expects null, as their slots take nothing but the action.
		EXPECT_EQ(last.arg1, c.arg1);
	}

	const char *name = "saved/name.html";
	vorn_intercept_action_set_local_filename(&action.base, name);
	EXPECT_EQ(last.slot, 6);
	// Compares addresses, not text: the host must be given the caller's own pointer.
	EXPECT_EQ(last.arg1, name);

	EXPECT_EQ(vorn_downloaded_file_get_source_url(&file.base), source_iri);
	EXPECT_EQ(last.slot, 8);
	EXPECT_STREQ(vorn_downloaded_file_get_local_filename(&file.base), "local.html");
	EXPECT_EQ(last.slot, 9);
	// The value needs all 64 bits. Cut to 32 bits anywhere on the way it would come back as
	// 0x9abcdef0.
	EXPECT_EQ(vorn_downloaded_file_get_size(&file.base), UINT64_C(0x123456789abcdef0));
	EXPECT_EQ(last.slot, 10);
	// Starting from null and 0 proves that the values checked below were written by the slot. The
	// size is 8, as the array's closing null byte is not counted.
	const void *data = nullptr;
	size_t size = 0;
	EXPECT_EQ(vorn_downloaded_file_get_contents(&file.base, &data, &size), -7);
	EXPECT_EQ(last.slot, 11);
	EXPECT_EQ(last.arg1, static_cast<const void *>(&data));
	EXPECT_EQ(last.arg2, static_cast<const void *>(&size));
	EXPECT_EQ(data, static_cast<const void *>(contents));
	EXPECT_EQ(size, sizeof contents - 1);
	EXPECT_EQ(vorn_downloaded_file_open_stream(&file.base), stream);
	EXPECT_EQ(last.slot, 12);
	EXPECT_EQ(vorn_downloaded_file_get_recurse(&file.base), 1);
	EXPECT_EQ(last.slot, 13);
	EXPECT_EQ(last.object, fi);
	// The objects are the host's alone: nothing in them changed.
	EXPECT_EQ(plugin.plugin_data, &plugin_data);
	EXPECT_EQ(action.host_state, 1);
	EXPECT_EQ(file.host_state, 2);
}

} // namespace
